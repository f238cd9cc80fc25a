#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace vuro {

namespace {

std::string ErrnoText() { return strerror(errno); }

Overwrite g_overwrite = Overwrite::kReplace;
std::vector<std::pair<dev_t, ino_t>> g_inputs;

// The temporary files that exist now. Creating, renaming and removing one happen under the
// lock, and so does the clean-up after a signal, so that no temporary file is missed and
// none is renamed once the clean-up has run.
std::mutex g_registryMutex;
std::set<std::string> g_temporaries;
bool g_closed = false;
std::atomic<int> g_signal{0};

bool IsInput(const struct stat& st) {
  for (const auto& [dev, ino] : g_inputs)
    if (st.st_dev == dev && st.st_ino == ino) return true;
  return false;
}

mode_t DefaultMode() {
  static const mode_t kMode = [] {
    const mode_t mask = umask(022);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return kMode;
}

// rename() that fails with EEXIST instead of replacing a file that appeared meanwhile.
int RenameNoReplace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  // A file system without it: a hard link never replaces either.
  if (link(from, to) != 0) return -1;
  unlink(from);
  return 0;
}

// The signals whose default action ends the process and that can come from outside (kill,
// a terminal, a timer). Faults raised by an instruction (SIGSEGV, SIGILL, ...) are not
// among them: they cannot wait for another thread, and SIGILL is the platform's.
sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
#ifdef SIGSTKFLT
                        SIGSTKFLT,
#endif
#ifdef SIGPWR
                        SIGPWR,
#endif
                        SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO})
    sigaddset(&set, sig);
  // The real-time signals end a process too; the C library keeps a few for itself and
  // refuses to add those.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

// The kernel's rule for links in folders that anyone may write to and only owners may
// remove from (such as /tmp), applied whatever the system's setting: such a link is
// followed only when it belongs to the user or to the folder's owner, since anyone else
// may have planted it to send the output somewhere the user never meant.
Status CheckOneLink(const std::string& link, const struct stat& st, const std::string& dir) {
  struct stat d;
  if (stat(dir.c_str(), &d) != 0) return Status::Output(link + ": cannot examine its folder: " + ErrnoText());
  const bool shared = (d.st_mode & S_ISVTX) != 0 && (d.st_mode & S_IWOTH) != 0;
  if (!shared || st.st_uid == geteuid() || st.st_uid == d.st_uid) return Status::Ok();
  return Status::Output(link + ": a symbolic link of another user (uid " + std::to_string(st.st_uid) +
                        ") in the shared folder " + dir + "; not followed (remove the link or write elsewhere)");
}

// Walks the path as the kernel does, so that the rule holds for every link met on the way
// (a folder of the path, or a link a link leads to), not only for the last name.
Status CheckLinkMayBeFollowed(const std::string& path) {
  std::vector<std::string> pending;  // names still to walk, the next one last
  auto push = [&pending](const std::string& p) {
    std::vector<std::string> names;
    for (size_t at = 0; at <= p.size();) {
      const size_t slash = std::min(p.find('/', at), p.size());
      if (slash > at) names.push_back(p.substr(at, slash - at));
      at = slash + 1;
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
  };
  std::string done = path.empty() || path[0] != '/' ? "." : "";  // "" is the root
  push(path);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // done holds no link, so its parent is what the kernel finds too.
      const size_t slash = done.find_last_of('/');
      const std::string last = slash == std::string::npos ? done : done.substr(slash + 1);
      done = last == "." || last == ".." ? done + "/.." : done.substr(0, slash);
      continue;
    }
    const std::string here = done + "/" + name;
    struct stat st;
    if (lstat(here.c_str(), &st) != 0) return Status::Ok();  // a new name: no link further on
    if (!S_ISLNK(st.st_mode)) {
      done = here;
      continue;
    }
    Status s = CheckOneLink(here, st, done.empty() ? "/" : done);
    if (!s.ok()) return s;
    char target[PATH_MAX];
    const ssize_t n = readlink(here.c_str(), target, sizeof target - 1);
    // Too many links, or one that cannot be read: opening the name will say so.
    if (n <= 0 || ++links > 40) return Status::Ok();
    target[n] = '\0';
    if (target[0] == '/') done = "";
    push(target);
  }
  return Status::Ok();
}

}  // namespace

