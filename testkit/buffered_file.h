// The file under the AVI and QuickTime builders: written through a 1 MiB buffer (a large
// write goes straight through), with bytes patched in place once their values are known.
// Failures go to the owner's error string; a file that did not open takes no bytes.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testkit {

class BufferedFile {
 public:
  explicit BufferedFile(std::string* error) : error_(error) {}
  ~BufferedFile() {
    if (fd_ >= 0) close(fd_);
  }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  bool Open(const std::string& path) {
    fd_ = open64(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) *error_ = "cannot create " + path;
    return fd_ >= 0;
  }
  bool isOpen() const { return fd_ >= 0; }
  // Bytes put so far: the offset of the next one.
  uint64_t pos() const { return pos_; }

  void Put(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    pos_ += n;
    if (n >= kBuffer) {
      Flush();
      WriteAll(p, n);
      return;
    }
    if (buf_.size() + n > kBuffer) Flush();
    buf_.insert(buf_.end(), p, p + n);
  }
  void Patch(uint64_t at, const void* data, size_t n) {
    Flush();
    if (fd_ >= 0 && pwrite64(fd_, data, n, static_cast<off64_t>(at)) != static_cast<ssize_t>(n))
      *error_ = "pwrite failed";
  }
  void Flush() {
    WriteAll(buf_.data(), buf_.size());
    buf_.clear();
  }
  // Flushes and closes; false when anything failed.
  bool Close() {
    Flush();
    if (fd_ >= 0 && close(fd_) != 0 && error_->empty()) *error_ = "close failed";
    fd_ = -1;
    return error_->empty();
  }

 private:
  void WriteAll(const uint8_t* p, size_t n) {
    while (n > 0 && fd_ >= 0) {
      const ssize_t w = write(fd_, p, n);
      if (w <= 0) {
        *error_ = "write failed";
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

  static constexpr size_t kBuffer = 1 << 20;
  std::string* error_;
  int fd_ = -1;
  uint64_t pos_ = 0;
  std::vector<uint8_t> buf_;
};

}  // namespace testkit
