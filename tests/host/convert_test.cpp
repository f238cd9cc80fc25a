// Colour conversion, layouts, MD5, frame-number patterns, frame ranges and the sheet's
// frame choice and digits.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "convert.h"
#include "md5.h"
#include "pipeline.h"
#include "sheet.h"
#include "writers.h"

namespace vuro {
namespace {

TEST(Widen, ReplicatesTopBitsSoExtremesMapToZeroAnd255) {
  const struct {
    uint32_t field;
    uint8_t five, six;
  } kCases[] = {
      {0, 0, 0}, {1, 8, 4}, {16, 132, 65}, {31, 255, 125}, {32, 0, 130}, {63, 0, 255},
  };
  for (const auto& c : kCases) {
    if (c.field < 32) {
      EXPECT_EQ(Widen5(c.field), c.five) << c.field;
    }
    EXPECT_EQ(Widen6(c.field), c.six) << c.field;
  }
}

TEST(Rgb16, FieldsLandInTheirChannelsAndBit15IsIgnored) {
  const struct {
    uint16_t word;
    bool is565;
    Rgb24 rgb;
  } kCases[] = {
      {0x7C00, false, {255, 0, 0}},    // 5-5-5 red
      {0x03E0, false, {0, 255, 0}},    // 5-5-5 green
      {0x001F, false, {0, 0, 255}},    // 5-5-5 blue
      {0x8000, false, {0, 0, 0}},      // bit 15 alone: no colour
      {0xFFFF, false, {255, 255, 255}},
      {0x4210, false, {132, 132, 132}},  // 16, 16, 16
      {0xF800, true, {255, 0, 0}},     // 5-6-5 red
      {0x07E0, true, {0, 255, 0}},     // 5-6-5 green, six bits
      {0x0020, true, {0, 4, 0}},       // lowest green step
      {0x041F, true, {0, 130, 255}},   // green 32, blue 31
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.is565 ? Rgb565ToRgb(c.word) : Rgb555ToRgb(c.word), c.rgb) << std::hex << c.word;
  }
}

TEST(CinepakColour, OwnRuleWithHalfUTruncatedTowardZeroAndClamped) {
  const struct {
    uint8_t y, u, v;
    Rgb24 rgb;
  } kCases[] = {
      {100, 128, 128, {100, 100, 100}},  // neutral chroma is grey
      {100, 125, 128, {100, 101, 94}},   // u = -3: u/2 = -1, not -2
      {100, 131, 128, {100, 99, 106}},   // u = +3: u/2 = +1
      {100, 128, 138, {120, 90, 100}},   // v = 10
      {250, 200, 200, {255, 142, 255}},  // over 255 clamps
      {10, 20, 20, {0, 172, 0}},         // below 0 clamps; G = 10 + 54 + 108
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CinepakToRgb(c.y, c.u, c.v), c.rgb) << int(c.y) << " " << int(c.u) << " " << int(c.v);
  }
}

