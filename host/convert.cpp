#include "convert.h"

#include <string.h>

#include <initializer_list>

#include "cvid_geometry.h"

namespace vuro {

bool MakeLayout(PixelFormat format, uint32_t width, uint32_t height, FrameLayout* layout) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
  FrameLayout l;
  l.format = format;
  l.width = width;
  l.height = height;
  uint64_t bytes = 0;
  switch (format) {
    case PixelFormat::kYvuPlanar: {
      CVIDGEOMETRY g{};
      if (!CvidGeometryFor(width, height, &g)) return false;
      l.rowBytes = g.ulStrideY;
      l.chromaRowBytes = g.ulStrideUV;
      l.chromaRows = height / 2;
      l.offsetV = g.ulOffsetV;
      l.offsetU = g.ulOffsetU;
      bytes = g.ulImageBytes;
      break;
    }
    case PixelFormat::kRgb555:
      l.rowBytes = 2 * width;
      bytes = uint64_t{l.rowBytes} * height;
      break;
    case PixelFormat::kRgb565:
      l.rowBytes = 2 * (width + (width & 1));
      bytes = uint64_t{l.rowBytes} * height;
      break;
  }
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

void FillBlack(const FrameLayout& l, uint8_t* frame) {
  memset(frame, 0, l.bufferBytes);
  if (l.format == PixelFormat::kYvuPlanar && l.offsetV < l.bufferBytes)
    memset(frame + l.offsetV, 128, l.bufferBytes - l.offsetV);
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
      CinepakPictureToRgb(l, frame, RgbLayout::kRgb, rgb, size_t{l.width} * 3);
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

}  // namespace

void ToY4m(const FrameLayout& l, const uint8_t* frame, uint8_t* out) {
  const size_t luma = size_t{l.width} * l.height;
  if (l.format == PixelFormat::kYvuPlanar) {
    const size_t cw = (l.width + 1) / 2, chroma = cw * ((l.height + 1) / 2);
    CinepakPictureToYuv420(l, frame, {out, l.width, out + luma, cw, out + luma + chroma, cw});
    return;
  }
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
