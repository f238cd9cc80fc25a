// 64-bit file offsets in 32-bit builds too: this must come before any system header.
#define _FILE_OFFSET_BITS 64

#include "file_source.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "bytes.h"

#if defined(__SANITIZE_ADDRESS__)
#define VURO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VURO_ASAN 1
#endif
#endif
#ifdef VURO_ASAN
#include <sanitizer/asan_interface.h>
#endif

static_assert(sizeof(off_t) == 8, "large file offsets are needed for OpenDML files");

namespace vuro {

namespace {

constexpr size_t kBlockBytes = 65536;  // tables are read this many bytes at a time
// Chunk data is read at least this many bytes at a time: the chunks that follow, and their
// headers, then come without a read of their own. Large enough that the reads cost little
// beside the decoding; small enough to stay in the cache until the frames are decoded.
constexpr size_t kReadAheadBytes = 64 * 1024;

void Poison(const uint8_t* p, size_t n) {
#ifdef VURO_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}
void Unpoison(const uint8_t* p, size_t n) {
#ifdef VURO_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace

std::unique_ptr<FileSource> FileSource::Open(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot open: " + strerror(errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    close(fd);
    return nullptr;
  }
  error->clear();
  return std::unique_ptr<FileSource>(new FileSource(path, fd, static_cast<uint64_t>(st.st_size)));
}

FileSource::FileSource(std::string path, int fd, uint64_t size)
    : path_(std::move(path)), fd_(fd), size_(size), table_(kBlockBytes) {}

FileSource::~FileSource() {
  Unpoison(window_.get(), windowCap_);
  close(fd_);
}

bool FileSource::Fail(std::string what) {
  error_ = std::move(what);
  return false;
}

bool FileSource::ReadAt(uint64_t offset, void* dst, size_t n) { return ReadSome(offset, dst, n, n, nullptr); }

bool FileSource::ReadSome(uint64_t offset, void* buf, size_t want, size_t need, size_t* got) {
  if (offset > size_ || size_ - offset < want) {
    return Fail("reading " + Num(want) + " bytes at offset " + Num(offset) + " would go past the end of the file (" +
                Num(size_) + " bytes)");
  }
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < want) {
    const ssize_t n = pread(fd_, p + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read error at offset " + Num(offset + done) + ": " + strerror(errno));
    if (n == 0) {
      if (done >= need) break;
      return Fail("file ended early at offset " + Num(offset + done) + " (changed while open?)");
    }
    done += static_cast<size_t>(n);
  }
  if (got != nullptr) *got = done;
  return true;
}

bool FileSource::Copy(uint64_t offset, void* dst, size_t n) {
  if (!InWindow(offset, n)) {
    // Past the end: ReadAt says so.
    if (offset > size_ || size_ - offset < n) return ReadAt(offset, dst, n);
    if (!Fill(offset, n)) return false;
  }
  Expose(offset, n);
  memcpy(dst, window_.get() + (offset - windowAt_), n);
  return true;
}

bool FileSource::View(uint64_t offset, size_t n, const uint8_t** data) {
  if (offset > size_ || size_ - offset < n) {
    return Fail(Num(n) + " bytes at offset " + Num(offset) + " lie outside the file (" + Num(size_) + " bytes)");
  }
  if (!InWindow(offset, n) && !Fill(offset, n)) return false;
  Expose(offset, n);
  *data = window_.get() + (offset - windowAt_);
  return true;
}

void FileSource::Expose(uint64_t offset, size_t n) {
  const size_t at = static_cast<size_t>(offset - windowAt_);
  Unpoison(window_.get(), windowCap_);
  Poison(window_.get(), at);
  Poison(window_.get() + at + n, windowCap_ - at - n);
}

bool FileSource::Fill(uint64_t offset, uint64_t need) {
  // A chunk larger than the read-ahead is read with the next chunk's header only.
  const uint64_t want = std::min<uint64_t>(size_ - offset, std::max<uint64_t>(kReadAheadBytes, need + 8));
  if (want > SIZE_MAX) return Fail("no memory for a chunk of " + Num(need) + " bytes at offset " + Num(offset));
  windowLen_ = 0;
  if (windowCap_ < want) {
    Unpoison(window_.get(), windowCap_);
    window_.reset();
    windowCap_ = 0;
    window_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(want)]);
    if (window_ == nullptr) return Fail("no memory for a chunk of " + Num(need) + " bytes at offset " + Num(offset));
    windowCap_ = static_cast<size_t>(want);
  }
  Unpoison(window_.get(), windowCap_);
  size_t got = 0;
  if (!ReadSome(offset, window_.get(), static_cast<size_t>(want), static_cast<size_t>(need), &got)) return false;
  windowAt_ = offset;
  windowLen_ = got;
  return true;
}

bool FileSource::TableBytes(TableWindow& w, uint64_t offset, uint64_t limit, size_t n, const uint8_t** data) {
  // Checked on a hit too: the cached block may belong to a longer table.
  if (n > w.blockBytes_ || limit < offset || limit - offset < n) {
    return Fail("table bytes at offset " + Num(offset) + " run past the table's end at " + Num(limit));
  }
  if (offset < w.at_ || offset - w.at_ > w.len_ || w.len_ - (offset - w.at_) < n) {
    const uint64_t len = std::min<uint64_t>(w.blockBytes_, limit - offset);
    if (w.bytes_.size() < w.blockBytes_) w.bytes_.resize(w.blockBytes_);
    w.len_ = 0;  // a failed read leaves no block behind
    if (!ReadAt(offset, w.bytes_.data(), static_cast<size_t>(len))) return false;
    w.at_ = offset;
    w.len_ = len;
  }
  *data = w.bytes_.data() + (offset - w.at_);
  return true;
}

}  // namespace vuro
