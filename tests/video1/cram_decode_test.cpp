// CramDecodeFrame8 and CramDecodeFrame16 on their own: where each kind of code word puts
// its pixels, what stays untouched, how much of the source is read, and how the budget,
// the cursor, short sources and odd geometry end a frame.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "cram_decode.h"
#include "cram_module.h"
#include "exact_copy.h"
#include "guarded_pixels.h"

namespace {

using testkit::kOld;
using testkit::P;
using testkit::Palette;
using testkit::Picture;

enum class Depth { k8, k16 };

// The palette conversion takes red, green, blue, in the order of its name (as the RLE8
// one does): a channel given in another's place lands in the wrong bits.
TEST(CramPalette, Rgb555TakesRedGreenBlue) {
  struct {
    BYTE red, green, blue;
    USHORT pixel;
  } const cases[] = {
      {0xFF, 0x00, 0x00, 0x7C00},  // red in bits 10-14
      {0x00, 0xFF, 0x00, 0x03E0},  // green in bits 5-9
      {0x00, 0x00, 0xFF, 0x001F},  // blue in bits 0-4; bit 15 stays clear
      {0x08, 0x08, 0x08, 0x0421},  // the lowest bit each channel keeps
      {0x07, 0x07, 0x07, 0x0000},  // the bits each channel drops
  };
  for (const auto& c : cases)
    EXPECT_EQ(cram::Rgb555(c.red, c.green, c.blue), c.pixel)
        << int{c.red} << " " << int{c.green} << " " << int{c.blue};
}

// Decodes the first len bytes of src (all of it by default) from a heap block of exactly
// that size, so that a read past the end is caught. Returns the bytes the decoder read.
ULONG Decode(Depth depth, const std::vector<BYTE>& src, Picture& pic, size_t len = SIZE_MAX) {
  if (len > src.size()) len = src.size();
  testkit::ExactCopy exact(src.data(), len);
  const ULONG n = static_cast<ULONG>(len);
  return depth == Depth::k8
             ? CramDecodeFrame8(exact.data(), n, pic.pixels(), pic.width(), pic.height(), Palette())
             : CramDecodeFrame16(exact.data(), n, pic.pixels(), pic.width(), pic.height());
}

// ---------------------------------------------------------------------------------------
// Two frames worked through by hand, pixel by pixel.

TEST(CramWorkedFrames, EightBitFrameOfFourBlocksLeavesTheSkippedBlock) {
  const std::vector<BYTE> src = {
      0x05, 0x80,              // fill, index 5: rows 7-4, columns 0-3
      0x01, 0x84,              // skip 1 block: rows 7-4, columns 4-7
      0x0F, 0x00, 0x02, 0x03,  // two colours, flags 0x000F: line 0 takes 2, the rest 3
      0x00, 0x80,              // fill, index 0: rows 3-0, columns 4-7
      0x00, 0x00,              // end marker: budget 5 used up
  };
  Picture pic(8, 8);
  EXPECT_EQ(Decode(Depth::k8, src, pic), src.size());
  const std::vector<std::string> rows = {
      "33330000",  // row 0
      "33330000",  // row 1
      "33330000",  // row 2
      "22220000",  // row 3
      "5555....",  // row 4
      "5555....",  // row 5
      "5555....",  // row 6
      "5555....",  // row 7
  };
  EXPECT_EQ(pic.Rows(), rows);
  EXPECT_TRUE(pic.GuardsIntact());
}

TEST(CramWorkedFrames, SixteenBitFrameKeepsBitFifteen) {
  const std::vector<BYTE> src = {
      0x01, 0x80,  // fill with 0x8001: rows 11-8
      0xF0, 0x00,  // flags 0x00F0: line 1 takes the first colour of each pair
      0x21, 0x84,  // w0 0x8421: bit 15 set, so eight colours
      0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00,  // w1 to w4
      0x05, 0x00, 0x06, 0x00, 0x07, 0x00,              // w5 to w7
      0x0F, 0x00,                                      // flags 0x000F
      0x11, 0x11, 0x22, 0x22,                          // w0 0x1111 (bit 15 clear), w1 0x2222
      0x00, 0x00,                                      // end marker: budget 4 used up
  };
  Picture pic(4, 12);
  EXPECT_EQ(Decode(Depth::k16, src, pic), src.size());
  const USHORT expected[12][4] = {
      {0x2222, 0x2222, 0x2222, 0x2222},  // row 0
      {0x2222, 0x2222, 0x2222, 0x2222},  // row 1
      {0x2222, 0x2222, 0x2222, 0x2222},  // row 2
      {0x1111, 0x1111, 0x1111, 0x1111},  // row 3
      {0x0005, 0x0005, 0x0007, 0x0007},  // row 4
      {0x0005, 0x0005, 0x0007, 0x0007},  // row 5
      {0x8421, 0x8421, 0x0002, 0x0002},  // row 6
      {0x0001, 0x0001, 0x0003, 0x0003},  // row 7
      {0x8001, 0x8001, 0x8001, 0x8001},  // row 8
      {0x8001, 0x8001, 0x8001, 0x8001},  // row 9
      {0x8001, 0x8001, 0x8001, 0x8001},  // row 10
      {0x8001, 0x8001, 0x8001, 0x8001},  // row 11
  };
  for (ULONG r = 0; r < 12; ++r)
    for (ULONG c = 0; c < 4; ++c) EXPECT_EQ(pic.At(r, c), expected[r][c]) << "row " << r << " col " << c;
  EXPECT_TRUE(pic.GuardsIntact());
}

// ---------------------------------------------------------------------------------------
// One block (a 4x4 frame, budget 2) per code word: its 16 pixels and the bytes read.

struct BlockCase {
  const char* name;
  Depth depth;
  std::vector<BYTE> src;
  ULONG bytesRead;
  USHORT lines[4][4];  // line 0 (row 3) first, each from column 0
};

std::string BlockCaseName(const testing::TestParamInfo<BlockCase>& info) { return info.param.name; }

class CramBlock : public testing::TestWithParam<BlockCase> {};

TEST_P(CramBlock, PaintsItsSixteenPixels) {
  const BlockCase& c = GetParam();
  Picture pic(4, 4);
  EXPECT_EQ(Decode(c.depth, c.src, pic), c.bytesRead);
  for (ULONG line = 0; line < 4; ++line)
    for (ULONG x = 0; x < 4; ++x)
      EXPECT_EQ(pic.At(3 - line, x), c.lines[line][x]) << "line " << line << " column " << x;
  EXPECT_TRUE(pic.GuardsIntact());
}

#define ALL4(v) {v, v, v, v}
#define ALL16(v) {ALL4(v), ALL4(v), ALL4(v), ALL4(v)}

INSTANTIATE_TEST_SUITE_P(
    EightBit, CramBlock,
    testing::Values(
        // 05 80 | 00 00: fill, index 5 | end marker
        BlockCase{"Fill8005", Depth::k8, {0x05, 0x80, 0x00, 0x00}, 4, ALL16(P(5))},
        // 05 8F | 00 00: high byte 0x8F is still a fill
        BlockCase{"Fill8F05", Depth::k8, {0x05, 0x8F, 0x00, 0x00}, 4, ALL16(P(5))},
        // 05 83 and 05 88: the fill ranges on either side of the skips
        BlockCase{"Fill8305", Depth::k8, {0x05, 0x83, 0x00, 0x00}, 4, ALL16(P(5))},
        BlockCase{"Fill8805", Depth::k8, {0x05, 0x88, 0x00, 0x00}, 4, ALL16(P(5))},
        // FF 7F 02 03 | 00 00: every flag but bit 15 set
        BlockCase{"TwoColour7FFFLeavesLine3Column3Second",
                  Depth::k8,
                  {0xFF, 0x7F, 0x02, 0x03, 0x00, 0x00},
                  6,
                  {ALL4(P(2)), ALL4(P(2)), ALL4(P(2)), {P(2), P(2), P(2), P(3)}}},
        // 00 00 02 03 | 00 00: 0x0000 with the budget not used up is a block
        BlockCase{"ZeroWordWhileBlocksRemainIsTwoColourBlock",
                  Depth::k8,
                  {0x00, 0x00, 0x02, 0x03, 0x00, 0x00},
                  6,
                  ALL16(P(3))},
        // 48 12 07 09 | 00 00: flags 0x1248, one set bit per line
        BlockCase{"TwoColourFlagBitsRunLineByLineFromColumn0",
                  Depth::k8,
                  {0x48, 0x12, 0x07, 0x09, 0x00, 0x00},
                  6,
                  {{P(9), P(9), P(9), P(7)},
                   {P(9), P(9), P(7), P(9)},
                   {P(9), P(7), P(9), P(9)},
                   {P(7), P(9), P(9), P(9)}}},
        // 00 90, c0-c7 = 0A-11 | 00 00: flags 0x9000, eight colour bytes
        BlockCase{"EightColour9000",
                  Depth::k8,
                  {0x00, 0x90, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x00, 0x00},
                  12,
                  {{P(0x0B), P(0x0B), P(0x0D), P(0x0D)},
                   {P(0x0B), P(0x0B), P(0x0D), P(0x0D)},
                   {P(0x0F), P(0x0F), P(0x11), P(0x11)},
                   {P(0x0E), P(0x0F), P(0x11), P(0x10)}}},
        // A5 C3, c0-c7 = 14-1B | 00 00: flags 0xC3A5 against the four quarters
        BlockCase{"EightColourQuartersTakeTheirOwnPairs",
                  Depth::k8,
                  {0xA5, 0xC3, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x00, 0x00},
                  12,
                  {{P(0x14), P(0x15), P(0x16), P(0x17)},
                   {P(0x15), P(0x14), P(0x17), P(0x16)},
                   {P(0x18), P(0x18), P(0x1B), P(0x1B)},
                   {P(0x19), P(0x19), P(0x1A), P(0x1A)}}}),
    BlockCaseName);

INSTANTIATE_TEST_SUITE_P(
    SixteenBit, CramBlock,
    testing::Values(
        // 01 80 | 00 00: the code word is the colour, bit 15 kept
        BlockCase{"Fill8001", Depth::k16, {0x01, 0x80, 0x00, 0x00}, 4, ALL16(0x8001)},
        BlockCase{"Fill83FF", Depth::k16, {0xFF, 0x83, 0x00, 0x00}, 4, ALL16(0x83FF)},
        BlockCase{"Fill8800", Depth::k16, {0x00, 0x88, 0x00, 0x00}, 4, ALL16(0x8800)},
        // 00 90 | 00 00: eight colours in 8-bit frames, a fill here
        BlockCase{"Word9000IsFill", Depth::k16, {0x00, 0x90, 0x00, 0x00}, 4, ALL16(0x9000)},
        // 48 12, w0 0x7001, w1 0x0002 | 00 00: w0 has bit 15 clear, so two colours
        BlockCase{"TwoColourFlagBitsRunLineByLineFromColumn0",
                  Depth::k16,
                  {0x48, 0x12, 0x01, 0x70, 0x02, 0x00, 0x00, 0x00},
                  8,
                  {{0x0002, 0x0002, 0x0002, 0x7001},
                   {0x0002, 0x0002, 0x7001, 0x0002},
                   {0x0002, 0x7001, 0x0002, 0x0002},
                   {0x7001, 0x0002, 0x0002, 0x0002}}},
        // 00 00, w0 0x0001, w1 0x0002 | 00 00: a block; every pixel takes w1
        BlockCase{"ZeroWordWithTwoColoursTakesSecondEverywhere",
                  Depth::k16,
                  {0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00},
                  8,
                  ALL16(0x0002)},
        // 00 00, w0 0x8001, w1-w7 0x0002-0x0008 | 00 00: 16 colour bytes read
        BlockCase{"ZeroWordWithEightColoursTakesSecondOfEachQuarter",
                  Depth::k16,
                  {0x00, 0x00, 0x01, 0x80, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00,
                   0x06, 0x00, 0x07, 0x00, 0x08, 0x00, 0x00, 0x00},
                  20,
                  {{0x0002, 0x0002, 0x0004, 0x0004},
                   {0x0002, 0x0002, 0x0004, 0x0004},
                   {0x0006, 0x0006, 0x0008, 0x0008},
                   {0x0006, 0x0006, 0x0008, 0x0008}}},
        // A5 43, w0 0x8020, w1-w7 0x0021-0x0027 | 00 00: flags 0x43A5
        BlockCase{"EightColourQuartersTakeTheirOwnPairs",
                  Depth::k16,
                  {0xA5, 0x43, 0x20, 0x80, 0x21, 0x00, 0x22, 0x00, 0x23, 0x00, 0x24, 0x00,
                   0x25, 0x00, 0x26, 0x00, 0x27, 0x00, 0x00, 0x00},
                  20,
                  {{0x8020, 0x0021, 0x0022, 0x0023},
                   {0x0021, 0x8020, 0x0023, 0x0022},
                   {0x0024, 0x0024, 0x0027, 0x0027},
                   {0x0025, 0x0025, 0x0026, 0x0027}}}),
    BlockCaseName);

// ---------------------------------------------------------------------------------------
// Skips: a frame one block row of n blocks wide and two block rows high, a skip of n and
// then one fill. The fill must land at the start of the second block row.

struct SkipCase {
  const char* name;
  BYTE low, high;
  ULONG n;
};

class CramSkip : public testing::TestWithParam<std::tuple<SkipCase, Depth>> {};

std::string SkipCaseName(const testing::TestParamInfo<std::tuple<SkipCase, Depth>>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == Depth::k8 ? "_8bit" : "_16bit");
}