TEST(Layout, MatchesEachModulesOutputAndRefusesAbsurdSizes) {
  const struct {
    PixelFormat format;
    uint32_t w, h;
    bool ok;
    uint32_t rowBytes, offsetV, offsetU, bytes;
  } kCases[] = {
      {PixelFormat::kYvuPlanar, 320, 240, true, 320, 76800, 96000, 115200},
      {PixelFormat::kYvuPlanar, 321, 241, true, 324, 78084, 97524, 116964},
      {PixelFormat::kYvuPlanar, 6, 1, true, 8, 8, 8, 8},  // one row: no chroma rows at all
      {PixelFormat::kRgb555, 160, 120, true, 320, 0, 0, 38400},
      {PixelFormat::kRgb565, 161, 121, true, 324, 0, 0, 39204},  // padding column
      {PixelFormat::kRgb565, 16384, 8192, true, 32768, 0, 0, 268435456},  // exactly 256 MiB
      {PixelFormat::kRgb565, 16384, 8193, false, 0, 0, 0, 0},
      {PixelFormat::kYvuPlanar, 16384, 16384, false, 0, 0, 0, 0},  // 384 MiB
      {PixelFormat::kRgb555, 65535, 65535, false, 0, 0, 0, 0},
      {PixelFormat::kRgb555, 16385, 1, false, 0, 0, 0, 0},
      {PixelFormat::kRgb555, 0, 10, false, 0, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    FrameLayout l;
    ASSERT_EQ(MakeLayout(c.format, c.w, c.h, &l), c.ok) << c.w << "x" << c.h;
    if (!c.ok) continue;
    EXPECT_EQ(l.rowBytes, c.rowBytes);
    EXPECT_EQ(l.offsetV, c.offsetV);
    EXPECT_EQ(l.offsetU, c.offsetU);
    EXPECT_EQ(l.bufferBytes, c.bytes);
  }
}

// A 6 x 3 Cinepak frame: stride 8, one chroma row of 4 samples, V plane at 24, U at 28.
std::vector<uint8_t> SmallPlanarFrame(FrameLayout* l) {
  EXPECT_TRUE(MakeLayout(PixelFormat::kYvuPlanar, 6, 3, l));
  std::vector<uint8_t> f(l->bufferBytes, 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 8; ++x) f[y * 8 + x] = static_cast<uint8_t>(10 * y + x);
  const uint8_t v[4] = {128, 138, 128, 128};  // V plane: column pair 1 has v = 10
  const uint8_t u[4] = {128, 128, 131, 128};  // U plane: column pair 2 has u = 3
  memcpy(&f[l->offsetV], v, 4);
  memcpy(&f[l->offsetU], u, 4);
  return f;
}

TEST(ToRgb, PlanarCropsToWidthAndGivesTheOddLastRowTheLastChromaRow) {
  FrameLayout l;
  const std::vector<uint8_t> f = SmallPlanarFrame(&l);
  std::vector<uint8_t> rgb(RgbBytes(l));
  ToRgb(l, f.data(), rgb.data());
  ASSERT_EQ(rgb.size(), 6u * 3 * 3);
  auto at = [&](int x, int y) {
    const uint8_t* p = &rgb[(y * 6 + x) * 3];
    return Rgb24{p[0], p[1], p[2]};
  };
  EXPECT_EQ(at(0, 0), (Rgb24{0, 0, 0}));
  EXPECT_EQ(at(2, 0), (Rgb24{22, 0, 2}));     // Y 2, v = 10
  EXPECT_EQ(at(5, 1), (Rgb24{15, 14, 21}));   // Y 15, u = 3
  EXPECT_EQ(at(3, 2), (Rgb24{43, 13, 23}));   // row 2 has no chroma row: row 0's serves
  EXPECT_EQ(at(5, 2), (Rgb24{25, 24, 31}));   // column 5, not the padding columns 6, 7
}

// The checksum of a Cinepak frame covers the module's own planes, cropped, U before V.
TEST(ChecksumBytes, PlanarPutsUBeforeVAndRepeatsTheLastChromaRowForOddHeight) {
  FrameLayout l;
  const std::vector<uint8_t> f = SmallPlanarFrame(&l);
  std::vector<uint8_t> out(ChecksumBytes(l));
  ASSERT_EQ(out.size(), 18u + 2 * 3 * 2);
  ToChecksumBytes(l, f.data(), out.data());
  const std::vector<uint8_t> expected = {
      0,   1,   2,   3,   4,   5,    // Y row 0, padding dropped
      10,  11,  12,  13,  14,  15,   // Y row 1
      20,  21,  22,  23,  24,  25,   // Y row 2
      128, 128, 131,                 // U row 0
      128, 128, 131,                 // U row 1: the module has none, row 0 repeated
      128, 138, 128,                 // V row 0
      128, 138, 128,                 // V row 1
  };
  EXPECT_EQ(out, expected);
}

TEST(ToY4m, SingleRowPlanarFrameGetsNeutralChroma) {
  FrameLayout l;
  ASSERT_TRUE(MakeLayout(PixelFormat::kYvuPlanar, 2, 1, &l));
  const std::vector<uint8_t> f = {0, 255, 0, 0};  // one Y row of stride 4, no chroma
  std::vector<uint8_t> out(ChecksumBytes(l));
  ToChecksumBytes(l, f.data(), out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 255, 128, 128}));
  // Grey from black to white becomes studio range, with neutral chroma.
  ToY4m(l, f.data(), out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{16, 235, 128, 128}));
}

// A standard reader's view of a BT.601 studio-range sample.
Rgb24 Bt601ToRgb(uint8_t y, uint8_t cb, uint8_t cr) {
  const double yy = (y - 16) * 255.0 / 219, pb = (cb - 128) * 255.0 / 224, pr = (cr - 128) * 255.0 / 224;
  const double r = yy + 1.402 * pr, g = yy - 0.344136 * pb - 0.714136 * pr, b = yy + 1.772 * pb;
  auto c = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); };
  return Rgb24{c(r), c(g), c(b)};
}

