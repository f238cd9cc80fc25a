// The two decoder builds on real movies: every frame of every Cinepak sample, decoded in
// stream order by each build into its own picture and tables, gives the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avi_reader.h"
#include "cvid_rig.h"

namespace {

struct SampleCase {
  const char* file;
  // Count of non-empty frame chunks in the file, checked after the loop, so a movie that stops
  // early fails the test.
  int frames;
};

class CvidSamples : public testing::TestWithParam<SampleCase> {};

TEST_P(CvidSamples, BothBuildsDecodeEveryFrameToTheSameBytes) {
  const std::string path = std::string(VURO_SAMPLES_DIR) + "/" + GetParam().file;
  std::string error;
  auto reader = vuro::AviReader::Open(path, &error);
  ASSERT_NE(reader, nullptr) << error;
  const vuro::VideoStreamInfo& v = reader->video();
  // A negative height, as top-down pictures have, is turned positive first: -240 gives 240, where
  // a bare cast to unsigned would give over four billion rows.
  cvidtest::Rig bswap(static_cast<uint32_t>(v.width), static_cast<uint32_t>(v.height < 0 ? -v.height : v.height));
  cvidtest::Rig plain(static_cast<uint32_t>(v.width), static_cast<uint32_t>(v.height < 0 ? -v.height : v.height));
  // The rig fills its tables with filler bytes; zeros are what a frame sees that uses an entry
  // before loading it.
  bswap.ClearTables();
  plain.ClearTables();
  vuro::MovieChunk chunk;
  std::vector<uint8_t> data;
  int frames = 0;
  while (reader->Next(&chunk)) {
    if (chunk.kind != vuro::MovieChunk::kFrame || chunk.size == 0) continue;
    ASSERT_TRUE(reader->Read(chunk, &data)) << reader->error();
    bswap.Decode(data, CvidDecodeFrameBswap);
    plain.Decode(data, CvidDecodeFramePlain);
    // Picture and tables carry over to the next frame, so comparing here names the first frame
    // that differs.
    ASSERT_TRUE(bswap.SameStateAs(plain)) << "frame " << frames;
    // Equality alone would pass if both builds overran the picture in the same way.
    ASSERT_TRUE(bswap.GuardsIntact());
    ++frames;
  }
  EXPECT_TRUE(reader->error().empty()) << reader->error();
  EXPECT_EQ(frames, GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(Samples, CvidSamples,
                         testing::Values(SampleCase{"cinepak_320x240.avi", 30},
                                         SampleCase{"cinepak_gray_176x144.avi", 30},
                                         SampleCase{"cinepak_640x480.avi", 100},
                                         SampleCase{"cinepak_bigstrip_1280x720.avi", 6}),
                         [](const testing::TestParamInfo<SampleCase>& param) {
                           // Test names may hold only letters, digits and underscores, so the
                           // extension goes: "cinepak_320x240.avi" becomes "cinepak_320x240".
                           std::string name = param.param.file;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