TEST_P(CramSkip, SkipsExactlyItsBlockCount) {
  const SkipCase& c = std::get<0>(GetParam());
  const Depth depth = std::get<1>(GetParam());
  const std::vector<BYTE> src = {
      c.low, c.high,  // skip n blocks: the whole first block row
      0x07, 0x80,     // fill: index 7, or the colour 0x8007
  };
  const ULONG w = 4 * c.n;
  Picture pic(w, 8);
  EXPECT_EQ(Decode(depth, src, pic), 4u);  // then the source ends
  const USHORT fill = depth == Depth::k8 ? P(7) : 0x8007;
  for (ULONG r = 0; r < 8; ++r)
    for (ULONG col = 0; col < w; ++col)
      ASSERT_EQ(pic.At(r, col), r < 4 && col < 4 ? fill : kOld) << "row " << r << " col " << col;
  EXPECT_TRUE(pic.GuardsIntact());
}

INSTANTIATE_TEST_SUITE_P(
    Words, CramSkip,
    testing::Combine(testing::Values(SkipCase{"Skip8401", 0x01, 0x84, 1},
                                     SkipCase{"Skip84FF", 0xFF, 0x84, 255},
                                     SkipCase{"Skip8500", 0x00, 0x85, 256},
                                     SkipCase{"Skip8601", 0x01, 0x86, 513},
                                     SkipCase{"Skip87FF", 0xFF, 0x87, 1023}),
                     testing::Values(Depth::k8, Depth::k16)),
    SkipCaseName);

