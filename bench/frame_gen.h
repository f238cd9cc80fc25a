// Synthetic frames for the benchmarks: large pictures that code every pixel, with a
// reproducible mix of the codes each format has. Width and height must be multiples of
// 4 (of 2 for RLE8); the picture content is noise, as only the decoding work matters.
#pragma once

#include <stdint.h>

#include <vector>

#include "codec_contract.h"

namespace bench {

// splitmix64: small, fast, the same sequence on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  uint8_t Byte() { return static_cast<uint8_t>(Next()); }

 private:
  uint64_t state_;
};

// Cinepak key frame: strips of whole block rows, each with a full V4 and a full V1
// codebook (chunks 0x20 and 0x22, 256 six-byte entries) and one chunk 0x30 coding every
// block, about half V4 and half V1. As many strips (at most 16) as keep each strip under
// 64 KiB. Empty when the width needs more than 16 strips.
std::vector<uint8_t> MakeCinepakKeyFrame(uint32_t width, uint32_t height, uint64_t seed);

// Video 1 frames coding every block: a third fills, a third two-colour and a third
// eight-colour blocks, then the end marker. 8-bit colours are palette indices.
std::vector<uint8_t> MakeVideo1Frame8(uint32_t width, uint32_t height, uint64_t seed);
std::vector<uint8_t> MakeVideo1Frame16(uint32_t width, uint32_t height, uint64_t seed);

// RLE8 frame coding every pixel: each line an even mix of encoded runs and absolute runs
// (odd ones padded) of 1 to 64 pixels, ends of line between lines, end of picture last.
std::vector<uint8_t> MakeRle8Frame(uint32_t width, uint32_t height, uint64_t seed);

// 256 random colours.
std::vector<RGB2> MakePalette(uint64_t seed);

}  // namespace bench
