// Cinepak pictures converted to packed RGB and to 4:2:0 YCbCr: the rule's colours in every
// layout's bytes, BT.601 values of known colours, the walk over odd sizes, and the vector
// path equal to the plain one byte for byte.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "convert.h"
#include "cvid_frame_builder.h"

namespace vuro {
namespace {

// A module picture and where its samples lie.
struct Picture {
  FrameLayout l;
  std::vector<uint8_t> bytes;
  uint8_t& Y(uint32_t x, uint32_t y) { return bytes[size_t{y} * l.rowBytes + x]; }
  // The chroma sample that colours picture pixel (x, y): the last chroma row serves an odd
  // last row; a picture of one row has none.
  bool HasChroma() const { return l.chromaRows > 0; }
  size_t ChromaAt(uint32_t x, uint32_t y) const {
    const uint32_t r = y / 2 < l.chromaRows ? y / 2 : l.chromaRows - 1;
    return size_t{r} * l.chromaRowBytes + x / 2;
  }
  uint8_t U(uint32_t x, uint32_t y) const { return HasChroma() ? bytes[l.offsetU + ChromaAt(x, y)] : 128; }
  uint8_t V(uint32_t x, uint32_t y) const { return HasChroma() ? bytes[l.offsetV + ChromaAt(x, y)] : 128; }
  Rgb24 Colour(uint32_t x, uint32_t y) const {
    return CinepakToRgb(bytes[size_t{y} * l.rowBytes + x], U(x, y), V(x, y));
  }
};

Picture RandomPicture(uint32_t w, uint32_t h, uint32_t seed) {
  Picture p;
  EXPECT_TRUE(MakeLayout(PixelFormat::kYvuPlanar, w, h, &p.l));
  cvidtest::Prng r(seed);
  p.bytes = r.Fill(p.l.bufferBytes);
  return p;
}

// 512 x 512: its 65,536 blocks take every pair of U and V once, under random luma.
Picture EveryChromaPicture() {
  Picture p = RandomPicture(512, 512, 7);
  for (uint32_t i = 0; i < 65536; ++i) {
    p.bytes[p.l.offsetU + i] = static_cast<uint8_t>(i);
    p.bytes[p.l.offsetV + i] = static_cast<uint8_t>(i >> 8);
  }
  return p;
}

std::vector<ConvertPath> Paths() {
  std::vector<ConvertPath> paths{ConvertPath::kPlain};
  for (const ConvertPath p : {ConvertPath::kAvx2, ConvertPath::kAvx512})
    if (ConvertPathAvailable(p)) paths.push_back(p);
  return paths;
}
const char* PathName(ConvertPath p) {
  return p == ConvertPath::kAvx512 ? "avx512" : p == ConvertPath::kAvx2 ? "avx2" : "plain";
}

struct Layout {
  RgbLayout layout;
  const char* name;
  uint32_t size;
  int r, g, b, x;  // byte of each channel; x < 0: none
};
constexpr Layout kLayouts[] = {
    {RgbLayout::kRgb, "RGB", 3, 0, 1, 2, -1},   {RgbLayout::kBgr, "BGR", 3, 2, 1, 0, -1},
    {RgbLayout::kRgbx, "RGBx", 4, 0, 1, 2, 3},  {RgbLayout::kBgrx, "BGRx", 4, 2, 1, 0, 3},
    {RgbLayout::kXrgb, "xRGB", 4, 1, 2, 3, 0},  {RgbLayout::kXbgr, "xBGR", 4, 3, 2, 1, 0},
};

constexpr uint8_t kPad = 0xA5;  // bytes past each row, which no conversion may touch

// Packed RGB with `pad` bytes after each row.
std::vector<uint8_t> Rgb(const Picture& p, const Layout& f, ConvertPath path, size_t pad = 0, size_t* stride = nullptr) {
  const size_t s = size_t{p.l.width} * f.size + pad;
  std::vector<uint8_t> out(s * p.l.height, kPad);
  CinepakPictureToRgb(p.l, p.bytes.data(), f.layout, out.data(), s, path);
  if (stride != nullptr) *stride = s;
  return out;
}

struct Yuv {
  std::vector<uint8_t> y, cb, cr;
  size_t yStride, cStride;
  uint32_t cw, ch;
};
Yuv Yuv420(const Picture& p, ConvertPath path, size_t pad = 0) {
  Yuv o;
  o.cw = (p.l.width + 1) / 2;
  o.ch = (p.l.height + 1) / 2;
  o.yStride = p.l.width + pad;
  o.cStride = o.cw + pad;
  o.y.assign(o.yStride * p.l.height, kPad);
  o.cb.assign(o.cStride * o.ch, kPad);
  o.cr.assign(o.cStride * o.ch, kPad);
  CinepakPictureToYuv420(p.l, p.bytes.data(), {o.y.data(), o.yStride, o.cb.data(), o.cStride, o.cr.data(), o.cStride},
                         path);
  return o;
}

// Samples of the rule where it is easy to get wrong, one per 2 x 2 block, repeated across
// 64 blocks so that the vector path meets every one of them.
TEST(CinepakPicture, EveryRgbLayoutHoldsTheRulesColours) {
  const struct {
    uint8_t y, u, v;
    Rgb24 rgb;
  } kCases[] = {
      {100, 128, 128, {100, 100, 100}},  // neutral
      {100, 125, 128, {100, 101, 94}},   // u = -3: u/2 is -1, toward zero
      {100, 131, 128, {100, 99, 106}},   // u = +3: u/2 is +1
      {100, 127, 128, {100, 100, 98}},   // u = -1: u/2 is 0
      {100, 128, 138, {120, 90, 100}},   // v = 10
      {250, 200, 200, {255, 142, 255}},  // above 255 clamps
      {10, 20, 20, {0, 172, 0}},         // below 0 clamps
      {255, 0, 0, {0, 255, 0}},          // u = v = -128: 2v = -256 takes even 255 to 0
      {0, 255, 255, {254, 0, 254}},      // u = v = 127
      {255, 255, 255, {255, 65, 255}},   // G = 255 - 63 - 127
      {0, 0, 0, {0, 192, 0}},            // G = 0 + 64 + 128: a zeroed picture is green
      {1, 0, 255, {255, 0, 0}},          // pure red
      {1, 255, 127, {0, 0, 255}},        // pure blue
      {128, 64, 192, {255, 96, 0}},      // R = 256 clamps, G = 128 + 32 - 64
      {37, 129, 126, {33, 39, 39}},      // small offsets both ways
      {200, 128, 0, {0, 255, 200}},      // R from -56, G at 328
  };
  constexpr uint32_t kN = sizeof kCases / sizeof kCases[0], kBlocks = 64;
  Picture p;
  ASSERT_TRUE(MakeLayout(PixelFormat::kYvuPlanar, 2 * kBlocks, 2, &p.l));
  p.bytes.assign(p.l.bufferBytes, 0);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    const auto& c = kCases[b % kN];
    for (uint32_t i = 0; i < 4; ++i) p.Y(2 * b + i % 2, i / 2) = c.y;
    p.bytes[p.l.offsetU + b] = c.u;
    p.bytes[p.l.offsetV + b] = c.v;
  }
  for (const ConvertPath path : Paths()) {
    for (const Layout& f : kLayouts) {
      SCOPED_TRACE(std::string(PathName(path)) + " " + f.name);
      const std::vector<uint8_t> out = Rgb(p, f, path);
      for (uint32_t x = 0; x < p.l.width; ++x) {
        for (uint32_t y = 0; y < 2; ++y) {
          const auto& c = kCases[x / 2 % kN];
          const uint8_t* px = &out[(size_t{y} * p.l.width + x) * f.size];
          ASSERT_EQ((Rgb24{px[f.r], px[f.g], px[f.b]}), c.rgb)
              << "column " << x << ": y " << int(c.y) << " u " << int(c.u) << " v " << int(c.v);
          if (f.x >= 0) {
            ASSERT_EQ(px[f.x], 255) << "column " << x;
          }
        }
      }
    }
  }
}

// Blocks of one colour that the rule gives exactly: Y, Cb and Cr as BT.601 studio range
// has them (the integer luma weights 66, 129, 25 put green one level low).
TEST(CinepakPicture, Yuv420OfKnownColours) {
  const struct {
    const char* name;
    uint8_t y, u, v;
    uint8_t yy, cb, cr;
  } kCases[] = {
      {"black", 0, 128, 128, 16, 128, 128},  {"white", 255, 128, 128, 235, 128, 128},
      {"grey", 128, 128, 128, 126, 128, 128}, {"red", 1, 0, 255, 82, 90, 240},
      {"green", 255, 0, 0, 144, 54, 34},      {"blue", 1, 255, 127, 41, 240, 110},
  };
  constexpr uint32_t kN = sizeof kCases / sizeof kCases[0], kBlocks = 48;
  Picture p;
  ASSERT_TRUE(MakeLayout(PixelFormat::kYvuPlanar, 2 * kBlocks, 2, &p.l));
  p.bytes.assign(p.l.bufferBytes, 0);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    for (uint32_t i = 0; i < 4; ++i) p.Y(2 * b + i % 2, i / 2) = kCases[b % kN].y;
    p.bytes[p.l.offsetU + b] = kCases[b % kN].u;
    p.bytes[p.l.offsetV + b] = kCases[b % kN].v;
  }
  for (const ConvertPath path : Paths()) {
    const Yuv o = Yuv420(p, path);
    for (uint32_t b = 0; b < kBlocks; ++b) {
      const auto& c = kCases[b % kN];
      SCOPED_TRACE(std::string(PathName(path)) + " " + c.name + " in block " + std::to_string(b));
      EXPECT_EQ(o.y[2 * b], c.yy);
      EXPECT_EQ(o.y[o.yStride + 2 * b + 1], c.yy);
      EXPECT_EQ(o.cb[b], c.cb);
      EXPECT_EQ(o.cr[b], c.cr);
    }
  }
}

