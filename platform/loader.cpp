// The module loader, in the system's role: finds "<MODULE>.so" on the module path, calls
// its load and unload routine once per process, and attaches modules' shared data areas.
#include <dlfcn.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "platform_internal.h"
#include "vuro_platform.h"

namespace {

// One module loaded in this process. An area.fd below zero means no shared area is attached, and a
// null initTerm means the module exports no such routine.
struct Loaded {
  std::string name;
  void* dl = nullptr;
  int refs = 0;
  PFNINITTERM initTerm = nullptr;
  plat::Area area;
};

// Recursive because DosLoadModule and DosFreeModule hold it while the module's routine runs, and
// that routine calls back into DosAttachSharedData or DosDetachSharedData on the same thread.
std::recursive_mutex g_loaderMutex;
std::map<HMODULE, Loaded> g_modules;
HMODULE g_nextHandle = 1;
std::string g_modulePath;

bool ValidModuleName(const char* s) { return plat::ValidName(s, 32, "_"); }

// Modules sit in ../modules beside the directory of this library, unless a host says otherwise.
std::string DefaultModulePath() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&DefaultModulePath), &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string lib = info.dli_fname;
  // A library at /opt/a/lib/x.so gives /opt/a/lib/../modules; a name without a slash gives
  // ./../modules.
  const size_t slash = lib.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : lib.substr(0, slash);
  return dir + "/../modules";
}

// Load and unload routines run one process at a time, system-wide, as the system does.
ULONG CallInitTerm(Loaded& m, HMODULE hmod, ULONG flag, std::string* error) {
  if (m.initTerm == nullptr) return 1;
  plat::ControlData* c = plat::Control(error);
  if (c == nullptr) return 0;
  if (plat::LockSystem(&c->loaderLock, "the loader lock of namespace " + plat::Namespace(), error) != 0) return 0;
  const ULONG rc = m.initTerm(hmod, flag);
  pthread_mutex_unlock(&c->loaderLock);
  return rc;
}

}  // namespace

DOSAPI void PlatSetModulePath(const char* pszPath) {
  std::lock_guard<std::recursive_mutex> lock(g_loaderMutex);
  g_modulePath = pszPath != nullptr ? pszPath : "";
}

DOSAPI APIRET DosLoadModule(char* pszErr, ULONG cbErr, const char* pszModName, HMODULE* phmod) {
  if (pszModName == nullptr || phmod == nullptr || !ValidModuleName(pszModName)) {
    plat::CopyText(pszErr, cbErr, "invalid module name");
    return ERROR_INVALID_PARAMETER;
  }
  std::lock_guard<std::recursive_mutex> lock(g_loaderMutex);
  for (auto& [h, m] : g_modules) {
    if (m.name == pszModName) {
      m.refs += 1;
      *phmod = h;
      return NO_ERROR;
    }
  }
  const std::string path = g_modulePath.empty() ? DefaultModulePath() : g_modulePath;
  void* dl = nullptr;
  std::string tried, dlError;
  size_t start = 0;
  while (dl == nullptr && start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    const std::string file = dir + "/" + pszModName + ".so";
    tried += (tried.empty() ? "" : ", ") + file;
    if (access(file.c_str(), R_OK) != 0) continue;
    dl = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) dlError = dlerror();
  }
  if (dl == nullptr) {
    plat::CopyText(pszErr, cbErr,
              dlError.empty() ? std::string("module ") + pszModName + " not found (looked for " + tried + ")"
                              : std::string("module ") + pszModName + " could not be loaded: " + dlError);
    return ERROR_MOD_NOT_FOUND;
  }
  const HMODULE hmod = g_nextHandle++;
  Loaded& m = g_modules[hmod];
  m.name = pszModName;
  m.dl = dl;
  m.refs = 1;
  m.initTerm = reinterpret_cast<PFNINITTERM>(dlsym(dl, MODULE_INITTERM_NAME));
  std::string error;
  plat::TakeLastAreaError();
  if (CallInitTerm(m, hmod, 0, &error) == 0) {
    bool busy = false;
    const std::string area = plat::TakeLastAreaError(&busy);
    plat::CopyText(pszErr, cbErr,
              std::string("module ") + pszModName + " refused to load" +
                  (!error.empty() ? ": " + error : !area.empty() ? ": " + area : ""));
    if (m.area.fd >= 0) plat::CloseArea(&m.area);
    dlclose(dl);
    g_modules.erase(hmod);
    // Held up by another process (a stopped one, say) rather than refused.
    return busy ? ERROR_TIMEOUT : ERROR_INIT_ROUTINE_FAILED;
  }
  *phmod = hmod;
  return NO_ERROR;
}

