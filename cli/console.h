// What every command shares: the settings of every command (--quiet, --verbose, --tones),
// messages on standard error, the platform set up from the environment, usage errors.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "status.h"

namespace vuro::cli {

struct Settings {
  bool quiet = false;
  bool verbose = false;
  bool waitTones = false;
};
extern Settings g_settings;

// Held while writing to standard error, so that lines of several threads do not mix.
extern std::mutex g_errMutex;

void Say(const std::string& line);
// While set, this thread's Say() lines go to *sink instead of standard error (to be printed
// in the order of the files, when several are decoded at once).
void SetMessageSink(std::string* sink);
void SayError(const std::string& message);  // "vuro: message"

inline int ExitCode(Fault f) { return static_cast<int>(f); }

// Prints "vuro: message" and "Try 'vuro COMMAND --help'" on standard error, the command
// being the one the help's usage line names; returns the usage exit code.
int Usage(const std::string& message, const char* help);
// The command a help text's first line ("usage: vuro decode ...") names, or "".
std::string HelpCommand(const char* help);

// -y/--overwrite, -n/--no-overwrite and --strict of the commands that write: the rule for
// existing outputs (refuse unless -y) and the inputs no output may be. 0, or the usage exit
// code after a message.
struct Args;
int ApplyOutputRules(const Args& args, const std::vector<std::string>& inputs, const char* help);

// The module path and namespace from the environment, and the tone sink. False with
// *error set for a namespace that is not valid.
bool SetUpPlatform(std::string* error);

// The extension of a path's last part, in lower case, without the dot; "" when none.
std::string FileExtension(const std::string& path);

// The processors this process may run on (its affinity mask), at least 1.
unsigned UsableCores();

// The movie a thread is decoding, so that tones can be told apart by file; and the number
// of tones the thread's module gave since it was reset.
void SetCurrentFile(const std::string* file);
uint32_t TonesHeard();
void ResetTones();

}  // namespace vuro::cli
