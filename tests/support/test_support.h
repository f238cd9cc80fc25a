// Helpers shared by the test binaries: loading a module through the loader, and peers —
// other processes (this same binary, exec'd) that drive a module on command.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "codec_contract.h"
#include "doscalls.h"

namespace testsupport {

// The codec procedure's exported name for a module name.
const char* EntryNameFor(const std::string& module);

// A module loaded through the loader for the life of the object.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& module);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  bool ok() const { return entry_ != nullptr; }
  const std::string& error() const { return error_; }
  PFNCODECENTRY entry() const { return entry_; }
  LONG operator()(PULONG ph, ULONG msg, CODECPARAM p1 = 0, CODECPARAM p2 = 0) const {
    return entry_(ph, msg, p1, p2);
  }

 private:
  HMODULE hmod_ = 0;
  PFNCODECENTRY entry_ = nullptr;
  std::string error_;
};

// Opens an instance with a source header of the given geometry; palette may be null
// (all-zero palette). Returns the result; *ph gets the handle.
LONG OpenInstance(PFNCODECENTRY entry, PULONG ph, ULONG cx, ULONG cy, USHORT bits,
                  const RGB2* palette256);

// Sends one decompress request. dst must hold dstLen bytes.
LONG Decompress(PFNCODECENTRY entry, PULONG ph, const void* src, ULONG srcLen, void* dst,
                ULONG dstLen, ULONG flags = 0);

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
