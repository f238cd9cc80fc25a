// The vuro command line: facts about movies, decoding them through the codec modules
// into pictures or checksums, contact sheets, and a look at the modules and their slots.
#include <stdio.h>

#include <string>

#include "commands.h"
#include "console.h"
#include "output_file.h"

namespace vuro::cli {

const char kMainHelp[] =
    "usage: vuro COMMAND [OPTIONS] ...\n"
    "\n"
    "Commands:\n"
    "  info FILE...            codec, module, size, depth, frames, rate, duration,\n"
    "                          key frames and palette changes of each movie\n"
    "  decode FILE... -o OUT   decode frames into PNG, Y4M, raw or MD5 output\n"
    "  sheet FILE -o OUT.png   contact sheet of evenly spaced frames\n"
    "  modules                 load each codec module and show its display name\n"
    "  slots                   system-wide instance slots in use of VUROMSVC and VURORLE\n"
    "\n"
    "Options of every command:\n"
    "  --quiet                 no progress bar and no summary lines\n"
    "  --verbose               more detail, including the modules' tones\n"
    "  --tones=wait|report     wait for the modules' tones (wait) or only report them\n"
    "                          with --verbose (report, the default)\n"
    "  --help                  help for a command: vuro COMMAND --help\n"
    "\n"
    "Exit codes: 0 success, 1 usage (also: an output that exists or is an input),\n"
    "2 bad or unsupported input, 3 output not written, 4 decoded with damage (a file cut\n"
    "short or with a broken index, frames with data the decoder did not recognise; what\n"
    "could be decoded is written), 128+N stopped by signal N (no temporary file is left).\n"
    "Environment: VURO_MODULE_PATH (module folders, ':' separated; default\n"
    "<vuro's folder>/../modules), VURO_NAMESPACE (system-wide object namespace).\n";

const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"info", kInfoHelp, {}, RunInfo},
      {"decode", kDecodeHelp,
       {{"--output", 'o'}, {"--format"}, {"--frames"}, {"--jobs", 'j'}, {"--slot-wait"},
        {"--overwrite", 'y', true}, {"--no-overwrite", 'n', true}, {"--strict", 0, true}},
       RunDecode},
      {"sheet", kSheetHelp,
       {{"--output", 'o'}, {"--count"}, {"--columns"}, {"--width"}, {"--frames"},
        {"--overwrite", 'y', true}, {"--no-overwrite", 'n', true}, {"--strict", 0, true}},
       RunSheet},
      {"modules", kModulesHelp, {}, RunModules},
      {"slots", kSlotsHelp, {}, RunSlots},
  };
  return kCommands;
}

const Command* FindCommand(const std::string& name) {
  for (const Command& c : Commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace vuro::cli

int main(int argc, char** argv) {
  using namespace vuro::cli;
  if (argc < 2) {
    fprintf(stderr, "%s", kMainHelp);
    return ExitCode(vuro::Fault::kUsage);
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    printf("%s", kMainHelp);
    return 0;
  }
  const Command* command = FindCommand(name);
  if (command == nullptr) {
    SayError("unknown command " + name);
    fprintf(stderr, "%s", kMainHelp);
    return ExitCode(vuro::Fault::kUsage);
  }
  Args args;
  std::string error;
  if (!ParseArgs(argc, argv, 2, command->options, command->name, &args, &error)) {
    SayError(error);
    fprintf(stderr, "Try vuro %s --help\n", command->name);
    return ExitCode(vuro::Fault::kUsage);
  }
  if (args.help) {
    printf("%s", command->help);
    return 0;
  }
  if (!SetUpPlatform(&error)) {
    SayError(error);
    return ExitCode(vuro::Fault::kUsage);
  }
  vuro::WatchSignals();
  const int code = command->run(args);
  if (const int sig = vuro::Interrupted(); sig != 0) return 128 + sig;
  return code;
}
