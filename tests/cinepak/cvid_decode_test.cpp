// The frame decoder, driven directly through both builds with hand-built frames.
#include <gtest/gtest.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "cvid_block.h"
#include "cvid_decode.h"
#include "cvid_frame_builder.h"
#include "cvid_rig.h"

namespace cvidtest {
namespace {

class CvidBuildTest : public CvidFixture, public testing::WithParamInterface<DecoderBuild> {
 protected:
  PFNCVIDDECODE decode() const { return GetParam().decode; }

  // A rig with the standard codebook loaded into every pair.
  Rig LoadedRig(uint32_t cx, uint32_t cy) {
    Rig rig(cx, cy);
    rig.Decode(LoadFrame(cb_), decode());
    return rig;
  }

  Codebook cb_ = StandardCodebook();
};

// One stream entry whose six bytes all differ, so a byte stored in another's place shows:
// luma 10 20 30 40, U 05, V FB.
const Bytes kEntry6 = {0x10, 0x20, 0x30, 0x40, 0x05, 0xFB};
const Bytes kEntry4 = {0x10, 0x20, 0x30, 0x40};

struct EntryCase {
  const char* name;
  uint8_t kind;
  Bytes payload;
  bool v1;
  Bytes expected;  // entry 0 in table form (V4: 6 bytes; V1: upper, lower, V pair, U pair)
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_P(CvidBuildTest, CodebookEntryNotStoredInTableForm) {
  const Bytes flag0 = {0x80, 0x00, 0x00, 0x00};  // selective: index 0 only
  const EntryCase cases[] = {
      {"V4 full 6", kV4Full6, kEntry6, false, {0x10, 0x20, 0x30, 0x40, 0x7B, 0x85}},
      {"V4 sel 6", kV4Sel6, Cat({flag0, kEntry6}), false, {0x10, 0x20, 0x30, 0x40, 0x7B, 0x85}},
      {"V4 full 4", kV4Full4, kEntry4, false, {0x10, 0x20, 0x30, 0x40, 0x80, 0x80}},
      {"V4 sel 4", kV4Sel4, Cat({flag0, kEntry4}), false, {0x10, 0x20, 0x30, 0x40, 0x80, 0x80}},
      {"V1 full 6", kV1Full6, kEntry6, true,
       // upper rows      lower rows              V pair      U pair
       {0x10, 0x10, 0x20, 0x20, 0x30, 0x30, 0x40, 0x40, 0x7B, 0x7B, 0x85, 0x85}},
      {"V1 sel 6", kV1Sel6, Cat({flag0, kEntry6}), true,
       {0x10, 0x10, 0x20, 0x20, 0x30, 0x30, 0x40, 0x40, 0x7B, 0x7B, 0x85, 0x85}},
      {"V1 full 4", kV1Full4, kEntry4, true,
       {0x10, 0x10, 0x20, 0x20, 0x30, 0x30, 0x40, 0x40, 0x80, 0x80, 0x80, 0x80}},
      {"V1 sel 4", kV1Sel4, Cat({flag0, kEntry4}), true,
       {0x10, 0x10, 0x20, 0x20, 0x30, 0x30, 0x40, 0x40, 0x80, 0x80, 0x80, 0x80}},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(4, 4);
    Rig before = rig;
    rig.Decode(FrameBuilder(0).Strip(0).Chunk(c.kind, c.payload).Build(), decode());
    EXPECT_EQ(c.v1 ? rig.V1Entry(0, 0) : rig.V4Entry(0, 0), c.expected);
    // Nothing but entry 0 of the target table changes.
    if (c.v1) {
      rig.V1Table(0) = before.V1Table(0);
    } else {
      rig.V4Table(0) = before.V4Table(0);
    }
    EXPECT_TRUE(rig.SameStateAs(before));
  }
}

// The writers themselves, on an 8x8 image, at the block of the second column and row.
TEST(CvidBlockWriter, V1BlockMisplaced) {
  Geometry g = GeometryFor(8, 8);
  Bytes table(kCvidV1Bytes, 0);
  CvidStoreV1Entry<6>(table.data(), 7, kEntry6.data());
  Bytes img(g.ulImageBytes, 0xEE);
  Bytes want = img;
  CvidWriteV1Block(img.data() + 4 * 8 + 4, img.data() + g.ulOffsetV + 2 * 4 + 2,
                   img.data() + g.ulOffsetU + 2 * 4 + 2, g.ulStrideY, g.ulStrideUV, 7,
                   table.data());
  const uint8_t rows[4][4] = {{0x10, 0x10, 0x20, 0x20}, {0x10, 0x10, 0x20, 0x20},
                              {0x30, 0x30, 0x40, 0x40}, {0x30, 0x30, 0x40, 0x40}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) want[(4 + r) * 8 + 4 + c] = rows[r][c];
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 2; ++c) {
      want[g.ulOffsetV + (2 + r) * 4 + 2 + c] = 0x7B;
      want[g.ulOffsetU + (2 + r) * 4 + 2 + c] = 0x85;
    }
  }
  EXPECT_EQ(img, want);
}

TEST(CvidBlockWriter, V4QuadrantsMisplaced) {
  Geometry g = GeometryFor(8, 8);
  Bytes book(kCvidV4Bytes, 0);
  // Entries 3, 9, 200, 255: luma 01..04, 05..08, 09..0C, 0D..10, chroma A1.., B1.. .
  const ULONG idx[4] = {3, 9, 200, 255};
  for (int q = 0; q < 4; ++q) {
    const uint8_t y = static_cast<uint8_t>(1 + 4 * q);
    const Bytes e = {y, static_cast<uint8_t>(y + 1), static_cast<uint8_t>(y + 2),
                     static_cast<uint8_t>(y + 3), static_cast<uint8_t>(0x31 + q),
                     static_cast<uint8_t>(0x21 + q)};  // U 31+q, V 21+q
    CvidStoreV4Entry<6>(book.data(), idx[q], e.data());
  }
  Bytes img(g.ulImageBytes, 0xEE);
  Bytes want = img;
  CvidWriteV4Block(img.data() + 4 * 8 + 4, img.data() + g.ulOffsetV + 2 * 4 + 2,
                   img.data() + g.ulOffsetU + 2 * 4 + 2, g.ulStrideYLess2, g.ulStrideUVLess1,
                   idx[0], idx[1], idx[2], idx[3], book.data());
  const uint8_t rows[4][4] = {{0x01, 0x02, 0x05, 0x06}, {0x03, 0x04, 0x07, 0x08},
                              {0x09, 0x0A, 0x0D, 0x0E}, {0x0B, 0x0C, 0x0F, 0x10}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) want[(4 + r) * 8 + 4 + c] = rows[r][c];
  for (int q = 0; q < 4; ++q) {
    const uint32_t at = (2 + q / 2) * 4 + 2 + q % 2;
    want[g.ulOffsetV + at] = static_cast<uint8_t>((0x21 + q) ^ 0x80);
    want[g.ulOffsetU + at] = static_cast<uint8_t>((0x31 + q) ^ 0x80);
  }
  EXPECT_EQ(img, want);
}

// Vector chunks: what each bit pattern draws. Every case decodes one strip covering the
// whole image, and the image must equal the blocks painted by the oracle.
struct VectorCase {
  const char* name;
  uint32_t cx, cy;
  uint8_t kind;
  Bytes payload;
  std::vector<Block> expected;  // from block 0; later blocks untouched
};

TEST_P(CvidBuildTest, VectorChunkMisreadsBits) {
  const VectorCase cases[] = {
      // 0x30, bits 1 0: a V4 block (four index bytes), then a V1 block (one).
      {"0x30 bits 1 0", 8, 4, kAllCoded,
       {0x80, 0x00, 0x00, 0x00,  // flag word: 1, 0, ...
        0x01, 0x02, 0x03, 0x04,  // V4 indexes
        0x05},                   // V1 index; the end row stops the word here
       {V4(1, 2, 3, 4), V1(5)}},
      // 0x31, bits 0, 1 0, 1 1: skip, V1, V4.
      {"0x31 bits 0 10 11", 12, 4, kSkipCoded,
       {0x58, 0x00, 0x00, 0x00,  // 0 10 11 000...
        0x09,                    // V1 index
        0x0A, 0x0B, 0x0C, 0x0D}, // V4 indexes
       {Skip(), V1(9), V4(0x0A, 0x0B, 0x0C, 0x0D)}},
      // 0x31: 31 skips, then a coded block whose V1/V4 bit is the top bit of the next
      // flag word, read at once; that word's second and third bits code a V1 block.
      {"0x31 coded bit last of word", 132, 4, kSkipCoded,
       {0x00, 0x00, 0x00, 0x01,  // 31 skips, coded
        0xC0, 0x00, 0x00, 0x00,  // V4; coded, V1
        0x11, 0x12, 0x13, 0x14,  // V4 indexes of block 31
        0x15},                   // V1 index of block 32
       [] {
         std::vector<Block> b(31, Skip());
         b.push_back(V4(0x11, 0x12, 0x13, 0x14));
         b.push_back(V1(0x15));
         return b;
       }()},
      // 0x31: 32 skips use up the first word exactly; the next word is read for block 32.
      {"0x31 word used up by its last block", 132, 4, kSkipCoded,
       {0x00, 0x00, 0x00, 0x00,  // 32 skips
        0x80, 0x00, 0x00, 0x00,  // coded, V1
        0x07},                   // V1 index of block 32
       [] {
         std::vector<Block> b(32, Skip());
         b.push_back(V1(0x07));
         return b;
       }()},
      // 0x32 on 8x8 with a strip of height 4: two blocks, then rows done equals the end
      // row; the other three index bytes are ignored and row 1 of blocks stays as it was.
      {"0x32 stops at end row", 8, 8, kAllV1, {0x21, 0x22, 0x23, 0x24, 0x25}, {V1(0x21), V1(0x22)}},
  };
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = LoadedRig(c.cx, c.cy);
    const Bytes base = rig.ImageBytes();
    rig.Decode(FrameBuilder(0).Strip(4).Chunk(c.kind, c.payload).Build(), decode());
    EXPECT_EQ(rig.ImageBytes(), PaintBlocks(base, rig.geometry(), 0, c.expected, cb_));
    EXPECT_TRUE(rig.GuardsIntact());
  }
}

