#include "module_host.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include "vuro_platform.h"

namespace vurogst {

namespace {

// Module folders relative to this plug-in's folder, as CMake lays them out.
constexpr const char* kModuleDirs[] = {VURO_GST_BUILD_MODULE_DIR, VURO_GST_INSTALL_MODULE_DIR};

std::string PluginFolder() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&PluginFolder), &info) == 0 || info.dli_fname == nullptr)
    return ".";
  const std::string file = info.dli_fname;
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

// The platform's module path and namespace are settings of the whole process.
std::mutex g_loadMutex;

}  // namespace

std::string DefaultModulePath(const std::string& module) {
  if (const char* env = getenv("VURO_MODULE_PATH"); env != nullptr && env[0] != '\0') return env;
  const std::string here = PluginFolder();
  std::string all;
  for (const char* rel : kModuleDirs) {
    const std::string dir = here + "/" + rel;
    if (access((dir + "/" + module + ".so").c_str(), R_OK) == 0) return dir;
    all += (all.empty() ? "" : ":") + dir;
  }
  return all;  // none holds it: the loader's error names every folder looked in
}

std::unique_ptr<codecclient::LoadedModule> LoadModule(const std::string& module,
                                                      const std::string& path,
                                                      std::string* error) {
  std::lock_guard<std::mutex> lock(g_loadMutex);
  static std::once_flag once;
  std::call_once(once, [] {
    // The same variable as the vuro command's, so both share (or keep apart) the tables.
    if (const char* ns = getenv("VURO_NAMESPACE"); ns != nullptr && ns[0] != '\0')
      PlatSetNamespace(ns);
  });
  PlatSetModulePath(path.c_str());
  auto loaded = std::make_unique<codecclient::LoadedModule>(module);
  if (!loaded->ok()) {
    *error = loaded->error();
    loaded.reset();
  }
  return loaded;
}

}  // namespace vurogst
