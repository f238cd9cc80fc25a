// Counts in messages: "1 frame", "2 frames", "0 frames".
#pragma once

#include <stdint.h>

#include <string>

namespace vuro {

// n and the noun agreeing with it; many defaults to one + "s".
inline std::string Counted(uint64_t n, const std::string& one, const std::string& many = "") {
  return std::to_string(n) + " " + (n == 1 ? one : many.empty() ? one + "s" : many);
}

}  // namespace vuro
