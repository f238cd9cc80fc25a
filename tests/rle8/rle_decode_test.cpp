// RleDecodeFrame on its own: where pixels land, what stays untouched, and how the byte
// budget, the image's edges and degenerate geometry end decoding. Every case runs through
// each build of the decoder that this processor can run, which must agree to the pixel.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "exact_copy.h"
#include "guarded_pixels.h"
#include "rle_decode.h"
#include "rle_module.h"

namespace {

using testkit::kOld;
using testkit::Palette;
using testkit::Picture;

constexpr long kWholeStream = -1;

// The palette conversion takes red, green, blue, in the order of its name (as the Video 1
// one does): a channel given in another's place lands in the wrong bits.
TEST(RlePalette, PixelFromRgbTakesRedGreenBlue) {
  struct {
    BYTE red, green, blue;
    USHORT pixel;
  } const cases[] = {
      {0xFF, 0x00, 0x00, 0xF800},  // red in bits 11-15
      {0x00, 0xFF, 0x00, 0x07E0},  // green in bits 5-10
      {0x00, 0x00, 0xFF, 0x001F},  // blue in bits 0-4
      {0x08, 0x04, 0x08, 0x0821},  // the lowest bit each channel keeps
      {0x07, 0x03, 0x07, 0x0000},  // the bits each channel drops
  };
  for (const auto& c : cases)
    EXPECT_EQ(rle::PixelFromRgb(c.red, c.green, c.blue), c.pixel)
        << int{c.red} << " " << int{c.green} << " " << int{c.blue};
}

// Decodes from a heap copy of exactly the stream's bytes, so that a read past them is
// caught by the address sanitizer: the baseline build into pic, and the wide build, where
// it runs, into a copy of pic as it was, which must come out the same.
void Decode(const std::vector<BYTE>& stream, ULONG w, ULONG h, Picture& pic,
            long budget = kWholeStream) {
  testkit::ExactCopy src(stream);
  const ULONG len = budget == kWholeStream ? static_cast<ULONG>(stream.size()) : static_cast<ULONG>(budget);
#if RLE_HAS_WIDE
  if (rle::ProbeWide()) {
    Picture wide = pic;
    RleDecodeFrameWide(src.data(), len, wide.pixels(), w, h, Palette());
    RleDecodeFrame(src.data(), len, pic.pixels(), w, h, Palette());
    EXPECT_TRUE(wide.Image() == pic.Image() && wide.GuardsIntact() == pic.GuardsIntact())
        << "the builds disagree";
    return;
  }
#endif
  RleDecodeFrame(src.data(), len, pic.pixels(), w, h, Palette());
}

struct DecodeCase {
  const char* name;  // the fault the case catches
  ULONG width;
  ULONG height;
  std::vector<BYTE> stream;
  long budget;                    // kWholeStream: the stream's length
  std::vector<std::string> rows;  // row 0 (lowest address) first; '.' = untouched
};

// Failures name the case rather than dump its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class RleDecodeCases : public testing::TestWithParam<DecodeCase> {};

TEST_P(RleDecodeCases, PlacesExactlyThesePixels) {
  const DecodeCase& c = GetParam();
  Picture pic(c.width, c.height);
  Decode(c.stream, c.width, c.height, pic, c.budget);
  EXPECT_EQ(pic.Rows(), c.rows);
  EXPECT_TRUE(pic.GuardsIntact());
}

const DecodeCase kCases[] = {
    // Frames of width 4, worked through by hand.
    {"LineEndAfterFullRowMovesOneRow", 4, 3,
     {0x04, 0x07,   // run: 4 x entry 7, fills row 2 exactly
      0x00, 0x00,   // end of line: to row 1, not row 0
      0x01, 0x09,   // run: 1 x entry 9
      0x00, 0x01},  // end of picture
     kWholeStream, {"....", "9...", "7777"}},
    {"RunWrapsToStartOfRowBefore", 4, 2,
     {0x06, 0x07,   // run: 6 x entry 7, two of them wrap into row 0
      0x00, 0x01},  // end of picture
     kWholeStream, {"77..", "7777"}},
    {"RunPastRowZeroStopsAtImageEnd", 4, 1,
     {0x06, 0x07},  // run: 6 x entry 7 in a single row of 4
     kWholeStream, {"7777"}},
    {"DeltaThenRunWrapsFromLastColumn", 4, 3,
     {0x00, 0x02, 0x03, 0x01,  // delta: 3 right, 1 down to row 1, column 3
      0x02, 0x05,              // run: 2 x entry 5, the second wraps to row 0
      0x00, 0x01},             // end of picture
     kWholeStream, {"5...", "...5", "...."}},
    {"OddAbsoluteRunSkipsPadByte", 4, 3,
     {0x00, 0x03, 0x01, 0x02, 0x03,  // absolute run: entries 1, 2, 3
      0x00,                          // its pad byte, skipped
      0x00, 0x04, 0x04, 0x05, 0x06, 0x07,  // absolute run: 4, 5, 6, 7; wraps after 4
      0x00, 0x01},                         // end of picture
     kWholeStream, {"....", "567.", "1234"}},
    {"LineEndPastWidthMovesExtraRows", 4, 4,
     {0x02, 0x07,              // run: 2 x entry 7, column 2
      0x00, 0x02, 0x05, 0x00,  // delta: 5 right, column 7
      0x00, 0x00,              // end of line: ceil(7 / 4) = 2 rows, row 3 to row 1
      0x01, 0x09,              // run: 1 x entry 9
      0x00, 0x01},             // end of picture
     kWholeStream, {"....", "9...", "....", "77.."}},
    {"RunFoldsColumnLeftByDelta", 4, 3,
     {0x02, 0x07,              // run: 2 x entry 7, column 2
      0x00, 0x02, 0x05, 0x00,  // delta: column 7
      0x01, 0x09,              // run: column 7 folds to row 1, column 3
      0x00, 0x01},             // end of picture
     kWholeStream, {"....", "...9", "77.."}},
    {"TwoLineEndsSkipARow", 4, 3,
     {0x01, 0x01,   // run: 1 x entry 1
      0x00, 0x00,   // end of line: row 1
      0x00, 0x00,   // end of line: row 0
      0x01, 0x02,   // run: 1 x entry 2
      0x00, 0x01},  // end of picture
     kWholeStream, {"2...", "....", "1..."}},
    {"DeltaBelowRowZeroEndsDecoding", 4, 2,
     {0x01, 0x03,              // run: 1 x entry 3 in row 1
      0x00, 0x02, 0x00, 0x02,  // delta: 2 down, to row -1
      0x01, 0x05},             // run that must not be drawn anywhere
     kWholeStream, {"....", "3..."}},
    {"ZeroBudgetWritesNothing", 4, 1,
     {0x04, 0x07},  // run: 4 x entry 7, outside the budget
     0, {"...."}},
    {"ZeroHeightWritesNothing", 4, 0,
     {0x04, 0x07},  // run: 4 x entry 7 with no row to go to
     kWholeStream, {}},
    {"ZeroWidthWritesNothingAndEnds", 0, 3,
     {0x04, 0x07,              // run: 4 x entry 7 with no column to go to
      0x00, 0x00,              // end of line
      0x00, 0x02, 0x05, 0x00,  // delta: 5 right
      0x01, 0x09,              // run: 1 x entry 9
      0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00},  // absolute run of 5, padded
     kWholeStream, {"", "", ""}},
    {"BudgetOneShortDropsLastCode", 4, 2,
     {0x04, 0x07,   // run: 4 x entry 7
      0x02, 0x09},  // run: its colour byte lies outside the budget of 3
     3, {"....", "7777"}},
    {"OddBudgetLeavesLastByteUnread", 4, 2,
     {0x01, 0x03,   // run: 1 x entry 3
      0x00, 0x00,   // end of line
      0x02, 0x09,   // run: 2 x entry 9
      0x03},        // a lone byte: the source ends here
     kWholeStream, {"99..", "3..."}},
    {"DeltaCutByBudgetReadsNoOperand", 4, 2,
     {0x01, 0x03,   // run: 1 x entry 3
      0x00, 0x02,   // delta whose operands the source lacks
      0x01},        // the column step, and nothing after it
     kWholeStream, {"....", "3..."}},
    {"EndOfPictureMidStreamStopsReading", 4, 1,
     {0x01, 0x03,   // run: 1 x entry 3
      0x00, 0x01,   // end of picture
      0x01, 0x04},  // run that must not be drawn
     kWholeStream, {"3..."}},

    // Further limits and placements.
    {"AbsoluteRunCutByBudgetIsDropped", 4, 1,
     {0x01, 0x03,               // run: 1 x entry 3
      0x00, 0x04, 0x01, 0x02, 0x03},  // absolute run of 4 with only 3 indices present
     kWholeStream, {"3..."}},
    {"AbsoluteRunMissingOnlyPadIsWritten", 4, 1,
     {0x00, 0x03, 0x01, 0x02, 0x03},  // absolute run of 3, the source ends before its pad
     kWholeStream, {"123."}},
    {"AbsoluteRunWrapsToRowBefore", 4, 2,
     {0x00, 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06},  // absolute run of 6
     kWholeStream, {"56..", "1234"}},
    {"AbsoluteRunPastRowZeroStopsAtImageEnd", 4, 1,
     {0x00, 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06},  // absolute run of 6 in one row
     kWholeStream, {"1234"}},
    {"RunAtEndOfRowZeroFoldsOutOfImage", 4, 1,
     {0x04, 0x07,   // run: 4 x entry 7, column 4
      0x01, 0x09},  // run: folding column 4 leaves row 0
     kWholeStream, {"7777"}},
    {"RunAfterFullRowStartsRowBefore", 4, 2,
     {0x04, 0x07,   // run: 4 x entry 7, column 4
      0x02, 0x09},  // run: column 4 folds to row 0, column 0
     kWholeStream, {"99..", "7777"}},
    {"DeltaLeavesColumnUnfolded", 4, 3,
     {0x00, 0x02, 0x04, 0x00,  // delta: column 4, exactly the width
      0x00, 0x00,              // end of line: one row, as after a full row
      0x01, 0x09},             // run: 1 x entry 9 in row 1
     kWholeStream, {"....", "9...", "...."}},
    {"LineEndAtWidthPlusOneMovesTwoRows", 4, 3,
     {0x00, 0x02, 0x05, 0x00,  // delta: column 5
      0x00, 0x00,              // end of line: two rows
      0x01, 0x09},             // run: 1 x entry 9 in row 0
     kWholeStream, {"9...", "....", "...."}},
    {"LineEndAtTwiceWidthMovesTwoRows", 4, 3,
     {0x00, 0x02, 0x08, 0x00,  // delta: column 8
      0x00, 0x00,              // end of line: ceil(8 / 4) = 2 rows, not 3
      0x01, 0x09},             // run: 1 x entry 9 in row 0
     kWholeStream, {"9...", "....", "...."}},
    {"RunFoldsColumnSeveralWidthsOut", 4, 3,
     {0x00, 0x02, 0x09, 0x00,  // delta: column 9
      0x01, 0x09},             // run: folds two rows, to row 0, column 1
     kWholeStream, {".9..", "....", "...."}},
    {"DeltaToEndOfRowZeroLeavesNoRoomForRun", 4, 2,
     {0x01, 0x03,              // run: 1 x entry 3 in row 1, column 0
      0x00, 0x02, 0x07, 0x00,  // delta: column 8, the end of row 0
      0x01, 0x05},             // run: would start below row 0
     kWholeStream, {"....", "3..."}},
    {"DeltaColumnFoldingBelowRowZeroEndsDecoding", 4, 2,
     {0x01, 0x03,              // run: 1 x entry 3 in row 1, column 0
      0x00, 0x02, 0x0B, 0x00,  // delta: column 12, three rows on from row 1
      0x00, 0x02, 0x00, 0x00,  // delta: no move
      0x01, 0x05},             // run that must not be drawn anywhere
     kWholeStream, {"....", "3..."}},
    {"RunUsesColourByteNotCount", 4, 1,
     {0x03, 0x0c},  // run: 3 x entry 12
     kWholeStream, {"ccc."}},
};

INSTANTIATE_TEST_SUITE_P(Rle8, RleDecodeCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DecodeCase>& param) {
                           return std::string(param.param.name);
                         });

