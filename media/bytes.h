// Numbers as container files store them, read from bytes the caller has already checked
// are there: little-endian in RIFF files, big-endian in QuickTime atoms. And the decimal
// form every message of media/ gives a number in.
#pragma once

#include <stdint.h>

#include <string>

#include "fourcc.h"

namespace vuro {

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}
inline uint64_t Be64(const uint8_t* p) { return static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4); }

// A code as it lies in the file, in either container: the first character first.
inline FourCC FourCCAt(const uint8_t* p) { return Le32(p); }

inline std::string Num(uint64_t n) { return std::to_string(n); }

}  // namespace vuro
