// RLE8 frame decoding. The stream's first line lands in the last row of the destination;
// runs that pass a row's end go on at the start of the row before it.
#include "rle_decode.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "vuro_assert.h"

namespace {

// Eight pixels, for one 16-byte store where the target has one.
typedef uint16_t Pixels8 __attribute__((vector_size(16)));

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixels are little-endian words");

// Stores n copies of px from d on (n at least 1), as wide stores: a long run costs about
// what clearing its bytes would. Every store lies inside the n pixels; the ends are covered by stores
// that overlap pixels of the same run, never by stores past it.
inline void FillPixels(USHORT* d, size_t n, USHORT px) {
  if (n < 4) {
    // 1 to 3 pixels, the commonest runs of inter frames, in one class: a length of 1 or
    // 2 stores a pixel again rather than take a branch that the mix would mispredict.
    d[0] = px;
    d[n / 2] = px;
    d[n - 1] = px;
  } else if (n >= 8) {
    const Pixels8 v = {px, px, px, px, px, px, px, px};
    // Stores at fixed steps, clamped to the last eight pixels, so that a run of up to 32
    // pixels or up to 64 takes one fixed set of stores and no loop.
    const ULONG last = n - 8;
    auto at = [d, last](ULONG i) { return d + (i < last ? i : last); };
    memcpy(d, &v, sizeof v);
    memcpy(at(8), &v, sizeof v);
    memcpy(at(16), &v, sizeof v);
    memcpy(d + last, &v, sizeof v);
    if (last > 24) {
      memcpy(d + 24, &v, sizeof v);
      memcpy(at(32), &v, sizeof v);
      memcpy(at(40), &v, sizeof v);
      memcpy(at(48), &v, sizeof v);
      for (ULONG i = 56; i < last; i += 16) {
        memcpy(d + i, &v, sizeof v);
        memcpy(at(i + 8), &v, sizeof v);
      }
    }
  } else {
    const uint64_t v = px * 0x0001000100010001ull;
    memcpy(d, &v, 8);
    memcpy(d + n - 4, &v, 8);
  }
}

// Four pixels from four indices, the first at the lowest address.
inline uint64_t Look4(const BYTE* idx, const USHORT* pal) {
  return uint64_t{pal[idx[0]]} | uint64_t{pal[idx[1]]} << 16 | uint64_t{pal[idx[2]]} << 32 |
         uint64_t{pal[idx[3]]} << 48;
}

// Stores the pixels of n colour indices from d on, one look-up each, eight pixels per
// step. A length that is no multiple of the step ends with a step that overlaps pixels
// of the same run and stores them again; nothing outside the run is read or written.
inline void CopyPixels(USHORT* d, const BYTE* idx, ULONG n, const USHORT* pal) {
  if (n >= 8) {
    const ULONG last = n - 8;
    for (ULONG i = 0; i < last; i += 8) {
      const uint64_t lo = Look4(idx + i, pal), hi = Look4(idx + i + 4, pal);
      memcpy(d + i, &lo, 8);
      memcpy(d + i + 4, &hi, 8);
    }
    const uint64_t lo = Look4(idx + last, pal), hi = Look4(idx + last + 4, pal);
    memcpy(d + last, &lo, 8);
    memcpy(d + last + 4, &hi, 8);
  } else if (n >= 4) {
    const uint64_t a = Look4(idx, pal), b = Look4(idx + n - 4, pal);
    memcpy(d, &a, 8);
    memcpy(d + n - 4, &b, 8);
  } else if (n >= 2) {
    const uint32_t a = pal[idx[0]] | uint32_t{pal[idx[1]]} << 16;
    const uint32_t b = pal[idx[n - 2]] | uint32_t{pal[idx[n - 1]]} << 16;
    memcpy(d, &a, 4);
    memcpy(d + n - 2, &b, 4);
  } else if (n == 1) {
    *d = pal[*idx];
  }
}

// The cursor: the next pixel, the pixels left in its row and the row. Left is between 0
// and the width; at 0 the row is full: the next run goes on in the row before, an end of
// line moves one row, as for any other position in the row. Deltas fold at once, so that
// runs and line ends never see a position beyond the row's end and need no division.
struct Cursor {
  USHORT* d;
  ULONG left;
  ULONG row;
};

// Moves the cursor to the start of the row before; its row is not 0.
inline void PreviousRow(Cursor& c, ULONG width) {
  c.d = c.d + c.left - width - width;
  c.left = width;
  c.row -= 1;
}

// Places a run of n pixels that does not fit in the rest of the cursor's row, one row
// segment at a time. put(d, k) stores the run's next k pixels. False when the run passes
// the end of row 0; the pixels before that point stay written.
template <typename PutPixels>
bool PlaceWrappingRun(Cursor& c, ULONG width, ULONG n, PutPixels put) {
  ULONG seg = c.left;  // below n, maybe 0 when the row is already full
  for (;;) {
    VURO_ASSERT(seg <= c.left && seg <= n);
    if (seg != 0) put(c.d, seg);
    n -= seg;
    if (n == 0) {
      c.d += seg;
      c.left -= seg;
      return true;
    }
    if (c.row == 0) return false;
    PreviousRow(c, width);
    seg = n < width ? n : width;
  }
}

// The rarer codes, out of line so that the loop of the common ones keeps its state in
// registers. Each returns false when decoding ends.

[[gnu::noinline]] bool FillWrapping(Cursor& c, ULONG width, ULONG n, USHORT px) {
  return PlaceWrappingRun(c, width, n, [px](USHORT* d, ULONG k) { FillPixels(d, k, px); });
}

[[gnu::noinline]] bool CopyWrapping(Cursor& c, ULONG width, ULONG n, const BYTE* idx,
                                    const USHORT* pal) {
  return PlaceWrappingRun(c, width, n, [&idx, pal](USHORT* d, ULONG k) {
    CopyPixels(d, idx, k, pal);
    idx += k;
  });
}

// A delta that leaves the row or moves rows: dx columns on and dy rows back.
[[gnu::noinline]] bool FarDelta(Cursor& c, USHORT* pusDst, ULONG width, ULONG dx, ULONG dy) {
  if (c.row < dy) return false;
  ULONG row = c.row - dy;
  // Fold the column as a line end would (while it exceeds the width); in 64 bits, since
  // a width near 2^32 plus dx does not fit in 32. The column was at most the width, so
  // this is a step of at most 255 / width + 1 rows.
  uint64_t col = uint64_t{width - c.left} + dx;
  if (col > width) {
    const uint64_t rows = (col - 1) / width;
    // Past row 0: a run would fold out of the image and a line end would leave it, so
    // nothing after this code can be drawn.
    if (rows > row) return false;
    row -= static_cast<ULONG>(rows);
    col -= rows * width;
  }
  c.row = row;
  c.left = width - static_cast<ULONG>(col);
  c.d = pusDst + static_cast<size_t>(row) * width + static_cast<size_t>(col);
  return true;
}

}  // namespace