// A delta of 255 columns folds by 63 rows in one go and lands on the right pixel.
TEST(RleDecode, FarColumnFoldsToExactRow) {
  Picture pic(4, 70);
  Decode({0x00, 0x02, 0xFF, 0x00,  // delta: column 255 = 63 rows + 3 columns
          0x01, 0x09},             // run: 1 x entry 9 at row 69 - 63 = 6, column 3
         4, 70, pic);
  for (ULONG r = 0; r < 70; ++r) EXPECT_EQ(pic.Row(r), r == 6 ? "...9" : "....") << "row " << r;
  EXPECT_TRUE(pic.GuardsIntact());
}

// Deltas that push the column to 2^32 + 1 must not wrap it to column 1 of row 0.
TEST(RleDecode, ColumnPastFourGigapixelsDoesNotWrap) {
  std::vector<BYTE> stream;
  const unsigned long long target = (1ull << 32) + 1;
  unsigned long long col = 0;
  stream.reserve(4 * (target / 255 + 2) + 2);
  while (col < target) {
    const BYTE dx = target - col >= 255 ? 255 : static_cast<BYTE>(target - col);
    stream.insert(stream.end(), {0x00, 0x02, dx, 0x00});  // delta: dx right
    col += dx;
  }
  stream.insert(stream.end(), {0x01, 0x09});  // run: 1 x entry 9, must fold out of the image
  Picture pic(4, 1);
  Decode(stream, 4, 1, pic);
  EXPECT_EQ(pic.Row(0), "....");
  EXPECT_TRUE(pic.GuardsIntact());
}

