// Cinepak pictures in standard colours: packed RGB by Cinepak's own colour rule (with
// u = U - 128 and v = V - 128: R = Y + 2v, G = Y - u/2 - v with the half truncated toward
// zero, B = Y + 2u, each clamped to 0..255), and 4:2:0 BT.601 limited-range YCbCr of those
// same colours. Every picture goes through here on its way out of either host, so each
// conversion has a vector path where the processor has one, chosen at run time and equal
// to the plain path byte for byte.
//
// Kept free of inline code: the vector kernels' file includes it with other instructions
// enabled, and must share no compiled function with the rest of the host.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frame.h"

namespace vuro {

// Packed RGB layouts, named by their bytes in memory; x bytes are 255.
enum class RgbLayout { kRgb, kBgr, kRgbx, kBgrx, kXrgb, kXbgr };

// Planes of a 4:2:0 picture: Y of width x height, Cb and Cr of (width + 1) / 2 x
// (height + 1) / 2, each row `stride` bytes after the one above.
struct Yuv420Planes {
  uint8_t* y = nullptr;
  size_t yStride = 0;
  uint8_t* cb = nullptr;
  size_t cbStride = 0;
  uint8_t* cr = nullptr;
  size_t crStride = 0;
};

// Which code converts: the plain C++ one, or a vector one (x86-64 with AVX2; with
// AVX-512 byte and word instructions and VBMI). kBest: the widest the processor has.
enum class ConvertPath { kBest, kPlain, kAvx2, kAvx512 };
bool ConvertPathAvailable(ConvertPath path);

// The Cinepak picture of layout l (PixelFormat::kYvuPlanar) as width x height packed pixels,
// the top row first, rows `stride` bytes apart. Thread-safe; touches only dst's rows.
void CinepakPictureToRgb(const FrameLayout& l, const uint8_t* frame, RgbLayout layout,
                         uint8_t* dst, size_t stride, ConvertPath path = ConvertPath::kBest);

// The same colours as BT.601 limited-range 4:2:0 YCbCr: Y per pixel, Cb and Cr those of
// the mean colour of each 2 x 2 block (of the pixels a block has at an odd edge). An odd
// height takes the module's last chroma row for the last picture row; a picture of one row
// (no chroma rows) has neutral chroma. Integer arithmetic throughout:
//   Y' = 16 + (66 R + 129 G + 25 B + 128) >> 8
//   Cb = (hi(32 Sr, kr) + hi(32 Sg, kg) + hi(32 Sb, kb) + 128 * 128 + 64) >> 7, clamped,
//   with Sr, Sg, Sb the block's sums of R, G, B scaled to four pixels, hi(a, k) = (a k) >> 16,
//   and k = -9714, -19070, 28784 for Cb, 28784, -24103, -4681 for Cr: BT.601's weights
//   times 224 / 255 in 16-bit fixed point, each set summing to 0 so that grey is 128.
void CinepakPictureToYuv420(const FrameLayout& l, const uint8_t* frame, const Yuv420Planes& out,
                            ConvertPath path = ConvertPath::kBest);

namespace cinepak_colour {

// A band: two picture rows (row1 may be row0, for an odd last row) over one chroma row.
struct BandIn {
  const uint8_t* y0;
  const uint8_t* y1;
  const uint8_t* u;
  const uint8_t* v;
};
struct YuvBandOut {
  uint8_t* y0;
  uint8_t* y1;
  uint8_t* cb;
  uint8_t* cr;
};
struct RgbBandOut {
  uint8_t* row0;
  uint8_t* row1;
};

// The vector kernels convert the band's first 2 x 2 blocks, as many as they take in whole
// vectors out of `blocks`, and return how many; the plain code does the rest.
uint32_t YuvBandAvx2(const BandIn& in, const YuvBandOut& out, uint32_t blocks);
uint32_t RgbBandAvx2(const BandIn& in, const RgbBandOut& out, uint32_t blocks, RgbLayout layout);
uint32_t YuvBandAvx512(const BandIn& in, const YuvBandOut& out, uint32_t blocks);
uint32_t RgbBandAvx512(const BandIn& in, const RgbBandOut& out, uint32_t blocks, RgbLayout layout);

}  // namespace cinepak_colour
}  // namespace vuro