void RleDecodeFrame(const BYTE* pbSrc, ULONG ulSrcLen, USHORT* pusDst, ULONG ulWidth,
                    ULONG ulHeight, const USHORT* ausPalette) {
  // With no row or no column there is nowhere to put a pixel; stop before any loop can
  // spin without moving.
  if (ulWidth == 0 || ulHeight == 0 || ulSrcLen < 2) return;
  const ULONG width = ulWidth;
  Cursor c{pusDst + static_cast<size_t>(ulHeight - 1) * width, width, ulHeight - 1};
  const BYTE* p = pbSrc;
  const BYTE* const end = pbSrc + ulSrcLen;
  const BYTE* const last = end - 1;  // the last byte: a code starts before it
  // Every pass takes at least two bytes, so the loop ends with the budget at the latest.
  // The codes are tested in the order of their share in inter frames.
  while (p < last) {
    // The cursor is in the picture; what has been read and what remains make up the
    // source.
    VURO_ASSERT(c.row < ulHeight && c.left <= width &&
                c.d + c.left == pusDst + (static_cast<size_t>(c.row) + 1) * width);
    VURO_ASSERT(pbSrc <= p && p <= end);
    const size_t first = p[0];
    const ULONG second = p[1];
    p += 2;
    if (first != 0) [[likely]] {  // encoded run of `first` pixels of entry `second`
      const USHORT px = ausPalette[second];
      if (c.left >= first) [[likely]] {
        FillPixels(c.d, first, px);
        c.d += first;
        c.left -= first;
      } else {
        Cursor moved = c;  // so that c itself never has its address taken
        if (!FillWrapping(moved, width, first, px)) return;
        c = moved;
      }
    } else if (second == 2) {  // delta: two operand bytes, nothing written
      if (end - p < 2) return;
      const ULONG dx = p[0];
      const ULONG dy = p[1];
      p += 2;
      // Mostly a jump along the row.
      if (dy == 0 && c.left >= dx) {
        c.d += dx;
        c.left -= dx;
      } else {
        Cursor moved = c;
        if (!FarDelta(moved, pusDst, width, dx, dy)) return;
        c = moved;
      }
    } else if (second >= 3) {  // absolute run of `second` indices, padded to an even length
      const ULONG n = second;
      // A run cut off by the budget is dropped whole: nothing of it is read.
      if (static_cast<size_t>(end - p) < n) return;
      if (c.left >= n) {
        CopyPixels(c.d, p, n, ausPalette);
        c.d += n;
        c.left -= n;
      } else {
        Cursor moved = c;
        if (!CopyWrapping(moved, width, n, p, ausPalette)) return;
        c = moved;
      }
      // The pad byte of an odd run is counted without a branch on the parity.
      const ULONG pad = n & 1;
      p += n;
      if (static_cast<size_t>(end - p) < pad) return;
      p += pad;
    } else if (second == 0) {  // end of line: the cursor is in its row, so one row
      if (c.row == 0) return;
      PreviousRow(c, width);
    } else {  // end of picture
      return;
    }
  }
}