TEST(CvidFrameBuilder, SkipCodedEncoderMisplacesFlagWords) {
  std::vector<Block> blocks(31, Skip());
  blocks.push_back(V4(0x11, 0x12, 0x13, 0x14));
  blocks.push_back(V1(0x15));
  EXPECT_EQ(SkipCoded(blocks),
            (Bytes{0x00, 0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x00, 0x11, 0x12, 0x13, 0x14, 0x15}));
}

// The block cursor and the end row across chunks and strips. Each strip carries 0x32
// chunks with index bytes of its own; the image must show which strip drew which block.
struct StripPlan {
  uint16_t height;
  std::vector<Bytes> chunks;  // 0x32 payloads
};
struct CursorCase {
  const char* name;
  uint32_t cx, cy;
  std::vector<StripPlan> strips;
  std::vector<uint8_t> expected;  // V1 index of blocks 0, 1, ...; the rest untouched
};

Bytes Indexes(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

std::vector<uint8_t> Concat(std::initializer_list<Bytes> parts) { return Cat(parts); }

TEST_P(CvidBuildTest, CursorOrEndRowWrongAcrossChunksAndStrips) {
  const CursorCase cases[] = {
      {"second chunk of a strip continues", 12, 8, {{8, {Indexes(0x10, 2), Indexes(0x20, 2)}}},
       Concat({Indexes(0x10, 2), Indexes(0x20, 2)})},
      {"next strip continues", 12, 8, {{4, {Indexes(0x10, 2)}}, {4, {Indexes(0x20, 4)}}},
       Concat({Indexes(0x10, 2), Indexes(0x20, 4)})},
      // End rows 60, 120, 176 against a limit of 176 (height 178): rows 176, 177 untouched.
      {"end rows 60 120 176", 4, 178,
       {{60, {Indexes(0x00, 64)}}, {60, {Indexes(0x40, 64)}}, {60, {Indexes(0x80, 64)}}},
       Concat({Indexes(0x00, 15), Indexes(0x40, 15), Indexes(0x80, 14)})},
      // A first strip of height 6 decodes two block rows; the next starts at row 8.
      {"strip of height 6", 4, 16, {{6, {Indexes(0x10, 8)}}, {4, {Indexes(0x20, 8)}}},
       Concat({Indexes(0x10, 2), Indexes(0x20, 1)})},
      // A block row begun is finished; a strip whose end row is already reached draws none.
      {"heights 2 2 8", 4, 12, {{2, {Indexes(0x10, 4)}}, {2, {Indexes(0x20, 4)}}, {8, {Indexes(0x30, 4)}}},
       Concat({Indexes(0x10, 1), Indexes(0x30, 2)})},
      // A strip without chunks still adds its height to the end row.
      {"chunkless strip adds height", 4, 8, {{4, {}}, {4, {Indexes(0x10, 4)}}}, Indexes(0x10, 2)},
      {"height 0xFFFF clamps to limit", 4, 8, {{0xFFFF, {Indexes(0x10, 4)}}}, Indexes(0x10, 2)},
      {"height 0 draws nothing", 4, 8, {{0, {Indexes(0x10, 4)}}}, {}},
  };
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = LoadedRig(c.cx, c.cy);
    const Bytes base = rig.ImageBytes();
    FrameBuilder f(0);
    for (const StripPlan& s : c.strips) {
      f.Strip(s.height);
      for (const Bytes& p : s.chunks) f.Chunk(kAllV1, p);
    }
    rig.Decode(f.Build(), decode());
    std::vector<Block> blocks;
    for (uint8_t i : c.expected) blocks.push_back(V1(i));
    EXPECT_EQ(rig.ImageBytes(), PaintBlocks(base, rig.geometry(), 0, blocks, cb_));
  }
}

