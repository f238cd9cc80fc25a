// Video 1 frames whose colours are the stream's own 16-bit words.
#include "cram_decode.h"
#include "cram_walk.h"

namespace {

struct WordColours {
  // Below 0x80 colour words follow; every other code word but a skip is its own fill.
  static bool HasColours(ULONG high) { return high < 0x80; }
  static ULONG FillColour(ULONG word) { return word; }

  // Bit 15 of the first colour word, not the code word, chooses eight colours over two.
  static bool Read(ULONG, const BYTE*& p, ULONG& remaining, cram::BlockColours& out) {
    if (remaining < 4) return false;
    const ULONG w0 = cram::ReadWord(p);
    if ((w0 & 0x8000) == 0) {
      cram::TwoColours(w0, cram::ReadWord(p + 2), out);
      p += 4;
      remaining -= 4;
      return true;
    }
    if (remaining < 16) return false;
    // The eight little-endian words are the eight lanes as they lie in memory.
    cram::Lanes c;
    memcpy(&c, p, 16);
    cram::EightColours(c, out);
    p += 16;
    remaining -= 16;
    return true;
  }
};

}  // namespace

ULONG CramDecodeFrame16(const BYTE* pbSrc, ULONG ulSrcLen, USHORT* pusDst, ULONG ulWidth,
                        ULONG ulHeight) {
  return cram::WalkFrame(pbSrc, ulSrcLen, pusDst, ulWidth, ulHeight, WordColours{});
}