// Each RGB pixel is the rule's colour of its own luma and the chroma sample over it, at
// sizes with odd edges, in rows with bytes to spare after them (left untouched).
TEST(CinepakPicture, RgbWalksEveryPixelOfOddSizes) {
  const uint32_t kSizes[][2] = {{1, 1}, {2, 1}, {7, 1}, {1, 2}, {3, 3}, {5, 4}, {33, 7}, {65, 3}, {97, 9}, {318, 243}};
  uint32_t seed = 1;
  for (const auto& size : kSizes) {
    const Picture p = RandomPicture(size[0], size[1], seed++);
    for (const ConvertPath path : Paths()) {
      for (const Layout& f : {kLayouts[0], kLayouts[3]}) {
        SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]) + " " + PathName(path) + " " + f.name);
        size_t stride = 0;
        const std::vector<uint8_t> out = Rgb(p, f, path, 5, &stride);
        for (uint32_t y = 0; y < p.l.height; ++y) {
          const uint8_t* row = &out[y * stride];
          for (uint32_t x = 0; x < p.l.width; ++x) {
            const uint8_t* px = row + size_t{x} * f.size;
            ASSERT_EQ((Rgb24{px[f.r], px[f.g], px[f.b]}), p.Colour(x, y)) << x << "," << y;
          }
          for (size_t i = size_t{p.l.width} * f.size; i < stride; ++i) ASSERT_EQ(row[i], kPad) << "row " << y;
        }
      }
    }
  }
}