TEST_P(CvidBuildTest, RowsBeyondRowLimitWritten) {
  // Height 243: Y rows 240-242 and chroma row 120 are never written. V plane at 243 x 8,
  // U plane at 243 x 8 + 121 x 4.
  Rig rig = LoadedRig(8, 243);
  ASSERT_EQ(rig.geometry().ulOffsetV, 243u * 8);
  ASSERT_EQ(rig.geometry().ulOffsetU, 243u * 8 + 121 * 4);
  const Bytes base = rig.ImageBytes();
  rig.Decode(FrameBuilder(0).Strip(243).Chunk(kAllV1, Indexes(0x00, 130)).Build(), decode());
  std::vector<Block> blocks;
  for (uint8_t i : Indexes(0x00, 120)) blocks.push_back(V1(i));
  const Bytes img = rig.ImageBytes();
  EXPECT_EQ(img, PaintBlocks(base, rig.geometry(), 0, blocks, cb_));
  for (uint32_t at = 240 * 8; at < 243 * 8; ++at) ASSERT_EQ(img[at], kImageFill) << at;
  for (uint32_t x = 0; x < 4; ++x) {
    EXPECT_EQ(img[243 * 8 + 120 * 4 + x], kImageFill);
    EXPECT_EQ(img[243 * 8 + 121 * 4 + 120 * 4 + x], kImageFill);
  }
  EXPECT_TRUE(rig.GuardsIntact());
}

TEST_P(CvidBuildTest, SkippingEveryBlockChangesTheImage) {
  Rig rig = LoadedRig(64, 64);
  std::vector<Block> key;
  for (int i = 0; i < 256; ++i)
    key.push_back(i % 3 == 0 ? V4(static_cast<uint8_t>(i), 1, 2, 3) : V1(static_cast<uint8_t>(i)));
  rig.Decode(FrameBuilder(0).Strip(64).Chunk(kAllCoded, AllCoded(key)).Build(), decode());
  const Bytes afterKey = rig.ImageBytes();
  ASSERT_NE(afterKey, Rig(64, 64).ImageBytes());
  rig.Decode(FrameBuilder(0).Strip(64).Chunk(kSkipCoded, Bytes(8 * 4, 0)).Build(), decode());
  EXPECT_EQ(rig.ImageBytes(), afterKey);
}

