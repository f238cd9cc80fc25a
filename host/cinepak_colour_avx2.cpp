// The AVX2 kernels: 32 pixels of two rows a step, byte for byte what the plain code in
// cinepak_colour.cpp gives. Built with AVX2 enabled and called only when the processor has
// it, so nothing here may be shared with other files: only intrinsics and this file's own
// functions, all of internal linkage but the two entry points.
#include <immintrin.h>

#include "cinepak_colour.h"

namespace vuro {
namespace cinepak_colour {
namespace {

using Vec = __m256i;
constexpr uint32_t kPixels = 32;

inline Vec Set1_8(char v) { return _mm256_set1_epi8(v); }
inline Vec Set1_16(short v) { return _mm256_set1_epi16(v); }
inline Vec Adds8(Vec a, Vec b) { return _mm256_adds_epu8(a, b); }
inline Vec Subs8(Vec a, Vec b) { return _mm256_subs_epu8(a, b); }
inline Vec Add8(Vec a, Vec b) { return _mm256_add_epi8(a, b); }
inline Vec Add16(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
inline Vec And(Vec a, Vec b) { return _mm256_and_si256(a, b); }
template <int kBits>
inline Vec Srli16(Vec a) { return _mm256_srli_epi16(a, kBits); }
template <int kBits>
inline Vec Srai16(Vec a) { return _mm256_srai_epi16(a, kBits); }
inline Vec Maddubs(Vec pixels, Vec weights) { return _mm256_maddubs_epi16(pixels, weights); }
inline Vec Mulhi16(Vec a, Vec b) { return _mm256_mulhi_epi16(a, b); }
inline Vec Packus16(Vec a, Vec b) { return _mm256_packus_epi16(a, b); }
inline Vec Unpacklo8(Vec a, Vec b) { return _mm256_unpacklo_epi8(a, b); }
inline Vec Unpackhi8(Vec a, Vec b) { return _mm256_unpackhi_epi8(a, b); }
inline Vec Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(uint8_t* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

enum class Order {
  kNatural,  // pixels 0-15 in the low lane, 16-31 in the high one
  kQuads,    // low lane pixels 0-3, 8-11, 16-19, 24-27; high lane 4-7, 12-15, 20-23, 28-31
};

constexpr uint32_t kParts = 1;

// 16 chroma bytes, in both lanes.
inline Vec LoadChroma(const uint8_t* p, uint32_t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

template <Order kOrder>
inline Vec Spread(Vec c, int) {
  const Vec natural = _mm256_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7,  //
                                       8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15);
  const Vec quads = _mm256_setr_epi8(0, 0, 1, 1, 4, 4, 5, 5, 8, 8, 9, 9, 12, 12, 13, 13,  //
                                     2, 2, 3, 3, 6, 6, 7, 7, 10, 10, 11, 11, 14, 14, 15, 15);
  return _mm256_shuffle_epi8(c, kOrder == Order::kNatural ? natural : quads);
}

inline Vec ToQuads(Vec y) { return _mm256_permutevar8x32_epi32(y, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)); }

// Four channel vectors (bytes 0..3 of each pixel) in Quads order to 32 packed pixels.
inline void Store4(uint8_t* dst, Vec c0, Vec c1, Vec c2, Vec c3) {
  const Vec lo01 = _mm256_unpacklo_epi8(c0, c1), hi01 = _mm256_unpackhi_epi8(c0, c1);
  const Vec lo23 = _mm256_unpacklo_epi8(c2, c3), hi23 = _mm256_unpackhi_epi8(c2, c3);
  Store(dst, _mm256_unpacklo_epi16(lo01, lo23));
  Store(dst + 32, _mm256_unpackhi_epi16(lo01, lo23));
  Store(dst + 64, _mm256_unpacklo_epi16(hi01, hi23));
  Store(dst + 96, _mm256_unpackhi_epi16(hi01, hi23));
}

// Three channel vectors (bytes 0..2 of each pixel) in natural order to 32 packed pixels:
// each lane's 16 pixels make 48 bytes, picked byte by byte from the three.
inline void Store3(uint8_t* dst, Vec c0, Vec c1, Vec c2) {
  constexpr char Z = static_cast<char>(0x80);  // a byte the shuffle clears
#define VURO_LANE2(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)
  const Vec m00 = VURO_LANE2(0, Z, Z, 1, Z, Z, 2, Z, Z, 3, Z, Z, 4, Z, Z, 5);
  const Vec m01 = VURO_LANE2(Z, 0, Z, Z, 1, Z, Z, 2, Z, Z, 3, Z, Z, 4, Z, Z);
  const Vec m02 = VURO_LANE2(Z, Z, 0, Z, Z, 1, Z, Z, 2, Z, Z, 3, Z, Z, 4, Z);
  const Vec m10 = VURO_LANE2(Z, Z, 6, Z, Z, 7, Z, Z, 8, Z, Z, 9, Z, Z, 10, Z);
  const Vec m11 = VURO_LANE2(5, Z, Z, 6, Z, Z, 7, Z, Z, 8, Z, Z, 9, Z, Z, 10);
  const Vec m12 = VURO_LANE2(Z, 5, Z, Z, 6, Z, Z, 7, Z, Z, 8, Z, Z, 9, Z, Z);
  const Vec m20 = VURO_LANE2(Z, 11, Z, Z, 12, Z, Z, 13, Z, Z, 14, Z, Z, 15, Z, Z);
  const Vec m21 = VURO_LANE2(Z, Z, 11, Z, Z, 12, Z, Z, 13, Z, Z, 14, Z, Z, 15, Z);
  const Vec m22 = VURO_LANE2(10, Z, Z, 11, Z, Z, 12, Z, Z, 13, Z, Z, 14, Z, Z, 15);
#undef VURO_LANE2
  const auto pick = [](Vec a, Vec ma, Vec b, Vec mb, Vec c, Vec mc) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, ma), _mm256_shuffle_epi8(b, mb)),
                           _mm256_shuffle_epi8(c, mc));
  };
  const Vec o0 = pick(c0, m00, c1, m01, c2, m02), o1 = pick(c0, m10, c1, m11, c2, m12);
  const Vec o2 = pick(c0, m20, c1, m21, c2, m22);
  // Low lanes hold bytes 0-47, high lanes 48-95.
  Store(dst, _mm256_permute2x128_si256(o0, o1, 0x20));
  Store(dst + 32, _mm256_permute2x128_si256(o2, o0, 0x30));
  Store(dst + 64, _mm256_permute2x128_si256(o1, o2, 0x31));
}

// Cb and Cr of 16 blocks (blocks 0-7 in the low lanes) as 16 bytes each.
inline void StoreChroma(Vec cb, Vec cr, uint8_t* cbOut, uint8_t* crOut) {
  // Cb 0-7, Cr 0-7 | Cb 8-15, Cr 8-15, then Cb 0-15 | Cr 0-15.
  const Vec both = _mm256_permute4x64_epi64(_mm256_packus_epi16(cb, cr), 0xD8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cbOut), _mm256_castsi256_si128(both));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(crOut), _mm256_extracti128_si256(both, 1));
}

#include "cinepak_colour_kernels.inc"

}  // namespace

uint32_t YuvBandAvx2(const BandIn& in, const YuvBandOut& out, uint32_t blocks) { return YuvBandKernel(in, out, blocks); }

uint32_t RgbBandAvx2(const BandIn& in, const RgbBandOut& out, uint32_t blocks, RgbLayout layout) {
  return RgbBandAnyKernel(in, out, blocks, layout);
}

}  // namespace cinepak_colour
}  // namespace vuro
