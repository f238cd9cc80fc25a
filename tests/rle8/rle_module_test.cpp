// VURORLE through the loader, as a host drives it: the palette and decompress requests.
// What every module does alike (names, instances, handle checks) is in
// tests/modules/conformance_test.cpp; what it does alike with Video 1 (its table shared
// across processes, short destinations, huge geometries) in
// tests/modules/shared_table_test.cpp.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "guarded_pixels.h"
#include "module_fixture.h"

namespace {

using testkit::Destination;
using testkit::kOld;
using testkit::Request;

class RleModuleTest : public testsupport::ModuleTest {
 protected:
  RleModuleTest() : ModuleTest("VURORLE") {}
};

struct PaletteCase {
  BYTE blue, green, red;
  USHORT pixel;
};

// Each source palette entry becomes its RGB 5-6-5 pixel; a frame of one pixel per entry
// shows them.
TEST_F(RleModuleTest, PaletteConvertsToRgb565) {
  const PaletteCase cases[] = {
      {0xFF, 0x80, 0x07, 0x041F},  // low bits dropped, nothing rounded
      {0xFF, 0xFF, 0xFF, 0xFFFF},  // white
      {0x00, 0x00, 0xFF, 0xF800},  // red
      {0x00, 0xFF, 0x00, 0x07E0},  // green
      {0xFF, 0x00, 0x00, 0x001F},  // blue
  };
  RGB2 pal[256] = {};
  for (size_t i = 0; i < 5; ++i) pal[i] = RGB2{cases[i].blue, cases[i].green, cases[i].red, 0xFF};
  pal[255] = RGB2{0x08, 0x04, 0x08, 0};  // the last entry is converted too
  ULONG h = Open(6, 1, 8, pal);
  Destination dst(6 * 2);
  Request req({0x00, 0x05, 0x00, 0x01, 0x02, 0x03, 0x04,  // absolute run: entries 0 to 4
               0x00,                                      // its pad byte
               0x01, 0xFF},                               // run: 1 x entry 255
              dst);
  ASSERT_EQ(mod_(&h, MMIOM_CODEC_DECOMPRESS, req.param()), CODEC_OK);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(dst.Pixel(i), cases[i].pixel) << "entry " << i;
  EXPECT_EQ(dst.Pixel(5), 0x0821);
  EXPECT_TRUE(dst.GuardsIntact());
}

TEST_F(RleModuleTest, NonPaletteSourceOpensWithZeroPalette) {
  RGB2 pal[256];
  memset(pal, 0xFF, sizeof pal);  // would be white if it were read
  ULONG h = Open(4, 1, 16, pal);
  ASSERT_NE(h, 0u);
  Destination dst(4 * 2);
  Request req({0x04, 0x03}, dst);  // run: 4 x entry 3
  ASSERT_EQ(mod_(&h, MMIOM_CODEC_DECOMPRESS, req.param()), CODEC_OK);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(dst.Pixel(i), 0u);
  EXPECT_TRUE(dst.GuardsIntact());
}

// An odd source width gains one pixel per row; the rows of the destination are that far
// apart and a run reaches the extra pixel before it wraps.
TEST_F(RleModuleTest, OddWidthRoundsUpToEven) {
  struct {
    ULONG cx, width;
  } const cases[] = {{161, 162}, {160, 160}};
  RGB2 pal[256] = {};
  pal[1] = RGB2{0xFF, 0xFF, 0xFF, 0};
  pal[2] = RGB2{0xFF, 0x00, 0x00, 0};
  for (const auto& c : cases) {
    ULONG h = Open(c.cx, 2, 8, pal);
    Destination dst(size_t{c.width} * 2 * 2);  // exactly two rows
    Request req({static_cast<BYTE>(c.width), 0x01,  // run: one full row of entry 1
                 0x01, 0x02},                       // run: 1 x entry 2, wraps to row 0
                dst);
    ASSERT_EQ(mod_(&h, MMIOM_CODEC_DECOMPRESS, req.param()), CODEC_OK);
    for (size_t i = 0; i < c.width; ++i) ASSERT_EQ(dst.Pixel(c.width + i), 0xFFFF) << c.cx << " " << i;
    EXPECT_EQ(dst.Pixel(0), 0x001F) << c.cx;
    EXPECT_EQ(dst.Pixel(1), kOld) << c.cx;
    EXPECT_TRUE(dst.GuardsIntact()) << c.cx;
  }
}

TEST_F(RleModuleTest, DecompressClearsOnlyFlagBitOne) {
  for (ULONG flags : {0x85u, 0x84u}) {
    ULONG h = Open(4, 1);
    Destination dst(4 * 2);
    Request req({0x02, 0x00}, dst, flags);  // run: 2 x entry 0 (black)
    ASSERT_EQ(mod_(&h, MMIOM_CODEC_DECOMPRESS, req.param()), CODEC_OK);
    EXPECT_EQ(req.rec.ulFlags, 0x84u);
    EXPECT_EQ(dst.Pixel(0), 0u);  // decoded, whatever the flags
    EXPECT_EQ(dst.Pixel(2), kOld);
    EXPECT_EQ(Close(h), CODEC_OK);
    opened_.clear();
  }
}

TEST_F(RleModuleTest, DecompressConsumesSourceAndLeavesRestOfRecord) {
  ULONG h = Open(4, 2);
  Destination dst(4 * 2 * 2);
  Request req({0x01, 0x00,   // run: 1 x entry 0
               0x00, 0x01,   // end of picture
               0x04, 0x00},  // never read
              dst);
  const MMDECOMPRESS before = req.rec;
  ASSERT_EQ(mod_(&h, MMIOM_CODEC_DECOMPRESS, req.param()), CODEC_OK);
  EXPECT_EQ(req.rec.pSrcBuf, nullptr);
  EXPECT_EQ(req.rec.ulSrcBufLen, 0u);
  EXPECT_EQ(req.rec.pDstBuf, before.pDstBuf);
  EXPECT_EQ(req.rec.ulDstBufLen, before.ulDstBufLen);
  EXPECT_EQ(req.rec.pRunTimeInfo, before.pRunTimeInfo);
  EXPECT_EQ(dst.Pixel(4), 0u);  // row 1 first
  EXPECT_EQ(dst.Pixel(5), kOld);
  EXPECT_EQ(dst.Pixel(0), kOld);
}

TEST_F(RleModuleTest, EmptySourceWritesNothingAndIsConsumed) {
  ULONG h = Open(4, 2);
  Destination dst(4 * 2 * 2);
  Request req({0x04, 0x00}, dst);  // run: 4 x entry 0, but the budget is 0
  req.rec.ulSrcBufLen = 0;
  ASSERT_EQ(mod_(&h, MMIOM_CODEC_DECOMPRESS, req.param()), CODEC_OK);
  EXPECT_TRUE(dst.Untouched());
  EXPECT_EQ(req.rec.pSrcBuf, nullptr);
  EXPECT_EQ(req.rec.ulSrcBufLen, 0u);
}

// A source of width 0 has rows but no pixels: decoding ends at once, whatever follows.
TEST_F(RleModuleTest, ZeroWidthSourceDecodesNothing) {
  ULONG h = Open(0, 5);
  Destination dst(16);
  Request req({0x04, 0x00,               // run: 4 x entry 0
               0x00, 0x03, 0x01, 0x02, 0x03, 0x00,  // absolute run of 3, padded
               0x00, 0x00},              // end of line
              dst);
  ASSERT_EQ(mod_(&h, MMIOM_CODEC_DECOMPRESS, req.param()), CODEC_OK);
  EXPECT_TRUE(dst.Untouched());
  EXPECT_EQ(req.rec.pSrcBuf, nullptr);
}

}  // namespace