// Strip tables between strips: with the separate-tables bit clear, strips 1 and 2 get
// exact copies of strip 0's tables as strip 0 left them; with it set, each strip keeps
// its own tables from the previous frame. Strip 0 never receives a copy.
TEST_P(CvidBuildTest, TablesPassedWrongBetweenStrips) {
  for (const bool separate : {false, true}) {
    SCOPED_TRACE(separate ? "bit set" : "bit clear");
    Rig rig(4, 12);
    // Previous frame: pair s gets entry 0 with luma 0x11 x (s + 1) in both tables.
    FrameBuilder prev(1);
    for (uint8_t s = 0; s < 3; ++s) {
      const uint8_t y = static_cast<uint8_t>(0x11 * (s + 1));
      const Bytes e = Entry6(y, y, y, y, 0, 0);
      prev.Strip(0).Chunk(kV4Full6, e).Chunk(kV1Full6, e);
    }
    rig.Decode(prev.Build(), decode());
    const Rig before = rig;

    const Bytes fresh = Entry6(0x77, 0x77, 0x77, 0x77, 0, 0);
    FrameBuilder f(separate ? 1 : 0);
    f.Strip(4).Chunk(kV4Full6, fresh).Chunk(kV1Full6, fresh).Chunk(kAllV1, {0});
    f.Strip(4).Chunk(kAllCoded, {0x80, 0, 0, 0, 0, 0, 0, 0});  // one V4 block of entry 0
    f.Strip(4).Chunk(kAllV1, {0});
    rig.Decode(f.Build(), decode());

    const Bytes img = rig.ImageBytes();
    const uint8_t want[3] = {0x77, static_cast<uint8_t>(separate ? 0x22 : 0x77),
                             static_cast<uint8_t>(separate ? 0x33 : 0x77)};
    for (int s = 0; s < 3; ++s) EXPECT_EQ(img[s * 16], want[s]) << "strip " << s;

    // Pair 0: its own filler except entry 0.
    Bytes pair0v4 = before.V4Table(0);
    std::copy(fresh.begin(), fresh.begin() + 4, pair0v4.begin());
    EXPECT_EQ(rig.V4Table(0), pair0v4);
    for (uint32_t s = 1; s < 3; ++s) {
      if (separate) {
        EXPECT_EQ(rig.V4Table(s), before.V4Table(s));
        EXPECT_EQ(rig.V1Table(s), before.V1Table(s));
      } else {
        EXPECT_EQ(rig.V4Table(s), rig.V4Table(0));
        EXPECT_EQ(rig.V1Table(s), rig.V1Table(0));
      }
    }
    for (uint32_t s = 3; s < kCvidStrips; ++s) EXPECT_EQ(rig.V4Table(s), before.V4Table(s));
  }
}

// More than 16 strips: strips 16 and up use pair 15, so the whole frame decodes and
// nothing outside the 16 pairs is touched (the address arrays are exactly 16 long).
TEST_P(CvidBuildTest, StripsBeyondSixteenLeaveThePairs) {
  for (const bool separate : {false, true}) {
    SCOPED_TRACE(separate ? "bit set" : "bit clear");
    Rig rig(4, 80);
    FrameBuilder f(separate ? 1 : 0);
    for (uint8_t s = 0; s < 20; ++s) {
      f.Strip(4);
      // With the bit clear only strip 0 loads; with it set strips 0-15 and 17 load.
      if (s == 0 || (separate && (s < 16 || s == 17))) {
        const uint8_t y = static_cast<uint8_t>(s + 1);
        f.Chunk(kV1Full6, Entry6(y, y, y, y, 0, 0));
      }
      f.Chunk(kAllV1, {0});
    }
    EXPECT_EQ(rig.Decode(f.Build(), decode()), 20u);
    const Bytes img = rig.ImageBytes();
    for (int s = 0; s < 20; ++s) {
      int want = 1;
      if (separate) want = s < 16 ? s + 1 : (s == 16 ? 16 : 18);
      EXPECT_EQ(img[s * 16], want) << "strip " << s;
    }
  }
}

// Full updates replace entries 0 to count - 1, count = payload / entry size, and never
// more than the table's 256.
struct FullCase {
  uint8_t kind;
  size_t payloadBytes;
  uint32_t replaced;
};

TEST_P(CvidBuildTest, FullUpdateReplacesWrongEntries) {
  const FullCase cases[] = {
      {kV4Full6, 60, 10},       {kV4Full6, 63, 10},       {kV4Full4, 60, 15},
      {kV1Full6, 63, 10},       {kV1Full4, 63, 15},       {kV4Full6, 0, 0},
      {kV4Full6, 5, 0},         {kV4Full6, 257 * 6, 256}, {kV1Full4, 300 * 4, 256},
  };
  for (const FullCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int{c.kind} << " bytes " << c.payloadBytes);
    const size_t esize = (c.kind & 4) ? 4 : 6;
    const bool v1 = (c.kind & 2) != 0;
    Bytes payload(c.payloadBytes);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    Rig rig(4, 4);
    const Rig before = rig;
    rig.Decode(FrameBuilder(0).Strip(0).Chunk(c.kind, payload).Build(), decode());
    for (uint32_t i = 0; i < 256; ++i) {
      const Bytes e = i < c.replaced
                          ? Bytes(payload.begin() + i * esize, payload.begin() + (i + 1) * esize)
                          : Bytes();
      if (v1) {
        ASSERT_EQ(rig.V1Entry(0, i), i < c.replaced ? V1Form(e) : before.V1Entry(0, i)) << i;
      } else {
        ASSERT_EQ(rig.V4Entry(0, i), i < c.replaced ? V4Form(e) : before.V4Entry(0, i)) << i;
      }
    }
  }
}