// ---------------------------------------------------------------------------------------
// Whole frames: the budget, the end marker, the cursor and odd geometry. Pictures are in
// the notation of Picture::Row, from row 0 up. Frames of fills and skips alone walk the
// same way in 16 bits, where fills of indices 1 to 9 are the colours 0x8001 to 0x8009.

struct FrameCase {
  const char* name;
  ULONG w, h;
  std::vector<BYTE> src;
  ULONG bytesRead;
  std::vector<std::string> rows;
  bool sameInSixteenBits = false;
};

std::string FrameCaseName(const testing::TestParamInfo<FrameCase>& info) { return info.param.name; }

class CramFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(CramFrame, EightBit) {
  const FrameCase& c = GetParam();
  Picture pic(c.w, c.h);
  EXPECT_EQ(Decode(Depth::k8, c.src, pic), c.bytesRead);
  EXPECT_EQ(pic.Rows(), c.rows);
  EXPECT_TRUE(pic.GuardsIntact());
}

class CramFrameSixteen : public testing::TestWithParam<FrameCase> {};

TEST_P(CramFrameSixteen, WalksLikeEightBit) {
  const FrameCase& c = GetParam();
  Picture pic(c.w, c.h);
  EXPECT_EQ(Decode(Depth::k16, c.src, pic), c.bytesRead);
  for (ULONG r = 0; r < c.h; ++r)
    for (ULONG col = 0; col < c.w; ++col) {
      const char want = c.rows[r][col];
      EXPECT_EQ(pic.At(r, col), want == '.' ? kOld : 0x8000 + (want - '0')) << "row " << r << " col " << col;
    }
  EXPECT_TRUE(pic.GuardsIntact());
}

