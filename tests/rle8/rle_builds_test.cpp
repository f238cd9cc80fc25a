// The two builds of the RLE8 decoder: which one a process gets, and the same pixels from
// both on real movies. (Every case of rle_decode_test.cpp runs through both as well, and
// the fuzz target compares them on every input.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guarded_pixels.h"
#include "rle_decode.h"
#include "rle_module.h"
#include "sample_frames.h"

extern "C" ULONG ModuleInitTerm(HMODULE, ULONG);

namespace {

// A process's attach installs the wide build wherever it is built and the probe finds what
// it needs; the baseline everywhere else, and always in a build without the wide one.
// (Module handle 0 has no shared area, so the attach itself fails after the choice.)
TEST(RleBuilds, TheAttachInstallsTheBuildTheProbeChooses) {
#if RLE_HAS_WIDE
  const PFNRLEDECODE expected = rle::ProbeWide() ? RleDecodeFrameWide : RleDecodeFrame;
#else
  const PFNRLEDECODE expected = RleDecodeFrame;
  EXPECT_EQ(rle::ProbeWide(), 0u);
#endif
  const PFNRLEDECODE before = rle::g_pfnDecode;
  rle::g_pfnDecode = nullptr;
  (void)ModuleInitTerm(0, 0);
  EXPECT_EQ(rle::g_pfnDecode, expected);
  EXPECT_EQ(rle::ChooseBuild(), expected);
  (void)ModuleInitTerm(0, 1);
  rle::g_pfnDecode = before;
}

using testkit::SampleCase;

class RleBuildSamples : public testing::TestWithParam<SampleCase> {};

// Every frame of a sample in stream order, each build into its own picture (so that
// inter frames land on that build's own previous picture): the same pixels after each.
TEST_P(RleBuildSamples, BothBuildsDecodeEveryFrameToTheSamePixels) {
#if RLE_HAS_WIDE
  if (!rle::ProbeWide()) GTEST_SKIP() << "this processor runs the baseline build only";
  uint32_t cx = 0, h = 0;
  ASSERT_TRUE(testkit::SampleSize(GetParam(), VURO_SAMPLES_DIR, &cx, &h));
  const ULONG w = cx + (cx & 1);
  testkit::Picture base(w, h), wide(w, h);
  const USHORT* pal = testkit::Palette();
  testkit::ForEachSampleFrame(GetParam(), VURO_SAMPLES_DIR, [&](const std::vector<uint8_t>& data, int frame) {
    RleDecodeFrame(data.data(), static_cast<ULONG>(data.size()), base.pixels(), w, h, pal);
    RleDecodeFrameWide(data.data(), static_cast<ULONG>(data.size()), wide.pixels(), w, h, pal);
    ASSERT_TRUE(base.Image() == wide.Image()) << "frame " << frame;
    ASSERT_TRUE(base.GuardsIntact() && wide.GuardsIntact()) << "frame " << frame;
  });
#else
  GTEST_SKIP() << "no wide build in this build (another processor family, or VURO_WIDE_BUILDS off)";
#endif
}

INSTANTIATE_TEST_SUITE_P(Samples, RleBuildSamples,
                         testing::Values(SampleCase{"rle8_160x120.avi", 20},
                                         SampleCase{"rle8_161x121.avi", 20},
                                         SampleCase{"rle8_pc_320x240.avi", 30}),
                         testkit::SampleCaseName);

}  // namespace
