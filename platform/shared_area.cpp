// Shared data areas as POSIX shared memory objects. Each attached process holds a shared
// flock on its descriptor, so the kernel tells us whether any live process is still
// attached: when none is, the area starts clean, and the last to leave removes it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform_internal.h"
#include "vuro_platform.h"

namespace {

constexpr char kMagic[8] = {'V', 'U', 'R', 'O', 'A', 'R', 'E', 'A'};
// State words, four letters each as a big-endian word.
constexpr uint32_t kReady = 0x52454459;         // "REDY"
constexpr uint32_t kInitialising = 0x494E4954;  // "INIT"
constexpr size_t kHeaderBytes = 64;
// Areas made by a build of another word size must not be taken for ours.
constexpr uint32_t kVersion = 0x00010000u | static_cast<uint32_t>(sizeof(void*));

struct AreaHeader {
  char magic[8];
  uint32_t version;
  uint32_t state;
  uint64_t dataBytes;
  char name[32];
  uint64_t stamp;  // drawn each time the area starts clean: which life of the area this is
};
static_assert(sizeof(AreaHeader) <= kHeaderBytes, "header fits its space");

// Never 0, which stands for "no area".
uint64_t NewStamp() {
  uint64_t s = 0;
  if (getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s)) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    s = (static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec)) ^
        (static_cast<uint64_t>(getpid()) << 40);
  }
  return s != 0 ? s : 1;
}

std::string ShmName(const std::string& name) { return "/" + name; }

// A folder only its owner may make names in, or "" when there is none to be had.
std::string PrivateFolder() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return "";
  struct stat st;
  if (lstat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
    return "";
  const std::string folder = std::string(runtime) + "/vuro";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return "";
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return "";
  return folder;
}

