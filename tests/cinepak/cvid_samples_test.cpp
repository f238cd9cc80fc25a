// The two decoder builds on real movies: every frame of every Cinepak sample, decoded in
// stream order by each build into its own picture and tables, gives the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cvid_rig.h"
#include "sample_frames.h"

namespace {

using testkit::SampleCase;

class CvidSamples : public testing::TestWithParam<SampleCase> {};

TEST_P(CvidSamples, BothBuildsDecodeEveryFrameToTheSameBytes) {
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(testkit::SampleSize(GetParam(), VURO_SAMPLES_DIR, &width, &height));
  cvidtest::Rig bswap(width, height);
  cvidtest::Rig plain(width, height);
  bswap.ClearTables();
  plain.ClearTables();
  testkit::ForEachSampleFrame(GetParam(), VURO_SAMPLES_DIR, [&](const std::vector<uint8_t>& data, int frame) {
    bswap.Decode(data, CvidDecodeFrameBswap);
    plain.Decode(data, CvidDecodeFramePlain);
    ASSERT_TRUE(bswap.SameStateAs(plain)) << "frame " << frame;
    ASSERT_TRUE(bswap.GuardsIntact());
  });
}

INSTANTIATE_TEST_SUITE_P(Samples, CvidSamples,
                         testing::Values(SampleCase{"cinepak_320x240.avi", 30},
                                         SampleCase{"cinepak_gray_176x144.avi", 30},
                                         SampleCase{"cinepak_640x480.avi", 100},
                                         SampleCase{"cinepak_bigstrip_1280x720.avi", 6}),
                         testkit::SampleCaseName);

}  // namespace