// Selective updates: a flag word per 32 indexes; set bits take the next entry.
struct SelectiveCase {
  const char* name;
  std::map<uint32_t, Bytes> entries;  // what the payload addresses
  uint32_t extraWords;                // all-ones flag words appended (past index 255)
};

TEST_P(CvidBuildTest, SelectiveUpdateHitsWrongIndexes) {
  const auto entry = [](uint32_t i) {
    return Entry6(static_cast<uint8_t>(i), static_cast<uint8_t>(i + 1), 0x55, 0xAA,
                  static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i * 5));
  };
  std::map<uint32_t, Bytes> first = {{0, entry(0)}, {31, entry(31)}};
  std::map<uint32_t, Bytes> two = first;
  for (uint32_t i = 32; i < 64; ++i) two[i] = entry(i);
  std::map<uint32_t, Bytes> all;
  for (uint32_t i = 0; i < 256; ++i) all[i] = entry(i);
  const SelectiveCase cases[] = {
      {"top and bottom bit: indexes 0 and 31", first, 0},
      {"second word: indexes 32 to 63", two, 0},
      {"a ninth word addresses nothing", all, 1},
  };
  for (const SelectiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload = SelectiveUpdate(c.entries);
    for (uint32_t w = 0; w < c.extraWords; ++w) {
      AppendBe32(payload, 0xFFFFFFFFu);
      for (uint32_t i = 0; i < 32; ++i) payload.insert(payload.end(), 6, 0x99);
    }
    for (const uint8_t kind : {kV4Sel6, kV1Sel6}) {
      Rig rig(4, 4);
      const Rig before = rig;
      rig.Decode(FrameBuilder(0).Strip(0).Chunk(kind, payload).Build(), decode());
      for (uint32_t i = 0; i < 256; ++i) {
        const auto it = c.entries.find(i);
        if (kind == kV1Sel6) {
          ASSERT_EQ(rig.V1Entry(0, i),
                    it != c.entries.end() ? V1Form(it->second) : before.V1Entry(0, i)) << i;
        } else {
          ASSERT_EQ(rig.V4Entry(0, i),
                    it != c.entries.end() ? V4Form(it->second) : before.V4Entry(0, i)) << i;
        }
      }
    }
  }
}

// Chunks that are not recognised sound 1000 Hz for 100 ms, once each, and are skipped by
// their size: the chunk after them still decodes. A chunk is known by its kind byte
// alone; the byte after it is the top of the size, so a kind from the table never beeps.
struct ToneCase {
  uint8_t kind;
  uint8_t sizeTop;  // byte 1 of the chunk header
  int copies;
  int beeps;
};

TEST_P(CvidBuildTest, UnrecognisedChunkToneWrong) {
  const ToneCase cases[] = {
      {0x2A, 0, 1, 1}, {0x20, 0x01, 1, 0}, {0x28, 0, 1, 1}, {0x2F, 0, 1, 1},
      {0x30, 0x10, 1, 0}, {0x00, 0, 1, 1}, {0x2A, 0, 3, 3}, {0x20, 0, 1, 0},
      {0x31, 0, 1, 0},
  };
  for (const ToneCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "chunk " << int{c.kind} << " " << int{c.sizeTop} << " x"
                                    << c.copies);
    Rig rig = LoadedRig(4, 4);
    const Rig before = rig;
    tones_ = ToneLog{};
    FrameBuilder f(0);
    f.Strip(4);
    // A payload that would load entry 0 with luma 0x10.. and skip block 0 (as 0x31).
    for (int k = 0; k < c.copies; ++k) f.Chunk(c.kind, {0x10, 0x20, 0x30, 0x40, 0x05, 0xFB});
    f.Chunk(kAllV1, {0x42});
    Bytes frame = f.Build();
    for (int k = 0; k < c.copies; ++k) frame[f.ChunkSizeFields()[k]] = c.sizeTop;
    rig.Decode(frame, decode());
    EXPECT_EQ(tones_.count, c.beeps);
    if (c.beeps > 0) {
      EXPECT_EQ(tones_.frequency, 1000u);
      EXPECT_EQ(tones_.duration, 100u);
      // Skipped whole: no table changed, and the next chunk drew block 0.
      EXPECT_EQ(rig.V4Table(0), before.V4Table(0));
      EXPECT_EQ(rig.ImageBytes(), PaintBlocks(before.ImageBytes(), rig.geometry(), 0, {V1(0x42)}, cb_));
    }
  }
}

// The result is the header's strip count; a frame without strips, a source shorter than
// a frame header, and an empty source write nothing.
struct ResultCase {
  const char* name;
  Bytes frame;
  ULONG result;
  bool writes;
};

TEST_P(CvidBuildTest, ResultNotTheStripCount) {
  FrameBuilder three(0);
  for (int s = 0; s < 3; ++s) three.Strip(4).Chunk(kAllV1, {1});
  Bytes claimsFive = three.Build();
  claimsFive[9] = 5;  // strip count 5, three present
  const Bytes header0 = {0x00, 0x00, 0x00, 0x0A,  // flags, frame length 10
                         0x00, 0x04, 0x00, 0x0C,  // width 4, height 12
                         0x00, 0x00};             // strip count 0
  const ResultCase cases[] = {
      {"no strips", header0, 0, false},
      {"three strips", three.Build(), 3, true},
      {"count beyond the data", claimsFive, 5, true},
      {"nine bytes", Bytes(claimsFive.begin(), claimsFive.begin() + 9), 0, false},
      {"empty", {}, 0, false},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = LoadedRig(4, 12);
    const Rig before = rig;
    EXPECT_EQ(rig.Decode(c.frame, decode()), c.result);
    EXPECT_EQ(rig.SameStateAs(before), !c.writes);
  }
}