// The objects of a namespace, opened and removed wherever they live.
int OpenObject(const std::string& name, int flags, mode_t mode) {
  const std::string folder = plat::ObjectFolder();
  if (folder.empty()) return shm_open(ShmName(name).c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  return open((folder + "/" + name).c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
}

int UnlinkObject(const std::string& name) {
  const std::string folder = plat::ObjectFolder();
  if (folder.empty()) return shm_unlink(ShmName(name).c_str());
  return unlink((folder + "/" + name).c_str());
}

std::string UserName(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[1024];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

// Another user's object under one of our names: whose it is and what to do, since nothing
// of ours can use or remove it.
std::string InTheWay(const std::string& name, uid_t owner) {
  std::string m = "shared area " + name + " (" + plat::ObjectPath(name) + ") belongs to user " + UserName(owner) +
                  ", not to you, so it cannot be used; ask that user or root to remove it, or choose another "
                  "namespace (VURO_NAMESPACE)";
  if (plat::ObjectFolder().empty())
    m += "; with XDG_RUNTIME_DIR set to a folder of your own the areas are made there, where no one else can "
         "make names";
  return m;
}

// A descriptor closed when it goes out of scope, unless it was handed on.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A mapping unmapped when it goes out of scope, unless it was handed on.
class ScopedMap {
 public:
  ScopedMap(void* p, size_t bytes) : p_(p), bytes_(bytes) {}
  ~ScopedMap() {
    if (ok()) munmap(p_, bytes_);
  }
  ScopedMap(const ScopedMap&) = delete;
  ScopedMap& operator=(const ScopedMap&) = delete;
  bool ok() const { return p_ != MAP_FAILED; }
  void* get() const { return p_; }
  void* release() {
    void* p = p_;
    p_ = MAP_FAILED;
    return p;
  }

 private:
  void* p_;
  size_t bytes_;
};

bool CheckOwnerAndMode(int fd, const std::string& name, std::string* error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = "shared area " + name + ": " + strerror(errno);
    return false;
  }
  if (st.st_uid != geteuid()) {
    *error = InTheWay(name, st.st_uid);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "shared area " + name + " is not a plain object; remove " + plat::ObjectPath(name);
    return false;
  }
  if ((st.st_mode & 07777) != 0600) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = "shared area " + name + " has mode " + mode + ", not 0600; refusing to use it";
    return false;
  }
  return true;
}

off_t SizeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

bool SameFileAsName(int fd, const std::string& name) {
  const ScopedFd again(OpenObject(name, O_RDONLY, 0));
  if (again.get() < 0) return false;
  struct stat a, b;
  return fstat(fd, &a) == 0 && fstat(again.get(), &b) == 0 && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

bool ValidateHeader(const AreaHeader* h, size_t dataBytes, const std::string& name,
                    std::string* error) {
  if (memcmp(h->magic, kMagic, sizeof kMagic) != 0 || h->version != kVersion) {
    *error = "shared area " + name + " is not one of ours (foreign or from another build); remove " + plat::ObjectPath(name);
    return false;
  }
  if (h->state != kReady) {
    *error = "shared area " + name + " was left half-initialised (its creator died); remove " + plat::ObjectPath(name);
    return false;
  }
  if (h->dataBytes != dataBytes) {
    *error = "shared area " + name + " holds " + std::to_string(h->dataBytes) + " bytes, expected " +
             std::to_string(dataBytes) + "; remove " + plat::ObjectPath(name);
    return false;
  }
  return true;
}

// What a creator that died leaves: the size set, the header not yet (or not wholly)
// written. Such an area, which no live process holds, is ours to start again.
bool LeftByDeadCreator(const AreaHeader* h) {
  // Ours, in any state. An area of another build (another word size) is left alone.
  if (memcmp(h->magic, kMagic, sizeof kMagic) == 0) return h->version == kVersion;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(h);
  for (size_t i = 0; i < sizeof *h; ++i)
    if (b[i] != 0) return false;
  return true;
}

// The header of the object fd, as far as its size of size bytes holds one (zeros beyond).
AreaHeader ReadHeader(int fd, off_t size) {
  AreaHeader head{};
  const size_t seen = static_cast<size_t>(size) < kHeaderBytes ? static_cast<size_t>(size) : kHeaderBytes;
  if (seen == 0) return head;
  const ScopedMap old(mmap(nullptr, seen, PROT_READ, MAP_SHARED, fd, 0), seen);
  if (old.ok()) memcpy(&head, old.get(), seen < sizeof head ? seen : sizeof head);
  return head;
}

// Someone holds the area exclusively: its creator, setting it up. Waits for the shared
// lock at most waitMs; on a time-out *error names the creator.
bool WaitShared(int fd, const std::string& name, ULONG waitMs, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *error = "shared area " + name + ": " + strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
  std::string who = "another process";
  for (const plat::FlockHolder& h : plat::FlockHolders(fd))
    if (h.exclusive) who = plat::DescribeProcess(h.pid);
  *error = "shared area " + name + " is being set up by " + who + ", which has not finished; gave up after " +
           (waitMs >= 1000 ? std::to_string(waitMs / 1000) + " s" : std::to_string(waitMs) + " ms");
  plat::SetLastAreaError(*error, true);
  return false;
}

// shm_open refuses another user's object of mode 0600 without saying whose it is.
std::string OpenFailure(const std::string& name) {
  const int e = errno;
  struct stat st;
  if (e == EACCES && lstat(plat::ObjectPath(name).c_str(), &st) == 0 && st.st_uid != geteuid())
    return InTheWay(name, st.st_uid);
  return "shared area " + name + ": " + strerror(e);
}

}  // namespace

std::string plat::ObjectFolder() {
  // Never destroyed: areas are closed by destructors of other statics at exit.
  static const std::string* const folder = new std::string(PrivateFolder());
  return *folder;
}

std::string plat::ObjectPath(const std::string& name) {
  const std::string folder = ObjectFolder();
  return (folder.empty() ? std::string("/dev/shm") : folder) + "/" + name;
}

void* plat::Area::data() const { return static_cast<char*>(base) + kHeaderBytes; }

size_t plat::Area::dataBytes() const { return mappedBytes - kHeaderBytes; }

bool plat::OpenArea(const std::string& name, size_t dataBytes, void (*freshInit)(void*), Area* area,
                    std::string* error) {
  const size_t total = kHeaderBytes + dataBytes;
  for (int attempt = 0; attempt < 20; ++attempt) {
    ScopedFd fd(OpenObject(name, O_RDWR | O_CREAT, 0600));
    if (fd.get() < 0) {
      *error = OpenFailure(name);
      return false;
    }
    if (!CheckOwnerAndMode(fd.get(), name, error)) return false;
    bool fresh = false;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // No live process holds it.
      const off_t size = SizeOf(fd.get());
      if (size != 0) {
        // Left by processes that died attached, or by a creator that died setting it up
        // (size set, header not yet written): start clean, but only if it is ours.
        const AreaHeader head = ReadHeader(fd.get(), size);
        if (!LeftByDeadCreator(&head)) {
          ValidateHeader(&head, dataBytes, name, error);
          return false;
        }
      }
      if (size != static_cast<off_t>(total) &&
          (ftruncate(fd.get(), 0) != 0 || ftruncate(fd.get(), static_cast<off_t>(total)) != 0)) {
        *error = "shared area " + name + ": " + strerror(errno);
        return false;
      }
      fresh = true;
    } else if (!WaitShared(fd.get(), name, plat::WaitLimitMs(), error)) {
      return false;
    } else {
      // The creator we waited for died setting the area up: its lock went with it, and
      // with ours held no live creator can be at work. The next attempt starts it clean.
      const off_t size = SizeOf(fd.get());
      const AreaHeader head = ReadHeader(fd.get(), size);
      if (size == 0 || (LeftByDeadCreator(&head) && head.state != kReady)) {
        flock(fd.get(), LOCK_UN);
        // Several such waiters each let go a while apart, so that one of them takes it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + (getpid() + attempt) % 7));
        continue;
      }
    }
    ScopedMap map(mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0), total);
    if (!map.ok() || (!fresh && SizeOf(fd.get()) != static_cast<off_t>(total))) {
      *error = "shared area " + name + " has the wrong size; remove " + plat::ObjectPath(name);
      return false;
    }
    auto* h = static_cast<AreaHeader*>(map.get());
    if (fresh) {
      memset(map.get(), 0, total);
      memcpy(h->magic, kMagic, sizeof kMagic);
      h->version = kVersion;
      h->state = kInitialising;
      h->dataBytes = dataBytes;
      strncpy(h->name, name.c_str(), sizeof h->name - 1);
      h->stamp = NewStamp();
      if (freshInit != nullptr) freshInit(static_cast<char*>(map.get()) + kHeaderBytes);
      __atomic_store_n(&h->state, kReady, __ATOMIC_RELEASE);
      flock(fd.get(), LOCK_SH);
    } else if (!ValidateHeader(h, dataBytes, name, error)) {
      return false;
    }
    // The last user may have removed the name while we waited: then start over.
    if (!SameFileAsName(fd.get(), name)) continue;
    area->stamp = h->stamp;
    area->base = map.release();
    area->fd = fd.release();
    area->mappedBytes = total;
    area->name = name;
    return true;
  }
  *error = "shared area " + name + " keeps changing under us";
  return false;
}