// Pure and mixed colours, each the Cinepak sample whose own colour is nearest to it, fill
// 2 x 2 blocks of a frame; read back as BT.601 they are the colours the PNG frames show,
// within two levels (the rounding of three 8-bit steps).
TEST(ToY4m, CinepakColoursReadBackAsTheirOwnRgb) {
  const Rgb24 kWanted[] = {{255, 0, 0},   {0, 255, 0},     {0, 0, 255},   {255, 255, 0},   {0, 255, 255},
                           {255, 0, 255}, {255, 255, 255}, {0, 0, 0},     {128, 128, 128}, {200, 60, 20}};
  constexpr uint32_t kBlocks = sizeof kWanted / sizeof kWanted[0];
  FrameLayout l;
  ASSERT_TRUE(MakeLayout(PixelFormat::kYvuPlanar, 2 * kBlocks, 2, &l));
  std::vector<uint8_t> f(l.bufferBytes, 0);
  std::vector<Rgb24> own(kBlocks);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    int best = INT32_MAX;
    // Blue fixes u and red fixes v for each y (B = Y + 2u, R = Y + 2v); green is what it is.
    for (int y = 0; y < 256; ++y)
      for (int du = -1; du <= 1; ++du)
        for (int dv = -1; dv <= 1; ++dv) {
          const int u = std::clamp((kWanted[b].b - y) / 2 + 128 + du, 0, 255);
          const int v = std::clamp((kWanted[b].r - y) / 2 + 128 + dv, 0, 255);
          const Rgb24 c = CinepakToRgb(static_cast<uint8_t>(y), static_cast<uint8_t>(u), static_cast<uint8_t>(v));
          const int d = abs(c.r - kWanted[b].r) + abs(c.g - kWanted[b].g) + abs(c.b - kWanted[b].b);
          if (d >= best) continue;
          best = d;
          own[b] = c;
          for (uint32_t row = 0; row < 2; ++row) {
            f[row * l.rowBytes + 2 * b] = f[row * l.rowBytes + 2 * b + 1] = static_cast<uint8_t>(y);
          }
          f[l.offsetU + b] = static_cast<uint8_t>(u);
          f[l.offsetV + b] = static_cast<uint8_t>(v);
        }
  }
  std::vector<uint8_t> rgb(RgbBytes(l)), out(Y4mFrameBytes(l));
  ToRgb(l, f.data(), rgb.data());
  ToY4m(l, f.data(), out.data());
  const uint8_t* cb = out.data() + 4 * kBlocks;
  const uint8_t* cr = cb + kBlocks;
  for (uint32_t b = 0; b < kBlocks; ++b) {
    const Rgb24 png{rgb[6 * b], rgb[6 * b + 1], rgb[6 * b + 2]};
    EXPECT_EQ(png, own[b]);
    for (uint32_t row = 0; row < 2; ++row) {
      const Rgb24 read = Bt601ToRgb(out[row * 2 * kBlocks + 2 * b], cb[b], cr[b]);
      EXPECT_LE(abs(read.r - png.r), 2) << "block " << b;
      EXPECT_LE(abs(read.g - png.g), 2) << "block " << b;
      EXPECT_LE(abs(read.b - png.b), 2) << "block " << b;
    }
  }
  EXPECT_STREQ(Y4mColourSpace(l), "C420jpeg");
  EXPECT_STREQ(Y4mColourTags(), "XCOLORRANGE=LIMITED XCOLORMATRIX=BT601");
}

TEST(ToRgb, Rgb565KeepsTheTopRowFirstAndDropsThePaddingColumn) {
  FrameLayout l;
  ASSERT_TRUE(MakeLayout(PixelFormat::kRgb565, 1, 2, &l));
  const std::vector<uint8_t> f = {
      0x00, 0xF8, 0xFF, 0xFF,  // row 0 (top): red, then the padding pixel (white)
      0x1F, 0x00, 0xFF, 0xFF,  // row 1: blue, padding
  };
  std::vector<uint8_t> rgb(RgbBytes(l));
  ToRgb(l, f.data(), rgb.data());
  EXPECT_EQ(rgb, (std::vector<uint8_t>{255, 0, 0, 0, 0, 255}));
  std::vector<uint8_t> words(ChecksumBytes(l));
  ToChecksumBytes(l, f.data(), words.data());
  EXPECT_EQ(words, (std::vector<uint8_t>{0x00, 0xF8, 0x1F, 0x00}));
}