// Frames cut short keep what was decoded before the data ended, and nothing after.
struct CutCase {
  const char* name;
  uint32_t cx;
  uint8_t kind;
  Bytes payload;
  size_t keep;                  // payload bytes left in the source
  std::vector<Block> expected;  // from block 0
};

TEST_P(CvidBuildTest, CutFrameDecodesPastTheData) {
  std::vector<Block> straddle(31, Skip());
  straddle.push_back(V4(0x11, 0x12, 0x13, 0x14));
  straddle.push_back(V1(0x15));
  const Bytes straddleBytes = SkipCoded(straddle);
  std::vector<Block> skips31(31, Skip());
  std::vector<Block> v4Only = skips31;
  v4Only.push_back(V4(0x11, 0x12, 0x13, 0x14));
  std::vector<Block> v1s;
  for (uint8_t i : Indexes(0x30, 10)) v1s.push_back(V1(i));
  const Bytes word0 = {0x00, 0x00, 0x00, 0x00};  // 32 V1 blocks
  const Bytes wordF = {0xFF, 0xFF, 0xFF, 0xFF};  // 32 V4 blocks
  const CutCase cases[] = {
      {"0x32 after 5 of 8", 32, kAllV1, Indexes(0x30, 8), 5,
       {V1(0x30), V1(0x31), V1(0x32), V1(0x33), V1(0x34)}},
      {"0x30 V1 blocks after 10 of 32", 128, kAllCoded, Cat({word0, Indexes(0x30, 32)}), 4 + 10, v1s},
      {"0x30 V4 blocks mid-block", 128, kAllCoded, Cat({wordF, Indexes(0x30, 128)}), 4 + 10,
       {V4(0x30, 0x31, 0x32, 0x33), V4(0x34, 0x35, 0x36, 0x37)}},
      {"0x30 flag word cut", 128, kAllCoded, Cat({word0, Indexes(0x30, 32)}), 3, {}},
      {"0x31 second flag word missing", 132, kSkipCoded, straddleBytes, 4, {}},
      {"0x31 V4 indexes cut", 132, kSkipCoded, straddleBytes, 8 + 3, {}},
      {"0x31 V1 index missing", 132, kSkipCoded, straddleBytes, 8 + 4, v4Only},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = LoadedRig(c.cx, 4);
    const Rig before = rig;
    const Bytes frame = FrameBuilder(0).Strip(4).Chunk(c.kind, c.payload).Build();
    const size_t payloadAt = 10 + 12 + 4;
    rig.Decode(frame, decode(), payloadAt + c.keep);
    EXPECT_EQ(rig.ImageBytes(), PaintBlocks(before.ImageBytes(), rig.geometry(), 0, c.expected, cb_));
  }
}

// Long 0x31 chunks of random blocks: more coded blocks than the decoder holds back at once,
// block rows changing inside flag words, coded bits ending words, the strip's end row
// inside a word, and sources ending at every byte of the last stretch, where the decoder
// goes over to testing each read. A block is drawn when its reads end within the source.
struct LongSkipCase {
  const char* name;
  uint32_t cx, cy;
  uint16_t stripHeight;
  uint32_t blocks;    // in the chunk
  uint32_t skipsIn4;  // share of skipped blocks, in quarters
  size_t cuts;        // the source also ends 1 to cuts bytes early, one frame each
};

TEST_P(CvidBuildTest, LongSkipCodedChunkMisdrawn) {
  const LongSkipCase cases[] = {
      {"mixed kinds, a third skipped", 64, 64, 64, 256, 1, 120},
      {"mostly skipped, narrow rows", 20, 160, 160, 200, 3, 40},
      {"no skips", 32, 64, 64, 128, 0, 0},
      {"end row inside a word", 64, 64, 36, 256, 1, 0},
  };
  for (const LongSkipCase& c : cases) {
    SCOPED_TRACE(c.name);
    Prng r(c.blocks + c.skipsIn4);
    std::vector<Block> blocks;
    for (uint32_t i = 0; i < c.blocks; ++i) {
      if (r.Below(4) < c.skipsIn4)
        blocks.push_back(Skip());
      else if (r.Below(2) == 0)
        blocks.push_back(V1(r.Byte()));
      else
        blocks.push_back(V4(r.Byte(), r.Byte(), r.Byte(), r.Byte()));
    }
    const Bytes payload = SkipCoded(blocks);
    const Bytes frame = FrameBuilder(0).Strip(c.stripHeight).Chunk(kSkipCoded, payload).Build();
    const size_t payloadAt = 10 + 12 + 4;
    const uint32_t perRow = GeometryFor(c.cx, c.cy).ulStrideY / 4;
    const uint32_t inStrip = (c.stripHeight + 3) / 4 * perRow;
    for (size_t cut = 0; cut <= c.cuts; ++cut) {
      SCOPED_TRACE(cut);
      const size_t keep = payload.size() - cut;
      // Blocks up to the first whose reads do not fit; the encoding of a prefix of blocks
      // ends where the last one's reads end.
      std::vector<Block> drawn;
      for (uint32_t k = 0; k < c.blocks && k < inStrip; ++k) {
        if (blocks[k].kind != Block::kSkip &&
            SkipCoded(std::vector<Block>(blocks.begin(), blocks.begin() + k + 1)).size() > keep)
          break;
        drawn.push_back(blocks[k]);
      }
      Rig rig = LoadedRig(c.cx, c.cy);
      const Bytes base = rig.ImageBytes();
      rig.Decode(frame, decode(), payloadAt + keep);
      ASSERT_EQ(rig.ImageBytes(), PaintBlocks(base, rig.geometry(), 0, drawn, cb_));
      ASSERT_TRUE(rig.GuardsIntact());
    }
  }
}