const std::vector<FrameCase>& FrameCases() {
  static const std::vector<FrameCase> cases = {
    FrameCase{"EndMarkerStopsBeforeTrailingBytes", 4, 4,
              {0x05, 0x80,   // fill 5, budget 2 -> 1
               0x00, 0x00,   // end marker, budget 0
               0x07, 0x80},  // never read
              4, {"5555", "5555", "5555", "5555"}, true},
    FrameCase{"OneSkipOverAllBlocksThenMarker", 8, 8,
              {0x04, 0x84,   // skip 4: budget 5 -> 1
               0x00, 0x00},  // end marker
              4, {"........", "........", "........", "........", "........", "........",
                  "........", "........"}, true},
    FrameCase{"Skip8400ChangesNeitherBudgetNorCursor", 8, 4,
              {0x00, 0x84,              // skip 0: budget stays 3
               0x05, 0x80,              // fill 5 at block 0, budget 2
               0x00, 0x00, 0x02, 0x03,  // budget 1: a block, all colour 3
               0x00, 0x00},             // budget 0: end marker
              10, {"55553333", "55553333", "55553333", "55553333"}},
    FrameCase{"SkipCostsItsBlockCount", 8, 8,
              {0x02, 0x84,              // skip 2: budget 5 -> 3
               0x06, 0x80,              // fill 6 at block 2, budget 2
               0x00, 0x00, 0x04, 0x05,  // budget 1: a block, all colour 5
               0x00, 0x00},             // budget 0: end marker
              10, {"66665555", "66665555", "66665555", "66665555", "........", "........",
                   "........", "........"}},
    FrameCase{"NoEndMarkerStopsAtWordPastLastRow", 4, 8,
              {0x01, 0x80,   // fill 1, rows 7-4: width 4 moves up a block row per block
               0x02, 0x80,   // fill 2, rows 3-0
               0x03, 0x80,   // read with row below 0: not used
               0x04, 0x80},  // never read
              6, {"2222", "2222", "2222", "2222", "1111", "1111", "1111", "1111"}, true},
    FrameCase{"SkipPastLastBlockEndsAtNextWord", 8, 8,
              {0x01, 0x80,   // fill 1 at block 0
               0x09, 0x84,   // skip 9: past the last block
               0x05, 0x80,   // read with row below 0: not used
               0x06, 0x80},  // never read
              6, {"........", "........", "........", "........", "1111....", "1111....",
                  "1111....", "1111...."}, true},
    FrameCase{"HeightZeroReadsOneWord", 8, 0, {0x05, 0x80, 0x06, 0x80}, 2, {}, true},
    FrameCase{"WidthAndHeightZeroReadOneWord", 0, 0, {0x05, 0x80, 0x06, 0x80}, 2, {}, true},
    FrameCase{"WidthZeroWritesNothingAndEnds", 0, 8,
              {0x05, 0x80,   // a block of no columns at rows 7-4
               0x06, 0x80,   // rows 3-0
               0x07, 0x80},  // read with row below 0: not used
              6, {"", "", "", "", "", "", "", ""}, true},
    FrameCase{"PartialBlocksClippedToPicture", 6, 6,
              {0x01, 0x80,   // rows 5-2, columns 0-3
               0x02, 0x80,   // rows 5-2, columns 4-5 (clipped)
               0x03, 0x80,   // rows 1-0, columns 0-3 (clipped)
               0x04, 0x80,   // rows 1-0, columns 4-5 (clipped)
               0x00, 0x00},  // read with row below 0: not used (budget 3 long gone)
              10, {"333344", "333344", "111122", "111122", "111122", "111122"}, true},
    FrameCase{"BudgetOfPartialPictureRoundsDown", 6, 6,
              {0x01, 0x80,   // budget 36 / 16 + 1 = 3 -> 2
               0x02, 0x80,   // -> 1
               0x00, 0x00},  // -> 0: end marker although two blocks remain
              6, {"......", "......", "111122", "111122", "111122", "111122"}, true},
    FrameCase{"TwoColourBlockClippedOnBothEdges", 5, 3,
              {0xA5, 0x5A, 0x01, 0x02,  // flags 0x5AA5: line 0 columns 0, 2; line 1
                                        // columns 1, 3; line 2 columns 1, 3
               0x00, 0x00,              // budget gone, so a block: colours 3 and 4,
               0x03, 0x04,              // all 4, at column 4 alone
               0x00, 0x00},             // read with row below 0: not used
              10, {"21214", "21214", "12124"}},
    FrameCase{"ShortSourceKeepsWholeBlocks", 8, 4,
              {0x05, 0x80,   // fill 5 at block 0
               0x00, 0x90,   // eight colours...
               0x01, 0x02,   // ...but only two of the eight bytes follow
               0x03},        // and half a word
              4, {"5555....", "5555....", "5555....", "5555...."}}};
  return cases;
}