void plat::CloseArea(Area* area) {
  if (area->fd < 0) return;
  munmap(area->base, area->mappedBytes);
  if (flock(area->fd, LOCK_EX | LOCK_NB) == 0) UnlinkObject(area->name);
  close(area->fd);
  *area = Area{};
}

bool plat::PeekArea(const std::string& name, Area* area, std::string* error) {
  error->clear();
  ScopedFd fd(OpenObject(name, O_RDONLY, 0));
  if (fd.get() < 0) {
    if (errno != ENOENT) *error = OpenFailure(name);
    return false;
  }
  // Not ours, or nobody live holds it. An inspection never waits long for a creator.
  if (!CheckOwnerAndMode(fd.get(), name, error) || flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ||
      !WaitShared(fd.get(), name, 200, error))
    return false;
  const off_t size = SizeOf(fd.get());
  if (size < static_cast<off_t>(kHeaderBytes)) return false;
  const size_t bytes = static_cast<size_t>(size);
  ScopedMap map(mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd.get(), 0), bytes);
  if (!map.ok()) return false;
  const auto* h = static_cast<const AreaHeader*>(map.get());
  if (!ValidateHeader(h, bytes - kHeaderBytes, name, error)) return false;
  area->stamp = h->stamp;
  area->base = map.release();
  area->fd = fd.release();
  area->mappedBytes = bytes;
  area->name = name;
  return true;
}

DOSAPI ULONG PlatRemoveAreas(int fHeldToo) {
  // The names of POSIX shared memory objects are the files of /dev/shm here.
  const std::string prefix = plat::Namespace() + ".";
  const std::string folder = plat::ObjectFolder();
  DIR* dir = opendir(folder.empty() ? "/dev/shm" : folder.c_str());
  if (dir == nullptr) return 0;
  ULONG removed = 0;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const ScopedFd fd(OpenObject(name, O_RDWR, 0));
    std::string error;
    if (fd.get() < 0 || !CheckOwnerAndMode(fd.get(), name, &error)) continue;
    // An opener that races with this sees the name gone and starts over.
    if ((fHeldToo != 0 || flock(fd.get(), LOCK_EX | LOCK_NB) == 0) && UnlinkObject(name) == 0)
      ++removed;
  }
  closedir(dir);
  return removed;
}

DOSAPI BOOL32 PlatQueryAreaUsers(const char* pszModName, ULONG* pulLive, char* pszNote, ULONG cbNote) {
  if (pulLive != nullptr) *pulLive = 0;
  if (pszNote != nullptr && cbNote > 0) pszNote[0] = '\0';
  if (!plat::ValidName(pszModName, 32, "_")) return 0;
  const std::string name = plat::Namespace() + "." + pszModName;
  std::string note;
  const ScopedFd fd(OpenObject(name, O_RDONLY, 0));
  bool exists = fd.get() >= 0;
  if (!exists && errno != ENOENT) {
    note = OpenFailure(name);
    exists = true;
  } else if (exists && CheckOwnerAndMode(fd.get(), name, &note)) {
    ULONG live = 0;
    for (const plat::FlockHolder& h : plat::FlockHolders(fd.get())) {
      ++live;
      if (h.exclusive) note = "being set up by " + plat::DescribeProcess(h.pid);
    }
    if (pulLive != nullptr) *pulLive = live;
  }
  plat::CopyText(pszNote, cbNote, note);
  return exists ? 1 : 0;
}
