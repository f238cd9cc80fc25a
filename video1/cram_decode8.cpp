// Video 1 frames whose colours are 8-bit indices into the instance's palette table.
#include "cram_decode.h"
#include "cram_walk.h"

namespace {

struct PaletteColours {
  const USHORT* palette;

  // Below 0x80 two colour bytes follow, from 0x90 up eight; 0x80-0x8F are fills and skips.
  static bool HasColours(ULONG high) { return high - 0x80 >= 0x10; }
  ULONG FillColour(ULONG word) const { return palette[word & 0xFF]; }

  bool Read(ULONG word, const BYTE*& p, ULONG& remaining, cram::BlockColours& out) const {
    if (word < 0x8000) {
      if (remaining < 2) return false;
      cram::TwoColours(palette[p[0]], palette[p[1]], out);
      p += 2;
      remaining -= 2;
      return true;
    }
    if (remaining < 8) return false;
    // Four colours to a 64-bit word, then the two words into one vector: cheaper than
    // inserting eight lanes one by one.
    typedef uint64_t Halves __attribute__((vector_size(16)));
    auto four = [&](const BYTE* b) {
      return uint64_t{palette[b[0]]} | uint64_t{palette[b[1]]} << 16 |
             uint64_t{palette[b[2]]} << 32 | uint64_t{palette[b[3]]} << 48;
    };
    const Halves h = {four(p), four(p + 4)};
    cram::Lanes c;
    memcpy(&c, &h, 16);
    cram::EightColours(c, out);
    p += 8;
    remaining -= 8;
    return true;
  }
};

}  // namespace

ULONG CramDecodeFrame8(const BYTE* pbSrc, ULONG ulSrcLen, USHORT* pusDst, ULONG ulWidth,
                       ULONG ulHeight, const USHORT* ausPalette) {
  return cram::WalkFrame(pbSrc, ulSrcLen, pusDst, ulWidth, ulHeight, PaletteColours{ausPalette});
}
