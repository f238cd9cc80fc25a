#include "platform_setup.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "vuro_platform.h"

namespace testkit {

const char* BuildModuleDir() { return VURO_TESTKIT_MODULE_DIR; }

void UseOwnPlatform(const char* prefix) {
  PlatSetNamespace((std::string(prefix) + std::to_string(getpid())).c_str());
  // The namespace is this process's alone: a dead process of the same id may have left
  // areas in it, and whatever this one makes goes with it at exit. Fuzz targets and
  // benchmarks keep their modules to the end, so nothing else would remove them.
  PlatRemoveAreas(0);
  atexit([] { PlatRemoveAreas(1); });
  const char* dir = getenv("VURO_MODULE_PATH");
  PlatSetModulePath(dir != nullptr && dir[0] != '\0' ? dir : BuildModuleDir());
  PlatSetToneSink([](ULONG, ULONG, void*) {}, nullptr);
}

}  // namespace testkit