std::vector<FrameCase> SameInSixteenBits() {
  std::vector<FrameCase> out;
  for (const FrameCase& c : FrameCases())
    if (c.sameInSixteenBits) out.push_back(c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Walk, CramFrame, testing::ValuesIn(FrameCases()), FrameCaseName);
INSTANTIATE_TEST_SUITE_P(Walk, CramFrameSixteen, testing::ValuesIn(SameInSixteenBits()),
                         FrameCaseName);

// ---------------------------------------------------------------------------------------
// Short sources: every prefix of a frame decodes as far as its bytes go and no further,
// reads only its own bytes (the source block is exactly that long), never writes outside
// the picture, and writes only pixels that the whole frame writes, with the same values.

struct TruncationCase {
  const char* name;
  Depth depth;
  ULONG w, h;
  std::vector<BYTE> src;
};

class CramTruncation : public testing::TestWithParam<TruncationCase> {};

std::string TruncationCaseName(const testing::TestParamInfo<TruncationCase>& info) {
  return info.param.name;
}

TEST_P(CramTruncation, EveryPrefixStopsWhereItsDataEnds) {
  const TruncationCase& c = GetParam();
  Picture whole(c.w, c.h);
  const ULONG wholeRead = Decode(c.depth, c.src, whole);
  ASSERT_EQ(wholeRead, c.src.size()) << "each frame ends with its last byte";
  const std::vector<USHORT> full = whole.Image();
  size_t writtenBefore = 0;
  for (size_t len = 0; len <= c.src.size(); ++len) {
    SCOPED_TRACE("prefix of " + std::to_string(len) + " bytes");
    Picture pic(c.w, c.h);
    const ULONG read = Decode(c.depth, c.src, pic, len);
    EXPECT_LE(read, len);
    EXPECT_TRUE(pic.GuardsIntact());
    const std::vector<USHORT> got = pic.Image();
    size_t written = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] == kOld) continue;
      ++written;
      ASSERT_EQ(got[i], full[i]) << "pixel " << i;
    }
    EXPECT_GE(written, writtenBefore);  // a longer prefix never loses a block
    writtenBefore = written;
    if (len >= wholeRead) {
      EXPECT_EQ(read, wholeRead);
      EXPECT_EQ(got, full);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CramTruncation,
    testing::Values(
        TruncationCase{"WorkedEightBit", Depth::k8, 8, 8,
                       {0x05, 0x80, 0x01, 0x84, 0x0F, 0x00, 0x02, 0x03, 0x00, 0x80, 0x00, 0x00}},
        TruncationCase{"WorkedSixteenBit", Depth::k16, 4, 12,
                       {0x01, 0x80, 0xF0, 0x00, 0x21, 0x84, 0x01, 0x00, 0x02, 0x00, 0x03,
                        0x00, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00, 0x07, 0x00, 0x0F, 0x00,
                        0x11, 0x11, 0x22, 0x22, 0x00, 0x00}},
        // fill, eight colours, two colours, skip 1, eight colours, fill, end marker
        TruncationCase{"EveryKindEightBit", Depth::k8, 12, 8,
                       {0x03, 0x81, 0x5A, 0xC3, 1, 2, 3, 4, 5, 6, 7, 8, 0x34, 0x12, 9, 10,
                        0x01, 0x84, 0xFF, 0xFF, 11, 12, 13, 14, 15, 16, 17, 18, 0x07, 0x80,
                        0x00, 0x00}},
        // fill, two colours, eight colours, skip 1, two colours, fill, end marker
        TruncationCase{"EveryKindSixteenBit", Depth::k16, 12, 8,
                       {0x03, 0x81, 0x34, 0x12, 0x01, 0x00, 0x02, 0x00, 0x5A, 0x43, 0x01,
                        0x80, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 0x01, 0x84, 0x0F,
                        0x70, 0x09, 0x00, 0x0A, 0x00, 0x07, 0x80, 0x00, 0x00}},
        // a clipped picture, ended by the word read past its last block row
        TruncationCase{"OddGeometry", Depth::k8, 7, 5,
                       {0xA5, 0x5A, 0x01, 0x02, 0x00, 0x91, 1, 2, 3, 4, 5, 6, 7, 8, 0x06,
                        0x80, 0x07, 0x80, 0x00, 0x00}}),
    TruncationCaseName);

