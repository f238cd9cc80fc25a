// Opening outputs safely. A final name that is, or will be, a regular file is written under
// a temporary name beside it and renamed when complete, so that no half-written file ever
// carries a final name. Anything else that exists there (a character device, FIFO or
// socket, also through a symbolic link) is opened and written directly: never renamed over,
// never removed. "-" is standard output. No output may be a file that is an input of the
// run, and an existing regular file is replaced only if the rules allow it.
//
// Every temporary file is in one registry; on any signal that would end the process (once
// WatchSignals() has run) they are all removed, no rename happens after that, and the
// process exits with 128 + the signal.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "status.h"

namespace vuro {

// What may happen to an existing regular file under a final name.
enum class Overwrite {
  kRefuse,   // a usage fault naming it (the command line's default)
  kReplace,  // replaced when the new output is complete (the library's default)
  kSkip,     // the output is not made (CheckTarget says so; the writer leaves it out)
};

// Set before any output is opened, from one thread.
void SetOverwrite(Overwrite rule);
Overwrite OverwriteRule();
// A file that is read in this run: no output may be it (same device and inode), whatever
// name or link leads there. False when it cannot be examined (the reader will say why).
bool ProtectInput(const std::string& path);

// Whether an output may go to path. A fault says why not: an input of the run, or an
// existing regular file under kRefuse (usage faults); a folder or a dangling link (output
// faults). *skip is set, with Ok, when the file exists and the rule is kSkip.
Status CheckTarget(const std::string& path, bool* skip);
// The link rule of CheckTarget alone, for a folder about to be made: a link of another
// user in a shared sticky folder, anywhere on the path, is an output fault.
Status CheckLinks(const std::string& path);

// A file under its final name, written under a temporary name beside it and renamed when
// committed; or a device, FIFO, socket or standard output, written directly.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  Status Create(const std::string& finalPath);
  FILE* stream() { return file_; }
  Status Write(const void* data, size_t size);
  // Closes the file (flushes standard output); the final name is given by Rename(), so a
  // set of files can be completed first and named together (RenameAll).
  Status Close();
  Status Rename();
  Status Commit();  // Close() and Rename()
  void Discard();   // removes the temporary file; a direct output is only closed
  const std::string& finalPath() const { return finalPath_; }
  // Written directly (no temporary file, nothing to rename or remove).
  bool direct() const { return direct_; }
  bool isStdout() const { return isStdout_; }

  // Renames every file of the set; a signal that comes meanwhile waits for the last, so a
  // set is never half named.
  static Status RenameAll(const std::vector<OutputFile*>& files);

 private:
  Status CreateTemporary(const std::string& renameTo, mode_t mode);
  Status RenameLocked();

  FILE* file_ = nullptr;
  bool direct_ = false;
  bool isStdout_ = false;
  bool noReplace_ = false;  // the final name must still be free at the rename
  std::string finalPath_;   // as given, for messages
  std::string renameTo_;    // the regular file the temporary becomes (a link's target)
  std::string tempPath_;
};

// Blocks the signals that would end the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,
// SIGPIPE, the real-time ones, ...; not the faults of an instruction) in the calling thread (and so in every thread it starts
// later) and starts a thread that waits for them: it removes every temporary output,
// stops further renames and sets Interrupted(); the program then stops and exits with
// 128 + the signal, and if it has not within a second the thread ends the process so.
// Call once, early.
void WatchSignals();
// The signal that interrupted the run, or 0. The pipeline stops at the next frame.
int Interrupted();

// The reader of standard output has gone (a write failed with EPIPE, as in `vuro ... | head`):
// a quiet stop, as command-line tools make. Every temporary output is removed, no rename
// happens after it, and the process ends by SIGPIPE (status 141 to a shell), with no
// message. SIGPIPE raised by the failed write went to the writing thread, which blocks it,
// so the thread of WatchSignals never sees it.
[[noreturn]] void StopForClosedStandardOutput();
// Does so when err (the errno of a failed write to standard output) is EPIPE.
void StopIfStandardOutputClosed(int err);

}  // namespace vuro
