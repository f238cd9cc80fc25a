// The vuro command line: facts about movies, decoding them through the codec modules
// into pictures or checksums, contact sheets, and a look at the modules and their slots.
#include <stdio.h>

#include <string>

#include "commands.h"
#include "console.h"
#include "output_file.h"

int main(int argc, char** argv) {
  using namespace vuro::cli;
  const auto usage = [](const std::string& message) {
    if (message.empty())
      Say("usage: vuro COMMAND [OPTIONS] ...");
    else
      SayError(message);
    Say("Try 'vuro --help'");
    return ExitCode(vuro::Fault::kUsage);
  };
  if (argc < 2) return usage("");
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || (name == "help" && argc == 2)) {
    printf("%s", kMainHelp);
    return FinishStandardOutput();
  }
  if (name == "--version" || name == "-V") {
    if (argc > 2) return usage(name + " takes nothing after it");
    std::string error;
    if (!SetUpPlatform(&error)) {
      SayError(error);
      return ExitCode(vuro::Fault::kUsage);
    }
    return PrintVersion();
  }
  // "vuro help CMD" is "vuro CMD --help".
  if (name == "help") {
    const Command* command = FindCommand(argv[2]);
    if (command == nullptr || argc > 3)
      return usage(command == nullptr ? "no command " + std::string(argv[2]) : "help takes one COMMAND");
    printf("%s", command->help);
    return FinishStandardOutput();
  }
  const Command* command = FindCommand(name);
  if (command == nullptr) return usage(name[0] == '-' ? "unknown option " + name : "unknown command " + name);
  Args args;
  std::string error;
  if (!ParseArgs(argc, argv, 2, command->options, command->name, &args, &error))
    return Usage(error, command->help);
  if (args.help) {
    printf("%s", command->help);
    return FinishStandardOutput();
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
