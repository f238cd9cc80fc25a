// Running vuro as a real process for the command-line tests: its exit code and what it
// wrote to standard output and standard error, in this test's namespace; whether a module
// is built; and temporary folders that go away with the test.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vuro_platform.h"

extern char** environ;

namespace vurotest {

struct CliRun {
  int code = -1;
  std::string out, err;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// How a child ended, for a failure message.
inline std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// A temporary file for a child's standard error, read back once the child has ended and
// removed with this object.
class ErrFile {
 public:
  ErrFile() : fd_(mkstemp(path_)) {}
  ~ErrFile() {
    if (fd_ >= 0) close(fd_);
    unlink(path_);
  }
  ErrFile(const ErrFile&) = delete;
  ErrFile& operator=(const ErrFile&) = delete;
  int fd() const { return fd_; }
  std::string Read() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return Slurp(path_);
  }

 private:
  char path_[21] = "/tmp/vuro-err-XXXXXX";
  int fd_;
};

// A processor this process may use, for a child that should run on one only.
inline int FirstUsableCpu() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) return c;
  return 0;
}

struct RunOptions {
  std::string exe = VURO_EXE;
  std::vector<std::string> env;  // "NAME=value", added to ours without VURO_ variables
  bool ptyErr = false;           // standard error is a terminal (read back into err)
  int onlyCpu = -1;              // >= 0: vuro may run on this processor only
  long maxFileBytes = -1;        // >= 0: files larger than this cannot be written (EFBIG)
};

// Starts vuro with args: standard input from /dev/null, standard output and error to outFd
// and errFd, in this test's namespace unless o.env names another. Its pid, or -1.
inline pid_t StartVuro(const std::vector<std::string>& args, const RunOptions& o, int outFd, int errFd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (strncmp(*e, "VURO_", 5) != 0) env.push_back(*e);
  env.insert(env.end(), o.env.begin(), o.env.end());
  bool ownNamespace = true;
  for (const std::string& e : o.env) ownNamespace &= e.rfind("VURO_NAMESPACE=", 0) != 0;
  if (ownNamespace) env.push_back(std::string("VURO_NAMESPACE=") + PlatGetNamespace());
  std::vector<char*> argv = {const_cast<char*>(o.exe.c_str())}, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    if (o.maxFileBytes >= 0) {
      const struct rlimit limit = {static_cast<rlim_t>(o.maxFileBytes), static_cast<rlim_t>(o.maxFileBytes)};
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails instead of killing
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (o.onlyCpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(o.onlyCpu, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
    }
    execve(o.exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Runs vuro to its end: its exit code (128 + N when signal N ended it) and what it wrote.
inline CliRun RunVuroWith(const std::vector<std::string>& args, const RunOptions& o) {
  char outPath[] = "/tmp/vuro-out-XXXXXX";
  char errPath[] = "/tmp/vuro-err-XXXXXX";
  const int outFd = mkstemp(outPath), errFd = mkstemp(errPath);
  int master = -1, slave = -1;
  if (o.ptyErr && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  const pid_t pid = StartVuro(args, o, outFd, o.ptyErr ? slave : errFd);
  CliRun r;
  if (o.ptyErr) {
    close(slave);
    char buf[4096];
    for (;;) {  // EIO once the child has closed the terminal
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      r.err.append(buf, static_cast<size_t>(n));
    }
    close(master);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  close(outFd);
  close(errFd);
  r.out = Slurp(outPath);
  if (!o.ptyErr) r.err = Slurp(errPath);
  unlink(outPath);
  unlink(errPath);
  return r;
}

inline CliRun RunVuro(const std::vector<std::string>& args) { return RunVuroWith(args, {}); }

inline bool HaveModule(const std::string& module) {
  return std::filesystem::exists(std::string(VURO_TEST_MODULE_DIR) + "/" + module + ".so");
}

// Every module is part of the build: a missing one is a failure, not a skip.
#define REQUIRE_MODULE(m) ASSERT_TRUE(vurotest::HaveModule(m)) << m << " is not built"

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/vuro-cli-XXXXXX";
    path_ = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_))
      names.push_back(e.path().lexically_relative(path_).string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

}  // namespace vurotest
