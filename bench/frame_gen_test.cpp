// The synthetic frames must be what the benchmarks claim: key frames that code every
// output byte, with the stated mix of codes, and sizes that the formats can hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_gen.h"
#include "codec_client.h"

namespace {

using Maker = std::vector<uint8_t> (*)(uint32_t, uint32_t, uint64_t);

struct Case {
  const char* module;
  uint16_t bitCount;
  Maker make;
  uint32_t width, height;
  size_t outBytes;  // the module's whole output image
};

size_t Planar(uint32_t w, uint32_t h) { return size_t{w} * h + 2 * size_t{h / 2} * (w / 2); }

// A byte that a frame leaves uncoded keeps the buffer's old value, so decoding into a
// buffer of 0x00 and into one of 0xFF gives different images unless every byte is written.
TEST(SyntheticFrames, LeaveNoOutputByteUncoded) {
  const Case cases[] = {
      {"VUROCVID", 24, bench::MakeCinepakKeyFrame, 64, 32, Planar(64, 32)},
      {"VUROCVID", 24, bench::MakeCinepakKeyFrame, 1920, 1080, Planar(1920, 1080)},
      {"VUROMSVC", 8, bench::MakeVideo1Frame8, 64, 32, 64 * 32 * 2},
      {"VUROMSVC", 8, bench::MakeVideo1Frame8, 1280, 720, 1280 * 720 * 2},
      {"VUROMSVC", 16, bench::MakeVideo1Frame16, 64, 32, 64 * 32 * 2},
      {"VUROMSVC", 16, bench::MakeVideo1Frame16, 1280, 720, 1280 * 720 * 2},
      {"VURORLE", 8, bench::MakeRle8Frame, 64, 32, 64 * 32 * 2},
      {"VURORLE", 8, bench::MakeRle8Frame, 1920, 1080, 1920 * 1080 * 2},
  };
  const std::vector<RGB2> palette = bench::MakePalette(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + std::to_string(c.bitCount) + "-bit " +
                 std::to_string(c.width) + "x" + std::to_string(c.height));
    codecclient::LoadedModule mod(c.module);
    ASSERT_TRUE(mod.ok()) << mod.error();
    ULONG h = 0;
    ASSERT_EQ(codecclient::OpenInstance(mod.entry(), &h, c.width, c.height, c.bitCount, palette.data()), 0);
    const std::vector<uint8_t> frame = c.make(c.width, c.height, 3);
    ASSERT_FALSE(frame.empty());
    std::vector<uint8_t> zeros(c.outBytes, 0x00), ones(c.outBytes, 0xFF);
    const ULONG len = static_cast<ULONG>(frame.size());
    ASSERT_EQ(codecclient::Decompress(mod.entry(), &h, frame.data(), len, zeros.data(), static_cast<ULONG>(c.outBytes)), 0);
    ASSERT_EQ(codecclient::Decompress(mod.entry(), &h, frame.data(), len, ones.data(), static_cast<ULONG>(c.outBytes)), 0);
    size_t differing = 0;
    for (size_t i = 0; i < c.outBytes; ++i) differing += zeros[i] != ones[i];
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(mod(&h, MMIOM_CODEC_CLOSE), 0);
  }
}

uint32_t Be16(const std::vector<uint8_t>& f, size_t at) { return uint32_t{f[at]} << 8 | f[at + 1]; }

