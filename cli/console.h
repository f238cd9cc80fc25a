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

// -y/--overwrite and -n/--no-overwrite of the commands that write: the rule for existing
// outputs (refuse unless -y) and the inputs no output may be. 0, or the usage exit code
// after a message. (--strict is the commands' own: it turns salvage off.)
struct Args;
int ApplyOutputRules(const Args& args, const std::vector<std::string>& inputs, const char* help);

// The module path and namespace from the environment, and the tone sink. False with
// *error set for a namespace that is not valid.
bool SetUpPlatform(std::string* error);

// A message without the path it starts with ("PATH: ").
std::string WithoutPath(const std::string& path, const std::string& message);

// A failed write to standard output, errno err (0 when not known): a reader that has gone
// ends the process quietly (StopForClosedStandardOutput); else the fault is said, once in
// a run however many writes fail.
void SayStandardOutputFault(int err);
bool StandardOutputFailed();

// Flushes standard output at the end of a command that printed to it: 0, or the output
// fault's exit code after a message when any write to it failed (a full disk, /dev/full).
// A reader that has gone ends the process quietly (StopForClosedStandardOutput).
int FinishStandardOutput();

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