TEST(ToY4m, RgbBecomesStudioRangeYuv444) {
  FrameLayout l;
  ASSERT_TRUE(MakeLayout(PixelFormat::kRgb555, 3, 1, &l));
  const std::vector<uint8_t> f = {
      0x00, 0x00,  // black
      0xFF, 0x7F,  // white
      0x00, 0x7C,  // red
  };
  std::vector<uint8_t> out(Y4mFrameBytes(l));
  ToY4m(l, f.data(), out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{16, 235, 82, 128, 128, 90, 128, 128, 240}));
  EXPECT_STREQ(Y4mColourSpace(l), "C444");
}

// However the Y4M writer schedules its conversions (all on the decoding thread, on workers
// from the first frame, or on workers chosen after its first frames are timed), the file
// is the same, frames in order; a run shorter than the timing changes nothing either.
TEST(Y4mWriter, EveryWayOfSchedulingTheConversionWritesTheSameFile) {
  const struct {
    PixelFormat format;
    uint32_t w, h, frames;
  } kCases[] = {
      {PixelFormat::kYvuPlanar, 321, 241, 40},
      {PixelFormat::kYvuPlanar, 64, 48, 5},
      {PixelFormat::kRgb555, 160, 120, 40},
      {PixelFormat::kRgb565, 161, 121, 12},
  };
  char dirName[] = "/tmp/vuro-y4m-XXXXXX";
  ASSERT_NE(mkdtemp(dirName), nullptr);
  const std::string dir = dirName;
  const auto writeAll = [&](const StreamDesc& stream, const std::vector<std::vector<uint8_t>>& frames,
                            const WriterOptions& options) {
    const std::string path = dir + "/out.y4m";
    std::unique_ptr<Writer> w = MakeWriter(OutputFormat::kY4m, path, options);
    EXPECT_TRUE(w->Begin(stream).ok());
    for (uint32_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(w->Frame(i, frames[i].data()).ok());
    EXPECT_TRUE(w->Finish().ok());
    std::string bytes;
    if (FILE* f = fopen(path.c_str(), "rb")) {
      char buf[65536];
      for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
      fclose(f);
    }
    remove(path.c_str());
    return bytes;
  };
  uint32_t seed = 12345;
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.format) << " " << c.w << "x" << c.h);
    StreamDesc stream;
    stream.input = "test";
    ASSERT_TRUE(MakeLayout(c.format, c.w, c.h, &stream.layout));
    stream.rate = 15;
    stream.scale = 1;
    stream.frames = c.frames;
    stream.first = 0;
    stream.last = c.frames - 1;
    std::vector<std::vector<uint8_t>> frames(c.frames, std::vector<uint8_t>(stream.layout.bufferBytes));
    for (std::vector<uint8_t>& f : frames)
      for (uint8_t& b : f) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 23);
    WriterOptions one;
    const std::string expected = writeAll(stream, frames, one);
    ASSERT_EQ(expected.size(), expected.find('\n') + 1 + c.frames * (6 + Y4mFrameBytes(stream.layout)));
    WriterOptions probed;
    probed.threads = 4;
    EXPECT_TRUE(writeAll(stream, frames, probed) == expected);
    WriterOptions always = probed;
    always.alwaysThreaded = true;
    EXPECT_TRUE(writeAll(stream, frames, always) == expected);
  }
  rmdir(dirName);
}

TEST(Md5, KnownDigestsWhateverTheUpdateSizes) {
  const struct {
    std::string text;
    const char* md5;
  } kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},  // padding fits one block
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},  // padding needs two
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Md5Hex(c.text.data(), c.text.size()), c.md5) << c.text.size();
    for (size_t step : {1u, 7u, 63u, 64u}) {
      Md5 m;
      for (size_t i = 0; i < c.text.size(); i += step)
        m.Update(c.text.data() + i, std::min(step, c.text.size() - i));
      EXPECT_EQ(m.FinalHex(), c.md5) << c.text.size() << " in steps of " << step;
    }
  }
}

