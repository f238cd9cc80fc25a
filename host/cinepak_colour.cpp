// The plain conversions, which define every result, and the walk over a picture's bands
// that hands each band's whole vectors to the vector kernels and the rest to the plain code.
#include "cinepak_colour.h"

namespace vuro {
namespace {

using cinepak_colour::BandIn;
using cinepak_colour::RgbBandOut;
using cinepak_colour::YuvBandOut;

inline uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

struct Delta {
  int r = 0, g = 0, b = 0;
};

// The rule's offsets for chroma sample c of a band; a band without chroma has none.
inline Delta DeltaAt(const BandIn& in, uint32_t c) {
  if (in.u == nullptr) return {};
  const int u = in.u[c] - 128, v = in.v[c] - 128;
  return {2 * v, -(u / 2) - v, 2 * u};
}

struct Rgb {
  int r, g, b;
};
inline Rgb Pixel(uint8_t y, const Delta& d) { return {Clamp(y + d.r), Clamp(y + d.g), Clamp(y + d.b)}; }

inline uint8_t Luma(const Rgb& c) {
  return static_cast<uint8_t>(16 + ((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8));
}

constexpr int kCb[3] = {-9714, -19070, 28784};
constexpr int kCr[3] = {28784, -24103, -4681};
static_assert(kCb[0] + kCb[1] + kCb[2] == 0 && kCr[0] + kCr[1] + kCr[2] == 0);

// The high half of a 16 x 16-bit product, as the vector multiply gives it (rounded down).
inline int Hi(int a, int k) { return (a * k) >> 16; }

// Chroma from sums of four pixels' channels (each at most 1020).
inline uint8_t Chroma(const Rgb& sum, const int k[3]) {
  const int acc = Hi(32 * sum.r, k[0]) + Hi(32 * sum.g, k[1]) + Hi(32 * sum.b, k[2]) + 128 * 128 + 64;
  return Clamp(acc >> 7);
}

// One block: columns x0 and x1 of the band's two rows (x1 = x0, or the rows one, at an
// odd edge: the pixels it has count twice, so the sums stay those of four).
inline void YuvBlock(const BandIn& in, const YuvBandOut& out, uint32_t c, uint32_t x0, uint32_t x1) {
  const Delta d = DeltaAt(in, c);
  const Rgb p[4] = {Pixel(in.y0[x0], d), Pixel(in.y0[x1], d), Pixel(in.y1[x0], d), Pixel(in.y1[x1], d)};
  out.y0[x0] = Luma(p[0]);
  out.y0[x1] = Luma(p[1]);
  out.y1[x0] = Luma(p[2]);
  out.y1[x1] = Luma(p[3]);
  Rgb sum{0, 0, 0};
  for (const Rgb& q : p) {
    sum.r += q.r;
    sum.g += q.g;
    sum.b += q.b;
  }
  out.cb[c] = Chroma(sum, kCb);
  out.cr[c] = Chroma(sum, kCr);
}

struct RgbBytes {
  uint32_t size;
  int r, g, b, x;  // byte of each channel in a pixel; x < 0: none
};
constexpr RgbBytes BytesOf(RgbLayout layout) {
  switch (layout) {
    case RgbLayout::kRgb: return {3, 0, 1, 2, -1};
    case RgbLayout::kBgr: return {3, 2, 1, 0, -1};
    case RgbLayout::kRgbx: return {4, 0, 1, 2, 3};
    case RgbLayout::kBgrx: return {4, 2, 1, 0, 3};
    case RgbLayout::kXrgb: return {4, 1, 2, 3, 0};
    case RgbLayout::kXbgr: return {4, 3, 2, 1, 0};
  }
  return {3, 0, 1, 2, -1};
}

template <RgbLayout kLayout>
inline void PutRgb(uint8_t* row, uint32_t x, uint8_t y, const Delta& d) {
  constexpr RgbBytes f = BytesOf(kLayout);
  uint8_t* p = row + size_t{x} * f.size;
  p[f.r] = Clamp(y + d.r);
  p[f.g] = Clamp(y + d.g);
  p[f.b] = Clamp(y + d.b);
  if constexpr (f.x >= 0) p[f.x] = 255;
}

// Blocks [from, to) of a band, then the lone last column of an odd width.
template <RgbLayout kLayout>
void RgbBandPlain(const BandIn& in, const RgbBandOut& out, uint32_t from, uint32_t to, bool oddColumn) {
  for (uint32_t c = from; c < to; ++c) {
    const Delta d = DeltaAt(in, c);
    const uint32_t x = 2 * c;
    PutRgb<kLayout>(out.row0, x, in.y0[x], d);
    PutRgb<kLayout>(out.row0, x + 1, in.y0[x + 1], d);
    PutRgb<kLayout>(out.row1, x, in.y1[x], d);
    PutRgb<kLayout>(out.row1, x + 1, in.y1[x + 1], d);
  }
  if (oddColumn) {
    const Delta d = DeltaAt(in, to);
    PutRgb<kLayout>(out.row0, 2 * to, in.y0[2 * to], d);
    PutRgb<kLayout>(out.row1, 2 * to, in.y1[2 * to], d);
  }
}

#if defined(VURO_CONVERT_SIMD)
struct Cpu {
  bool avx2, avx512;
};
const Cpu& Processor() {
  static const Cpu cpu = [] {
    __builtin_cpu_init();
    return Cpu{__builtin_cpu_supports("avx2") != 0,
               __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vbmi") != 0};
  }();
  return cpu;
}
#endif

// The path that runs for a request: the one asked for if the processor has it, else the
// widest it has below that.
ConvertPath Resolve(ConvertPath path) {
#if defined(VURO_CONVERT_SIMD)
  const Cpu& cpu = Processor();
  if ((path == ConvertPath::kBest || path == ConvertPath::kAvx512) && cpu.avx512) return ConvertPath::kAvx512;
  if (path != ConvertPath::kPlain && cpu.avx2) return ConvertPath::kAvx2;
#else
  (void)path;
#endif
  return ConvertPath::kPlain;
}

// The vector kernel's share of a band: how many blocks it converted.
uint32_t VectorRgb(ConvertPath path, const BandIn& in, const RgbBandOut& out, uint32_t blocks, RgbLayout layout) {
  if (in.u == nullptr) return 0;
#if defined(VURO_CONVERT_SIMD)
  if (path == ConvertPath::kAvx512) return cinepak_colour::RgbBandAvx512(in, out, blocks, layout);
  if (path == ConvertPath::kAvx2) return cinepak_colour::RgbBandAvx2(in, out, blocks, layout);
#else
  (void)path, (void)out, (void)blocks, (void)layout;
#endif
  return 0;
}
uint32_t VectorYuv(ConvertPath path, const BandIn& in, const YuvBandOut& out, uint32_t blocks) {
  if (in.u == nullptr) return 0;
#if defined(VURO_CONVERT_SIMD)
  if (path == ConvertPath::kAvx512) return cinepak_colour::YuvBandAvx512(in, out, blocks);
  if (path == ConvertPath::kAvx2) return cinepak_colour::YuvBandAvx2(in, out, blocks);
#else
  (void)path, (void)out, (void)blocks;
#endif
  return 0;
}

// Calls f(band, row0, row1) for each pair of picture rows and the chroma row under them.
template <typename F>
void ForEachBand(const FrameLayout& l, const uint8_t* frame, F f) {
  const uint32_t bands = (l.height + 1) / 2;
  for (uint32_t r = 0; r < bands; ++r) {
    const uint32_t row0 = 2 * r, row1 = row0 + 1 < l.height ? row0 + 1 : row0;
    BandIn in{frame + size_t{row0} * l.rowBytes, frame + size_t{row1} * l.rowBytes, nullptr, nullptr};
    if (l.chromaRows > 0) {
      const size_t cr = size_t{r < l.chromaRows ? r : l.chromaRows - 1} * l.chromaRowBytes;
      in.u = frame + l.offsetU + cr;
      in.v = frame + l.offsetV + cr;
    }
    f(in, row0, row1);
  }
}

template <RgbLayout kLayout>
void ToRgbWith(const FrameLayout& l, const uint8_t* frame, uint8_t* dst, size_t stride, ConvertPath path) {
  const uint32_t blocks = l.width / 2;
  const bool odd = (l.width & 1) != 0;
  ForEachBand(l, frame, [&](const BandIn& in, uint32_t row0, uint32_t row1) {
    const RgbBandOut out{dst + row0 * stride, dst + row1 * stride};
    RgbBandPlain<kLayout>(in, out, VectorRgb(path, in, out, blocks, kLayout), blocks, odd);
  });
}

}  // namespace

bool ConvertPathAvailable(ConvertPath path) {
  return path == ConvertPath::kBest || Resolve(path) == path;
}

void CinepakPictureToRgb(const FrameLayout& l, const uint8_t* frame, RgbLayout layout, uint8_t* dst,
                         size_t stride, ConvertPath path) {
  const ConvertPath p = Resolve(path);
  switch (layout) {
    case RgbLayout::kRgb: return ToRgbWith<RgbLayout::kRgb>(l, frame, dst, stride, p);
    case RgbLayout::kBgr: return ToRgbWith<RgbLayout::kBgr>(l, frame, dst, stride, p);
    case RgbLayout::kRgbx: return ToRgbWith<RgbLayout::kRgbx>(l, frame, dst, stride, p);
    case RgbLayout::kBgrx: return ToRgbWith<RgbLayout::kBgrx>(l, frame, dst, stride, p);
    case RgbLayout::kXrgb: return ToRgbWith<RgbLayout::kXrgb>(l, frame, dst, stride, p);
    case RgbLayout::kXbgr: return ToRgbWith<RgbLayout::kXbgr>(l, frame, dst, stride, p);
  }
}

void CinepakPictureToYuv420(const FrameLayout& l, const uint8_t* frame, const Yuv420Planes& planes,
                            ConvertPath path) {
  const ConvertPath p = Resolve(path);
  const uint32_t blocks = l.width / 2;
  ForEachBand(l, frame, [&](const BandIn& in, uint32_t row0, uint32_t row1) {
    const uint32_t r = row0 / 2;
    const YuvBandOut out{planes.y + row0 * planes.yStride, planes.y + row1 * planes.yStride,
                         planes.cb + r * planes.cbStride, planes.cr + r * planes.crStride};
    for (uint32_t c = VectorYuv(p, in, out, blocks); c < blocks; ++c) YuvBlock(in, out, c, 2 * c, 2 * c + 1);
    if ((l.width & 1) != 0) YuvBlock(in, out, blocks, 2 * blocks, 2 * blocks);
  });
}

}  // namespace vuro
