// Damaged and made-up frames: both builds must stay inside the source (exact-size heap
// copies), inside the destination (guard bytes) and inside the 16 table pairs, and must
// leave identical images and tables.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cvid_frame_builder.h"
#include "cvid_rig.h"
#include "test_support.h"

namespace cvidtest {
namespace {

class CvidRobustness : public CvidFixture {
 protected:
  // Decodes frames in order on one rig per build, starting from the same state, and
  // checks bounds and agreement after each frame. Each frame keeps at most len bytes in
  // the source.
  void DecodeBoth(Rig start, const std::vector<Bytes>& frames, size_t len = SIZE_MAX) {
    Rig a = start;
    Rig b = start;
    for (size_t i = 0; i < frames.size(); ++i) {
      const size_t n = len < frames[i].size() ? len : frames[i].size();
      const ULONG ra = a.Decode(frames[i], kBuilds[0].decode, n);
      const ULONG rb = b.Decode(frames[i], kBuilds[1].decode, n);
      ASSERT_EQ(ra, rb) << "frame " << i;
      ASSERT_TRUE(a.GuardsIntact()) << "frame " << i;
      ASSERT_TRUE(b.GuardsIntact()) << "frame " << i;
      ASSERT_TRUE(a.SameStateAs(b)) << "frame " << i;
    }
  }
};

// The frame all damage starts from: three strips with every chunk kind, on 64x48.
constexpr uint32_t kCx = 64;
constexpr uint32_t kCy = 48;

Bytes ValidFrame(FrameBuilder& f) {
  f = FrameBuilder(0, kCx, kCy);
  Prng r(7);
  std::vector<Block> skipped = RandomBlocks(r, 64, true);
  skipped[31] = V4(1, 2, 3, 4);  // a coded block across a flag-word boundary
  f.Strip(16)
      .Chunk(kV4Full6, FullUpdate(RandomEntries(r, 256, 6)))
      .Chunk(kV1Sel6, SelectiveUpdate({{0, r.Fill(6)}, {31, r.Fill(6)}, {200, r.Fill(6)}}))
      .Chunk(kAllCoded, AllCoded(RandomBlocks(r, 64, false)));
  f.Strip(16)
      .Chunk(kV4Sel4, SelectiveUpdate({{3, r.Fill(4)}, {64, r.Fill(4)}, {255, r.Fill(4)}}))
      .Chunk(0x2A, r.Fill(6))
      .Chunk(kSkipCoded, SkipCoded(skipped));
  f.Strip(16)
      .Chunk(kV1Full4, FullUpdate(RandomEntries(r, 100, 4)))
      .Chunk(kV4Full4, FullUpdate(RandomEntries(r, 20, 4)))
      .Chunk(kAllV1, r.Fill(64));
  return f.Build();
}

TEST_F(CvidRobustness, DamagedSizeFieldStaysInBoundsAndBuildsAgree) {
  FrameBuilder f;
  const Bytes valid = ValidFrame(f);
  std::vector<size_t> fields = f.StripSizeFields();
  fields.insert(fields.end(), f.ChunkSizeFields().begin(), f.ChunkSizeFields().end());
  int frames = 0;
  for (const size_t at : fields) {
    const uint32_t original = (uint32_t{valid[at]} << 16) | (uint32_t{valid[at + 1]} << 8) |
                              valid[at + 2];
    // Bytes from the field's record start to the source end, and a little beyond.
    const uint32_t toEnd = static_cast<uint32_t>(valid.size() - (at - 1));
    const uint32_t values[] = {0,          1,         2,         3,          4,
                               5,          11,        12,        13,         original - 1,
                               original + 1, toEnd - 1, toEnd,     toEnd + 1, toEnd + 200,
                               0x7FFF,     0x8000,    0xFFFF,    0x10000,    0x10000 + original,
                               0x7FFFFF,   0x800000,  0xFFFFFF};
    for (const uint32_t v : values) {
      SCOPED_TRACE(testing::Message() << "field at " << at << " = " << v);
      Bytes damaged = valid;
      PutBe24(damaged, at, v & 0xFFFFFF);
      DecodeBoth(Rig(kCx, kCy), {damaged});
      ++frames;
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(frames, 100);
}

TEST_F(CvidRobustness, DamagedHeaderFieldStaysInBoundsAndBuildsAgree) {
  FrameBuilder f;
  const Bytes valid = ValidFrame(f);
  struct Patch {
    size_t at;
    uint32_t value;
  };
  std::vector<Patch> patches;
  for (const uint32_t v : {0u, 1u, 2u, 3u, 4u, 16u, 17u, 0xFFFFu}) patches.push_back({8, v});
  for (const size_t s : f.StripSizeFields())
    for (const uint32_t v : {0u, 3u, 0xFFFFu}) patches.push_back({s + 7, v});  // strip height
  for (const Patch& p : patches) {
    SCOPED_TRACE(testing::Message() << "field at " << p.at << " = " << p.value);
    Bytes damaged = valid;
    PutBe16(damaged, p.at, p.value);
    damaged[0] = 0;
    DecodeBoth(Rig(kCx, kCy), {damaged});
    damaged[0] = 1;
    DecodeBoth(Rig(kCx, kCy), {damaged});
    if (HasFatalFailure()) return;
  }
}

// Every flag word at its worst case, where one bound check covers the most bytes: 8
// all-ones words of selective updates, 0x30 words of 32 V4 blocks, and 0x31 words whose
// first bit completes the previous word's coded block and whose last bit starts the next
// (16 V4 blocks, then a flag word read mid-block). 256 x 12.
Bytes WorstCaseFrame() {
  std::map<uint32_t, Bytes> all6;
  std::map<uint32_t, Bytes> all4;
  for (uint32_t i = 0; i < 256; ++i) {
    all6[i] = Bytes(6, static_cast<uint8_t>(i));
    all4[i] = Bytes(4, static_cast<uint8_t>(i));
  }
  std::vector<Block> v4s(64, V4(1, 2, 3, 4));
  std::vector<Block> straddling = v4s;
  straddling[0] = Skip();
  FrameBuilder f(0, 256, 12);
  f.Strip(4).Chunk(kV4Sel6, SelectiveUpdate(all6)).Chunk(kAllCoded, AllCoded(v4s));
  f.Strip(4).Chunk(kSkipCoded, SkipCoded(straddling));
  f.Strip(4).Chunk(kV1Sel4, SelectiveUpdate(all4)).Chunk(kAllV1, Bytes(64, 7));
  return f.Build();
}

TEST_F(CvidRobustness, TruncatedFrameStaysInBoundsAndBuildsAgree) {
  FrameBuilder f;
  const Bytes valid = ValidFrame(f);
  const Bytes worst = WorstCaseFrame();
  for (size_t len = 0; len <= valid.size(); ++len) {
    SCOPED_TRACE(testing::Message() << "length " << len);
    DecodeBoth(Rig(kCx, kCy), {valid}, len);
    if (HasFatalFailure()) return;
  }
  for (size_t len = 0; len <= worst.size(); ++len) {
    SCOPED_TRACE(testing::Message() << "worst case, length " << len);
    DecodeBoth(Rig(256, 12), {worst}, len);
    if (HasFatalFailure()) return;
  }
}

// Made-up frames in sequences, so that tables and images carry over, on geometries with
// widths and heights that are not multiples of 4.
TEST_F(CvidRobustness, BuildsAgreeOnMadeUpFrames) {
  const uint32_t sizes[][2] = {{64, 48}, {30, 22}, {4, 4}, {132, 9}, {16, 243}, {318, 20}};
  uint32_t seed = 1;
  for (const auto& sz : sizes) {
    SCOPED_TRACE(testing::Message() << sz[0] << "x" << sz[1]);
    std::vector<Bytes> frames;
    frames.push_back(KeyFrame(sz[0], sz[1], 1 + seed % 3, seed));
    for (int i = 0; i < 30; ++i) frames.push_back(MixedFrame(sz[0], sz[1], ++seed));
    DecodeBoth(Rig(sz[0], sz[1]), frames);
    if (HasFatalFailure()) return;
  }
}

// Noise: random bytes after a plausible frame header, and random bytes throughout.
TEST_F(CvidRobustness, BuildsAgreeOnNoise) {
  Prng r(99);
  std::vector<Bytes> frames;
  for (int i = 0; i < 300; ++i) {
    Bytes b = r.Fill(r.Below(600));
    if (i % 2 == 0 && b.size() >= 22) {
      b[8] = 0;
      b[9] = static_cast<uint8_t>(1 + r.Below(20));  // strip count
      b[10 + 2] = static_cast<uint8_t>(r.Below(3));  // strip size at most 0x2FF
    }
    frames.push_back(b);
  }
  DecodeBoth(Rig(40, 36), frames);
}

// The module as a host loads it: its frames, decoded through CvidCodecEntry into the
// host's buffer, give what the decoder gives when called directly, and its unrecognised
// chunks reach the tone sink.
TEST_F(CvidRobustness, LoadedModuleAgreesWithDirectDecode) {
  testsupport::LoadedModule mod("VUROCVID");
  ASSERT_TRUE(mod.ok()) << mod.error();
  const uint32_t cx = 30;
  const uint32_t cy = 22;
  ULONG handle = 0;
  ASSERT_EQ(testsupport::OpenInstance(mod.entry(), &handle, cx, cy, 24, nullptr), CODEC_OK);
  Rig direct(cx, cy);
  direct.ClearTables();
  Bytes dst = direct.ImageBytes();
  std::vector<Bytes> frames = {KeyFrame(cx, cy, 2, 5)};
  for (uint32_t seed = 10; seed < 40; ++seed) frames.push_back(MixedFrame(cx, cy, seed));
  frames.push_back(FrameBuilder(0).Strip(4).Chunk(0x2A, {}).Chunk(0x28, {}).Build());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    const int tonesBefore = tones_.count;
    // Exact-size copies, as the rig makes for its own decode.
    std::vector<uint8_t> src(frames[i]);
    ASSERT_EQ(testsupport::Decompress(mod.entry(), &handle, src.data(),
                                      static_cast<ULONG>(src.size()), dst.data(),
                                      static_cast<ULONG>(dst.size())),
              CODEC_OK);
    const int moduleTones = tones_.count - tonesBefore;
    direct.Decode(frames[i], kBuilds[1].decode);
    ASSERT_EQ(dst, direct.ImageBytes());
    EXPECT_EQ(tones_.count - tonesBefore - moduleTones, moduleTones);
  }
  EXPECT_GE(tones_.count, 4);
  EXPECT_EQ(mod(&handle, MMIOM_CODEC_CLOSE), CODEC_OK);
}

}  // namespace
}  // namespace cvidtest
