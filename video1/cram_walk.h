// The block walk that both Video 1 decoders share: code words, the cursor, skips, the two
// ways a frame ends, and the stores of one 4x4 block. A colour policy says which code
// words are fills and where a block's colours come from.
#pragma once

#include <stdint.h>
#include <string.h>

#include "codec_contract.h"
#include "vuro_assert.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the block stores put pixel 0 of a line in the low 16 bits of a word"
#endif

namespace cram {

inline ULONG ReadWord(const BYTE* p) { return ULONG{p[0]} | ULONG{p[1]} << 8; }

// A line of four pixels of one colour, pixel 0 in bits 0-15.
inline uint64_t Four(ULONG colour) { return colour * 0x0001000100010001ull; }

// Two lines of a block, eight pixels: lanes 0-3 the lower line, 4-7 the one above it.
// Built and selected as one vector, so a block's colours are laid out once rather than
// once per line.
typedef uint16_t Lanes __attribute__((vector_size(16)));

// The colours of a block, per half: lines 0-1 ("low") and lines 2-3 ("high"), each lane
// holding its pixel's first and second colour.
struct BlockColours {
  Lanes lowFirst, lowSecond, highFirst, highSecond;
};

inline void TwoColours(ULONG first, ULONG second, BlockColours& out) {
  out.lowFirst = out.highFirst = Lanes{} + static_cast<uint16_t>(first);
  out.lowSecond = out.highSecond = Lanes{} + static_cast<uint16_t>(second);
}

// c holds c0 to c7 in lanes 0 to 7: (c0, c1) for lines 0-1 left, (c2, c3) lines 0-1
// right, (c4, c5) lines 2-3 left, (c6, c7) lines 2-3 right; the first of each pair for
// set bits. Each colour is doubled into a 32-bit lane first, so that the pairs are then
// whole-lane picks (cheap shuffles on every vector unit).
typedef uint32_t Doubles __attribute__((vector_size(16)));
inline void EightColours(const Lanes& c, BlockColours& out) {
  const Lanes lo = __builtin_shufflevector(c, c, 0, 0, 1, 1, 2, 2, 3, 3);
  const Lanes hi = __builtin_shufflevector(c, c, 4, 4, 5, 5, 6, 6, 7, 7);
  Doubles dl, dh;
  memcpy(&dl, &lo, 16);
  memcpy(&dh, &hi, 16);
  const Doubles lf = __builtin_shufflevector(dl, dl, 0, 2, 0, 2);
  const Doubles ls = __builtin_shufflevector(dl, dl, 1, 3, 1, 3);
  const Doubles hf = __builtin_shufflevector(dh, dh, 0, 2, 0, 2);
  const Doubles hs = __builtin_shufflevector(dh, dh, 1, 3, 1, 3);
  memcpy(&out.lowFirst, &lf, 16);
  memcpy(&out.lowSecond, &ls, 16);
  memcpy(&out.highFirst, &hf, 16);
  memcpy(&out.highSecond, &hs, 16);
}

// For each byte of flags (two lines), the lanes whose pixels take the first colour.
struct LineMasks {
  alignas(16) uint16_t m[256][8];
};
inline constexpr LineMasks MakeLineMasks() {
  LineMasks t{};
  for (ULONG b = 0; b < 256; ++b)
    for (ULONG x = 0; x < 8; ++x) t.m[b][x] = (b >> x) & 1 ? 0xFFFF : 0;
  return t;
}
inline constexpr LineMasks kLineMasks = MakeLineMasks();

// Lines 0-1 and lines 2-3 of a block by its flag bits.
inline void Lines(ULONG flags, const BlockColours& c, Lanes& low, Lanes& high) {
  Lanes ml, mh;
  memcpy(&ml, kLineMasks.m[flags & 0xFF], 16);
  memcpy(&mh, kLineMasks.m[(flags >> 8) & 0xFF], 16);
  low = (c.lowFirst & ml) | (c.lowSecond & ~ml);
  high = (c.highFirst & mh) | (c.highSecond & ~mh);
}

// What a walk knows of its frame: fixed for the frame and needed only off the path that
// handles whole blocks, so kept apart from the cursor's hot state.
struct Frame {
  USHORT* dst;
  size_t stride;
  ULONG width, height;
  ULONG blocksPerRow, blockRows;  // blocks the cursor visits, partial ones included
  uint64_t endIndex;              // block index at which the budget runs out
};

// Where the cursor stands in its block row: line 0 of the block, the blocks left in the
// row (this one included), and the count of blocks left above which a block is whole.
struct RowPos {
  USHORT* q;
  ULONG left;
  ULONG wholeAbove;
};

// Block column bx of block row by, which lies in the picture.
__attribute__((noinline)) inline RowPos EnterRow(const Frame& f, ULONG by, ULONG bx) {
  VURO_ASSERT(by < f.blockRows && bx < f.blocksPerRow);
  RowPos r;
  r.q = f.dst + (f.height - 1 - 4 * by) * f.stride + 4 * size_t{bx};
  r.left = f.blocksPerRow - bx;
  // A block row below the top one is whole but for a partial last block; a partial top
  // row has no whole block.
  r.wholeAbove = by < f.height / 4 ? f.blocksPerRow - f.width / 4 : f.blocksPerRow;
  return r;
}

// Every code word, and every block a skip passes, costs one of the budget of
// width x height / 16 + 1, and the cursor counts the same blocks: the budget is used up
// by a code word read while the cursor stands at endIndex.
__attribute__((noinline, cold)) inline bool BudgetUsedUp(const Frame& f, ULONG by, ULONG left) {
  return uint64_t{by} * f.blocksPerRow + (f.blocksPerRow - left) == f.endIndex;
}

// A block that reaches past the right edge or above row 0 keeps only its pixels inside
// the picture; line r of the block is lines[r].
__attribute__((noinline, cold)) inline void StoreClipped(const Frame& f, ULONG by, RowPos pos,
                                                         const uint64_t* lines) {
  const ULONG bx = f.blocksPerRow - pos.left;
  const ULONG cols = f.width - 4 * bx < 4 ? f.width - 4 * bx : 4;
  const ULONG rows = f.height - 4 * by < 4 ? f.height - 4 * by : 4;
  for (ULONG r = 0; r < rows; ++r)
    for (ULONG x = 0; x < cols; ++x)
      (pos.q - r * f.stride)[x] = static_cast<USHORT>(lines[r] >> (16 * x));
}

#if defined(__GNUC__)
#define CRAM_INLINE inline __attribute__((always_inline))
#else
#define CRAM_INLINE inline
#endif

// The four lines of a block, line 0 at q and each next one a row higher: two lines to a
// vector, the lower line in its first half.
CRAM_INLINE void StoreWhole(USHORT* q, size_t stride, const Lanes& lines01, const Lanes& lines23) {
  memcpy(q, &lines01, 8);
  memcpy(q - stride, reinterpret_cast<const char*>(&lines01) + 8, 8);
  memcpy(q - 2 * stride, &lines23, 8);
  memcpy(q - 3 * stride, reinterpret_cast<const char*>(&lines23) + 8, 8);
}

// A block of two or eight colours chosen pixel by pixel by the code word's flag bits.
CRAM_INLINE void PaintColours(const Frame& f, ULONG by, const RowPos& pos, ULONG word,
                              const BlockColours& c) {
  Lanes lines01, lines23;
  Lines(word, c, lines01, lines23);
  if (pos.left > pos.wholeAbove) [[likely]] {
    StoreWhole(pos.q, f.stride, lines01, lines23);
  } else {
    uint64_t lines[4];
    memcpy(lines, &lines01, 16);
    memcpy(lines + 2, &lines23, 16);
    StoreClipped(f, by, pos, lines);
  }
}

// A block of one colour.
CRAM_INLINE void PaintFill(const Frame& f, ULONG by, const RowPos& pos, ULONG colour) {
  const uint64_t four = Four(colour);
  if (pos.left > pos.wholeAbove) [[likely]] {
    USHORT* const q = pos.q;
    const size_t stride = f.stride;
    memcpy(q, &four, 8);
    memcpy(q - stride, &four, 8);
    memcpy(q - 2 * stride, &four, 8);
    memcpy(q - 3 * stride, &four, 8);
  } else {
    const uint64_t lines[4] = {four, four, four, four};
    StoreClipped(f, by, pos, lines);
  }
}

// Moves the cursor on by n blocks, which are left as they are; false when it leaves the
// picture.
CRAM_INLINE bool SkipBlocks(const Frame& f, ULONG n, ULONG& by, RowPos& pos) {
  if (n < pos.left) [[likely]] {
    pos.q += 4 * size_t{n};
    pos.left -= n;
    return true;
  }
  const ULONG next = f.blocksPerRow - pos.left + n;
  by += next / f.blocksPerRow;
  if (by >= f.blockRows) return false;
  pos = EnterRow(f, by, next % f.blocksPerRow);
  return true;
}

// Moves the cursor to the next block; false when it leaves the picture.
CRAM_INLINE bool NextBlock(const Frame& f, ULONG& by, RowPos& pos) {
  if (--pos.left != 0) [[likely]] {
    pos.q += 4;
    return true;
  }
  if (++by == f.blockRows) return false;
  pos = EnterRow(f, by, 0);
  return true;
}

// Walks one frame and returns the bytes it read. Colours provides:
//   static bool HasColours(ULONG high) — two or eight colours follow this code word;
//     asked before skips, so it must be false for 0x84-0x87;
//   ULONG FillColour(ULONG word) — for the other code words that are not skips;
//   bool Read(ULONG word, const BYTE*& p, ULONG& remaining, BlockColours& out) — reads a
//     block's colours and advances p, or returns false, reading nothing, when they are
//     not all there.
template <typename Colours>
ULONG WalkFrame(const BYTE* pbSrc, ULONG ulSrcLen, USHORT* pusDst, ULONG ulWidth,
                ULONG ulHeight, const Colours colours) {
  const BYTE* p = pbSrc;
  ULONG remaining = ulSrcLen;
  // Once the cursor has left the picture, the next code word ends the frame unused.
  const auto leave = [&] {
    if (remaining >= 2) p += 2;
    return static_cast<ULONG>(p - pbSrc);
  };
  // A width of 0 still moves the cursor up one block row per block, and a width or
  // height that is not a multiple of 4 gives a last, partial block.
  Frame f;
  f.dst = pusDst;
  f.stride = ulWidth;
  f.width = ulWidth;
  f.height = ulHeight;
  f.blocksPerRow = ulWidth == 0 ? 1 : (ulWidth - 1) / 4 + 1;
  f.blockRows = ulHeight == 0 ? 0 : (ulHeight - 1) / 4 + 1;
  f.endIndex = static_cast<ULONG>(ulWidth * ulHeight) / 16;
  if (f.blockRows == 0) return leave();
  ULONG by = 0;
  RowPos pos = EnterRow(f, 0, 0);

  while (remaining >= 2) {
    // The cursor stands on a block of the picture, its line 0 where the block position
    // says; what has been read and what remains make up the source.
    VURO_ASSERT(by < f.blockRows && pos.left >= 1 && pos.left <= f.blocksPerRow);
    VURO_ASSERT(pos.q == f.dst + (f.height - 1 - 4 * by) * f.stride +
                             4 * size_t{f.blocksPerRow - pos.left});
    VURO_ASSERT(static_cast<ULONG>(p - pbSrc) <= ulSrcLen &&
                remaining == ulSrcLen - static_cast<ULONG>(p - pbSrc));
    const ULONG word = ReadWord(p);
    p += 2;
    remaining -= 2;
    const ULONG high = word >> 8;
    if (Colours::HasColours(high)) {
      // Only a code word with colours can be the end marker: fills and skips are not
      // asked about the budget.
      if (word == 0 && BudgetUsedUp(f, by, pos.left)) break;
      BlockColours c;
      if (!colours.Read(word, p, remaining, c)) break;
      PaintColours(f, by, pos, word, c);
    } else if (high - 0x84 < 4) {
      if (__builtin_expect(!SkipBlocks(f, word - 0x8400, by, pos), 0)) return leave();
      continue;
    } else {
      PaintFill(f, by, pos, colours.FillColour(word));
    }
    if (__builtin_expect(!NextBlock(f, by, pos), 0)) return leave();
  }
  VURO_ASSERT(static_cast<ULONG>(p - pbSrc) <= ulSrcLen);
  return static_cast<ULONG>(p - pbSrc);
}

#undef CRAM_INLINE

}  // namespace cram
