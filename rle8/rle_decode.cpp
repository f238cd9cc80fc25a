// RLE8 frame decoding. The stream's first line lands in the last row of the destination;
// runs that pass a row's end go on at the start of the row before it.
#include "rle_decode.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace {

// Eight pixels as four pairs, for one 16-byte store where the target has one.
typedef uint32_t Pixels8 __attribute__((vector_size(16)));

// The cursor. Deltas can push the column far past the width (255 per four source bytes,
// so beyond 32 bits in a large enough source) and line ends and deltas can take the row
// below 0; 64 bits hold both exactly, so no wrapped value ever turns into a wrong write.
struct Cursor {
  int64_t row;
  uint64_t col;
};

// Before a run: a column at or past the row's end moves to the rows before. False when
// that leaves the image (the row goes below 0).
inline bool FoldColumn(Cursor& c, ULONG width) {
  if (c.col >= width) {
    uint64_t rows = 1;
    c.col -= width;
    // A delta may have left the column many widths out; one division, not a long loop.
    if (c.col >= width) {
      rows += c.col / width;
      c.col %= width;
    }
    c.row -= static_cast<int64_t>(rows);
  }
  return c.row >= 0;
}

// Stores n copies of px from d on, as wide stores: a long run costs about what clearing
// its bytes would. Every store lies inside the n pixels; the ends are covered by stores
// that overlap pixels of the same run, never by stores past it.
inline void FillPixels(USHORT* d, ULONG n, USHORT px) {
  if (n >= 8) {
    const uint32_t pair = px * 0x00010001u;
    const Pixels8 v = {pair, pair, pair, pair};
    USHORT* const last = d + n - 8;
    if (n > 16) {
      USHORT* const last2 = d + n - 16;
      for (; d < last2; d += 16) {
        memcpy(d, &v, sizeof v);
        memcpy(d + 8, &v, sizeof v);
      }
      memcpy(last2, &v, sizeof v);
    } else {
      memcpy(d, &v, sizeof v);
    }
    memcpy(last, &v, sizeof v);
  } else if (n >= 4) {
    const uint64_t v = px * 0x0001000100010001ull;
    memcpy(d, &v, 8);
    memcpy(d + n - 4, &v, 8);
  } else if (n >= 2) {
    const uint32_t v = px * 0x00010001u;
    memcpy(d, &v, 4);
    memcpy(d + n - 2, &v, 4);
  } else if (n == 1) {
    *d = px;
  }
}

// Stores the pixels of n colour indices from d on, one look-up each; four pixels go out
// in one store, the first at the lowest address as the output's byte order has it.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixels are little-endian words");
inline void CopyPixels(USHORT* d, const BYTE* idx, ULONG n, const USHORT* pal) {
  for (; n >= 4; n -= 4, idx += 4, d += 4) {
    const uint64_t v = uint64_t{pal[idx[0]]} | uint64_t{pal[idx[1]]} << 16 |
                       uint64_t{pal[idx[2]]} << 32 | uint64_t{pal[idx[3]]} << 48;
    memcpy(d, &v, 8);
  }
  for (; n != 0; --n) *d++ = pal[*idx++];
}

// Places a run of n pixels from a folded cursor, one row segment at a time, so that the
// pixel stores test nothing but their count. put(d, k) stores the run's next k pixels.
// False when the run passes the end of row 0; the pixels before that point stay written.
template <typename PutPixels>
inline bool PlaceRun(USHORT* dst, ULONG width, Cursor& c, ULONG n, PutPixels put) {
  int64_t row = c.row;
  ULONG col = static_cast<ULONG>(c.col);  // below the width once folded
  for (;;) {
    const ULONG room = width - col;
    const ULONG seg = n < room ? n : room;
    put(dst + static_cast<size_t>(row) * width + col, seg);
    col += seg;
    n -= seg;
    if (n == 0) break;
    if (row == 0) return false;
    row -= 1;
    col = 0;
  }
  c.row = row;
  c.col = col;  // may equal the width: the next run or line end folds it
  return true;
}

}  // namespace

void RleDecodeFrame(const BYTE* pbSrc, USHORT* pusDst, ULONG ulWidth, ULONG ulHeight,
                    ULONG ulSrcLen, const USHORT* ausPalette) {
  // With no row or no column there is nowhere to put a pixel; stop before any loop can
  // spin without moving.
  if (ulWidth == 0 || ulHeight == 0) return;
  Cursor c{static_cast<int64_t>(ulHeight) - 1, 0};
  const BYTE* p = pbSrc;
  ULONG remaining = ulSrcLen;
  // Every pass takes at least two bytes, so the loop ends with the budget at the latest.
  while (remaining >= 2) {
    const ULONG first = p[0];
    const ULONG second = p[1];
    p += 2;
    remaining -= 2;
    if (first != 0) {
      const USHORT px = ausPalette[second];
      if (!FoldColumn(c, ulWidth) ||
          !PlaceRun(pusDst, ulWidth, c, first, [px](USHORT* d, ULONG k) { FillPixels(d, k, px); }))
        return;
      continue;
    }
    switch (second) {
      case 0: {  // end of line: a column that ran past the width costs its extra rows
        const uint64_t rows = c.col <= ulWidth ? 1 : (c.col + ulWidth - 1) / ulWidth;
        c.row -= static_cast<int64_t>(rows);
        c.col = 0;
        if (c.row < 0) return;
        break;
      }
      case 1:  // end of picture
        return;
      case 2:  // delta; the column is folded only when something is drawn
        if (remaining < 2) return;
        c.col += p[0];
        c.row -= p[1];
        p += 2;
        remaining -= 2;
        if (c.row < 0) return;
        break;
      default: {  // absolute run of `second` indices, padded to an even length
        const ULONG n = second;
        // A run cut off by the budget is dropped whole: nothing of it is read.
        if (remaining < n) return;
        const BYTE* idx = p;
        if (!FoldColumn(c, ulWidth) ||
            !PlaceRun(pusDst, ulWidth, c, n, [&idx, ausPalette](USHORT* d, ULONG k) {
              CopyPixels(d, idx, k, ausPalette);
              idx += k;
            }))
          return;
        p += n;
        remaining -= n;
        if (n & 1) {
          if (remaining == 0) return;
          p += 1;
          remaining -= 1;
        }
        break;
      }
    }
  }
}
