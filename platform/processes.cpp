// What the platform can learn about other processes: whether one is still the process that
// was recorded, what it is doing (a stopped process holds what it holds for ever), and who
// holds a lock, so that a wait that gives up can say on whom.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "platform_internal.h"
#include "vuro_platform.h"

namespace {

// The fields of /proc/PID/stat after the command name: [0] is the state, [19] the start time.
bool StatFields(int32_t pid, std::string* comm, std::vector<std::string>* fields) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  if (comm != nullptr) *comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string f;
  fields->clear();
  while (rest >> f) fields->push_back(f);
  return fields->size() > 19;
}

}  // namespace

uint64_t plat::ProcessStartTime(int32_t pid) {
  std::vector<std::string> f;
  if (pid <= 0 || !StatFields(pid, nullptr, &f)) return 0;
  return strtoull(f[19].c_str(), nullptr, 10);
}

bool plat::ProcessAlive(int32_t pid, uint64_t startTime) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::vector<std::string> f;
  // A process we may not examine is taken to be alive: nothing of it is ever reclaimed.
  if (!StatFields(pid, nullptr, &f)) return kill(pid, 0) == 0 || errno != ESRCH;
  if (f[0] == "Z" || f[0] == "X") return false;  // ended, not yet reaped
  return startTime == 0 || strtoull(f[19].c_str(), nullptr, 10) == startTime;
}

std::string plat::DescribeProcess(int32_t pid) {
  std::string comm;
  std::vector<std::string> f;
  if (!StatFields(pid, &comm, &f)) return "process " + std::to_string(pid) + " (gone)";
  const std::string& s = f[0];
  const char* state = s == "T"   ? ", stopped"
                      : s == "t" ? ", stopped by a debugger"
                      : s == "Z" ? ", ended"
                      : s == "D" ? ", waiting on a device"
                                 : "";
  return "process " + std::to_string(pid) + " (" + comm + state + ")";
}

int32_t plat::ProcessOfThread(int32_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 5, "Tgid:") == 0) return static_cast<int32_t>(strtol(line.c_str() + 5, nullptr, 10));
  return tid;
}

int32_t plat::MutexHolder(pthread_mutex_t* m) {
  // A robust mutex's lock word holds its owner's thread id: the kernel's rule for robust
  // futexes, which it reads when the owner dies.
  const unsigned word = __atomic_load_n(reinterpret_cast<unsigned*>(&m->__data.__lock), __ATOMIC_RELAXED);
  const int32_t tid = static_cast<int32_t>(word & 0x3FFFFFFFu);
  return tid == 0 ? 0 : ProcessOfThread(tid);
}

std::vector<plat::FlockHolder> plat::FlockHolders(int fd) {
  std::vector<FlockHolder> out;
  struct stat st;
  if (fstat(fd, &st) != 0) return out;
  char key[64];
  snprintf(key, sizeof key, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  std::ifstream in("/proc/locks");
  std::string line;
  std::set<int32_t> seen;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string n, kind, advisory, mode, pid, where;
    if (!(l >> n >> kind) || kind == "->") continue;  // a waiter, not a holder
    if (kind != "FLOCK" || !(l >> advisory >> mode >> pid >> where) || where != key) continue;
    const int32_t p = static_cast<int32_t>(strtol(pid.c_str(), nullptr, 10));
    if (p > 0 && seen.insert(p).second) out.push_back({p, mode == "WRITE"});
  }
  return out;
}

ULONG plat::WaitLimitMs() {
  const ULONG limit = __atomic_load_n(&g_waitLimitMs, __ATOMIC_RELAXED);
  return limit < 1000 ? 1000 : limit;
}

ULONG plat::g_waitLimitMs = 30000;

int plat::LockSystem(pthread_mutex_t* m, const std::string& what, std::string* error) {
  const ULONG limit = WaitLimitMs();
  const int rc = LockRobust(m, limit);
  if (rc == ETIMEDOUT) {
    const int32_t holder = MutexHolder(m);
    *error = what + " is held by " + (holder != 0 ? DescribeProcess(holder) : std::string("another process")) +
             "; gave up after " + std::to_string(limit / 1000) + " s";
    SetLastAreaError(*error, true);
  } else if (rc != 0) {
    *error = what + ": " + strerror(rc);
  }
  return rc;
}

DOSAPI void PlatSetWaitLimit(ULONG ulMs) { __atomic_store_n(&plat::g_waitLimitMs, ulMs, __ATOMIC_RELAXED); }
