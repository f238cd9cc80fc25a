// The AVX-512 kernels (byte and word instructions, and the byte permutes of VBMI): 64
// pixels of two rows a step, byte for byte what the plain code in cinepak_colour.cpp gives.
// Built with those instructions enabled and called only when the processor has them, so
// nothing here may be shared with other files: only intrinsics and this file's own
// functions, all of internal linkage but the two entry points.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's own AVX-512 headers start some results from an undefined vector, which its
// flow analysis then reports as used uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "cinepak_colour.h"

namespace vuro {
namespace cinepak_colour {
namespace {

using Vec = __m512i;
constexpr uint32_t kPixels = 64;

inline Vec Set1_8(char v) { return _mm512_set1_epi8(v); }
inline Vec Set1_16(short v) { return _mm512_set1_epi16(v); }
inline Vec Adds8(Vec a, Vec b) { return _mm512_adds_epu8(a, b); }
inline Vec Subs8(Vec a, Vec b) { return _mm512_subs_epu8(a, b); }
inline Vec Add8(Vec a, Vec b) { return _mm512_add_epi8(a, b); }
inline Vec Add16(Vec a, Vec b) { return _mm512_add_epi16(a, b); }
inline Vec And(Vec a, Vec b) { return _mm512_and_si512(a, b); }
template <int kBits>
inline Vec Srli16(Vec a) { return _mm512_srli_epi16(a, kBits); }
template <int kBits>
inline Vec Srai16(Vec a) { return _mm512_srai_epi16(a, kBits); }
inline Vec Maddubs(Vec pixels, Vec weights) { return _mm512_maddubs_epi16(pixels, weights); }
inline Vec Mulhi16(Vec a, Vec b) { return _mm512_mulhi_epi16(a, b); }
inline Vec Packus16(Vec a, Vec b) { return _mm512_packus_epi16(a, b); }
inline Vec Unpacklo8(Vec a, Vec b) { return _mm512_unpacklo_epi8(a, b); }
inline Vec Unpackhi8(Vec a, Vec b) { return _mm512_unpackhi_epi8(a, b); }
inline Vec Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
inline void Store(uint8_t* p, Vec v) { _mm512_storeu_si512(p, v); }

enum class Order {
  kNatural,  // pixel i at byte i
  kQuads,    // 128-bit lane k, dword j: pixels 16j + 4k to 16j + 4k + 3
};

constexpr uint32_t kParts = 2;

struct Table {
  alignas(64) uint8_t b[64];
};
// For part p of a load of 64 chroma bytes: the byte that covers each pixel.
constexpr Table MakeSpread(Order order, int part) {
  Table t{};
  for (int i = 0; i < 64; ++i) {
    const int lane = i / 16, dword = i % 16 / 4, byte = i % 4;
    const int pixel = order == Order::kNatural ? i : 16 * dword + 4 * lane + byte;
    t.b[i] = static_cast<uint8_t>(32 * part + pixel / 2);
  }
  return t;
}
constexpr Table kSpread[2][2] = {{MakeSpread(Order::kNatural, 0), MakeSpread(Order::kNatural, 1)},
                                 {MakeSpread(Order::kQuads, 0), MakeSpread(Order::kQuads, 1)}};

// For the m-th 64 bytes of packed 3-byte pixels: the pixel each byte comes from, + 64 when
// it is the second channel (the permute's second source); the third channel's bytes are
// those of the mask.
constexpr Table MakePick3(int m) {
  Table t{};
  for (int j = 0; j < 64; ++j) {
    const int o = 64 * m + j;
    t.b[j] = static_cast<uint8_t>(o / 3 + (o % 3 == 1 ? 64 : 0));
  }
  return t;
}
constexpr uint64_t ThirdChannelMask(int m) {
  uint64_t mask = 0;
  for (int j = 0; j < 64; ++j)
    if ((64 * m + j) % 3 == 2) mask |= uint64_t{1} << j;
  return mask;
}
constexpr Table kPick3[3] = {MakePick3(0), MakePick3(1), MakePick3(2)};
constexpr __mmask64 kThird[3] = {ThirdChannelMask(0), ThirdChannelMask(1), ThirdChannelMask(2)};

inline Vec TableVec(const Table& t) { return _mm512_load_si512(t.b); }

// 64 chroma bytes, or 32 in the low half.
inline Vec LoadChroma(const uint8_t* p, uint32_t parts) {
  if (parts == 2) return _mm512_loadu_si512(p);
  return _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

template <Order kOrder>
inline Vec Spread(Vec c, int part) {
  return _mm512_permutexvar_epi8(TableVec(kSpread[kOrder == Order::kNatural ? 0 : 1][part]), c);
}

inline Vec ToQuads(Vec y) {
  return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), y);
}

// Four channel vectors (bytes 0..3 of each pixel) in Quads order to 64 packed pixels.
inline void Store4(uint8_t* dst, Vec c0, Vec c1, Vec c2, Vec c3) {
  const Vec lo01 = _mm512_unpacklo_epi8(c0, c1), hi01 = _mm512_unpackhi_epi8(c0, c1);
  const Vec lo23 = _mm512_unpacklo_epi8(c2, c3), hi23 = _mm512_unpackhi_epi8(c2, c3);
  Store(dst, _mm512_unpacklo_epi16(lo01, lo23));
  Store(dst + 64, _mm512_unpackhi_epi16(lo01, lo23));
  Store(dst + 128, _mm512_unpacklo_epi16(hi01, hi23));
  Store(dst + 192, _mm512_unpackhi_epi16(hi01, hi23));
}

// Three channel vectors (bytes 0..2 of each pixel) in natural order to 64 packed pixels.
inline void Store3(uint8_t* dst, Vec c0, Vec c1, Vec c2) {
  for (int m = 0; m < 3; ++m) {
    const Vec pick = TableVec(kPick3[m]);
    const Vec two = _mm512_permutex2var_epi8(c0, pick, c1);
    Store(dst + 64 * m, _mm512_mask_permutexvar_epi8(two, kThird[m], pick, c2));
  }
}

// Cb and Cr of 32 blocks (lane k: blocks 8k to 8k + 7) as 32 bytes each.
inline void StoreChroma(Vec cb, Vec cr, uint8_t* cbOut, uint8_t* crOut) {
  const Vec both =
      _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), _mm512_packus_epi16(cb, cr));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(cbOut), _mm512_castsi512_si256(both));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(crOut), _mm512_extracti64x4_epi64(both, 1));
}

#include "cinepak_colour_kernels.inc"

}  // namespace

uint32_t YuvBandAvx512(const BandIn& in, const YuvBandOut& out, uint32_t blocks) {
  return YuvBandKernel(in, out, blocks);
}

uint32_t RgbBandAvx512(const BandIn& in, const RgbBandOut& out, uint32_t blocks, RgbLayout layout) {
  return RgbBandAnyKernel(in, out, blocks, layout);
}

}  // namespace cinepak_colour
}  // namespace vuro