// ---------------------------------------------------------------------------------------
// Against a plain pixel-at-a-time reading of the block scheme, on random streams of
// random small geometry, whole and cut short.

struct Model {
  Depth depth;
  std::vector<USHORT> pixels;
  ULONG read = 0;
};

void ModelDecode(const std::vector<BYTE>& s, ULONG w, ULONG h, Model& m) {
  const USHORT* pal = Palette();
  size_t pos = 0;
  int64_t column = 0;
  int64_t row = int64_t{h} - 1;
  int64_t budget = int64_t{(w * h) / 16} + 1;
  auto put = [&](int r, int x, USHORT v) {
    const int64_t pr = row - r, pc = column + x;
    if (pr >= 0 && pc < int64_t{w}) m.pixels[size_t(pr) * w + size_t(pc)] = v;
  };
  auto advance = [&] {
    column += 4;
    if (column >= int64_t{w}) {
      column = 0;
      row -= 4;
    }
  };
  while (pos + 2 <= s.size()) {
    const unsigned word = s[pos] | s[pos + 1] << 8;
    const unsigned hi = word >> 8;
    pos += 2;
    m.read = static_cast<ULONG>(pos);
    budget -= 1;
    if (word == 0 && budget == 0) return;
    if (row < 0) return;
    if (hi >= 0x84 && hi <= 0x87) {
      const unsigned n = word - 0x8400;
      budget -= int64_t{n} - 1;
      for (unsigned i = 0; i < n; ++i) advance();
      continue;
    }
    unsigned count;  // colours after the code word; 0 for a fill
    const unsigned size = m.depth == Depth::k8 ? 1 : 2;
    if (m.depth == Depth::k8) {
      count = hi < 0x80 ? 2 : hi < 0x90 ? 0 : 8;
    } else {
      count = hi >= 0x80 ? 0 : 2;
      if (count == 2 && pos + 4 <= s.size() && (s[pos + 1] & 0x80)) count = 8;
    }
    if (pos + count * size > s.size()) return;
    USHORT colour[8];
    for (unsigned i = 0; i < count; ++i)
      colour[i] = m.depth == Depth::k8 ? pal[s[pos + i]]
                                       : static_cast<USHORT>(s[pos + 2 * i] | s[pos + 2 * i + 1] << 8);
    if (count == 0) colour[0] = m.depth == Depth::k8 ? pal[word & 0xFF] : static_cast<USHORT>(word);
    pos += count * size;
    m.read = static_cast<ULONG>(pos);
    for (int r = 0; r < 4; ++r)
      for (int x = 0; x < 4; ++x) {
        const bool set = (word >> (4 * r + x)) & 1;
        USHORT v;
        if (count == 0) v = colour[0];
        else if (count == 2) v = set ? colour[0] : colour[1];
        else v = colour[(r >= 2 ? 4 : 0) + (x >= 2 ? 2 : 0) + (set ? 0 : 1)];
        put(r, x, v);
      }
    advance();
  }
}

