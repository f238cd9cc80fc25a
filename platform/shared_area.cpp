// Shared data areas as POSIX shared memory objects. Each attached process holds a shared
// flock on its descriptor, so the kernel tells us whether any live process is still
// attached: when none is, the area starts clean, and the last to leave removes it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
  char name[40];
};
static_assert(sizeof(AreaHeader) <= kHeaderBytes, "header fits its space");

std::string ShmName(const std::string& name) { return "/" + name; }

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
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    *error = "shared area " + name + " belongs to another user (uid " + std::to_string(st.st_uid) +
             "); refusing to use it";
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
  const ScopedFd again(shm_open(ShmName(name).c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (again.get() < 0) return false;
  struct stat a, b;
  return fstat(fd, &a) == 0 && fstat(again.get(), &b) == 0 && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

bool ValidateHeader(const AreaHeader* h, size_t dataBytes, const std::string& name,
                    std::string* error) {
  if (memcmp(h->magic, kMagic, sizeof kMagic) != 0 || h->version != kVersion) {
    *error = "shared area " + name + " is not one of ours (foreign or from another build); remove /dev/shm/" + name;
    return false;
  }
  if (h->state != kReady) {
    *error = "shared area " + name + " was left half-initialised (its creator died); remove /dev/shm/" + name;
    return false;
  }
  if (h->dataBytes != dataBytes) {
    *error = "shared area " + name + " holds " + std::to_string(h->dataBytes) + " bytes, expected " +
             std::to_string(dataBytes) + "; remove /dev/shm/" + name;
    return false;
  }
  return true;
}

}  // namespace

void* plat::Area::data() const { return static_cast<char*>(base) + kHeaderBytes; }

size_t plat::Area::dataBytes() const { return mappedBytes - kHeaderBytes; }

bool plat::OpenArea(const std::string& name, size_t dataBytes, void (*freshInit)(void*), Area* area,
                    std::string* error) {
  const size_t total = kHeaderBytes + dataBytes;
  for (int attempt = 0; attempt < 20; ++attempt) {
    ScopedFd fd(shm_open(ShmName(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
      *error = "shared area " + name + ": " + strerror(errno);
      return false;
    }
    if (!CheckOwnerAndMode(fd.get(), name, error)) return false;
    bool fresh = false;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // No live process holds it.
      const off_t size = SizeOf(fd.get());
      if (size != 0) {
        // Left by processes that died attached: start clean, but only if it is ours.
        if (size != static_cast<off_t>(total)) {
          *error = "shared area " + name + " has size " + std::to_string(size) + ", expected " +
                   std::to_string(total) + "; remove /dev/shm/" + name;
          return false;
        }
        const ScopedMap old(mmap(nullptr, total, PROT_READ, MAP_SHARED, fd.get(), 0), total);
        if (!old.ok() || !ValidateHeader(static_cast<AreaHeader*>(old.get()), dataBytes, name, error))
          return false;
      } else if (ftruncate(fd.get(), static_cast<off_t>(total)) != 0) {
        *error = "shared area " + name + ": " + strerror(errno);
        return false;
      }
      fresh = true;
    } else if (flock(fd.get(), LOCK_SH) != 0) {
      *error = "shared area " + name + ": " + strerror(errno);
      return false;
    }
    ScopedMap map(mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0), total);
    if (!map.ok() || (!fresh && SizeOf(fd.get()) != static_cast<off_t>(total))) {
      *error = "shared area " + name + " has the wrong size; remove /dev/shm/" + name;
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
      if (freshInit != nullptr) freshInit(static_cast<char*>(map.get()) + kHeaderBytes);
      __atomic_store_n(&h->state, kReady, __ATOMIC_RELEASE);
      flock(fd.get(), LOCK_SH);
    } else if (!ValidateHeader(h, dataBytes, name, error)) {
      return false;
    }
    // The last user may have removed the name while we waited: then start over.
    if (!SameFileAsName(fd.get(), name)) continue;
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
  if (flock(area->fd, LOCK_EX | LOCK_NB) == 0) shm_unlink(ShmName(area->name).c_str());
  close(area->fd);
  *area = Area{};
}

bool plat::PeekArea(const std::string& name, Area* area, std::string* error) {
  error->clear();
  ScopedFd fd(shm_open(ShmName(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
  if (fd.get() < 0) return false;
  // Not ours, or nobody live holds it.
  if (!CheckOwnerAndMode(fd.get(), name, error) || flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ||
      flock(fd.get(), LOCK_SH) != 0)
    return false;
  const off_t size = SizeOf(fd.get());
  if (size < static_cast<off_t>(kHeaderBytes)) return false;
  const size_t bytes = static_cast<size_t>(size);
  ScopedMap map(mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd.get(), 0), bytes);
  if (!map.ok()) return false;
  const auto* h = static_cast<const AreaHeader*>(map.get());
  if (!ValidateHeader(h, bytes - kHeaderBytes, name, error)) return false;
  area->base = map.release();
  area->fd = fd.release();
  area->mappedBytes = bytes;
  area->name = name;
  return true;
}

DOSAPI ULONG PlatRemoveAreas(int fHeldToo) {
  // The names of POSIX shared memory objects are the files of /dev/shm here.
  const std::string prefix = plat::Namespace() + ".";
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return 0;
  ULONG removed = 0;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const ScopedFd fd(shm_open(ShmName(name).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
    std::string error;
    if (fd.get() < 0 || !CheckOwnerAndMode(fd.get(), name, &error)) continue;
    // An opener that races with this sees the name gone and starts over.
    if ((fHeldToo != 0 || flock(fd.get(), LOCK_EX | LOCK_NB) == 0) &&
        shm_unlink(ShmName(name).c_str()) == 0)
      ++removed;
  }
  closedir(dir);
  return removed;
}
