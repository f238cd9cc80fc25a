// VUROMSVC through the loader, as a host drives it: palettes at open and palette changes,
// and what a decompress request passes to the decoders and leaves in the request. What
// every module does alike (names, instances, handle checks) is in
// tests/modules/conformance_test.cpp; what it does alike with RLE8 (short destinations,
// huge geometries) in tests/modules/shared_table_test.cpp.
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <vector>

#include "guarded_pixels.h"
#include "module_fixture.h"

namespace {

using testkit::Destination;
using testkit::kOld;
using testkit::Request;

class CramModuleTest : public testsupport::ModuleTest {
 protected:
  CramModuleTest() : ModuleTest("VUROMSVC") {}
  LONG Send(ULONG h, Request& req) { return mod_(&h, MMIOM_CODEC_DECOMPRESS, req.param()); }

  // Entries 0 to 255 of an 8-bit instance of 1024 x 4 pixels, read back through a frame
  // of 256 fills, one per index.
  std::array<USHORT, 256> PaletteOf(ULONG h) {
    std::vector<BYTE> fills;
    for (unsigned i = 0; i < 256; ++i) {
      fills.push_back(static_cast<BYTE>(i));  // fill with index i
      fills.push_back(0x80);
    }
    Destination dst(1024 * 4 * 2);
    Request req(fills, dst);
    EXPECT_EQ(Send(h, req), CODEC_OK);
    std::array<USHORT, 256> pal{};
    for (unsigned i = 0; i < 256; ++i) pal[i] = dst.Pixel(3 * 1024 + 4 * i);  // row 3, block i
    return pal;
  }
};

// ---------------------------------------------------------------------------------------
// Palettes.

// A refused palette change changes no entry (nor flags, source, pixels or tones).
TEST_F(CramModuleTest, PaletteChangeWithNullRunTimeInfoChangesNothing) {
  const ULONG h = Open(1024, 4);
  const std::array<USHORT, 256> before = PaletteOf(h);
  Destination dst(1024 * 4 * 2);
  Request req({0x00, 0x01,        // n = 1
               0x00, 0xFF, 0xFF,  // entry 0: white
               0xFF, 0x00},
              dst, MMDECOMPRESS_FLAG_1 | MMDECOMPRESS_PALCHANGE);
  req.rec.pRunTimeInfo = nullptr;
  EXPECT_EQ(Send(h, req), CODEC_ERR_INVALID_HANDLE);
  EXPECT_EQ(req.rec.ulFlags, MMDECOMPRESS_FLAG_1 | MMDECOMPRESS_PALCHANGE);
  EXPECT_FALSE(req.Consumed());
  EXPECT_EQ(tones_.count, 0);
  EXPECT_TRUE(dst.Untouched());
  EXPECT_EQ(PaletteOf(h), before);
}

struct Conversion {
  BYTE blue, green, red;
  USHORT pixel;
};
const Conversion kConversions[] = {
    {0xFF, 0x80, 0x07, 0x021F},  // red 0, green 16, blue 31
    {0x00, 0x00, 0x00, 0x0000},
    {0xFF, 0xFF, 0xFF, 0x7FFF},  // bit 15 stays clear
    {0x07, 0x07, 0x07, 0x0000},  // the low three bits are dropped
    {0x08, 0x00, 0x00, 0x0001},  // blue in bits 0-4
    {0x00, 0x08, 0x00, 0x0020},  // green in bits 5-9
    {0x00, 0x00, 0x08, 0x0400},  // red in bits 10-14
    {0xF8, 0x10, 0x88, 0x445F},
};

TEST_F(CramModuleTest, OpenConvertsAll256EntriesToRgb555) {
  RGB2 pal[256] = {};
  const size_t n = sizeof kConversions / sizeof kConversions[0];
  for (size_t i = 0; i < n; ++i) pal[i] = {kConversions[i].blue, kConversions[i].green, kConversions[i].red, 0xFF};
  pal[255] = {0x00, 0x00, 0xFF, 0x00};  // the last entry is read too
  const std::array<USHORT, 256> got = PaletteOf(Open(1024, 4, 8, pal));
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], kConversions[i].pixel) << "entry " << i;
  EXPECT_EQ(got[n], 0u);
  EXPECT_EQ(got[255], 0x7C00u);
}

TEST_F(CramModuleTest, OtherBitCountDecodesEightBitWithZeroPalette) {
  RGB2 pal[256];
  memset(pal, 0xFF, sizeof pal);  // offered, but a 24-bit header's palette is not read
  const ULONG h = Open(1024, 4, 24, pal);
  const std::array<USHORT, 256> got = PaletteOf(h);
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(got[i], 0u) << "entry " << i;
  Destination dst(8);
  Request req({0x00, 0x01,         // n = 1
               0x00, 0xFF, 0x00,   // entry 0: blue 0xFF, green 0
               0xFF, 0x00},        // red 0xFF, unused byte
              dst, MMDECOMPRESS_PALCHANGE);
  EXPECT_EQ(Send(h, req), CODEC_OK);
  EXPECT_EQ(PaletteOf(h)[0], 0x7C1Fu);
}

