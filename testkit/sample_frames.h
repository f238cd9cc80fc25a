// The frames of a bundled sample movie, for the tests that run two decoder builds side by
// side over every frame in stream order. Needs the AVI reader (vuro_media) and gtest.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avi_reader.h"

namespace testkit {

struct SampleCase {
  const char* file;  // in the samples folder
  int frames;        // its non-empty frames
};

// The case's name in test listings: the file's name without its extension.
inline std::string SampleCaseName(const testing::TestParamInfo<SampleCase>& param) {
  const std::string name = param.param.file;
  return name.substr(0, name.find('.'));
}

// Calls each(bytes, index) for every non-empty frame of the case's sample in stream order,
// then checks that the file read cleanly and had the case's number of frames. Stops at
// the first fatal failure, in each or in reading.
template <typename Each>
void ForEachSampleFrame(const SampleCase& c, const std::string& samples, Each each) {
  std::string error;
  auto reader = vuro::AviReader::Open(samples + "/" + c.file, &error);
  ASSERT_NE(reader, nullptr) << error;
  vuro::MovieChunk chunk;
  std::vector<uint8_t> data;
  int frames = 0;
  while (reader->Next(&chunk)) {
    if (chunk.kind != vuro::MovieChunk::kFrame || chunk.size == 0) continue;
    ASSERT_TRUE(reader->Read(chunk, &data)) << reader->error();
    each(data, frames);
    if (testing::Test::HasFatalFailure()) return;
    ++frames;
  }
  EXPECT_TRUE(reader->error().empty()) << reader->error();
  EXPECT_EQ(frames, c.frames);
}

// The stream's size, from the sample's header (a negative height is a top-down picture).
inline bool SampleSize(const SampleCase& c, const std::string& samples, uint32_t* width, uint32_t* height) {
  std::string error;
  auto reader = vuro::AviReader::Open(samples + "/" + c.file, &error);
  if (reader == nullptr) return false;
  const vuro::VideoStreamInfo& v = reader->video();
  *width = static_cast<uint32_t>(v.width);
  *height = static_cast<uint32_t>(v.height < 0 ? -v.height : v.height);
  return true;
}

}  // namespace testkit
