// The two builds of the RLE8 decoder: which one a process gets, and the same pixels from
// both on real movies. (Every case of rle_decode_test.cpp runs through both as well, and
// the fuzz target compares them on every input.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "guarded_pixels.h"
#include "rle_decode.h"
#include "rle_module.h"
#include "sample_frames.h"

namespace {

// Sets an environment variable for one scope, and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

PFNRLEDECODE WideOrBaseline() {
#if RLE_HAS_WIDE
  if (rle::ProbeWide()) return RleDecodeFrameWide;
#endif
  return RleDecodeFrame;
}

// The wide build wherever the probe finds it, and the baseline build whenever
// VURO_BASELINE asks for it, so that CI runs the baseline on a processor that has both.
TEST(RleBuilds, ProbeChoosesAndTheBaselineSettingOverrides) {
  struct {
    const char* value;  // null: not set
    bool baseline;
  } const cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (const auto& c : cases) {
    ScopedEnv env("VURO_BASELINE", c.value);
    EXPECT_EQ(rle::ChooseBuild(), c.baseline ? RleDecodeFrame : WideOrBaseline())
        << (c.value ? c.value : "(unset)");
  }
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
  GTEST_SKIP() << "no wide build on this processor family";
#endif
}

INSTANTIATE_TEST_SUITE_P(Samples, RleBuildSamples,
                         testing::Values(SampleCase{"rle8_160x120.avi", 20},
                                         SampleCase{"rle8_161x121.avi", 20},
                                         SampleCase{"rle8_pc_320x240.avi", 30}),
                         testkit::SampleCaseName);

}  // namespace
