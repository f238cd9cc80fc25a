// A movie file read piece by piece with pread: bounded reads checked against the file's
// size, a read-ahead window for chunks and their headers, and block caches for tables
// (indexes, sample tables). Memory does not grow with the file's length. Any container
// reader uses it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace vuro {

// The cache of one table (an index, a sample table): a block of its entries, refilled
// from the entry asked for, so that walking a table costs one read per block, not one
// per entry. Tables walked side by side each want a window of their own.
class TableWindow {
 public:
  explicit TableWindow(size_t blockBytes) : blockBytes_(blockBytes) {}

 private:
  friend class FileSource;
  size_t blockBytes_;
  std::vector<uint8_t> bytes_;  // allocated at the first read
  uint64_t at_ = 0, len_ = 0;
};

class FileSource {
 public:
  // Opens a regular file. Null with *error set ("PATH: cannot open: ...") otherwise.
  static std::unique_ptr<FileSource> Open(const std::string& path, std::string* error);
  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  // Why the last call that returned false failed, without the path: "reading 8 bytes at
  // offset 100 would go past the end of the file (90 bytes)".
  const std::string& error() const { return error_; }

  // Exactly n bytes at offset into dst; false when [offset, offset + n) is not all in the
  // file, or the read fails.
  bool ReadAt(uint64_t offset, void* dst, size_t n);
  // The same through the read-ahead window: on a miss the window moves to offset, so that
  // the data after a chunk header, and the headers after that, need no read of their own.
  bool Copy(uint64_t offset, void* dst, size_t n);
  // n bytes at offset without a copy: *data stays valid until the next Copy or View.
  // Under AddressSanitizer the rest of the window is poisoned, so a read past these n
  // bytes is caught as with a buffer of exactly n bytes.
  bool View(uint64_t offset, size_t n, const uint8_t** data);
  // n bytes of a table that ends at limit (limit - offset >= n, n at most the window's
  // block), through the window: *data stays valid until the next TableBytes on it.
  bool TableBytes(TableWindow& window, uint64_t offset, uint64_t limit, size_t n, const uint8_t** data);
  // The same through the source's own 64 KiB window, for a reader that walks one table at
  // a time.
  bool TableBytes(uint64_t offset, uint64_t limit, size_t n, const uint8_t** data) {
    return TableBytes(table_, offset, limit, n, data);
  }

 private:
  FileSource(std::string path, int fd, uint64_t size);
  bool Fail(std::string what);
  // Reads up to want bytes, at least need of them (a file cut short after it was opened
  // may still hold the chunk asked for, if not all that would be read ahead).
  bool ReadSome(uint64_t offset, void* buf, size_t want, size_t need, size_t* got);
  bool InWindow(uint64_t offset, uint64_t n) const {
    return offset >= windowAt_ && offset - windowAt_ <= windowLen_ && windowLen_ - (offset - windowAt_) >= n;
  }
  // Refills the window from offset with at least need bytes (offset + need in the file).
  bool Fill(uint64_t offset, uint64_t need);
  // Leaves only [offset, offset + n) of the window open to the sanitizer.
  void Expose(uint64_t offset, size_t n);

  std::string path_;
  int fd_;
  uint64_t size_;
  std::string error_;
  // Read-ahead window: windowLen_ bytes of the file from windowAt_, in a buffer of
  // windowCap_ bytes (at least the largest chunk viewed).
  std::unique_ptr<uint8_t[]> window_;
  size_t windowCap_ = 0;
  uint64_t windowAt_ = 0;
  size_t windowLen_ = 0;
  TableWindow table_;
};

}  // namespace vuro
