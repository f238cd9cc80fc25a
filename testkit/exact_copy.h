// An exact-size heap copy of some bytes: a read past its end falls outside the allocation,
// where the address sanitizer sees it. What the tests, the fuzz targets and their replay
// hand to a decoder as its source.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

namespace testkit {

class ExactCopy {
 public:
  // Even zero bytes get an allocation of their own, so no read of them goes unseen.
  ExactCopy(const void* bytes, size_t size) : size_(size), bytes_(new uint8_t[size]) {
    if (size != 0) memcpy(bytes_.get(), bytes, size);
  }
  explicit ExactCopy(const std::vector<uint8_t>& bytes) : ExactCopy(bytes.data(), bytes.size()) {}

  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> bytes_;
};

}  // namespace testkit