// Y within a level of exact BT.601 of each pixel's colour, Cb and Cr within a level of
// those of the mean colour of the pixels each block has: every U, V pair, odd sizes.
TEST(CinepakPicture, Yuv420IsBt601OfTheRulesColoursWithinALevel) {
  std::vector<Picture> pictures;
  pictures.push_back(EveryChromaPicture());
  uint32_t seed = 20;
  for (const auto& size : {std::pair<uint32_t, uint32_t>{1, 1}, {3, 1}, {1, 3}, {5, 5}, {67, 9}, {90, 61}})
    pictures.push_back(RandomPicture(size.first, size.second, seed++));
  const double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
  for (const Picture& p : pictures) {
    for (const ConvertPath path : Paths()) {
      SCOPED_TRACE(std::to_string(p.l.width) + "x" + std::to_string(p.l.height) + " " + PathName(path));
      const Yuv o = Yuv420(p, path, 3);
      int worstY = 0, worstC = 0;
      for (uint32_t r = 0; r < o.ch; ++r) {
        for (uint32_t c = 0; c < o.cw; ++c) {
          double sr = 0, sg = 0, sb = 0;
          int n = 0;
          for (uint32_t y = 2 * r; y < 2 * r + 2 && y < p.l.height; ++y) {
            for (uint32_t x = 2 * c; x < 2 * c + 2 && x < p.l.width; ++x) {
              const Rgb24 k = p.Colour(x, y);
              const double exact = 16 + 219.0 / 255 * (kr * k.r + kg * k.g + kb * k.b);
              worstY = std::max(worstY, abs(o.y[y * o.yStride + x] - static_cast<int>(lround(exact))));
              sr += k.r, sg += k.g, sb += k.b;
              ++n;
            }
          }
          sr /= n, sg /= n, sb /= n;
          const double luma = kr * sr + kg * sg + kb * sb;
          const double cb = 128 + 224.0 / 255 * (sb - luma) / (2 * (1 - kb));
          const double cr = 128 + 224.0 / 255 * (sr - luma) / (2 * (1 - kr));
          worstC = std::max(worstC, abs(o.cb[r * o.cStride + c] - static_cast<int>(lround(cb))));
          worstC = std::max(worstC, abs(o.cr[r * o.cStride + c] - static_cast<int>(lround(cr))));
        }
      }
      EXPECT_LE(worstY, 1);
      EXPECT_LE(worstC, 1);
      for (uint32_t y = 0; y < p.l.height; ++y)
        for (size_t i = p.l.width; i < o.yStride; ++i) ASSERT_EQ(o.y[y * o.yStride + i], kPad);
      for (uint32_t r = 0; r < o.ch; ++r)
        for (size_t i = o.cw; i < o.cStride; ++i) ASSERT_EQ(o.cb[r * o.cStride + i] & o.cr[r * o.cStride + i], kPad);
    }
  }
}