void SetOverwrite(Overwrite rule) { g_overwrite = rule; }
Overwrite OverwriteRule() { return g_overwrite; }

bool ProtectInput(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  g_inputs.emplace_back(st.st_dev, st.st_ino);
  return true;
}

Status CheckLinks(const std::string& path) { return CheckLinkMayBeFollowed(path); }

Status CheckTarget(const std::string& path, bool* skip) {
  *skip = false;
  if (path == "-") return Status::Ok();
  Status followed = CheckLinkMayBeFollowed(path);
  if (!followed.ok()) return followed;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    struct stat link;
    if (errno == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      return Status::Output(path + ": a symbolic link to a file that does not exist");
    return Status::Ok();  // a new name; creating it will say what is wrong, if anything
  }
  if (IsInput(st)) return Status::Usage(path + ": is an input of this run; it is not overwritten");
  if (S_ISDIR(st.st_mode)) return Status::Output(path + ": is a folder, not a file");
  if (!S_ISREG(st.st_mode)) return Status::Ok();  // written directly
  switch (g_overwrite) {
    case Overwrite::kReplace:
      return Status::Ok();
    case Overwrite::kSkip:
      *skip = true;
      return Status::Ok();
    case Overwrite::kRefuse:
      break;
  }
  return Status::Usage(path + ": already exists (-y replaces it, -n keeps it and skips the output)");
}

Status OutputFile::Create(const std::string& finalPath) {
  Discard();
  finalPath_ = finalPath;
  renameTo_.clear();
  direct_ = isStdout_ = noReplace_ = false;
  if (finalPath == "-") {
    file_ = stdout;
    direct_ = isStdout_ = true;
    return Status::Ok();
  }
  bool skip = false;
  Status s = CheckTarget(finalPath, &skip);
  if (!s.ok()) return s;
  if (skip) return Status::Usage(finalPath + ": already exists");
  struct stat st;
  const bool exists = stat(finalPath.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or FIFO takes the stream as it comes; it is never replaced by a file.
    const int fd = open(finalPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Status::Output(finalPath + ": cannot open: " + ErrnoText());
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
      const std::string why = ErrnoText();
      close(fd);
      return Status::Output(finalPath + ": cannot open: " + why);
    }
    direct_ = true;
    return Status::Ok();
  }
  std::string target = finalPath;
  struct stat link;
  if (exists && lstat(finalPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // A link to a regular file: the file it leads to gets the output, the link stays.
    char resolved[PATH_MAX];
    if (realpath(finalPath.c_str(), resolved) == nullptr)
      return Status::Output(finalPath + ": cannot follow the link: " + ErrnoText());
    target = resolved;
  }
  renameTo_ = target;
  noReplace_ = !exists && g_overwrite != Overwrite::kReplace;
  // A replaced file keeps its permissions, but never the set-user and set-group bits: the
  // new file is ours, and another user's 4755 would make it run as us.
  return CreateTemporary(target, exists ? (st.st_mode & 0777) : DefaultMode());
}

Status OutputFile::CreateTemporary(const std::string& renameTo, mode_t mode) {
  const size_t slash = renameTo.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : renameTo.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? renameTo : renameTo.substr(slash + 1);
  if (base.empty()) return Status::Output(finalPath_ + ": not a file name");
  // A leading dot and a suffix keep an unfinished file from passing for a finished one.
  std::string temp = dir + "." + base + ".part-XXXXXX";
  int fd;
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (g_closed) return Status::Output(finalPath_ + ": interrupted");
    fd = mkstemp(temp.data());
    if (fd < 0) return Status::Output(finalPath_ + ": cannot create: " + ErrnoText());
    g_temporaries.insert(temp);
  }
  tempPath_ = temp;
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    const std::string why = ErrnoText();
    close(fd);
    Discard();
    return Status::Output(finalPath_ + ": cannot create: " + why);
  }
  // mkstemp makes the file private; the finished file gets the usual permissions, or
  // those of the file it replaces.
  fchmod(fd, mode);
  setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  return Status::Ok();
}