TEST(FramePattern, OneDecimalConversionWithOptionalZeroPadding) {
  const struct {
    const char* pattern;
    uint32_t n;
    bool ok;
    const char* out;
  } kCases[] = {
      {"f_%d.png", 7, true, "f_7.png"},
      {"f_%04d.png", 7, true, "f_0007.png"},
      {"f_%3d.png", 7, true, "f_  7.png"},
      {"d/%06d.png", 1234567, true, "d/1234567.png"},
      {"100%%_%d.png", 2, true, "100%_2.png"},
      {"plain.png", 1, false, ""},
      {"%d_%d.png", 1, false, ""},
      {"f_%s.png", 1, false, ""},
      {"f_%", 1, false, ""},
  };
  for (const auto& c : kCases) {
    std::string out;
    EXPECT_EQ(FormatFramePattern(c.pattern, c.n, &out), c.ok) << c.pattern;
    EXPECT_EQ(HasFramePattern(c.pattern), c.ok) << c.pattern;
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(FrameRange, InclusiveBoundsWithEitherSideOptional) {
  const struct {
    const char* text;
    bool ok;
    uint32_t first, last;
  } kCases[] = {
      {"0:19", true, 0, 19}, {"5:5", true, 5, 5},    {"7", true, 7, 7},
      {"10:", true, 10, UINT32_MAX}, {":3", true, 0, 3}, {"4:2", false, 0, 0},
      {":", false, 0, 0},   {"a:b", false, 0, 0},   {"-1:2", false, 0, 0},
      {"1:99999999999", false, 0, 0}, {"", false, 0, 0},
  };
  for (const auto& c : kCases) {
    FrameRange r;
    EXPECT_EQ(ParseFrameRange(c.text, &r), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.first, c.first) << c.text;
      EXPECT_EQ(r.last, c.last) << c.text;
    }
  }
}

TEST(Seconds, DigitsWithAnOptionalFractionUpToTheLimit) {
  const struct {
    const char* text;
    bool ok;
    uint32_t ms;
  } kCases[] = {
      {"0", true, 0},        {"30", true, 30000},    {"0.2", true, 200},     {"0.25", true, 250},
      {"1.0005", true, 1000}, {"3600", true, 3600000}, {"3600.0", true, 3600000}, {"3600.001", false, 0},
      {"3601", false, 0},    {"1e3", false, 0},      {" 5", false, 0},       {"5 ", false, 0},
      {"-1", false, 0},      {"+1", false, 0},       {".5", false, 0},       {"5.", false, 0},
      {"1.2.3", false, 0},   {"", false, 0},         {"99999999999", false, 0}, {"0x10", false, 0},
  };
  for (const auto& c : kCases) {
    uint32_t ms = 12345;
    EXPECT_EQ(ParseSeconds(c.text, 3600, &ms), c.ok) << c.text;
    EXPECT_EQ(ms, c.ok ? c.ms : 12345u) << c.text;
  }
}

TEST(Sheet, SpacedFramesIncludeBothEndsAndNeverRepeat) {
  EXPECT_EQ(SpacedFrames(0, 29, 4), (std::vector<uint32_t>{0, 10, 19, 29}));
  EXPECT_EQ(SpacedFrames(0, 99, 12).size(), 12u);
  EXPECT_EQ(SpacedFrames(0, 99, 12).back(), 99u);
  EXPECT_EQ(SpacedFrames(3, 5, 12), (std::vector<uint32_t>{3, 4, 5}));  // fewer frames than asked
  EXPECT_EQ(SpacedFrames(8, 8, 12), (std::vector<uint32_t>{8}));
  EXPECT_EQ(SpacedFrames(0, 9, 1), (std::vector<uint32_t>{0}));
}

TEST(Sheet, DigitsAreDrawnFromTheFontAndClippedAtTheEdge) {
  const uint8_t white[3] = {255, 255, 255};
  std::vector<uint8_t> rgb(8 * 5 * 3, 0);
  // "10" at scale 1: the 1 in columns 0-2, the 0 in columns 4-6; column 7 stays clear.
  EXPECT_EQ(DrawNumber(rgb.data(), 8, 5, 0, 0, 10, 1, white), 7u);
  const char* kExpected[5] = {
      ".#..###.",
      "##..#.#.",
      ".#..#.#.",
      ".#..#.#.",
      "###.###.",
  };
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(rgb[(y * 8 + x) * 3] != 0, kExpected[y][x] == '#') << x << "," << y;
  // Drawn past the right and bottom edges: nothing outside the picture is touched.
  std::vector<uint8_t> small(2 * 2 * 3 + 3, 0x55);
  DrawNumber(small.data(), 2, 2, 1, 1, 888, 3, white);
  EXPECT_EQ(small[12], 0x55);
  EXPECT_EQ(small[9], 255);  // (1, 1) is the top-left of the first 8
}

}  // namespace
}  // namespace vuro
