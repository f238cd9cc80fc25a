// Running the files of one command (decode, check) one after another or side by side
// (-j): the worker threads, the messages and standard-output text of each file printed in
// argument order, and the exit code of the whole run.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "status.h"

namespace vuro::cli {

class Progress;

// What the work on one file gives back: its fault (kDamage for a file decoded with
// damage), and text for standard output, printed when the file's turn comes.
struct FileOutcome {
  Fault fault = Fault::kNone;
  std::string out;
};

// Runs work(i, &outcome) for files 0 to files - 1 on `threads` threads, each taking the
// next file not started. With more than one thread, each file's Say() lines are held and
// printed, with its standard-output text, once every file before it is done: the output is
// in argument order, however the files finish. With one, messages go out at once.
// After a signal, files not yet begun are left. Returns the run's fault: any of usage,
// input, output or busy (the highest) outranks damage.
Fault RunFiles(size_t files, size_t threads, Progress& progress,
               const std::function<void(size_t i, FileOutcome* outcome)>& work);

// The run's fault from each file's: 1, 2, 3 and 5 (the highest) before 4.
Fault WorstFault(const std::vector<Fault>& faults);

}  // namespace vuro::cli

namespace vuro {
struct DecodeOptions;
}

namespace vuro::cli {

struct Args;

// What decode and check read alike from their command lines: -j, --slot-wait and --strict,
// and --verbose's timing. 0, or the usage exit code after a message naming help's command.
int ReadRunOptions(const Args& a, const char* help, DecodeOptions* options, uint32_t* jobs);
// --slot-wait alone, into *ms when given: 0, or Usage's exit code.
int ReadSlotWait(const Args& a, const char* help, uint32_t* ms);

}  // namespace vuro::cli