Status OutputFile::Write(const void* data, size_t size) {
  if (file_ == nullptr) return Status::Output(finalPath_ + ": not open");
  if (size > 0 && fwrite(data, 1, size, file_) != size) {
    if (isStdout_) StopIfStandardOutputClosed(errno);
    return Status::Output((isStdout_ ? std::string("standard output") : finalPath_) +
                          ": write failed: " + ErrnoText());
  }
  return Status::Ok();
}

Status OutputFile::Close() {
  if (file_ == nullptr)
    return tempPath_.empty() && !direct_ ? Status::Output(finalPath_ + ": not open") : Status::Ok();
  if (isStdout_) {
    file_ = nullptr;
    if (fflush(stdout) != 0 || ferror(stdout) != 0) {
      StopIfStandardOutputClosed(errno);
      return Status::Output("standard output: write failed: " + ErrnoText());
    }
    return Status::Ok();
  }
  const bool failed = ferror(file_) != 0;
  const int rc = fclose(file_);
  file_ = nullptr;
  if (failed || rc != 0) return Status::Output(finalPath_ + ": write failed: " + ErrnoText());
  return Status::Ok();
}

Status OutputFile::RenameLocked() {
  if (direct_) return Status::Ok();
  if (g_closed) return Status::Output(finalPath_ + ": interrupted");
  if (tempPath_.empty()) return Status::Output(finalPath_ + ": nothing written");
  const int rc = noReplace_ ? RenameNoReplace(tempPath_.c_str(), renameTo_.c_str())
                            : rename(tempPath_.c_str(), renameTo_.c_str());
  if (rc != 0) {
    if (errno == EEXIST)
      return Status::Usage(finalPath_ + ": was made by someone else while this output was written; "
                                        "not replaced");
    return Status::Output(finalPath_ + ": cannot rename the finished file: " + ErrnoText());
  }
  g_temporaries.erase(tempPath_);
  tempPath_.clear();
  return Status::Ok();
}

Status OutputFile::Rename() {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  return RenameLocked();
}

Status OutputFile::RenameAll(const std::vector<OutputFile*>& files) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  for (OutputFile* f : files) {
    Status s = f->RenameLocked();
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

Status OutputFile::Commit() {
  Status s = Close();
  if (s.ok()) s = Rename();
  return s;
}

void OutputFile::Discard() {
  if (file_ != nullptr) {
    if (isStdout_)
      fflush(stdout);
    else
      fclose(file_);
    file_ = nullptr;
  }
  if (!tempPath_.empty()) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    unlink(tempPath_.c_str());
    g_temporaries.erase(tempPath_);
    tempPath_.clear();
  }
}

namespace {

// Removes every temporary output and stops renames; under the registry's lock, so that no
// temporary is missed and none is named afterwards.
void RemoveTemporaries() {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  for (const std::string& temp : g_temporaries) unlink(temp.c_str());
  g_temporaries.clear();
  g_closed = true;
}

}  // namespace

void WatchSignals() {
  const sigset_t set = EndingSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A thread of its own takes the signal, so the clean-up may lock and unlink freely, and
  // works while the program is blocked (opening a FIFO nobody reads, a full pipe).
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    RemoveTemporaries();
    g_signal.store(sig);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    _exit(128 + sig);
  }).detach();
}

int Interrupted() { return g_signal.load(std::memory_order_relaxed); }

void StopForClosedStandardOutput() {
  RemoveTemporaries();
  // Ended by SIGPIPE itself, as an unguarded tool would be: the default action, in this
  // thread (the failed write left it pending here, blocked).
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  raise(SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  _exit(128 + SIGPIPE);  // only if the signal did not end the process
}

void StopIfStandardOutputClosed(int err) {
  if (err == EPIPE) StopForClosedStandardOutput();
}

}  // namespace vuro
