/*
 * Lets a test drive further processes running the same test binary, and holds the text helpers
 * that carry results between them. Peer forks and re-executes the binary into RunPeer, which reads
 * one command per line from stdin and answers with one line on stdout; Ask sends a command and
 * waits for that line. SpawnChild instead runs a function entered by name through RegisterChild,
 * and WaitChild turns its end into a number. Both pass the parent's namespace as an argument,
 * because exec discards the state set in memory.
 */
#include "test_support.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "vuro_platform.h"

namespace testsupport {

unsigned long long Fnv1a64(const void* p, size_t n) {
  unsigned long long h = 1469598103934665603ull;
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    h ^= b[i];
    h *= 1099511628211ull;
  }
  return h;
}

Answer ParseAnswer(const std::string& line) {
  Answer a;
  std::istringstream in(line);
  in >> a.rc >> a.value;
  return a;
}

std::string HexOf(const std::vector<BYTE>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (BYTE b : bytes) {
    // High digit first, so 0x2F becomes "2f", the order FromHex reads back.
    s += kDigits[b >> 4];
    s += kDigits[b & 0xF];
  }
  return s;
}

std::string HashText(const std::vector<BYTE>& bytes) {
  char buf[32];
  snprintf(buf, sizeof buf, "%016llx", Fnv1a64(bytes.data(), bytes.size()));
  return buf;
}

Peer::Peer(const std::string& module) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(down[0], 0);
    dup2(up[1], 1);
    // If the peer kept this write end of its own stdin, it would never see end of input after the
    // parent closes to_.
    close(down[1]);
    close(up[0]);
    const std::string ns = PlatGetNamespace();
    execl("/proc/self/exe", "peer", "--peer", ns.c_str(), module.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  close(down[0]);
  // With this copy closed, read in Ask returns 0 once the peer is gone instead of blocking.
  close(up[1]);
  to_ = down[1];
  from_ = up[0];
}

Peer::~Peer() {
  Kill();
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
}

void Peer::Kill() {
  if (pid_ > 0) {
    // SIGKILL gives the peer no chance to release a lock or detach its module; the wait then
    // ensures it is gone before the test goes on.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string Peer::Ask(const std::string& command) {
  if (pid_ <= 0) return "";
  const std::string line = command + "\n";
  if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
  for (;;) {
    const size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string answer = buffered_.substr(0, nl);
      // Bytes after the newline stay buffered for the next call, since one read may end anywhere
      // in a line.
      buffered_.erase(0, nl + 1);
      return answer;
    }
    char buf[4096];
    const ssize_t n = read(from_, buf, sizeof buf);
    if (n <= 0) return "";
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

static std::map<std::string, ChildMain>& Children() {
  // Built on first use, so RegisterChild can run from static initialisers in whatever order they
  // come.
  static std::map<std::string, ChildMain> children;
  return children;
}

bool RegisterChild(const char* name, ChildMain main) {
  Children()[name] = main;
  return true;
}

int RunChild(int argc, char** argv) {
  // 125 means missing arguments and 126 an unknown name, distinct from the 127 of a failed exec.
  if (argc < 2) return 125;
  auto it = Children().find(argv[0]);
  if (it == Children().end()) return 126;
  PlatSetNamespace(argv[1]);
  PlatSetModulePath(VURO_TEST_MODULE_DIR);
  return it->second(argc - 2, argv + 2);
}

pid_t SpawnChild(const std::string& name, const std::vector<std::string>& args, int* readFd) {
  int up[2] = {-1, -1};
  if (readFd != nullptr && pipe(up) != 0) return -1;
  const std::string ns = PlatGetNamespace();
  const pid_t pid = fork();
  if (pid == 0) {
    if (readFd != nullptr) {
      dup2(up[1], 1);
      close(up[0]);
      close(up[1]);
    }
    std::vector<char*> argv;
    std::vector<std::string> all = {"child", "--child", name, ns};
    all.insert(all.end(), args.begin(), args.end());
    // Pointers are taken only once the list is complete, as growing it could move the strings.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  if (readFd != nullptr) {
    close(up[1]);
    *readFd = up[0];
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // Death by signal maps above 128: SIGKILL, 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

static std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  // Writing the bound as i + 1 copes with an empty string and drops an odd last digit: "0f1"
  // yields one byte, 0x0F.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

int RunPeer(int argc, char** argv) {
  if (argc < 2) return 2;
  PlatSetNamespace(argv[0]);
  PlatSetModulePath(VURO_TEST_MODULE_DIR);
  PlatSetToneSink([](ULONG, ULONG, void*) {}, nullptr);
  const std::string module = argv[1];
  auto loaded = std::make_unique<LoadedModule>(module);
  LoadedModule& mod = *loaded;
  if (!mod.ok()) {
    // The flush in endl matters: stdout is a pipe here, and Ask blocks until the line arrives.
    std::cout << "error " << mod.error() << std::endl;
    return 1;
  }
  HMTX lock = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "open") {
      ULONG w = 0, h = 0, bpp = 8;
      in >> w >> h >> bpp;
      ULONG handle = 0;
      const LONG rc = OpenInstance(mod.entry(), &handle, w, h, static_cast<USHORT>(bpp), nullptr);
      std::cout << rc << " " << handle << std::endl;
    } else if (cmd == "close") {
      ULONG handle = 0;
      in >> handle;
      std::cout << mod(&handle, MMIOM_CODEC_CLOSE) << std::endl;
    } else if (cmd == "decompress") {
      ULONG handle = 0, flags = 0, dstLen = 0;
      std::string hex;
      in >> handle >> flags >> dstLen >> hex;
      std::vector<unsigned char> src = FromHex(hex);
      // Starts zeroed, so pixels the decoder leaves alone hash as zeros and the caller can predict
      // the result.
      std::vector<unsigned char> dst(dstLen);
      const LONG rc = Decompress(mod.entry(), &handle, src.data(), static_cast<ULONG>(src.size()),
                                 dst.data(), dstLen, flags);
      std::cout << rc << " " << HashText(dst) << std::endl;
    } else if (cmd == "lock" || cmd == "unlock") {
      // Shared-area modules keep the lock handle first, the attach count second, then
      // the table whose slots begin with their in-use word.
      std::vector<unsigned char> area(4096);
      const ULONG got = PlatPeekSharedData(module.c_str(), area.data(), static_cast<ULONG>(area.size()));
      if (got < 8) {
        std::cout << "noarea" << std::endl;
        continue;
      }
      memcpy(&lock, area.data(), sizeof lock);
      if (cmd == "lock") {
        // Waits up to 10 seconds. Once taken, the mutex stays held across later commands until
        // "unlock" or the end of this process.
        std::cout << (DosRequestMutexSem(lock, 10000) == NO_ERROR ? "locked" : "timeout") << std::endl;
      } else if (cmd == "unlock") {
        DosReleaseMutexSem(lock);
        std::cout << "unlocked" << std::endl;
      }
    } else if (cmd == "exit") {
      // mod refers to the object destroyed here, so nothing may use it before the return.
      loaded.reset();  // "bye" means the module is detached
      std::cout << "bye" << std::endl;
      return 0;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  return 0;
}

}  // namespace testsupport