// Strip and chunk sizes are 16-bit: a strip that outgrew them would be cut short.
TEST(SyntheticCinepak, StripsFitTheirSixteenBitSizes) {
  const uint32_t sizes[][2] = {{1280, 720}, {1920, 1080}, {64, 32}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
    const std::vector<uint8_t> f = bench::MakeCinepakKeyFrame(size[0], size[1], 1);
    ASSERT_GE(f.size(), 10u);
    EXPECT_EQ(uint32_t{f[1]} << 16 | Be16(f, 2), f.size());  // 24-bit frame length
    const uint32_t strips = Be16(f, 8);
    EXPECT_GE(strips, 1u);
    EXPECT_LE(strips, 16u);
    size_t at = 10;
    uint32_t rows = 0;
    for (uint32_t s = 0; s < strips; ++s) {
      ASSERT_LE(at + 12, f.size());
      const uint32_t stripSize = Be16(f, at + 2);
      rows += Be16(f, at + 8);
      const size_t end = at + stripSize;
      ASSERT_LE(end, f.size());
      // Chunks 0x20 (1540 bytes), 0x22 (1540 bytes), 0x30 ending exactly at the strip's end.
      size_t chunk = at + 12;
      const uint8_t kinds[] = {0x20, 0x22, 0x30};
      for (const uint8_t kind : kinds) {
        ASSERT_LE(chunk + 4, end);
        EXPECT_EQ(f[chunk], kind);
        EXPECT_EQ(f[chunk + 1], 0);
        chunk += Be16(f, chunk + 2);
      }
      EXPECT_EQ(chunk, end);
      at = end;
    }
    EXPECT_EQ(at, f.size());
    EXPECT_EQ(rows, size[1]);
  }
}

struct Video1Counts {
  size_t fills = 0, two = 0, eight = 0;
  bool skips = false;
  bool endsWithMarker = false;
};

// Walks a frame of (w/4)*(h/4) blocks by the code word rules, then expects the marker
// 00 00 as its last two bytes.
Video1Counts WalkVideo1(const std::vector<uint8_t>& f, size_t blocks, bool sixteen) {
  Video1Counts n;
  size_t at = 0;
  for (size_t b = 0; b < blocks && at + 2 <= f.size(); ++b) {
    const uint32_t hi = f[at + 1];  // the code word's high byte decides
    at += 2;
    if (hi >= 0x84 && hi <= 0x87) {
      n.skips = true;
    } else if (sixteen ? hi >= 0x80 : hi >= 0x80 && hi < 0x90) {
      ++n.fills;
    } else if (!sixteen) {
      ++(hi < 0x80 ? n.two : n.eight);
      at += hi < 0x80 ? 2 : 8;
    } else if (at + 2 <= f.size() && (f[at + 1] & 0x80) != 0) {  // w0 with bit 15 set
      ++n.eight;
      at += 16;
    } else {
      ++n.two;
      at += 4;
    }
  }
  n.endsWithMarker = at + 2 == f.size() && f[at] == 0 && f[at + 1] == 0;
  return n;
}

TEST(SyntheticVideo1, HoldOneCodePerBlockInAnEvenMix) {
  const uint32_t w = 1280, h = 720;
  const size_t blocks = size_t{w / 4} * (h / 4);
  for (const bool sixteen : {false, true}) {
    SCOPED_TRACE(sixteen ? "16-bit" : "8-bit");
    const std::vector<uint8_t> f = sixteen ? bench::MakeVideo1Frame16(w, h, 1) : bench::MakeVideo1Frame8(w, h, 1);
    const Video1Counts n = WalkVideo1(f, blocks, sixteen);
    EXPECT_FALSE(n.skips);
    EXPECT_TRUE(n.endsWithMarker);
    EXPECT_EQ(n.fills + n.two + n.eight, blocks);
    for (const size_t kind : {n.fills, n.two, n.eight}) EXPECT_GT(kind, blocks / 4);
  }
}

// A line longer than the width would wrap into the next row and shift every later line.
TEST(SyntheticRle8, LinesHoldExactlyTheWidth) {
  const uint32_t w = 1920, h = 1080;
  const std::vector<uint8_t> f = bench::MakeRle8Frame(w, h, 1);
  size_t at = 0, encoded = 0, absolute = 0;
  uint32_t lines = 0, column = 0;
  bool ended = false;
  while (!ended && at + 2 <= f.size()) {
    const uint8_t a = f[at], b = f[at + 1];
    at += 2;
    if (a != 0) {
      column += a;
      ++encoded;
    } else if (b == 0 || b == 1) {
      EXPECT_EQ(column, w) << "line " << lines;
      column = 0;
      ++lines;
      ended = b == 1;
    } else {
      ASSERT_GE(b, 3) << "no deltas expected";
      column += b;
      at += b + (b & 1);
      ++absolute;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(at, f.size());
  EXPECT_EQ(lines, h);
  EXPECT_GT(encoded, absolute / 2);
  EXPECT_GT(absolute, encoded / 2);
}

}  // namespace
