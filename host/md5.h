// MD5 digests (RFC 1321), for per-frame checksums of decoded pictures.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace vuro {

class Md5 {
 public:
  Md5() { Reset(); }
  void Reset();
  void Update(const void* data, size_t size);
  // Ends the message and writes the 16-byte digest; the object must be Reset() to be used again.
  void Final(uint8_t digest[16]);
  // Final() as 32 lower-case hex digits.
  std::string FinalHex();

 private:
  void Block(const uint8_t* p);
  uint32_t state_[4];
  uint64_t bytes_ = 0;
  uint8_t pending_[64];
  size_t pendingSize_ = 0;
};

std::string Md5Hex(const void* data, size_t size);

}  // namespace vuro
