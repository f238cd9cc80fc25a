// The block walk that both Video 1 decoders share: code words, the cursor, skips, the two
// ways a frame ends, and the stores of one 4x4 block. A colour policy says which code
// words are fills and where a block's colours come from.
#pragma once

#include <stdint.h>
#include <string.h>

#include "codec_contract.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the block stores put pixel 0 of a line in the low 16 bits of a word"
#endif

namespace cram {

inline ULONG ReadWord(const BYTE* p) { return ULONG{p[0]} | ULONG{p[1]} << 8; }

// Four pixels of a line as one word, pixel 0 in bits 0-15: left twice, then right twice.
inline uint64_t Pair(ULONG left, ULONG right) {
  return uint64_t{left * 0x10001u} | uint64_t{right * 0x10001u} << 32;
}
// A line of four pixels of one colour.
inline uint64_t Four(ULONG colour) { return colour * 0x0001000100010001ull; }

// The colours of a block, per half: lines 0-1 ("low") and lines 2-3 ("high"). A pixel
// whose flag bit is clear takes its lane of second; a set bit flips it to the first
// colour by xor with diff, which holds first ^ second.
struct BlockColours {
  uint64_t lowSecond, lowDiff, highSecond, highDiff;
};

inline void TwoColours(ULONG first, ULONG second, BlockColours& out) {
  out.lowSecond = out.highSecond = Four(second);
  out.lowDiff = out.highDiff = Four(first ^ second);
}

// c[0..1] lines 0-1 left, c[2..3] lines 0-1 right, c[4..5] lines 2-3 left, c[6..7]
// lines 2-3 right; the first of each pair for set bits.
inline void EightColours(const ULONG c[8], BlockColours& out) {
  out.lowSecond = Pair(c[1], c[3]);
  out.lowDiff = Pair(c[0] ^ c[1], c[2] ^ c[3]);
  out.highSecond = Pair(c[5], c[7]);
  out.highDiff = Pair(c[4] ^ c[5], c[6] ^ c[7]);
}

// For each 4-bit group of flags, the lanes of a line whose pixels take the first colour.
inline constexpr uint64_t MakeLaneMask(ULONG nibble) {
  uint64_t m = 0;
  for (ULONG x = 0; x < 4; ++x)
    if (nibble & (1u << x)) m |= uint64_t{0xFFFF} << (16 * x);
  return m;
}
inline constexpr uint64_t kLaneMask[16] = {
    MakeLaneMask(0),  MakeLaneMask(1),  MakeLaneMask(2),  MakeLaneMask(3),
    MakeLaneMask(4),  MakeLaneMask(5),  MakeLaneMask(6),  MakeLaneMask(7),
    MakeLaneMask(8),  MakeLaneMask(9),  MakeLaneMask(10), MakeLaneMask(11),
    MakeLaneMask(12), MakeLaneMask(13), MakeLaneMask(14), MakeLaneMask(15)};

// Line r of a block (0 to 3) by its flag bits 4r to 4r + 3.
inline uint64_t Line(ULONG flags, ULONG r, const BlockColours& c) {
  const uint64_t m = kLaneMask[(flags >> (4 * r)) & 0xF];
  return r < 2 ? c.lowSecond ^ (m & c.lowDiff) : c.highSecond ^ (m & c.highDiff);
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
// the picture.
__attribute__((noinline, cold)) inline void StoreClipped(const Frame& f, ULONG by, RowPos pos,
                                                         ULONG flags, BlockColours c) {
  const ULONG bx = f.blocksPerRow - pos.left;
  const ULONG cols = f.width - 4 * bx < 4 ? f.width - 4 * bx : 4;
  const ULONG lines = f.height - 4 * by < 4 ? f.height - 4 * by : 4;
  for (ULONG r = 0; r < lines; ++r) {
    const uint64_t l = Line(flags, r, c);
    for (ULONG x = 0; x < cols; ++x) (pos.q - r * f.stride)[x] = static_cast<USHORT>(l >> (16 * x));
  }
}

// Walks one frame. Colours provides:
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
  auto leave = [&] {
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

  const size_t stride = ulWidth;
  ULONG by = 0;
  RowPos pos = EnterRow(f, 0, 0);

  while (remaining >= 2) {
    const ULONG word = ReadWord(p);
    p += 2;
    remaining -= 2;
    if (word == 0 && BudgetUsedUp(f, by, pos.left)) break;

    const ULONG high = word >> 8;
    USHORT* const q = pos.q;
    if (Colours::HasColours(high)) {
      BlockColours c;
      if (!colours.Read(word, p, remaining, c)) break;
      if (pos.left > pos.wholeAbove) {
        const uint64_t l0 = Line(word, 0, c), l1 = Line(word, 1, c);
        const uint64_t l2 = Line(word, 2, c), l3 = Line(word, 3, c);
        memcpy(q, &l0, 8);
        memcpy(q - stride, &l1, 8);
        memcpy(q - 2 * stride, &l2, 8);
        memcpy(q - 3 * stride, &l3, 8);
      } else {
        StoreClipped(f, by, pos, word, c);
      }
    } else if (high - 0x84 < 4) {
      const ULONG n = word - 0x8400;
      if (n < pos.left) {
        pos.q += 4 * size_t{n};
        pos.left -= n;
      } else {
        const ULONG next = f.blocksPerRow - pos.left + n;
        by += next / f.blocksPerRow;
        if (by >= f.blockRows) return leave();
        pos = EnterRow(f, by, next % f.blocksPerRow);
      }
      continue;
    } else {
      const ULONG colour = colours.FillColour(word);
      if (pos.left > pos.wholeAbove) {
        const uint64_t four = Four(colour);
        memcpy(q, &four, 8);
        memcpy(q - stride, &four, 8);
        memcpy(q - 2 * stride, &four, 8);
        memcpy(q - 3 * stride, &four, 8);
      } else {
        const uint64_t four = Four(colour);
        StoreClipped(f, by, pos, 0, BlockColours{four, 0, four, 0});
      }
    }

    if (--pos.left != 0) {
      pos.q += 4;
    } else {
      if (++by == f.blockRows) return leave();
      pos = EnterRow(f, by, 0);
    }
  }
  return static_cast<ULONG>(p - pbSrc);
}

}  // namespace cram
