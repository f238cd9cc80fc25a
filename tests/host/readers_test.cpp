// What every container reader does alike, one typed test per behaviour over the AVI and
// the QuickTime reader: views that survive read-ahead refills, the bytes after a view
// poisoned, the reader chosen by content, a missing file named.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "avi_builder.h"
#include "avi_reader.h"
#include "qt_builder.h"
#include "quicktime_reader.h"
#include "reader_test_files.h"

namespace {

using readertest::Bytes;
using readertest::FrameData;
using vuro::MovieChunk;
using vuro::MovieReader;

// Each format: the layouts worth walking, its writer and how it interleaves a second
// stream, and its reader's Open.
struct AviFormat {
  using Options = avibuilder::Options;
  static constexpr const char* kName = "AVI";
  static constexpr const char* kIndexName = "idx1";  // of a movie in Options{}
  static constexpr const char* kExt = "avi";
  static constexpr const char* kOtherExt = "mov";
  static constexpr const char* kSample = "cinepak_320x240.avi";  // by another muxer
  // Each index kind; OpenDML in several AVIX parts.
  static std::vector<Options> Layouts() {
    std::vector<Options> layouts;
    for (avibuilder::Index index :
         {avibuilder::Index::kIdx1Relative, avibuilder::Index::kOpenDml, avibuilder::Index::kNone}) {
      Options o;
      o.index = index;
      o.audio = true;
      o.segmentBytes = 200000;
      layouts.push_back(o);
    }
    return layouts;
  }
  using Writer = avibuilder::AviWriter;
  static void Interleave(Options* o, bool on) { o->audio = on; }
  static void AddOther(Writer* w, const Bytes& b) { w->AddAudio(b.data(), static_cast<uint32_t>(b.size())); }
  static std::unique_ptr<MovieReader> Open(const std::string& path, std::string* error) {
    return vuro::AviReader::Open(path, error);
  }
};

struct QtFormat {
  using Options = qtbuilder::Options;
  static constexpr const char* kName = "QuickTime";
  static constexpr const char* kIndexName = "sample tables (stco, stss)";
  static constexpr const char* kExt = "mov";
  static constexpr const char* kOtherExt = "avi";
  static constexpr const char* kSample = "cinepak_320x240.mov";
  // Chunks of one and two samples, between sound chunks.
  static std::vector<Options> Layouts() {
    Options o;
    o.sound = true;
    o.chunkPattern = {1, 2};
    return {o};
  }
  using Writer = qtbuilder::QtWriter;
  static void Interleave(Options* o, bool on) { o->sound = on; }
  static void AddOther(Writer* w, const Bytes& b) { w->AddSound(b.data(), static_cast<uint32_t>(b.size())); }
  static std::unique_ptr<MovieReader> Open(const std::string& path, std::string* error) {
    return vuro::QuickTimeReader::Open(path, error);
  }
};

template <class Format>
class EveryReaderTest : public readertest::FilesTest {
 protected:
  std::string Named(const std::string& stem) { return Path(stem + "." + Format::kExt); }
  // A movie of these frames in layout o, each after 999 bytes of another stream when
  // interleaved.
  static bool WriteMovie(const std::string& path, typename Format::Options o, const std::vector<Bytes>& frames,
                    bool interleaved) {
    Format::Interleave(&o, interleaved);
    typename Format::Writer w(path, o);
    const Bytes other(999, 0x80);
    for (const Bytes& f : frames) {
      if (interleaved) Format::AddOther(&w, other);
      w.AddFrame(f.data(), static_cast<uint32_t>(f.size()));
    }
    const bool ok = w.Finish();
    EXPECT_TRUE(ok) << w.error();
    return ok;
  }
};

// No name generator: CTest's discovery names typed tests well only by index, as
// EveryReaderTest.<test><(anonymous namespace)::AviFormat>.
using Formats = testing::Types<AviFormat, QtFormat>;
TYPED_TEST_SUITE(EveryReaderTest, Formats);

TYPED_TEST(EveryReaderTest, ViewsHoldTheWrittenBytesAcrossReadAheadRefills) {
  // Around the 64 KiB window, larger than it, and empty.
  const uint32_t sizes[] = {1000, 30001, 40000, 300000, 3, 65536, 0, 65535, 5000, 131071, 7};
  std::vector<Bytes> want;
  for (size_t i = 0; i < std::size(sizes); ++i) want.push_back(FrameData(static_cast<int>(i), sizes[i]));
  int layout = 0;
  for (const auto& o : TypeParam::Layouts()) {
    SCOPED_TRACE("layout " + std::to_string(layout++));
    const std::string path = this->Named("views");
    ASSERT_TRUE(this->WriteMovie(path, o, want, true));
    std::string error;
    auto r = TypeParam::Open(path, &error);
    ASSERT_NE(r, nullptr) << error;
    for (int pass = 0; pass < 2; ++pass) {
      size_t n = 0;
      MovieChunk c;
      while (r->Next(&c) && n < want.size()) {
        const uint8_t* data = nullptr;
        ASSERT_TRUE(r->View(c, &data)) << r->error();
        ASSERT_EQ(c.size, want[n].size()) << "frame " << n;
        EXPECT_TRUE(c.size == 0 || memcmp(data, want[n].data(), c.size) == 0) << "frame " << n;
        ++n;
      }
      EXPECT_EQ(r->error(), "");
      EXPECT_EQ(n, want.size());
      r->Rewind();
    }
  }
}

#ifdef READER_TEST_ASAN
// The read-ahead window holds the chunks that follow a viewed one; a decoder reading past
// its source's end must still be caught as with a buffer of the chunk's own size.
TYPED_TEST(EveryReaderTest, BytesAfterAViewedChunkArePoisoned) {
  std::vector<Bytes> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(FrameData(i, 13));  // odd: the end falls inside a shadow granule
  const std::string path = this->Named("poison");
  ASSERT_TRUE(this->WriteMovie(path, typename TypeParam::Options{}, frames, false));
  std::string error;
  auto r = TypeParam::Open(path, &error);
  ASSERT_NE(r, nullptr) << error;
  readertest::ExpectViewsEndPoisoned(r.get(), 4);
}
#endif

// The reader is chosen by what the file holds, whatever its name says.
TYPED_TEST(EveryReaderTest, OpenMovieChoosesTheReaderByContent) {
  const std::vector<Bytes> frames = {Bytes(32, 0), FrameData(1, 7)};
  for (const std::string& name : {std::string("no-extension"), std::string("really.") + TypeParam::kOtherExt}) {
    SCOPED_TRACE(name);
    const std::string path = this->Path(name);
    ASSERT_TRUE(this->WriteMovie(path, typename TypeParam::Options{}, frames, false));
    std::string error;
    auto r = vuro::OpenMovie(path, &error);
    ASSERT_NE(r, nullptr) << error;
    EXPECT_STREQ(r->containerName(), TypeParam::kName);
    EXPECT_EQ(r->indexName(), TypeParam::kIndexName);
  }
  {
    const Bytes bytes = readertest::ReadFile(readertest::SamplePath(TypeParam::kSample));
    const std::string sample = this->Write(std::string("sample.") + TypeParam::kOtherExt, bytes);
    std::string error;
    auto r = vuro::OpenMovie(sample, &error);
    ASSERT_NE(r, nullptr) << error;
    EXPECT_STREQ(r->containerName(), TypeParam::kName);
  }
  // A file no reader recognises gets the first reader's refusal, naming the file.
  const std::string other = this->Named("other");
  { std::ofstream(other, std::ios::binary) << "OggS and more bytes"; }
  std::string error;
  EXPECT_EQ(vuro::OpenMovie(other, &error), nullptr);
  EXPECT_EQ(error, other + ": not a RIFF file (it starts with 'OggS')");
  EXPECT_EQ(vuro::OpenMovie(this->Named("missing"), &error), nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TYPED_TEST(EveryReaderTest, MissingFileIsNamed) {
  std::string error;
  const std::string path = this->dir_ + "/no such file." + TypeParam::kExt;
  EXPECT_EQ(TypeParam::Open(path, &error), nullptr);
  EXPECT_EQ(error.rfind(path + ": cannot open", 0), 0u) << error;
  EXPECT_EQ(TypeParam::Open(this->dir_, &error), nullptr);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

}  // namespace
