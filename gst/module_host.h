// The plug-in's side of the platform: where the modules are, loading one, and opening an
// instance that waits for a free slot when all 16 are taken.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "codec_client.h"
#include "codec_contract.h"

namespace vurogst {

// The folders searched for a module when no module-path is set: VURO_MODULE_PATH if set,
// else the module folder beside this plug-in, in the build tree or where it is installed.
std::string DefaultModulePath(const std::string& module);

// Loads a module from the given folders (':' separated). The loader keeps one copy of a
// module per process: a module already loaded, from whatever folder, is the one returned.
std::unique_ptr<codecclient::LoadedModule> LoadModule(const std::string& module,
                                                      const std::string& path,
                                                      std::string* error);

struct OpenRequest {
  ULONG width = 0;
  ULONG height = 0;
  USHORT bitCount = 0;
  const RGB2* palette = nullptr;  // 256 entries
  unsigned slotWaitMs = 0;        // how long a full table is retried
  std::function<bool()> cancelled;  // polled while waiting
};

// Opens an instance; on a full table (5614) retries until slotWaitMs has passed or the
// wait is cancelled. Returns the module's last result; *handle is 0 unless it is 0.
LONG OpenInstanceWaiting(PFNCODECENTRY entry, const OpenRequest& request, ULONG* handle);

}  // namespace vurogst
