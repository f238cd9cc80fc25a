// The plug-in's side of the platform: where the modules are and loading one.
#pragma once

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

}  // namespace vurogst