TEST_F(CramModuleTest, SixteenBitInstanceTakesColoursFromStream) {
  RGB2 pal[256];
  memset(pal, 0xFF, sizeof pal);
  const ULONG h = Open(4, 4, 16, pal);
  Destination dst(4 * 4 * 2);
  Request req({0x01, 0x80,    // fill with 0x8001 (in 8 bits: palette entry 1)
               0x00, 0x00},   // end marker
              dst);
  EXPECT_EQ(Send(h, req), CODEC_OK);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(dst.Pixel(i), 0x8001u) << "pixel " << i;
}

// A palette-change record: byte 1 is n, entries from byte 3 on, blue green red unused.
std::vector<BYTE> PaletteRecord(BYTE first, BYTE n, const std::vector<std::array<BYTE, 3>>& entries) {
  std::vector<BYTE> r = {first, n, 0xEE};
  for (const auto& e : entries) {
    r.insert(r.end(), e.begin(), e.end());
    r.push_back(0xEE);
  }
  return r;
}

TEST_F(CramModuleTest, PaletteChangeOfNoEntriesSoundsToneAndChangesNothing) {
  RGB2 pal[256];
  for (unsigned i = 0; i < 256; ++i) pal[i] = {static_cast<BYTE>(i), 0x40, 0x80, 0};
  const ULONG h = Open(1024, 4, 8, pal);
  const std::array<USHORT, 256> before = PaletteOf(h);
  Destination dst(1024 * 4 * 2);
  Request req(PaletteRecord(0x00, 0, {}), dst, MMDECOMPRESS_PALCHANGE);
  EXPECT_EQ(Send(h, req), CODEC_OK);
  EXPECT_EQ(tones_.count, 1);
  EXPECT_EQ(tones_.hz, 1000u);
  EXPECT_EQ(tones_.ms, 800u);
  EXPECT_EQ(req.rec.ulFlags, 0u);
  EXPECT_TRUE(req.Consumed());
  EXPECT_TRUE(dst.Untouched());
  EXPECT_EQ(PaletteOf(h), before);
}

TEST_F(CramModuleTest, PaletteChangeReplacesEntriesFromZeroWhateverByteZeroHolds) {
  RGB2 pal[256];
  for (unsigned i = 0; i < 256; ++i) pal[i] = {static_cast<BYTE>(i), 0x40, 0x80, 0};
  const ULONG h = Open(1024, 4, 8, pal);
  std::array<USHORT, 256> want = PaletteOf(h);
  Destination dst(8);
  Request req(PaletteRecord(0x7F, 3,
                            {{0xFF, 0x80, 0x07},    // entry 0 -> 0x021F
                             {0x00, 0x00, 0xFF},    // entry 1 -> 0x7C00
                             {0x08, 0x08, 0x08}}),  // entry 2 -> 0x0421
              dst, MMDECOMPRESS_PALCHANGE);
  EXPECT_EQ(Send(h, req), CODEC_OK);
  want[0] = 0x021F;
  want[1] = 0x7C00;
  want[2] = 0x0421;
  EXPECT_EQ(PaletteOf(h), want);
  EXPECT_EQ(tones_.count, 1);
}

TEST_F(CramModuleTest, PaletteChangeBelongsToItsInstance) {
  const ULONG a = Open(1024, 4);
  const ULONG b = Open(1024, 4);
  Destination dst(8);
  Request req(PaletteRecord(0, 1, {{0xFF, 0xFF, 0xFF}}), dst, MMDECOMPRESS_PALCHANGE);
  EXPECT_EQ(Send(a, req), CODEC_OK);
  EXPECT_EQ(PaletteOf(a)[0], 0x7FFFu);
  EXPECT_EQ(PaletteOf(a)[0], 0x7FFFu);  // and stays for later frames
  EXPECT_EQ(PaletteOf(b)[0], 0u);
}

// A record shorter than 3 + 4n bytes changes only the entries that lie whole within it;
// the tone sounds and the flags are cleared all the same.
struct ShortRecordCase {
  ULONG length;
  unsigned changed;
};

class CramShortPaletteRecord : public CramModuleTest,
                               public testing::WithParamInterface<ShortRecordCase> {};

