#include "platform_setup.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "vuro_platform.h"

namespace testkit {

const char* BuildModuleDir() { return VURO_TESTKIT_MODULE_DIR; }

void UseOwnPlatform(const char* prefix) {
  PlatSetNamespace((std::string(prefix) + std::to_string(getpid())).c_str());
  const char* dir = getenv("VURO_MODULE_PATH");
  PlatSetModulePath(dir != nullptr && dir[0] != '\0' ? dir : BuildModuleDir());
  PlatSetToneSink([](ULONG, ULONG, void*) {}, nullptr);
}

}  // namespace testkit
