/*
 * Works out how a module's output frame is laid out and converts such frames to packed RGB, Y4M
 * planes or checksum bytes. MakeLayout fixes the row sizes, plane offsets and total size, and the
 * converters take them as given without checking again. They step through the source by rowBytes
 * but write rows of exactly the picture's width, so padding is not carried over. Output buffers
 * belong to the caller and must have the size given by the matching byte-count function. The only
 * state kept between calls is a luma table built on first use.
 */
#include "convert.h"

#include <string.h>

#include <initializer_list>

namespace vuro {

// Returns false with *layout untouched when a side or the total is out of range.
bool MakeLayout(PixelFormat format, uint32_t width, uint32_t height, FrameLayout* layout) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
  FrameLayout l;
  l.format = format;
  l.width = width;
  l.height = height;
  uint64_t bytes = 0;
  switch (format) {
    case PixelFormat::kYvuPlanar: {
      // Luma rows are padded to a multiple of 4, and chroma rows are rounded down. A 5 x 5 picture
      // has a stride of 8 and two chroma rows of 4 bytes, so V starts at 40, U at 48 and the frame
      // takes 56 bytes.
      const uint32_t stride = (width + 3) / 4 * 4;
      l.rowBytes = stride;
      l.chromaRowBytes = stride / 2;
      l.chromaRows = height / 2;
      const uint64_t yBytes = uint64_t{stride} * height;
      const uint64_t cBytes = uint64_t{l.chromaRowBytes} * l.chromaRows;
      bytes = yBytes + 2 * cBytes;
      l.offsetV = static_cast<uint32_t>(yBytes);
      l.offsetU = static_cast<uint32_t>(yBytes + cBytes);
      break;
    }
    case PixelFormat::kRgb555:
      l.rowBytes = 2 * width;
      bytes = uint64_t{l.rowBytes} * height;
      break;
    case PixelFormat::kRgb565:
      // An odd width gets one padding pixel: 5 pixels take 12 bytes here, against 10 in the 555
      // format.
      l.rowBytes = 2 * (width + (width & 1));
      bytes = uint64_t{l.rowBytes} * height;
      break;
  }
  // The total is summed in 64 bits and tested before it is narrowed. The offsets above may have
  // been cut already, but then the layout is dropped here.
  if (bytes > kMaxFrameBytes) return false;
  l.bufferBytes = static_cast<uint32_t>(bytes);
  *layout = l;
  return true;
}

// For example, 0x7C00 has only the red field set, to 31, and becomes 255, 0, 0.
Rgb24 Rgb555ToRgb(uint16_t w) {
  return Rgb24{Widen5((w >> 10) & 31), Widen5((w >> 5) & 31), Widen5(w & 31)};
}

// Green has one bit more than the others: 0x07E0 gives 63, which widens to 255.
Rgb24 Rgb565ToRgb(uint16_t w) {
  return Rgb24{Widen5((w >> 11) & 31), Widen6((w >> 5) & 63), Widen5(w & 31)};
}

