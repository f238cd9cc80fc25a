// The palette-change rule and the picture layouts, without GStreamer.
#include <gtest/gtest.h>

#include "codec_driver.h"
#include "palette_change.h"
#include "picture_layout.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace vurogst;

// Writes a four-byte header (first, count, two flag bytes), then four bytes per entry. The count
// byte and the number of entries are separate arguments so that a case can make them disagree.
Bytes Change(uint8_t first, uint8_t count, size_t entries, uint8_t flagLow = 0, uint8_t flagHigh = 0) {
  Bytes b = {first, count, flagLow, flagHigh};
  for (size_t i = 0; i < entries; ++i) b.insert(b.end(), {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2), 0});
  return b;
}

TEST(GstPaletteChange, OnlyTheExactStructureIsAChange) {
  // A valid change has exactly 4 + 4 * count bytes, so 128 entries take 516, and it must end
  // within the 256 entries: 200 + 56 = 256 fits, 201 + 56 = 257 does not. A count of 0 stands for
  // 256, which fits only when first is 0.
  const struct {
    const char* what;
    Bytes bytes;
    bool change;
    uint32_t first, count;
  } kCases[] = {
      {"128 entries from 0, as the samples carry", Change(0, 128, 128), true, 0, 128},
      {"one entry", Change(5, 1, 1), true, 5, 1},
      {"count 0 means 256", Change(0, 0, 256), true, 0, 256},
      {"up to the last entry", Change(200, 56, 56), true, 200, 56},
      {"past the last entry", Change(201, 56, 56), false, 0, 0},
      {"256 entries not from 0", Change(1, 0, 256), false, 0, 0},
      {"one entry short", Change(0, 128, 127), false, 0, 0},
      {"one entry more", Change(0, 128, 129), false, 0, 0},
      {"a byte more", [] { Bytes b = Change(0, 2, 2); b.push_back(0); return b; }(), false, 0, 0},
      {"a byte less", [] { Bytes b = Change(0, 2, 2); b.pop_back(); return b; }(), false, 0, 0},
      {"flags set", Change(0, 2, 2, 1, 0), false, 0, 0},
      {"high flags set", Change(0, 2, 2, 0, 0x80), false, 0, 0},
      {"header only", Bytes{0, 0, 0, 0}, false, 0, 0},
      {"empty", Bytes{}, false, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    PaletteChange pc;
    ASSERT_EQ(ParsePaletteChange(c.bytes.data(), c.bytes.size(), &pc), c.change);
    // For a refused structure only the return value matters; the fields of pc are not looked at.
    if (!c.change) continue;
    EXPECT_EQ(pc.first, c.first);
    EXPECT_EQ(pc.count, c.count);
    // The entries are not copied: the pointer leads into the caller's bytes just past the header,
    // so those bytes must outlive pc.
    EXPECT_EQ(pc.entries, c.bytes.data() + 4);
  }
}

TEST(GstPaletteChange, EntriesAreRedGreenBlueAndTheRecordIsBlueGreenRed) {
  // The zeroed palette lets the check on entry 5 show that nothing past the two changed entries
  // was written.
  RGB2 palette[256] = {};
  // Changes entries 3 and 4. The fourth byte of the first entry is 7 so that the fcOptions check
  // can tell whether it leaks into the palette.
  const Bytes b = {3, 2, 0, 0, 10, 20, 30, 7, 40, 50, 60, 0};
  PaletteChange pc;
  ASSERT_TRUE(ParsePaletteChange(b.data(), b.size(), &pc));
  ApplyPaletteChange(pc, palette);
  EXPECT_EQ(palette[3].bRed, 10);
  EXPECT_EQ(palette[3].bGreen, 20);
  EXPECT_EQ(palette[3].bBlue, 30);
  EXPECT_EQ(palette[3].fcOptions, 0);
  EXPECT_EQ(palette[4].bRed, 40);
  EXPECT_EQ(palette[5].bRed, 0);
  std::vector<uint8_t> record;
  // Passing 4 gives entries 0 to 4: three header bytes, the second holding the count 5, then 5 * 4
  // bytes, 23 in all. Entry 3 starts at 3 + 3 * 4 = 15, as 30, 20, 10, 0.
  vuro::BuildPaletteRecord(palette, 4, &record);
  const Bytes want = {0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30, 20, 10, 0, 60, 50, 40, 0};
  EXPECT_EQ(record, want);
}

// For 90x61 the luma stride is 90 rounded up to 92 and the chroma stride half of that, 46. The
// planes start at 0, 92 * 61 = 5612 and 5612 + 46 * 30 = 6992, and end at 8372. The source has 30
// chroma rows but the output 31. Of the two RGB formats only kRgb565 pads its rows to four bytes:
// 324 against 322 for width 161.
TEST(GstPictureLayout, StridesOffsetsAndRowsPerFormat) {
  const struct {
    PictureFormat format;
    uint32_t width, height;
    uint32_t strides[3];
    uint32_t offsets[3];
    uint32_t rows[3], outRows[3];
    uint32_t bytes;
  } kCases[] = {
      {PictureFormat::kYvu420, 320, 240, {320, 160, 160}, {0, 76800, 96000}, {240, 120, 120}, {240, 120, 120}, 115200},
      {PictureFormat::kYvu420, 90, 61, {92, 46, 46}, {0, 5612, 6992}, {61, 30, 30}, {61, 31, 31}, 8372},
      {PictureFormat::kYvu420, 5, 1, {8, 4, 4}, {0, 8, 8}, {1, 0, 0}, {1, 1, 1}, 8},
      {PictureFormat::kRgb555, 161, 3, {322}, {0}, {3}, {3}, 966},
      {PictureFormat::kRgb565, 161, 3, {324}, {0}, {3}, {3}, 972},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    PictureLayout l;
    ASSERT_TRUE(MakePictureLayout(c.format, c.width, c.height, &l));
    for (uint32_t p = 0; p < l.planes; ++p) {
      EXPECT_EQ(l.plane[p].stride, c.strides[p]);
      EXPECT_EQ(l.plane[p].offset, c.offsets[p]);
      EXPECT_EQ(l.plane[p].rows, c.rows[p]);
      EXPECT_EQ(l.plane[p].outRows, c.outRows[p]);
    }
    EXPECT_EQ(l.bufferBytes, c.bytes);
  }
  // Width 16385 is refused even at 10 rows, while 16384 passes with 10000 rows but not with 16384,
  // so the limit depends on both dimensions together as well as on each one.
  PictureLayout l;
  EXPECT_FALSE(MakePictureLayout(PictureFormat::kRgb565, 0, 10, &l));
  EXPECT_FALSE(MakePictureLayout(PictureFormat::kRgb565, 16385, 10, &l));
  EXPECT_FALSE(MakePictureLayout(PictureFormat::kRgb565, 16384, 16384, &l));
  EXPECT_FALSE(MakePictureLayout(PictureFormat::kYvu420, 16384, 16384, &l));
  EXPECT_TRUE(MakePictureLayout(PictureFormat::kYvu420, 16384, 10000, &l));
}

// An odd-height Cinepak picture has one chroma row fewer than GStreamer's: the copy
// repeats the last one; at height 1 there is none, and the copy is neutral grey.
TEST(GstPictureLayout, CopyRepeatsTheLastChromaRowAndFillsMissingChroma) {
  for (const uint32_t height : {3u, 1u}) {
    SCOPED_TRACE(height);
    PictureLayout l;
    ASSERT_TRUE(MakePictureLayout(PictureFormat::kYvu420, 6, height, &l));
    Bytes src(l.bufferBytes);
    // Numbering the bytes from 1 gives each source byte its own value, at most 32 here, so none
    // can be mistaken for the 0xEE filler or the grey 128.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
    // These differ from the source strides, 8 and 4 for width 6, so a copy that used one stride
    // for both sides would fail.
    const size_t strides[3] = {10, 5, 5};
    const uint32_t chromaRows = (height + 1) / 2;
    // The filler shows up any write beyond the visible 6 luma or 3 chroma bytes of a row.
    Bytes y(10 * height, 0xEE), v(5 * chromaRows, 0xEE), u(5 * chromaRows, 0xEE);
    uint8_t* dst[3] = {y.data(), v.data(), u.data()};
    CopyPicture(l, src.data(), dst, strides);
    for (uint32_t r = 0; r < height; ++r)
      for (uint32_t x = 0; x < 10; ++x)
        EXPECT_EQ(y[10 * r + x], x < 6 ? src[8 * r + x] : 0xEE) << r << "," << x;
    for (uint32_t r = 0; r < chromaRows; ++r) {
      for (uint32_t x = 0; x < 5; ++x) {
        const bool visible = x < 3;
        // At height 3 the limit is 3 / 2 - 1 = 0, so output rows 0 and 1 both come from source row
        // 0. At height 1 the unsigned subtraction would wrap, hence the separate case.
        const size_t from = height == 1 ? 0 : size_t{std::min(r, height / 2 - 1)} * 4 + x;
        EXPECT_EQ(v[5 * r + x], !visible ? 0xEE : height == 1 ? 128 : src[l.plane[1].offset + from]);
        EXPECT_EQ(u[5 * r + x], !visible ? 0xEE : height == 1 ? 128 : src[l.plane[2].offset + from]);
      }
    }
  }
}

}  // namespace