// Long runs split at row ends: a 255-pixel run over rows of 6 fills rows 7 to 50 from
// the end of the image up, and 3 pixels of row 7 remain untouched.
TEST(RleDecode, LongRunCrossesManyRows) {
  Picture pic(6, 51);
  Decode({0xFF, 0x04},  // run: 255 x entry 4
         6, 51, pic);
  for (ULONG r = 9; r < 51; ++r) EXPECT_EQ(pic.Row(r), "444444") << "row " << r;
  EXPECT_EQ(pic.Row(8), "444...");  // 255 = 42 full rows + 3
  for (ULONG r = 0; r < 8; ++r) EXPECT_EQ(pic.Row(r), "......") << "row " << r;
  EXPECT_TRUE(pic.GuardsIntact());
}

// Runs of every length from every column cover exactly their own pixels, wrapping into
// the rows before: the pixel stores neither fall short of a run's end nor spill past it.
TEST(RleDecode, RunsOfEveryLengthCoverExactlyTheirPixels) {
  constexpr ULONG kW = 72, kH = 3;  // rows long enough for the widest stores to matter
  const USHORT* pal = Palette();
  for (bool literal : {false, true}) {
    for (ULONG start = 0; start < kW; ++start) {
      for (ULONG n = literal ? 3 : 1; n <= 255; ++n) {
        std::vector<BYTE> stream = {0x00, 0x02, static_cast<BYTE>(start), 0x00};  // delta: start right
        if (literal) {
          stream.insert(stream.end(), {0x00, static_cast<BYTE>(n)});  // absolute run of n
          for (ULONG k = 0; k < n; ++k) stream.push_back(static_cast<BYTE>(k % 16));
          if (n & 1) stream.push_back(0x00);  // its pad byte
        } else {
          stream.insert(stream.end(), {static_cast<BYTE>(n), 0x05});  // run: n x entry 5
        }
        Picture pic(kW, kH);
        Decode(stream, kW, kH, pic);
        // Pixel k of the run sits start + k pixels into the image counted from the start
        // of row 2, going up; it is dropped once that passes row 0.
        std::vector<USHORT> expected(kW * kH, kOld);
        for (ULONG k = 0; k < n && start + k < kW * kH; ++k) {
          const ULONG at = start + k;
          expected[(kH - 1 - at / kW) * kW + at % kW] = literal ? pal[k % 16] : pal[5];
        }
        for (ULONG i = 0; i < kW * kH; ++i) {
          if (pic.At(i / kW, i % kW) == expected[i]) continue;
          FAIL() << (literal ? "absolute" : "encoded") << " run of " << n << " from column "
                 << start << ": pixel " << i << " is " << pic.At(i / kW, i % kW);
        }
        ASSERT_TRUE(pic.GuardsIntact());
      }
    }
  }
}

// Every colour index reaches its own palette entry, in runs and absolute runs alike.
TEST(RleDecode, EveryIndexLooksUpItsEntry) {
  std::vector<BYTE> stream;
  for (unsigned c = 0; c < 256; ++c) stream.insert(stream.end(), {0x01, static_cast<BYTE>(c)});
  stream.insert(stream.end(), {0x00, 0xFF});  // absolute run of 255 indices, 255 down to 1
  for (unsigned c = 255; c >= 1; --c) stream.push_back(static_cast<BYTE>(c));
  stream.push_back(0x00);  // its pad byte
  const USHORT* pal = Palette();
  Picture pic(512, 1);
  Decode(stream, 512, 1, pic);
  for (unsigned c = 0; c < 256; ++c) EXPECT_EQ(pic.At(0, c), pal[c]) << "run of index " << c;
  for (unsigned i = 0; i < 255; ++i) EXPECT_EQ(pic.At(0, 256 + i), pal[255 - i]) << "literal " << i;
  EXPECT_EQ(pic.At(0, 511), kOld);
  EXPECT_TRUE(pic.GuardsIntact());
}

}  // namespace
