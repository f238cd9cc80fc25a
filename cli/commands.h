// The commands of vuro: each has its name, its help text, the options it takes and the
// routine that runs it, in a file of its own (cmd_<name>.cpp).
#pragma once

#include <string>
#include <vector>

#include "args.h"

namespace vuro::cli {

struct Command {
  const char* name;
  const char* help;
  std::vector<OptionSpec> options;
  int (*run)(const Args& args);
};

// In the order the main help lists them.
const std::vector<Command>& Commands();
const Command* FindCommand(const std::string& name);

extern const char kMainHelp[];
// What vuro is, in one line (the manual page's NAME).
extern const char kSummary[];

// vuro --version: the version and each module's display name, from its name queries.
int PrintVersion();

extern const char kInfoHelp[];
int RunInfo(const Args& args);
extern const char kDecodeHelp[];
int RunDecode(const Args& args);
extern const char kCheckHelp[];
int RunCheck(const Args& args);
extern const char kSheetHelp[];
int RunSheet(const Args& args);
extern const char kModulesHelp[];
int RunModules(const Args& args);
extern const char kSlotsHelp[];
int RunSlots(const Args& args);

}  // namespace vuro::cli