// The unnamed ULONG is ignored: lookup is by name alone. The address is valid only while the
// module stays loaded.
DOSAPI APIRET DosQueryProcAddr(HMODULE hmod, ULONG, const char* pszName, PFN* ppfn) {
  if (ppfn == nullptr || pszName == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> lock(g_loaderMutex);
  auto it = g_modules.find(hmod);
  if (it == g_modules.end()) return ERROR_INVALID_HANDLE;
  void* sym = dlsym(it->second.dl, pszName);
  if (sym == nullptr) return ERROR_PROC_NOT_FOUND;
  *ppfn = reinterpret_cast<PFN>(sym);
  return NO_ERROR;
}

DOSAPI APIRET DosFreeModule(HMODULE hmod) {
  std::lock_guard<std::recursive_mutex> lock(g_loaderMutex);
  auto it = g_modules.find(hmod);
  if (it == g_modules.end()) return ERROR_INVALID_HANDLE;
  Loaded& m = it->second;
  // Only the last reference goes on to unload; earlier calls just lower the count.
  if (--m.refs > 0) return NO_ERROR;
  std::string error;
  // The unload routine runs while code and shared area are still mapped, since it uses both. Its
  // result is ignored, so a module cannot refuse to be unloaded.
  CallInitTerm(m, hmod, 1, &error);
  if (m.area.fd >= 0) plat::CloseArea(&m.area);  // a module that forgot to detach
  dlclose(m.dl);
  g_modules.erase(it);
  return NO_ERROR;
}

DOSAPI APIRET DosAttachSharedData(HMODULE hmod, ULONG cb, PVOID* ppv) {
  if (ppv == nullptr || cb == 0) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> lock(g_loaderMutex);
  auto it = g_modules.find(hmod);
  if (it == g_modules.end()) return ERROR_INVALID_HANDLE;
  Loaded& m = it->second;
  if (m.area.fd < 0) {
    std::string error;
    plat::FreezeNamespace();
    if (!plat::OpenArea(plat::Namespace() + "." + m.name, cb, nullptr, &m.area, &error)) {
      bool busy = false;
      plat::TakeLastAreaError(&busy);
      plat::SetLastAreaError(error, busy);
      return ERROR_SHARED_AREA;
    }
  }
  *ppv = m.area.data();
  return NO_ERROR;
}

DOSAPI APIRET DosDetachSharedData(HMODULE hmod) {
  std::lock_guard<std::recursive_mutex> lock(g_loaderMutex);
  auto it = g_modules.find(hmod);
  if (it == g_modules.end()) return ERROR_INVALID_HANDLE;
  plat::CloseArea(&it->second.area);
  return NO_ERROR;
}

// Copies the start of a module's shared area without needing the module loaded in this process.
// Returns the bytes copied, the smaller of cb and the area's size, or 0 when the area cannot be
// opened.
DOSAPI ULONG PlatPeekSharedData(const char* pszModName, void* pvBuf, ULONG cb) {
  if (pszModName == nullptr || pvBuf == nullptr || !ValidModuleName(pszModName)) return 0;
  plat::Area area;
  std::string error;
  if (!plat::PeekArea(plat::Namespace() + "." + pszModName, &area, &error)) return 0;
  const size_t held = area.dataBytes();
  const ULONG n = static_cast<ULONG>(held < cb ? held : cb);
  memcpy(pvBuf, area.data(), n);
  plat::CloseArea(&area);
  return n;
}

uint64_t plat::ModuleAreaStamp(const char* module) {
  {
    std::lock_guard<std::recursive_mutex> lock(g_loaderMutex);
    for (const auto& [h, m] : g_modules)
      if (m.name == module && m.area.fd >= 0) return m.area.stamp;
  }
  Area area;
  std::string error;
  if (!PeekArea(Namespace() + "." + module, &area, &error)) return 0;
  const uint64_t stamp = area.stamp;
  CloseArea(&area);
  return stamp;
}