TEST_P(CramShortPaletteRecord, ChangesOnlyWholeEntries) {
  const ShortRecordCase& c = GetParam();
  const ULONG h = Open(1024, 4);
  std::vector<BYTE> record = PaletteRecord(0, 3, {{0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}});
  record.resize(c.length);
  Destination dst(8);
  Request req(record, dst, MMDECOMPRESS_FLAG_1 | MMDECOMPRESS_PALCHANGE);
  EXPECT_EQ(Send(h, req), CODEC_OK);
  EXPECT_EQ(tones_.count, 1);
  EXPECT_EQ(req.rec.ulFlags, 0u);
  EXPECT_TRUE(req.Consumed());
  const std::array<USHORT, 256> got = PaletteOf(h);
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(got[i], i < c.changed ? 0x7FFFu : 0u) << "entry " << i;
}

std::string ShortRecordName(const testing::TestParamInfo<ShortRecordCase>& info) {
  return "Length" + std::to_string(info.param.length);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CramShortPaletteRecord,
                         testing::Values(ShortRecordCase{0, 0}, ShortRecordCase{1, 0},
                                         ShortRecordCase{2, 0}, ShortRecordCase{3, 0},
                                         ShortRecordCase{6, 0},   // entry 0 without its last byte
                                         ShortRecordCase{7, 1}, ShortRecordCase{10, 1},
                                         ShortRecordCase{11, 2}, ShortRecordCase{14, 2},
                                         ShortRecordCase{15, 3}),
                         ShortRecordName);

// ---------------------------------------------------------------------------------------
// Request flags.

TEST_F(CramModuleTest, BitsZeroAndTwoBothClearedAndNoFrameDecoded) {
  const ULONG h = Open(1024, 4);
  Destination dst(1024 * 4 * 2);
  // Also a frame: fill with index 0. It must not be decoded.
  std::vector<BYTE> record = {0x00, 0x01,         // n = 1
                              0x80, 0xFF, 0x00,   // entry 0: blue 0xFF, green 0
                              0x00, 0x00};        // red 0, unused byte
  Request req(record, dst, 0x80 | MMDECOMPRESS_PALCHANGE | MMDECOMPRESS_FLAG_1);
  EXPECT_EQ(Send(h, req), CODEC_OK);
  EXPECT_EQ(req.rec.ulFlags, 0x80u);  // only bits 0 and 2 are touched
  EXPECT_TRUE(req.Consumed());
  EXPECT_TRUE(dst.Untouched());
  EXPECT_EQ(tones_.count, 1);
  EXPECT_EQ(PaletteOf(h)[0], 0x001Fu);
}

TEST_F(CramModuleTest, BitZeroAloneIsClearedAndFrameDecoded) {
  RGB2 pal[256] = {};
  pal[5] = {0xFF, 0x00, 0x00, 0};
  const ULONG h = Open(4, 4, 8, pal);
  Destination dst(4 * 4 * 2);
  Request req({0x05, 0x80,   // fill, index 5
               0x00, 0x00},  // end marker
              dst, MMDECOMPRESS_FLAG_1);
  EXPECT_EQ(Send(h, req), CODEC_OK);
  EXPECT_EQ(req.rec.ulFlags, 0u);
  EXPECT_TRUE(req.Consumed());
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(dst.Pixel(i), 0x001Fu) << "pixel " << i;
  EXPECT_EQ(tones_.count, 0);
}

// ---------------------------------------------------------------------------------------
// The destination and the source as the request gives them.

TEST_F(CramModuleTest, ShortSourceDecodesAsFarAsItsBytesGo) {
  RGB2 pal[256] = {};
  pal[5] = {0x00, 0xFF, 0x00, 0};
  const ULONG h = Open(8, 8, 8, pal);
  Destination dst(8 * 8 * 2);
  Request req({0x05, 0x80,   // fill, index 5: rows 7-4, columns 0-3
               0x01, 0x84,   // skip 1
               0x0F, 0x00},  // two colours, but the colour bytes are missing
              dst);
  EXPECT_EQ(Send(h, req), CODEC_OK);
  EXPECT_TRUE(req.Consumed());
  for (size_t row = 0; row < 8; ++row)
    for (size_t col = 0; col < 8; ++col)
      EXPECT_EQ(dst.Pixel(row * 8 + col), row >= 4 && col < 4 ? 0x03E0 : kOld) << row << "," << col;
  EXPECT_TRUE(dst.GuardsIntact());
}

// ulSrcBufLen, not the buffer, bounds what is read: a single byte, announced as none.
TEST_F(CramModuleTest, SourceLengthZeroDecodesNothing) {
  const ULONG h = Open(8, 8);
  Destination dst(8 * 8 * 2);
  Request req({0x05}, dst);  // half a fill word
  req.rec.ulSrcBufLen = 0;
  EXPECT_EQ(Send(h, req), CODEC_OK);
  EXPECT_TRUE(req.Consumed());
  EXPECT_TRUE(dst.Untouched());
}

}  // namespace
