// Helpers shared by the test binaries: loading a module through the loader, and peers —
// other processes (this same binary, exec'd) that drive a module on command.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "codec_client.h"
#include "codec_contract.h"
#include "doscalls.h"

namespace testsupport {

// Loading modules and sending them requests, as client/ does it for every caller.
using codecclient::Decompress;
using codecclient::EntryNameFor;
using codecclient::LoadedModule;
using codecclient::OpenInstance;

// A peer process driving one module in the same namespace. Commands, one per line, each
// answered by one line:
//   open W H BPP          -> "<rc> <handle>"
//   close H               -> "<rc>"
//   decompress H FLAGS DSTLEN HEXSRC -> "<rc> <fnv1a64 of the destination, hex>"
//   lock                  -> "locked" once the module lock is held (via the shared area)
//   unlock                -> "unlocked"
//   exit                  -> "bye" once the module is freed; then the process ends
class Peer {
 public:
  explicit Peer(const std::string& module);
  ~Peer();  // kills the peer if still running
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  std::string Ask(const std::string& command);  // "" when the peer died
  void Kill();                                  // SIGKILL and reap
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffered_;
};

// "<rc> <value>" as a peer answers open and decompress; rc stays -999 when the line is
// not one.
struct Answer {
  LONG rc = -999;
  std::string value;
};
Answer ParseAnswer(const std::string& line);

// Bytes as the lower-case hex a peer's decompress command takes.
std::string HexOf(const std::vector<BYTE>& bytes);

// Fnv1a64 of the bytes as the 16 hex digits a peer's decompress answer gives.
std::string HashText(const std::vector<BYTE>& bytes);

// The peer side, run by the test main for "--peer <namespace> <module>".
int RunPeer(int argc, char** argv);

// Child programs: a test registers a named main, then runs it as a real process with
// SpawnChild (this binary exec'd with "--child <name> <namespace> args..."), which sets the
// namespace and module path before calling it.
using ChildMain = int (*)(int argc, char** argv);
bool RegisterChild(const char* name, ChildMain main);
int RunChild(int argc, char** argv);
// Starts the child; returns its pid. Its stdout goes to *readFd when non-null.
pid_t SpawnChild(const std::string& name, const std::vector<std::string>& args, int* readFd);
// Waits for a child and returns its exit status (128 + signal when killed).
int WaitChild(pid_t pid);

// 64-bit FNV-1a, for comparing buffers across processes.
unsigned long long Fnv1a64(const void* p, size_t n);

}  // namespace testsupport
