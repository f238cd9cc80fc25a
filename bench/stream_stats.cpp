/*
 * Walks the bytes of one frame without writing pixels and counts the codes in it. CodedUnits picks
 * the walker by codec: the Cinepak one goes from strips to chunks to flag bits, the RLE8 one from
 * code to code. Both keep pos at or below size, so that size - pos cannot wrap, and a truncated
 * frame yields the count reached so far.
 */
#include "stream_stats.h"

namespace bench {
namespace {

uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t Be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | Be16(p + 1); }
uint32_t Be32(const uint8_t* p) { return (Be16(p) << 16) | Be16(p + 2); }

// A bit reader over a vector chunk's flag words and index bytes, which share one byte
// sequence; reads past the end give zeros.
struct VectorReader {
  const uint8_t* p;
  size_t left;
  uint32_t word = 0;
  int bits = 0;

  bool Word() {
    if (left < 4) return false;
    word = Be32(p);
    p += 4;
    left -= 4;
    bits = 32;
    return true;
  }
  bool Bit() {
    // The next word is loaded only when a further bit is needed, so a flag word sits among the
    // index bytes at the point where the previous 32 bits ran out.
    if (bits == 0 && !Word()) return false;
    const bool b = (word >> 31) != 0;
    word <<= 1;
    --bits;
    return b;
  }
  void Skip(size_t n) {
    const size_t k = n < left ? n : left;
    p += k;
    left -= k;
  }
};

// Blocks that the vector chunks of a Cinepak frame write, block row by block row within
// each strip's end row, as the decoder walks them.
size_t CinepakBlocks(uint32_t cx, uint32_t cy, const uint8_t* f, size_t size) {
  if (size < 10 || cx == 0) return 0;
  const uint32_t blocksPerRow = (cx + 3) / 4;
  const uint32_t rowLimit = cy - cy % 4;
  const uint32_t strips = Be16(f + 8);
  size_t pos = 10, coded = 0;
  // These carry over from strip to strip: endRow is a running sum of strip heights, so two strips
  // of 16 rows end at 16 and 32.
  uint32_t endRow = 0, rowsDone = 0, col = 0;
  auto step = [&] {
    if (++col == blocksPerRow) {
      col = 0;
      rowsDone += 4;
    }
    return rowsDone < endRow;
  };
  for (uint32_t s = 0; s < strips && size - pos >= 12; ++s) {
    const int64_t stripSize = Be24(f + pos + 1);
    endRow += Be16(f + pos + 8);
    if (endRow > rowLimit) endRow = rowLimit;
    pos += 12;
    for (int64_t remaining = stripSize - 12; remaining > 0;) {
      if (size - pos < 4) return coded;
      const uint32_t kind = f[pos], chunk = Be24(f + pos + 1);
      // A zero size would leave pos and remaining unchanged, and the loop would never end.
      if (chunk == 0) break;
      remaining -= chunk;
      const size_t avail = size - pos - 4;
      VectorReader r{f + pos + 4, chunk > 4 && chunk - 4u < avail ? chunk - 4u : avail};
      if (kind == 0x30 || kind == 0x31) {
        while (r.left > 0 && rowsDone < endRow && r.Word()) {
          while (r.bits > 0 && rowsDone < endRow) {
            bool code = true;
            if (kind == 0x31) code = r.Bit();
            if (code) {
              // A 1 bit means four V4 index bytes, a 0 bit one V1 index byte.
              r.Skip(r.Bit() ? 4 : 1);
              ++coded;
            }
            if (!step()) break;
          }
        }
      } else if (kind == 0x32) {
        for (; r.left > 0 && rowsDone < endRow; r.Skip(1)) {
          ++coded;
          step();
        }
      }
      if (size - pos < chunk) return coded;
      pos += chunk;
    }
  }
  return coded;
}

size_t Rle8Codes(const uint8_t* f, size_t size) {
  size_t pos = 0, codes = 0;
  while (size - pos >= 2) {
    const uint8_t a = f[pos], b = f[pos + 1];
    pos += 2;
    ++codes;
    if (a != 0 || b == 0) continue;
    if (b == 1) break;
    // Absolute runs are padded to an even length: b = 5 skips 6 bytes, and so does b = 6.
    const size_t operand = b == 2 ? 2 : b + (b & 1u);
    if (size - pos < operand) break;
    pos += operand;
  }
  return codes;
}

}  // namespace

size_t CodedUnits(Codec codec, uint32_t cx, uint32_t cy, const uint8_t* data, size_t size) {
  switch (codec) {
    case Codec::kCinepak:
      return CinepakBlocks(cx, cy, data, size);
    case Codec::kRle8:
      return Rle8Codes(data, size);
    case Codec::kVideo1:
      return 0;
  }
  return 0;
}

}  // namespace bench