TEST(CinepakPicture, VectorPathGivesThePlainPathsBytes) {
  if (Paths().size() == 1) GTEST_SKIP() << "no vector path on this processor";
  printf("vector paths here:%s%s\n", ConvertPathAvailable(ConvertPath::kAvx2) ? " avx2" : "",
         ConvertPathAvailable(ConvertPath::kAvx512) ? " avx512" : "");
  std::vector<Picture> pictures;
  pictures.push_back(EveryChromaPicture());
  uint32_t seed = 40;
  for (const auto& size : {std::pair<uint32_t, uint32_t>{31, 2}, {32, 2}, {33, 3}, {63, 4}, {64, 1}, {65, 5},
                           {96, 6}, {127, 2}, {128, 3}, {129, 7}, {191, 2}, {640, 480}, {1282, 3}})
    pictures.push_back(RandomPicture(size.first, size.second, seed++));
  for (const Picture& p : pictures) {
    SCOPED_TRACE(std::to_string(p.l.width) + "x" + std::to_string(p.l.height));
    for (const ConvertPath path : Paths()) {
      if (path == ConvertPath::kPlain) continue;
      for (const Layout& f : kLayouts) {
        SCOPED_TRACE(std::string(PathName(path)) + " " + f.name);
        EXPECT_TRUE(Rgb(p, f, path, 7) == Rgb(p, f, ConvertPath::kPlain, 7));
      }
      const Yuv a = Yuv420(p, path, 7), b = Yuv420(p, ConvertPath::kPlain, 7);
      EXPECT_TRUE(a.y == b.y && a.cb == b.cb && a.cr == b.cr) << PathName(path) << " YUV";
    }
  }
}

}  // namespace
}  // namespace vuro