TEST_P(CvidBuildTest, CutSelectiveUpdateStoresPartialEntry) {
  // Flag word with three set bits, entries of 6 bytes; the source ends 2 bytes into the
  // third entry: entries 0 and 1 are stored, entry 2 is not.
  const Bytes payload = SelectiveUpdate({{0, kEntry6}, {1, kEntry6}, {2, kEntry6}});
  Rig rig(4, 4);
  const Rig before = rig;
  const Bytes frame = FrameBuilder(0).Strip(0).Chunk(kV4Sel6, payload).Build();
  rig.Decode(frame, decode(), frame.size() - 4);
  EXPECT_EQ(rig.V4Entry(0, 0), V4Form(kEntry6));
  EXPECT_EQ(rig.V4Entry(0, 1), V4Form(kEntry6));
  EXPECT_EQ(rig.V4Entry(0, 2), before.V4Entry(0, 2));
}

// The payload end is tested only before a flag word: the word's blocks or entries read
// on into the bytes after the chunk (here the next chunk's header), and the walk still
// goes on at the chunk's end.
TEST_P(CvidBuildTest, FlagWordCutShortAtPayloadEnd) {
  {
    SCOPED_TRACE("0x30");
    Rig rig = LoadedRig(8, 4);
    const Rig before = rig;
    const Bytes frame = FrameBuilder(0)
                            .Strip(4)
                            .Chunk(kAllCoded, {0x00, 0x00, 0x00, 0x00,  // two V1 blocks
                                               0x05})                   // first index only
                            .Chunk(kAllV1, {0x06})  // 32 00 00 05 06: block 1 takes 0x32
                            .Build();
    rig.Decode(frame, decode());
    EXPECT_EQ(rig.ImageBytes(), PaintBlocks(before.ImageBytes(), rig.geometry(), 0,
                                            {V1(0x05), V1(0x32)}, cb_));
  }
  {
    SCOPED_TRACE("0x21");
    Rig rig = LoadedRig(4, 4);
    const Rig before = rig;
    const Bytes frame = FrameBuilder(0)
                            .Strip(4)
                            .Chunk(kV4Sel6, {0x80, 0x00, 0x00, 0x00})  // entry 0, no data
                            .Chunk(kAllV1, {0x00, 0x07})  // 32 00 00 06 00 07: the entry
                            .Build();
    rig.Decode(frame, decode());
    const Bytes entry = {0x32, 0x00, 0x00, 0x06, 0x00, 0x07};
    EXPECT_EQ(rig.V4Entry(0, 0), V4Form(entry));
    // The 0x32 chunk still drew block 0, with V1 entry 0.
    EXPECT_EQ(rig.ImageBytes(),
              PaintBlocks(before.ImageBytes(), rig.geometry(), 0, {V1(0x00)}, cb_));
  }
}

// Size fields: a chunk size of 0 ends the strip's walk; a strip size that a chunk crosses
// ends the walk after that chunk, and the next strip header follows the chunk.
TEST_P(CvidBuildTest, SizeFieldsWalkedWrong) {
  {
    // Strip 0 claims 12 more bytes than its chunk, so its walk meets strip 1's header as
    // a chunk of size 0 (strip 1's size is 0). The walk ends there and strip 1's header is
    // read in the same place: no chunks, height 4. Strip 2 then draws blocks 1 and 2.
    SCOPED_TRACE("chunk size 0");
    Rig rig = LoadedRig(4, 12);
    const Rig before = rig;
    FrameBuilder f(0);
    f.Strip(4).Chunk(kAllV1, {0x01});
    f.Strip(4);
    f.Strip(4).Chunk(kAllV1, {0x02, 0x03, 0x04});
    Bytes frame = f.Build();
    PutBe24(frame, f.StripSizeFields()[0], 12 + 5 + 12);
    PutBe24(frame, f.StripSizeFields()[1], 0);
    rig.Decode(frame, decode());
    EXPECT_EQ(rig.ImageBytes(),
              PaintBlocks(before.ImageBytes(), rig.geometry(), 0, {V1(1), V1(2), V1(3)}, cb_));
  }
  {
    SCOPED_TRACE("strip size crossed by its first chunk");
    Rig rig = LoadedRig(12, 8);
    const Rig before = rig;
    FrameBuilder f(0);
    f.Strip(4).Chunk(kAllV1, {0x01});
    f.Strip(4).Chunk(kAllV1, {0x02, 0x03, 0x04});
    Bytes frame = f.Build();
    PutBe24(frame, f.StripSizeFields()[0], 13);
    rig.Decode(frame, decode());
    EXPECT_EQ(rig.ImageBytes(), PaintBlocks(before.ImageBytes(), rig.geometry(), 0,
                                            {V1(1), V1(2), V1(3), V1(4)}, cb_));
  }
}

// Offset of the first byte where two images differ, or their size when they agree (a
// whole-image comparison would print megabytes).
size_t FirstDifference(const Bytes& a, const Bytes& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i == a.size() && i == b.size() ? SIZE_MAX : i;
}