std::vector<BYTE> RandomStream(std::mt19937& rng, Depth depth, ULONG blocks) {
  std::vector<BYTE> s;
  auto byte = [&] { return static_cast<BYTE>(rng()); };
  const ULONG words = blocks + rng() % 4;
  for (ULONG i = 0; i < words; ++i) {
    switch (rng() % 8) {
      case 0:  // fill
        s.push_back(byte());
        s.push_back(static_cast<BYTE>(0x80 + rng() % 4));
        break;
      case 1:  // short skip
        s.push_back(static_cast<BYTE>(rng() % 4));
        s.push_back(0x84);
        break;
      case 2:  // end marker, or a block of all-clear flags
        s.push_back(0);
        s.push_back(0);
        break;
      default:  // any word, with what a block of its kind would want after it
        s.push_back(byte());
        s.push_back(byte());
        for (int k = 0; k < (depth == Depth::k8 ? 8 : 16); ++k)
          if (rng() % 3 != 0) s.push_back(byte());
        break;
    }
  }
  return s;
}

TEST(CramAgainstModel, RandomStreamsMatchPixelAtATimeDecoding) {
  std::mt19937 rng(20240611);
  for (int iter = 0; iter < 3000; ++iter) {
    const Depth depth = iter % 2 ? Depth::k16 : Depth::k8;
    const ULONG w = rng() % 19, h = rng() % 19;
    const std::vector<BYTE> src = RandomStream(rng, depth, (w / 4 + 1) * (h / 4 + 1));
    const size_t len = rng() % 4 == 0 ? rng() % (src.size() + 1) : src.size();
    const std::vector<BYTE> cut(src.begin(), src.begin() + static_cast<long>(len));
    SCOPED_TRACE("iteration " + std::to_string(iter) + ", " + std::to_string(w) + "x" + std::to_string(h));
    Model m{depth, std::vector<USHORT>(size_t{w} * h, kOld)};
    ModelDecode(cut, w, h, m);
    Picture pic(w, h);
    ASSERT_EQ(Decode(depth, cut, pic), m.read);
    ASSERT_EQ(pic.Image(), m.pixels);
    ASSERT_TRUE(pic.GuardsIntact());
  }
}

}  // namespace