namespace {

inline uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Reads the low byte first, one byte at a time, so neither alignment nor the host's byte order
// matters.
inline uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Row of the chroma planes that covers picture row y; -1 when the frame has none (height 1).
inline int ChromaRow(const FrameLayout& l, uint32_t y) {
  if (l.chromaRows == 0) return -1;
  // With height 5 there are two chroma rows: picture rows 0 and 1 use row 0, 2 and 3 use row 1,
  // and row 4 would ask for row 2 and is held at 1.
  const uint32_t r = y / 2;
  return static_cast<int>(r < l.chromaRows ? r : l.chromaRows - 1);
}

template <typename Pixel>
void RgbFrom16(const FrameLayout& l, const uint8_t* frame, uint8_t* rgb, Pixel pixel) {
  for (uint32_t y = 0; y < l.height; ++y) {
    const uint8_t* src = frame + size_t{y} * l.rowBytes;
    for (uint32_t x = 0; x < l.width; ++x, src += 2, rgb += 3) {
      const Rgb24 c = pixel(Word(src));
      rgb[0] = c.r;
      rgb[1] = c.g;
      rgb[2] = c.b;
    }
  }
}

// Studio-range conversion in 8-bit fixed point, where adding 128 before the shift rounds. White
// gives (220 * 255 + 128) >> 8 = 219, plus 16 = 235. The chroma weights sum to 0, so greys get
// 128.
void RgbToYuv(const Rgb24& c, uint8_t* y, uint8_t* u, uint8_t* v) {
  const int r = c.r, g = c.g, b = c.b;
  *y = Clamp(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  *u = Clamp(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
  *v = Clamp(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

}  // namespace

// With y 100, u 138 and v 118 the differences are 10 and -10, giving red 80, green 105 and blue
// 120. The halving of U truncates toward zero, and CinepakToY4m has to match it.
Rgb24 CinepakToRgb(uint8_t y, uint8_t u, uint8_t v) {
  const int yy = y, uu = u - 128, vv = v - 128;
  return Rgb24{Clamp(yy + 2 * vv), Clamp(yy - uu / 2 - vv), Clamp(yy + 2 * uu)};
}

size_t Y4mFrameBytes(const FrameLayout& l) {
  const size_t luma = size_t{l.width} * l.height;
  // Chroma sides round up here, while the module's chroma rows round down: 5 x 5 needs 25 + 2 * 9
  // = 43 bytes. The extra row is filled by repetition.
  if (l.format == PixelFormat::kYvuPlanar)
    return luma + 2 * (size_t{(l.width + 1) / 2} * ((l.height + 1) / 2));
  return 3 * luma;
}

const char* Y4mColourSpace(const FrameLayout& l) {
  return l.format == PixelFormat::kYvuPlanar ? "C420jpeg" : "C444";
}

const char* Y4mColourTags() { return "XCOLORRANGE=LIMITED XCOLORMATRIX=BT601"; }

void ToRgb(const FrameLayout& l, const uint8_t* frame, uint8_t* rgb) {
  switch (l.format) {
    case PixelFormat::kYvuPlanar:
      for (uint32_t y = 0; y < l.height; ++y) {
        const uint8_t* luma = frame + size_t{y} * l.rowBytes;
        const int cr = ChromaRow(l, y);
        const uint8_t* vRow = cr < 0 ? nullptr : frame + l.offsetV + size_t(cr) * l.chromaRowBytes;
        const uint8_t* uRow = cr < 0 ? nullptr : frame + l.offsetU + size_t(cr) * l.chromaRowBytes;
        for (uint32_t x = 0; x < l.width; ++x, rgb += 3) {
          // Without a chroma row, 128 stands for no colour, so the pixel comes out grey.
          const Rgb24 c = vRow == nullptr ? CinepakToRgb(luma[x], 128, 128)
                                          : CinepakToRgb(luma[x], uRow[x / 2], vRow[x / 2]);
          rgb[0] = c.r;
          rgb[1] = c.g;
          rgb[2] = c.b;
        }
      }
      break;
    case PixelFormat::kRgb555:
      RgbFrom16(l, frame, rgb, Rgb555ToRgb);
      break;
    case PixelFormat::kRgb565:
      RgbFrom16(l, frame, rgb, Rgb565ToRgb);
      break;
  }
}

namespace {

// The module's own planes, cropped, U before V; an odd height repeats the last chroma row.
void CinepakPlanes(const FrameLayout& l, const uint8_t* frame, uint8_t* out) {
  for (uint32_t y = 0; y < l.height; ++y, out += l.width)
    memcpy(out, frame + size_t{y} * l.rowBytes, l.width);
  const uint32_t cw = (l.width + 1) / 2, ch = (l.height + 1) / 2;
  // In the frame V lies before U, so the offsets are listed in output order, not in memory order.
  for (const uint32_t offset : {l.offsetU, l.offsetV}) {
    for (uint32_t r = 0; r < ch; ++r, out += cw) {
      // Output row r covers picture rows from 2 * r, so ChromaRow supplies the repeat when the
      // rounded-up count passes the module's last row.
      const int src = ChromaRow(l, 2 * r);
      if (src < 0)
        memset(out, 128, cw);
      else
        memcpy(out, frame + offset + size_t(src) * l.chromaRowBytes, cw);
    }
  }
}

// BT.601 studio range from 8-bit RGB, in 16-bit fixed point: a table per channel for Y, and
// coefficients for the chroma of a block's summed RGB.
constexpr int kFix = 16;
constexpr double kKr = 0.299, kKb = 0.114, kKg = 1 - kKr - kKb;
// The cast truncates toward zero, so half is added away from zero to round both signs to nearest.
constexpr int Fixed(double v) { return static_cast<int>(v * (1 << kFix) + (v < 0 ? -0.5 : 0.5)); }
// In each set of three the coefficients cancel to within rounding, so a grey block ends at 128.
constexpr int kCbR = Fixed(-224.0 / 255 * kKr / (2 * (1 - kKb)));
constexpr int kCbG = Fixed(-224.0 / 255 * kKg / (2 * (1 - kKb)));
constexpr int kCbB = Fixed(224.0 / 255 / 2);
constexpr int kCrR = Fixed(224.0 / 255 / 2);
constexpr int kCrG = Fixed(-224.0 / 255 * kKg / (2 * (1 - kKr)));
constexpr int kCrB = Fixed(-224.0 / 255 * kKb / (2 * (1 - kKr)));

struct LumaTables {
  int r[256], g[256], b[256];
};
// Built once, on the first call; the language makes other threads wait while a function's static
// is initialised.
const LumaTables& Luma() {
  static const LumaTables t = [] {
    LumaTables x{};
    for (int i = 0; i < 256; ++i) {
      x.r[i] = Fixed(219.0 / 255 * kKr * i);
      x.g[i] = Fixed(219.0 / 255 * kKg * i);
      // The offset and the rounding ride in one table.
      x.b[i] = Fixed(219.0 / 255 * kKb * i) + (16 << kFix) + (1 << (kFix - 1));
    }
    return x;
  }();
  return t;
}

// (sum * coefficients) / n + 128, rounded, for the chroma of n pixels.
inline uint8_t Chroma(int64_t acc, int n) {
  // The offset is scaled by n because the sum covers n pixels. It outweighs the most negative sum
  // possible, so the numerator stays positive and adding half before the truncating division
  // rounds to nearest.
  const int64_t scaled = acc + (int64_t{128} << kFix) * n;
  const int64_t half = (int64_t{n} << kFix) / 2;
  return Clamp(static_cast<int>((scaled + half) / (int64_t{n} << kFix)));
}

// Each pixel gets the colour Cinepak's rule gives it (its own Y, its block's U and V), and
// that colour is written as BT.601 studio-range YCbCr: Y per pixel, Cb and Cr from the mean
// of the block's colours, so that a standard reader shows what the PNG frames show.
void CinepakToY4m(const FrameLayout& l, const uint8_t* frame, uint8_t* out) {
  const LumaTables& t = Luma();
  const uint32_t cw = (l.width + 1) / 2, ch = (l.height + 1) / 2;
  uint8_t* yPlane = out;
  uint8_t* uPlane = out + size_t{l.width} * l.height;
  uint8_t* vPlane = uPlane + size_t{cw} * ch;
  for (uint32_t r = 0; r < ch; ++r) {
    const int src = ChromaRow(l, 2 * r);
    const uint8_t* uRow = src < 0 ? nullptr : frame + l.offsetU + size_t(src) * l.chromaRowBytes;
    const uint8_t* vRow = src < 0 ? nullptr : frame + l.offsetV + size_t(src) * l.chromaRowBytes;
    // The last block row of an odd height has one picture row, and the last column of an odd width
    // has one pixel, so sums cover 4, 2 or 1 pixels.
    const uint32_t rows = 2 * r + 1 < l.height ? 2 : 1;
    for (uint32_t c = 0; c < cw; ++c) {
      const int u = uRow == nullptr ? 0 : uRow[c] - 128;
      const int v = vRow == nullptr ? 0 : vRow[c] - 128;
      // The same rule as CinepakToRgb, with the parts shared by the block worked out once. For u
      // 10 and v -10 the differences are -20, 5 and 20, so a luma of 100 again gives 80, 105, 120.
      const int dr = 2 * v, dg = -u / 2 - v, db = 2 * u;
      const uint32_t cols = 2 * c + 1 < l.width ? 2 : 1;
      int sumR = 0, sumG = 0, sumB = 0;
      for (uint32_t dy = 0; dy < rows; ++dy) {
        const uint32_t y = 2 * r + dy;
        const uint8_t* luma = frame + size_t{y} * l.rowBytes + 2 * c;
        uint8_t* yOut = yPlane + size_t{y} * l.width + 2 * c;
        for (uint32_t dx = 0; dx < cols; ++dx) {
          const int lum = luma[dx];
          // Clamping comes before the luma lookup and the sums, because the result must describe
          // the colours shown, and because the tables have only 256 entries.
          const uint8_t red = Clamp(lum + dr), green = Clamp(lum + dg), blue = Clamp(lum + db);
          // No clamp is needed: the tables run from 16 for black to 235 for white.
          yOut[dx] = static_cast<uint8_t>((t.r[red] + t.g[green] + t.b[blue]) >> kFix);
          sumR += red;
          sumG += green;
          sumB += blue;
        }
      }
      const int n = static_cast<int>(rows * cols);
      uPlane[size_t{r} * cw + c] = Chroma(int64_t{kCbR} * sumR + int64_t{kCbG} * sumG + int64_t{kCbB} * sumB, n);
      vPlane[size_t{r} * cw + c] = Chroma(int64_t{kCrR} * sumR + int64_t{kCrG} * sumG + int64_t{kCrB} * sumB, n);
    }
  }
}

}  // namespace

void ToY4m(const FrameLayout& l, const uint8_t* frame, uint8_t* out) {
  const size_t luma = size_t{l.width} * l.height;
  if (l.format == PixelFormat::kYvuPlanar) {
    CinepakToY4m(l, frame, out);
    return;
  }
  // The 16-bit formats fill three planes of full size, one sample of each per pixel, so the three
  // pointers advance together.
  uint8_t* yPlane = out;
  uint8_t* uPlane = out + luma;
  uint8_t* vPlane = out + 2 * luma;
  const bool is565 = l.format == PixelFormat::kRgb565;
  for (uint32_t y = 0; y < l.height; ++y) {
    const uint8_t* src = frame + size_t{y} * l.rowBytes;
    for (uint32_t x = 0; x < l.width; ++x, src += 2) {
      const uint16_t w = Word(src);
      RgbToYuv(is565 ? Rgb565ToRgb(w) : Rgb555ToRgb(w), yPlane++, uPlane++, vPlane++);
    }
  }
}

// Copies the words unconverted; at width 5 a 565 row has 12 bytes, of which 10 are copied.
void ToVisibleWords(const FrameLayout& l, const uint8_t* frame, uint8_t* out) {
  const size_t rowOut = size_t{l.width} * 2;
  for (uint32_t y = 0; y < l.height; ++y, out += rowOut)
    memcpy(out, frame + size_t{y} * l.rowBytes, rowOut);
}

// The Y4M size also fits the module's own planes, since CinepakPlanes writes planes of the same
// dimensions, though with different sample values.
size_t ChecksumBytes(const FrameLayout& l) {
  return l.format == PixelFormat::kYvuPlanar ? Y4mFrameBytes(l) : VisibleWordBytes(l);
}

size_t ToChecksumBytes(const FrameLayout& l, const uint8_t* frame, uint8_t* out) {
  if (l.format == PixelFormat::kYvuPlanar)
    CinepakPlanes(l, frame, out);
  else
    ToVisibleWords(l, frame, out);
  return ChecksumBytes(l);
}

}  // namespace vuro