// Strips and chunks of 64 KiB and more, as large pictures have them: a size is the 24 bits
// after the strip id or the chunk kind. Strip 0 holds one vector chunk of the given size,
// strip 1 three V1 blocks that must follow on from strip 0's; a size read short loses the
// walk. 1024 x 1040 has room for every block of the largest 0x32 chunk.
struct BigChunkCase {
  const char* name;
  uint8_t kind;
  uint32_t chunkSize;  // header included; strip 0 is 12 bytes more
};

TEST_P(CvidBuildTest, SizesOf64KiBAndMoreWalkedWrong) {
  const BigChunkCase cases[] = {
      {"0x32, strip and chunk just under 64 KiB", kAllV1, 0xFFFF - 12},
      {"0x32, strip of 64 KiB", kAllV1, 0x10000 - 12},
      {"0x32, chunk just under, strip over", kAllV1, 0xFFFF},
      {"0x32, chunk of 64 KiB", kAllV1, 0x10000},
      {"0x32, strip and chunk just over", kAllV1, 0x10001},
      {"0x30, strip and chunk just under", kAllCoded, 65521},
      {"0x30, strip and chunk just over", kAllCoded, 65539},
  };
  const uint32_t cx = 1024;
  const uint32_t cy = 1040;
  const Rig loaded = LoadedRig(cx, cy);
  for (const BigChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Prng r(c.chunkSize);
    const uint32_t payloadBytes = c.chunkSize - 4;
    std::vector<Block> blocks;
    Bytes payload;
    if (c.kind == kAllV1) {
      payload = r.Fill(payloadBytes);
      for (const uint8_t i : payload) blocks.push_back(V1(i));
    } else {
      // Whole flag words, so that the last word's blocks all have their indexes: a word
      // with k V4 blocks takes 4 + 32 + 3k bytes.
      ASSERT_EQ(payloadBytes % 3, 0u);
      const uint32_t words = (payloadBytes + 131) / 132;
      uint32_t v4Left = (payloadBytes - 36 * words) / 3;
      for (uint32_t n = 32 * words; n != 0; --n) {
        if (r.Below(n) < v4Left) {
          blocks.push_back(V4(r.Byte(), r.Byte(), r.Byte(), r.Byte()));
          --v4Left;
        } else {
          blocks.push_back(V1(r.Byte()));
        }
      }
      payload = AllCoded(blocks);
    }
    ASSERT_EQ(payload.size(), payloadBytes);
    FrameBuilder f(0);
    f.Strip(static_cast<uint16_t>(cy - 4)).Chunk(c.kind, payload);
    f.Strip(4).Chunk(kAllV1, Indexes(0x40, 3));
    const Bytes frame = f.Build();
    ASSERT_EQ(frame.size(), 10 + 12 + c.chunkSize + 12 + 4 + 3);
    for (const uint8_t i : Indexes(0x40, 3)) blocks.push_back(V1(i));

    Rig rig = loaded;
    tones_ = ToneLog{};
    rig.Decode(frame, decode());
    const Bytes want = PaintBlocks(loaded.ImageBytes(), rig.geometry(), 0, blocks, cb_);
    EXPECT_EQ(FirstDifference(rig.ImageBytes(), want), SIZE_MAX);
    EXPECT_EQ(tones_.count, 0);
  }
}

// A chunk whose size runs past the source is decoded as far as the source goes (here up
// to its strip's end row, reading on into the chunks after it), and the frame ends with
// it. A size whose top byte alone takes it past the source ends the frame just the same,
// though its low 16 bits would fit.
TEST_P(CvidBuildTest, ChunkPastTheSourceDoesNotEndTheFrame) {
  const uint32_t sizes[] = {0xFFFF, 0x10006, 0x7F0006, 0xFFFFFF};
  for (const uint32_t size : sizes) {
    SCOPED_TRACE(testing::Message() << "chunk size " << size);
    Rig rig = LoadedRig(8, 8);
    const Rig before = rig;
    FrameBuilder f(0);
    f.Strip(4).Chunk(kAllV1, {0x01, 0x02}).Chunk(kAllV1, {0x03});
    f.Strip(4).Chunk(kAllV1, {0x04, 0x05});
    Bytes frame = f.Build();
    PutBe24(frame, f.ChunkSizeFields()[0], size);
    rig.Decode(frame, decode());
    EXPECT_EQ(rig.ImageBytes(),
              PaintBlocks(before.ImageBytes(), rig.geometry(), 0, {V1(0x01), V1(0x02)}, cb_));
    EXPECT_TRUE(rig.GuardsIntact());
  }
  // As a check of the frame itself: whole, it draws the next strip too.
  Rig rig = LoadedRig(8, 8);
  const Rig before = rig;
  FrameBuilder f(0);
  f.Strip(4).Chunk(kAllV1, {0x01, 0x02}).Chunk(kAllV1, {0x03});
  f.Strip(4).Chunk(kAllV1, {0x04, 0x05});
  rig.Decode(f.Build(), decode());
  EXPECT_EQ(rig.ImageBytes(), PaintBlocks(before.ImageBytes(), rig.geometry(), 0,
                                          {V1(0x01), V1(0x02), V1(0x04), V1(0x05)}, cb_));
}

INSTANTIATE_TEST_SUITE_P(Builds, CvidBuildTest, testing::ValuesIn(kBuilds),
                         [](const testing::TestParamInfo<DecoderBuild>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace cvidtest
