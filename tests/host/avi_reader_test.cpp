#include "avi_reader.h"
#include "file_source.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "avi_builder.h"
#include "reader_test_files.h"

namespace {

using vuro::MovieChunk;
using vuro::AviIndex;
using vuro::AviReader;
using vuro::Rgb;
using vuro::FourCC;
using vuro::MakeFourCC;

using namespace readertest;  // Bytes, FrameData, GetLe32, PutLe32, ReadFile, SamplePath, WriteFile


// Offset of the header of a top-level child of the RIFF 'AVI ' chunk.
uint64_t FindInRiff(const Bytes& b, FourCC id) {
  for (uint64_t pos = 12; pos + 8 <= b.size();) {
    if (GetLe32(b, pos) == id) return pos;
    pos += 8 + ((GetLe32(b, pos + 4) + 1) & ~1u);
  }
  return 0;
}

// A chunk by value, with its bytes. It leaves out the file offset on purpose, so that the same
// movie written in different layouts compares equal. The keyframe mark does take part in the
// comparison.
struct Seen {
  MovieChunk::Kind kind;
  uint32_t size;
  bool keyframe;
  Bytes data;
  bool operator==(const Seen&) const = default;
};

// Walks every chunk, reading each; stops on error. The bound catches a walk that loops.
std::vector<Seen> Walk(AviReader* r, std::vector<MovieChunk>* chunks = nullptr) {
  // The walk starts where the cursor stands and does not rewind, so a caller who wants a second
  // pass calls Rewind() first.
  std::vector<Seen> seen;
  MovieChunk c;
  // A chunk takes at least its 8-byte header, so a file of N bytes cannot hold more than N / 8 of
  // them; the 2 is slack.
  const uint64_t bound = r->fileSize() / 8 + 2;
  while (r->Next(&c)) {
    Seen s{c.kind, c.size, c.keyframe, {}};
    // EXPECT rather than ASSERT, since the fatal form can only be used in a function that returns
    // void.
    EXPECT_TRUE(r->Read(c, &s.data)) << r->error();
    EXPECT_EQ(s.data.size(), c.size);
    seen.push_back(std::move(s));
    // Callers that need offsets ask for the raw chunks here, because Seen does not keep them.
    if (chunks != nullptr) chunks->push_back(c);
    if (seen.size() > bound) {
      ADD_FAILURE() << "walk does not end";
      break;
    }
  }
  // A walk cut short by an error returns what came before it, so the caller has to check error()
  // as well as the list.
  return seen;
}

// Adds nothing of its own; Path(), Write() and dir_ used by the tests come from the base fixture.
class AviReaderTest : public readertest::FilesTest {};

// ---------------------------------------------------------------------------------------
// Samples

struct SampleCase {
  const char* file;
  // Either four characters or a plain number: the RLE8 samples have 1 here.
  FourCC compression;
  int32_t width, height;
  uint16_t bitCount;
  // Counts pictures only; palette changes are chunks too but are left out of this number.
  size_t frames;
  size_t paletteEntries;
  // Frame numbers counted from 0, with palette changes not counted.
  std::vector<size_t> keyframes;
  // How many frames have gone by when the palette change arrives: 8 means the change sits between
  // frame 7 and frame 8.
  std::vector<size_t> paletteChangesBeforeFrame;
};

// The expected values were fixed along with the files, so replacing a sample means updating its
// row. The two "_pc_" rows are the ones with palette changes in the stream.
const SampleCase kSamples[] = {
    {"cinepak_320x240.avi", MakeFourCC("cvid"), 320, 240, 24, 30, 0, {0, 15}, {}},
    {"cinepak_gray_176x144.avi", MakeFourCC("cvid"), 176, 144, 24, 30, 0, {0, 12, 24}, {}},
    {"cinepak_640x480.avi", MakeFourCC("cvid"), 640, 480, 24, 100, 0, {0, 25, 50, 75}, {}},
    {"cinepak_bigstrip_1280x720.avi", MakeFourCC("cvid"), 1280, 720, 24, 6, 0, {0}, {}},
    {"video1_16bit_320x240.avi", MakeFourCC("MSVC"), 320, 240, 16, 30, 0, {0, 26}, {}},
    {"video1_8bit_160x120.avi", MakeFourCC("CRAM"), 160, 120, 8, 20, 256, {0, 10}, {}},
    {"video1_8bit_pc_320x240.avi", MakeFourCC("CRAM"), 320, 240, 8, 30, 256, {0, 10, 20}, {8, 18}},
    {"rle8_160x120.avi", 1, 160, 120, 8, 20, 256, {0, 10}, {}},
    {"rle8_pc_320x240.avi", 1, 320, 240, 8, 30, 256, {0, 10, 20}, {8, 18}},
    {"rle8_161x121.avi", 1, 161, 121, 8, 20, 256, {0, 10}, {}},
};

TEST(AviReaderSamples, GivesCodecGeometryFramesKeyframesAndPaletteChanges) {
  for (const SampleCase& s : kSamples) {
    SCOPED_TRACE(s.file);
    std::string error;
    auto r = AviReader::Open(SamplePath(s.file), &error);
    // A fatal failure leaves the whole test, so the samples after this one are not looked at.
    ASSERT_NE(r, nullptr) << error;
    const vuro::VideoStreamInfo& v = r->video();
    EXPECT_EQ(v.streamIndex, 0u);
    // Compared as text so that a mismatch prints readable codes instead of two integers.
    EXPECT_EQ(vuro::FourCCText(v.compression), vuro::FourCCText(s.compression));
    EXPECT_EQ(v.width, s.width);
    EXPECT_EQ(v.height, s.height);
    EXPECT_EQ(v.bitCount, s.bitCount);
    EXPECT_EQ(v.palette.size(), s.paletteEntries);
    EXPECT_EQ(v.declaredFrames, s.frames);
    EXPECT_EQ(r->index(), AviIndex::kIdx1Relative);

    size_t frames = 0;
    std::vector<size_t> keys, changes;
    MovieChunk c;
    Bytes data;
    while (r->Next(&c)) {
      ASSERT_TRUE(r->Read(c, &data)) << r->error();
      if (c.kind == MovieChunk::kPaletteChange) {
        // The counter holds the number of the next frame at this point, which is what
        // paletteChangesBeforeFrame records.
        changes.push_back(frames);
        // Starts at a value the samples do not use, so the check for 0 below proves that the
        // parser wrote it.
        uint32_t first = 99;
        std::vector<Rgb> entries;
        ASSERT_TRUE(vuro::ParsePaletteChange(data.data(), data.size(), &first, &entries));
        EXPECT_EQ(first, 0u);
        // Both changes in a "_pc_" sample replace the lower half of the palette, entries 0 to 127.
        EXPECT_EQ(entries.size(), 128u);
      } else {
        if (c.keyframe) keys.push_back(frames);
        ++frames;
      }
    }
    // Next() also returns false on a fault, so without this check a walk that broke off would show
    // up only as a wrong count.
    EXPECT_EQ(r->error(), "");
    EXPECT_EQ(frames, s.frames);
    EXPECT_EQ(keys, s.keyframes);
    EXPECT_EQ(changes, s.paletteChangesBeforeFrame);
  }
}

TEST(AviReaderSamples, StrfColourTableIsReadAsRedGreenBlue) {
  const std::string path = SamplePath("rle8_160x120.avi");
  const Bytes b = ReadFile(path);
  std::string error;
  auto r = AviReader::Open(path, &error);
  ASSERT_NE(r, nullptr) << error;
  // strf data at 164 + 8; the colour table follows its 40-byte header as blue, green, red, 0.
  const uint64_t table = 164 + 8 + 40;
  // One entry near the start, one in the middle and the last. The table begins at 212, so entry
  // 100 has its blue byte at 212 + 400 = 612. Entry 0 is left out.
  for (size_t i : {size_t{1}, size_t{100}, size_t{255}}) {
    EXPECT_EQ(r->video().palette[i].blue, b[table + 4 * i]);
    EXPECT_EQ(r->video().palette[i].green, b[table + 4 * i + 1]);
    EXPECT_EQ(r->video().palette[i].red, b[table + 4 * i + 2]);
  }
}

// Rewrites a sample's idx1 and expects the same chunks back through the index kind given.
struct IndexDamage {
  const char* name;
  // Gets the offsets of the idx1 chunk header and of the header of the LIST that holds 'movi'. The
  // mutations keep the length of the file, so the chunks themselves stay where they were.
  std::function<void(Bytes*, uint64_t idx1, uint64_t movi)> mutate;
  // The kind of index the reader should settle on after the damage, which also decides the
  // keyframe marks expected.
  AviIndex expected;
};

// Has a name of its own so that this test, which works on samples, is grouped apart from those on
// built files.
class AviReaderSampleIndexTest : public AviReaderTest {};

TEST_F(AviReaderSampleIndexTest, MissingWrongOrAbsoluteIdx1StillGivesEveryChunk) {
  const IndexDamage cases[] = {
      {"idx1 renamed to JUNK (no index)", [](Bytes* b, uint64_t idx1, uint64_t) { PutLe32(b, idx1, MakeFourCC("JUNK")); },
       AviIndex::kScan},
      {"every offset off by 2 (index points nowhere)",
       [](Bytes* b, uint64_t idx1, uint64_t) {
         for (uint64_t e = idx1 + 8; e + 16 <= idx1 + 8 + GetLe32(*b, idx1 + 4); e += 16) PutLe32(b, e + 8, GetLe32(*b, e + 8) + 2);
       },
       AviIndex::kScan},
      {"offsets made absolute",
       [](Bytes* b, uint64_t idx1, uint64_t movi) {
         for (uint64_t e = idx1 + 8; e + 16 <= idx1 + 8 + GetLe32(*b, idx1 + 4); e += 16)
           PutLe32(b, e + 8, GetLe32(*b, e + 8) + static_cast<uint32_t>(movi + 8));
       },
       AviIndex::kIdx1Absolute},
  };
  for (const char* file : {"rle8_pc_320x240.avi", "cinepak_320x240.avi"}) {
    const std::string original = SamplePath(file);
    std::string error;
    auto ref = AviReader::Open(original, &error);
    ASSERT_NE(ref, nullptr) << error;
    const std::vector<Seen> want = Walk(ref.get());
    for (const IndexDamage& d : cases) {
      SCOPED_TRACE(std::string(file) + ": " + d.name);
      Bytes b = ReadFile(original);
      const uint64_t idx1 = FindInRiff(b, MakeFourCC("idx1"));
      const uint64_t movi = FindInRiff(b, MakeFourCC("LIST"));  // hdrl comes first
      uint64_t moviList = movi;
      while (GetLe32(b, moviList + 8) != MakeFourCC("movi")) moviList += 8 + ((GetLe32(b, moviList + 4) + 1) & ~1u);
      ASSERT_NE(idx1, 0u);
      d.mutate(&b, idx1, moviList);
      auto r = AviReader::Open(Write("damaged.avi", b), &error);
      ASSERT_NE(r, nullptr) << error;
      EXPECT_EQ(r->index(), d.expected);
      std::vector<Seen> got = Walk(r.get());
      EXPECT_EQ(r->error(), "");
      std::vector<Seen> expect = want;
      if (d.expected == AviIndex::kScan) {
        for (Seen& s : expect) s.keyframe = true;  // nothing says otherwise without an index
      }
      // Without an index the marks mean nothing, and the reader says so.
      EXPECT_EQ(r->keyMarks(), d.expected == AviIndex::kScan ? vuro::MovieReader::KeyMarks::kNone
                                                             : vuro::MovieReader::KeyMarks::kAll);
      EXPECT_TRUE(got == expect);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Files made here

struct Layout {
  std::vector<uint64_t> videoAt;  // chunk headers of the video stream, in order
};

// Eight frames of odd and even sizes (one empty, one "db"), keyframes 0, 3, 6, a palette
// change before frame 3, junk after frame 2, audio before each frame when asked.
std::vector<Seen> WriteStandardMovie(avibuilder::AviWriter* w, const avibuilder::Options& o, bool rec,
                                     Layout* layout = nullptr) {
  // Collects the 9 chunks a reader should deliver, 8 frames and the palette change, with the marks
  // an index would give. The caller still has to call Finish() before the file can be read.
  std::vector<Seen> want;
  const Bytes audio(16, 0x80);
  for (int i = 0; i < 8; ++i) {
    // With rec lists, the audio, the palette change, the frame and the junk of one round share a
    // list.
    if (rec) w->BeginRecord();
    if (o.audio) w->AddAudio(audio.data(), static_cast<uint32_t>(audio.size()));
    if (i == 3) {
      const std::vector<Rgb> entries = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
      // The record is a 4-byte header and 3 entries of 4 bytes, hence the 16 in the expected
      // chunk. It goes in before the frame it applies to.
      const uint64_t at = w->AddPaletteChange(10, entries);
      if (layout != nullptr) layout->videoAt.push_back(at);
      // first 10, 3 entries, flags 0, then red, green, blue, flags for each
      want.push_back({MovieChunk::kPaletteChange, 16, false, {10, 3, 0, 0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}});
    }
    // Gives 3, 8, 13, 18, 23, 0, 33 and 38 bytes. The odd ones make the reader skip a pad byte,
    // and the empty frame 5 must still be delivered as a chunk.
    const uint32_t size = i == 5 ? 0 : 3 + 5 * static_cast<uint32_t>(i);
    const bool key = i % 3 == 0;
    const Bytes data = FrameData(i, size);
    // Frame 6 carries the id ending in "db"; the reader has to treat it as a frame just like "dc".
    const uint64_t at =
        w->AddChunk(w->VideoId(i == 6 ? "db" : "dc"), data.data(), size, key ? avibuilder::kAviifKeyframe : 0);
    if (layout != nullptr) layout->videoAt.push_back(at);
    want.push_back({MovieChunk::kFrame, size, key, data});
    if (i == 2) {
      const Bytes junk(6, 0xEE);
      // The last argument keeps the junk out of the index, so idx1 entry 3 is the palette change.
      // It is not added to the expected list, since a scan must pass over it.
      w->AddChunk(MakeFourCC("JUNK"), junk.data(), 6, 0, false);
    }
    if (rec) w->EndRecord();
  }
  return want;
}

// One way to lay out the same movie. The expected chunks do not depend on these fields, apart from
// the keyframe marks when there is no index to supply them.
struct LayoutCase {
  const char* name;
  avibuilder::Index index;
  // audioFirst makes the audio stream 0 and the video stream 1, which changes the chunk ids the
  // reader must look for.
  bool rec, audio, audioFirst;
  // Limits the size of a RIFF part in the OpenDML cases: 64 bytes splits this small movie into
  // several parts, 1 << 30 keeps it in one.
  uint64_t segmentBytes;
  bool legacyIdx1;
  AviIndex expected;
};

// Writes one movie in ten layouts and asks for the same chunks from each, so a difference points
// at the index or list handling and not at the content.
TEST_F(AviReaderTest, EveryIndexAndListLayoutGivesTheSameChunks) {
  using avibuilder::Index;
  const LayoutCase cases[] = {
      {"idx1 relative", Index::kIdx1Relative, false, false, false, 0, true, AviIndex::kIdx1Relative},
      {"idx1 absolute", Index::kIdx1Absolute, false, false, false, 0, true, AviIndex::kIdx1Absolute},
      {"no index", Index::kNone, false, false, false, 0, true, AviIndex::kScan},
      {"rec lists, idx1", Index::kIdx1Relative, true, true, false, 0, true, AviIndex::kIdx1Relative},
      {"rec lists, no index", Index::kNone, true, true, false, 0, true, AviIndex::kScan},
      {"video is stream 1, idx1", Index::kIdx1Relative, false, true, true, 0, true, AviIndex::kIdx1Relative},
      {"video is stream 1, no index", Index::kNone, true, true, true, 0, true, AviIndex::kScan},
      {"OpenDML, one RIFF", Index::kOpenDml, false, false, false, 1u << 30, true, AviIndex::kOpenDml},
      {"OpenDML, AVIX parts", Index::kOpenDml, false, true, false, 64, true, AviIndex::kOpenDml},
      {"OpenDML, AVIX parts, no idx1", Index::kOpenDml, true, true, true, 64, false, AviIndex::kOpenDml},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    avibuilder::Options o;
    o.index = c.index;
    o.audio = c.audio;
    o.audioFirst = c.audioFirst;
    o.segmentBytes = c.segmentBytes;
    o.legacyIdx1 = c.legacyIdx1;
    o.palette = {{10, 20, 30}, {40, 50, 60}};
    const std::string path = Path("layout.avi");
    std::vector<Seen> want;
    {
      // The scope ends the writer's life before the reader opens the same path.
      avibuilder::AviWriter w(path, o);
      want = WriteStandardMovie(&w, o, c.rec);
      ASSERT_TRUE(w.Finish()) << w.error();
    }
    std::string error;
    auto r = AviReader::Open(path, &error);
    ASSERT_NE(r, nullptr) << error;
    EXPECT_EQ(r->index(), c.expected);
    EXPECT_EQ(r->video().streamIndex, c.audioFirst ? 1u : 0u);
    // The audio stream is described whether it comes before or after the video stream.
    const std::vector<vuro::OtherStreamInfo>& others = r->video().otherStreams;
    // Must be fatal, because others[0] is read next.
    ASSERT_EQ(others.size(), c.audio ? 1u : 0u);
    if (c.audio) {
      EXPECT_EQ(others[0].kind, "audio");
      EXPECT_EQ(others[0].streamIndex, c.audioFirst ? 0u : 1u);
      EXPECT_EQ(others[0].format, 1u);  // PCM
      EXPECT_EQ(others[0].channels, 1u);
      EXPECT_EQ(others[0].sampleRate, 8000u);
    }
    EXPECT_EQ(r->video().declaredFrames, 8u);
    ASSERT_EQ(r->video().palette.size(), 2u);
    EXPECT_EQ(r->video().palette[1].red, 40);
    EXPECT_EQ(r->video().palette[1].blue, 60);
    // The expected list came from the writer, which knows the real keyframes; a scan cannot know
    // them.
    if (c.expected == AviIndex::kScan) {
      for (Seen& s : want) s.keyframe = true;
    }
    for (int pass = 0; pass < 2; ++pass) {  // the second pass checks Rewind()
      SCOPED_TRACE(pass);
      const std::vector<Seen> got = Walk(r.get());
      EXPECT_EQ(r->error(), "");
      ASSERT_EQ(got.size(), want.size());
      // Compared one at a time so that a failure names the chunk. The fatal size check above keeps
      // the index within both lists.
      for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "chunk " << i;
      r->Rewind();
    }
    // Checks the test itself: if the builder put everything into one RIFF, the AVIX cases would
    // pass without trying the jump from part to part.
    if (c.segmentBytes == 64) {
      const Bytes b = ReadFile(path);
      const std::string s(b.begin(), b.end());
      size_t parts = 0;
      for (size_t p = s.find("AVIX"); p != std::string::npos; p = s.find("AVIX", p + 1)) ++parts;
      EXPECT_GE(parts, 3u);  // the index really spans several RIFF parts
    }
  }
}

TEST_F(AviReaderTest, BrokenOpenDmlIndexFallsBackToScanningEveryPart) {
  avibuilder::Options o;
  o.index = avibuilder::Index::kOpenDml;
  o.segmentBytes = 64;
  const std::string path = Path("odml.avi");
  std::vector<Seen> want;
  uint64_t indx = 0;
  {
    avibuilder::AviWriter w(path, o);
    want = WriteStandardMovie(&w, o, false);
    ASSERT_TRUE(w.Finish());
    indx = w.indxOffset();
  }
  for (Seen& s : want) s.keyframe = true;
  Bytes b = ReadFile(path);
  // The first super index entry (after the 8-byte chunk header and 24-byte index header)
  // now points 4 bytes into its ix## chunk.
  PutLe32(&b, indx + 32, GetLe32(b, indx + 32) + 4);
  std::string error;
  auto r = AviReader::Open(Write("broken.avi", b), &error);
  ASSERT_NE(r, nullptr) << error;
  EXPECT_EQ(r->index(), AviIndex::kScan);
  EXPECT_TRUE(Walk(r.get()) == want);
  EXPECT_EQ(r->error(), "");
}

TEST_F(AviReaderTest, BytesAfterTheLastRiffAreIgnored) {
  for (avibuilder::Index index : {avibuilder::Index::kNone, avibuilder::Index::kOpenDml}) {
    avibuilder::Options o;
    o.index = index;
    o.segmentBytes = 64;
    const std::string path = Path("trailing.avi");
    std::vector<Seen> want;
    {
      avibuilder::AviWriter w(path, o);
      want = WriteStandardMovie(&w, o, false);
      // A header that looks like another RIFF, claims 0x7FFFFFFF bytes and has the form 'AVIY',
      // followed by 3 loose bytes. The reader must not take it for a further part of the movie,
      // nor complain that its size passes the end of the file.
      const uint8_t trailer[] = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0x7F, 'A', 'V', 'I', 'Y', 1, 2, 3};
      ASSERT_TRUE(w.Finish());
      // Appended after Finish(), so no size or index in the movie covers these bytes. The
      // temporary stream closes at the end of the statement, which flushes them before the file is
      // opened.
      std::ofstream(path, std::ios::binary | std::ios::app).write(reinterpret_cast<const char*>(trailer), sizeof trailer);
    }
    if (index == avibuilder::Index::kNone) {
      for (Seen& s : want) s.keyframe = true;
    }
    std::string error;
    auto r = AviReader::Open(path, &error);
    ASSERT_NE(r, nullptr) << error;
    EXPECT_TRUE(Walk(r.get()) == want);
    EXPECT_EQ(r->error(), "");
  }
}

// Frames smaller than, around and larger than the read-ahead, audio between them: each
// view holds the bytes written, whether it comes from the window or needs a new read.
TEST_F(AviReaderTest, OnlyIdx1GivesAFrameCountWithoutReadingTheChunks) {
  using avibuilder::Index;
  const struct {
    Index index;
    bool counted;
  } cases[] = {{Index::kIdx1Relative, true}, {Index::kIdx1Absolute, true}, {Index::kOpenDml, false}, {Index::kNone, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.index));
    avibuilder::Options o;
    o.index = c.index;
    o.audio = true;
    const std::string path = Path("count.avi");
    {
      avibuilder::AviWriter w(path, o);
      WriteStandardMovie(&w, o, false);  // 8 frames and a palette change
      ASSERT_TRUE(w.Finish());
    }
    std::string error;
    auto r = AviReader::Open(path, &error);
    ASSERT_NE(r, nullptr) << error;
    uint32_t frames = 99;
    EXPECT_EQ(r->IndexedFrameCount(&frames), c.counted);
    EXPECT_EQ(frames, c.counted ? 8u : 99u);
    EXPECT_EQ(r->error(), "");
    EXPECT_EQ(Walk(r.get()).size(), 9u);  // the cursor did not move
  }
}

// ---------------------------------------------------------------------------------------
// Damaged files: a clear error naming the file and the offset, never a crash.

struct DamageCase {
  const char* name;
  avibuilder::Index index;
  // Changes the bytes of a standard movie; w gives its layout.
  std::function<void(Bytes*, const avibuilder::AviWriter&, const Layout&)> mutate;
  // True when Open itself must refuse the file; then chunksBeforeError plays no part and is given
  // as 0.
  bool failsAtOpen;
  size_t chunksBeforeError;  // when the fault shows only in Next()
  std::vector<std::string> message;  // parts the error must contain
};

TEST_F(AviReaderTest, DamagedFilesGiveClearErrors) {
  using avibuilder::Index;
  const auto header = [](Bytes* b, uint64_t at, const char* id, uint32_t size) {
    PutLe32(b, at, static_cast<FourCC>(id[0]) | id[1] << 8 | id[2] << 16 | static_cast<FourCC>(id[3]) << 24);
    PutLe32(b, at + 4, size);
  };
  const DamageCase cases[] = {
      {"empty file", Index::kIdx1Relative, [](Bytes* b, auto&, auto&) { b->clear(); }, true, 0, {"empty file"}},
      {"text file", Index::kIdx1Relative,
       [](Bytes* b, auto&, auto&) {
         const char text[] = "Just some text, not a movie.";
         b->assign(text, text + sizeof text - 1);
       },
       true, 0, {"not a RIFF file", "'Just'"}},
      {"shorter than a RIFF header", Index::kIdx1Relative, [](Bytes* b, auto&, auto&) { b->resize(10); }, true, 0,
       {"too short for a RIFF header"}},
      {"RIFF but WAVE", Index::kIdx1Relative, [](Bytes* b, auto&, auto&) { PutLe32(b, 8, MakeFourCC("WAVE")); }, true, 0,
       {"form 'WAVE'", "not an AVI"}},
      {"RIFF size past the end", Index::kIdx1Relative,
       [](Bytes* b, auto&, auto&) { PutLe32(b, 4, static_cast<uint32_t>(b->size())); }, true, 0,
       {"the RIFF chunk at offset 0 claims", "the file has only", "cut short"}},
      {"hdrl claims more than the RIFF", Index::kIdx1Relative,
       [](Bytes* b, auto&, auto&) { PutLe32(b, 16, 0x7FFFFFF0); }, true, 0,
       {"'LIST' at offset 12 claims 2147483632 bytes", "RIFF 'AVI ' at offset 0"}},
      {"no video stream", Index::kIdx1Relative,
       [](Bytes* b, const avibuilder::AviWriter& w, auto&) { PutLe32(b, w.strhOffset() + 8, MakeFourCC("txts")); },
       true, 0, {"no video stream"}},
      {"strh too short", Index::kIdx1Relative,
       [&](Bytes* b, const avibuilder::AviWriter& w, auto&) {
         header(b, w.strhOffset(), "strh", 20);
         header(b, w.strhOffset() + 28, "JUNK", 56 - 20 - 8);
       },
       true, 0, {"'strh' at offset", "too short (20 bytes"}},
      {"strf without a bitmap header", Index::kIdx1Relative,
       [&](Bytes* b, const avibuilder::AviWriter& w, auto&) {
         const uint32_t size = GetLe32(*b, w.strfOffset() + 4);
         header(b, w.strfOffset(), "strf", 16);
         header(b, w.strfOffset() + 24, "JUNK", size - 24);
       },
       true, 0, {"'strf' at offset", "too short for a bitmap header"}},
      {"bitmap header size beyond strf", Index::kIdx1Relative,
       [](Bytes* b, const avibuilder::AviWriter& w, auto&) { PutLe32(b, w.strfOffset() + 8, 5000); }, true, 0,
       {"bitmap header size of 5000"}},
      {"no strf", Index::kIdx1Relative,
       [](Bytes* b, const avibuilder::AviWriter& w, auto&) { PutLe32(b, w.strfOffset(), MakeFourCC("strX")); }, true,
       0, {"has no 'strf'"}},
      {"no movi", Index::kIdx1Relative,
       [](Bytes* b, const avibuilder::AviWriter& w, auto&) { PutLe32(b, w.firstMoviOffset() + 8, MakeFourCC("movX")); },
       true, 0, {"no 'movi' list"}},
      {"first frame past the end of movi, no index", Index::kNone,
       [](Bytes* b, auto&, const Layout& l) { PutLe32(b, l.videoAt[0] + 4, 0x10000000); }, true, 0,
       {"chunk '00dc' at offset ", "claims 268435456 bytes", "list 'movi' at offset"}},
      {"zero-size LIST in movi", Index::kNone,
       [&](Bytes* b, auto&, const Layout& l) { header(b, l.videoAt[2], "LIST", 0); }, false, 2,
       {"list at offset ", "too short to hold its type (0 bytes)"}},
      {"frame straddles the end of its rec list", Index::kNone,
       [](Bytes* b, auto&, const Layout& l) { PutLe32(b, l.videoAt[4] + 4, GetLe32(*b, l.videoAt[4] + 4) + 40); }, false,
       4, {"claims", "list 'rec ' at offset"}},
      {"idx1 entry points elsewhere", Index::kIdx1Relative,
       [](Bytes* b, const avibuilder::AviWriter& w, auto&) {
         // entries 0 to 2 are frames 0 to 2 (no rec lists, the junk is not indexed)
         const uint64_t e = w.idx1Offset() + 8 + 2 * 16;
         PutLe32(b, e + 8, GetLe32(*b, e + 8) + 2);
       },
       false, 2, {"'idx1' entry 2 ('00dc') points to offset", "instead of a chunk of video stream 0"}},
      {"idx1 entry past the end of the file", Index::kIdx1Relative,
       [](Bytes* b, const avibuilder::AviWriter& w, auto&) { PutLe32(b, w.idx1Offset() + 8 + 3 * 16 + 8, 0xFFFFFF00); },
       false, 3, {"'idx1' entry 3 ('00pc') points to offset", "past the end of the file"}},
      {"super index goes back (a loop)", Index::kOpenDml,
       [](Bytes* b, const avibuilder::AviWriter& w, auto&) {
         const uint64_t entries = w.indxOffset() + 32;
         PutLe32(b, entries + 16, GetLe32(*b, entries));
         PutLe32(b, entries + 20, GetLe32(*b, entries + 4));
       },
       false, 2, {"super index entry 1 points back to offset"}},
      {"ix## claims more entries than it holds", Index::kOpenDml,
       [](Bytes* b, const avibuilder::AviWriter& w, auto&) {
         const uint64_t ix = GetLe32(*b, w.indxOffset() + 32 + 16);
         PutLe32(b, ix + 12, 1000);
       },
       false, 2, {"index chunk 'ix00' at offset", "claims 1000 entries"}},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    avibuilder::Options o;
    o.index = c.index;
    o.segmentBytes = 20;
    const std::string built = Path("built.avi");
    Layout layout;
    avibuilder::AviWriter w(built, o);
    WriteStandardMovie(&w, o, std::string(c.name).find("rec list") != std::string::npos, &layout);
    ASSERT_TRUE(w.Finish());
    Bytes b = ReadFile(built);
    c.mutate(&b, w, layout);
    readertest::ExpectDamageError<AviReader>(this, "damaged.avi", b, c.failsAtOpen, c.chunksBeforeError, c.message,
                                             [](AviReader* opened) { return Walk(opened).size(); });
  }
}

TEST_F(AviReaderTest, RecListsNestedTooDeepAreRefused) {
  avibuilder::Options o;
  o.index = avibuilder::Index::kNone;
  const std::string path = Path("deep.avi");
  {
    avibuilder::AviWriter w(path, o);
    // Nine levels are one more than the limit of 8. There is no index, so Open has to go down
    // through the lists to reach the first frame and refuses there.
    for (int i = 0; i < 9; ++i) w.BeginRecord();
    const Bytes data = FrameData(0, 4);
    w.AddFrame(data.data(), 4);
    ASSERT_TRUE(w.Finish());
  }
  std::string error;
  EXPECT_EQ(AviReader::Open(path, &error), nullptr);
  EXPECT_NE(error.find("'rec ' lists nested more than 8 deep"), std::string::npos) << error;
}

TEST_F(AviReaderTest, ReadOfAChunkOutsideTheFileFails) {
  avibuilder::Options o;
  const std::string path = Path("small.avi");
  {
    avibuilder::AviWriter w(path, o);
    WriteStandardMovie(&w, o, false);
    ASSERT_TRUE(w.Finish());
  }
  std::string error;
  auto r = AviReader::Open(path, &error);
  ASSERT_NE(r, nullptr) << error;
  MovieChunk c;
  // Made by hand instead of coming from Next(): it starts 2 bytes before the end and claims 10, so
  // 8 of them lie outside. Read() has to check the range itself.
  c.offset = r->fileSize() - 2;
  c.size = 10;
  Bytes data;
  EXPECT_FALSE(r->Read(c, &data));
  EXPECT_NE(r->error().find("lies outside the file"), std::string::npos) << r->error();
}

// Every prefix of a file, as it is and with its RIFF size mended to fit (so that the
// damage reaches the lists inside): either it opens and walks to a clean end or an error,
// or it is refused with a message naming the file. A cut inside the first RIFF that is not
// mended is always refused.
void CheckEveryPrefix(AviReaderTest* t, const Bytes& whole, size_t step) {
  const std::string path = t->Path("prefix.avi");
  const uint64_t firstRiffEnd = 8 + static_cast<uint64_t>(GetLe32(whole, 4));
  for (size_t n = 0; n < whole.size(); n += step) {
    for (bool mend : {false, true}) {
      Bytes b(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      if (mend && n >= 8) PutLe32(&b, 4, static_cast<uint32_t>(n - 8));
      WriteFile(path, b, b.size());
      std::string error;
      auto r = AviReader::Open(path, &error);
      if (r == nullptr) {
        ASSERT_EQ(error.rfind(path + ": ", 0), 0u) << n << ": " << error;
        continue;
      }
      // Cut in an OpenDML continuation part, the file still opens.
      ASSERT_TRUE(mend || n >= firstRiffEnd) << "a truncated file opened at length " << n;
      Walk(r.get());
      if (!r->error().empty()) {
        ASSERT_EQ(r->error().rfind(path + ": ", 0), 0u) << r->error();
      }
    }
  }
}

// The movie the prefix tests cut: the standard movie with audio between the frames, a
// 16-colour palette and AVIX parts of 80 bytes, indexed as asked.
Bytes CutTestMovie(AviReaderTest* t, avibuilder::Index index) {
  avibuilder::Options o;
  o.index = index;
  o.audio = true;
  o.segmentBytes = 80;
  // Sixteen black entries lengthen strf, so that some of the cuts fall inside the colour table.
  o.palette.resize(16);
  const std::string path = t->Path("whole.avi");
  {
    avibuilder::AviWriter w(path, o);
    // Rec lists go with the movie that has no index, where the scan has to enter them; the other
    // two movies keep their chunks directly in 'movi'.
    WriteStandardMovie(&w, o, index == avibuilder::Index::kNone);
    EXPECT_TRUE(w.Finish());
  }
  return ReadFile(path);
}

TEST_F(AviReaderTest, TruncatedFilesAreRefusedOrEndWithAnError) {
  for (avibuilder::Index index : {avibuilder::Index::kIdx1Relative, avibuilder::Index::kNone,
                                  avibuilder::Index::kOpenDml}) {
    SCOPED_TRACE(static_cast<int>(index));
    // A step of 1 cuts at every length, which is affordable for a movie of this size.
    CheckEveryPrefix(this, CutTestMovie(this, index), 1);
  }
  // The sample is cut every 997 bytes; being odd, the step puts cuts at both even and odd offsets.
  CheckEveryPrefix(this, ReadFile(SamplePath("rle8_pc_320x240.avi")), 997);
}

// Salvaged, every prefix of a movie gives exactly the chunks of the whole movie that lie
// wholly inside it, in order, with no error; the damage says the file is cut and after how
// many frames. Whatever the index: idx1 (gone or cut: a scan takes over), none, or OpenDML
// with AVIX parts and audio between the frames.
void CheckEverySalvagedPrefix(AviReaderTest* t, const Bytes& whole, size_t step) {
  // Named differently from the whole.avi that CutTestMovie writes in the same folder.
  const std::string wholePath = t->Path("whole-copy.avi");
  WriteFile(wholePath, whole, whole.size());
  std::string error;
  auto full = AviReader::Open(wholePath, &error);
  ASSERT_NE(full, nullptr) << error;
  std::vector<MovieChunk> all;
  // Read strictly from the uncut file, so the offsets in this list are the truth for every prefix
  // below.
  Walk(full.get(), &all);
  ASSERT_TRUE(full->error().empty());
  const std::string path = t->Path("salvage.avi");
  for (size_t n = 0; n < whole.size(); n += step) {
    WriteFile(path, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)), n);
    auto r = AviReader::Open(path, &error, vuro::MovieOpenOptions{true});
    std::vector<std::tuple<uint64_t, uint32_t, MovieChunk::Kind>> want, got;
    uint32_t wantFrames = 0;
    for (const MovieChunk& c : all) {
      // Chunks come in file order, so the first that does not fit ends the list. The offset is
      // that of the data: an empty frame counts once its header is there, and a chunk that lacks
      // just its pad byte is whole.
      if (c.offset + c.size > n) break;
      want.emplace_back(c.offset, c.size, c.kind);
      wantFrames += c.kind == MovieChunk::kFrame;
    }
    if (r == nullptr) {
      // Only a file without its headers or any whole frame is refused.
      ASSERT_EQ(error.rfind(path + ": ", 0), 0u) << n << ": " << error;
      // Refusal is acceptable only if no picture was lost by it.
      EXPECT_EQ(wantFrames, 0u) << n << ": " << error;
      continue;
    }
    std::vector<MovieChunk> chunks;
    for (int pass = 0; pass < 2; ++pass) {  // a rewound walk is the same walk
      chunks.clear();
      got.clear();
      r->Rewind();
      Walk(r.get(), &chunks);
      for (const MovieChunk& c : chunks) got.emplace_back(c.offset, c.size, c.kind);
      ASSERT_TRUE(r->error().empty()) << n << ": " << r->error();
      // The keyframe mark is not among the compared values, because a scan that replaces a lost
      // index sets it differently.
      ASSERT_EQ(got, want) << n << " (" << r->indexName() << ")";
      // Cut between two RIFF parts, only the index says more was there.
      const vuro::MovieDamage& d = r->damage();
      ASSERT_TRUE(d.cut.happened || d.brokenIndex.happened) << n;
      if (d.cut.happened) {
        // Counts pictures, so a palette change before the cut does not raise it.
        EXPECT_EQ(d.cut.framesBefore, wantFrames) << n;
        // The damage must be placed inside what is left of the file, n itself included.
        EXPECT_LE(d.cut.offset, n) << n;
        EXPECT_FALSE(d.cut.what.empty()) << n;
      }
    }
  }
}

TEST_F(AviReaderTest, SalvagedPrefixesGiveEveryChunkWhollyInside) {
  for (avibuilder::Index index : {avibuilder::Index::kIdx1Relative, avibuilder::Index::kNone,
                                  avibuilder::Index::kOpenDml}) {
    SCOPED_TRACE(static_cast<int>(index));
    // The three movies lose their index in different ways: idx1 goes with the first cut at the
    // end, a scan has nothing to lose, and OpenDML may point at parts that are gone.
    CheckEverySalvagedPrefix(this, CutTestMovie(this, index), 1);
  }
  CheckEverySalvagedPrefix(this, ReadFile(SamplePath("rle8_pc_320x240.avi")), 997);
}

// An idx1 entry that points at the wrong place: the frames before it come from the index,
// the rest from a scan, each once; a strict reader fails there.
TEST_F(AviReaderTest, SalvagedBrokenIndexGoesOnByScanning) {
  avibuilder::Options o;
  o.audio = true;
  o.palette.resize(16);
  const std::string path = Path("indexed.avi");
  {
    avibuilder::AviWriter w(path, o);
    WriteStandardMovie(&w, o, false);
    ASSERT_TRUE(w.Finish());
  }
  Bytes b = ReadFile(path);
  std::string error;
  auto whole = AviReader::Open(path, &error);
  ASSERT_NE(whole, nullptr) << error;
  std::vector<MovieChunk> all;
  Walk(whole.get(), &all);
  ASSERT_GE(all.size(), 4u);
  // The idx1 entry of the video stream's fourth chunk points 2 bytes into its chunk.
  const uint64_t idx1 = FindInRiff(b, MakeFourCC("idx1"));
  ASSERT_NE(idx1, 0u);
  uint32_t seen = 0;
  uint64_t entry = 0;
  for (uint64_t e = idx1 + 8; e + 16 <= idx1 + 8 + GetLe32(b, idx1 + 4); e += 16) {
    if (b[e] != '0' || b[e + 1] != '0') continue;  // not a chunk of the video stream 0
    if (++seen == 4) {
      entry = e;
      break;
    }
  }
  ASSERT_NE(entry, 0u);
  PutLe32(&b, entry + 8, GetLe32(b, entry + 8) + 2);
  const std::string broken = Write("broken-index.avi", b);
  auto strict = AviReader::Open(broken, &error);
  ASSERT_NE(strict, nullptr) << error;
  Walk(strict.get());
  EXPECT_NE(strict->error().find("'idx1' entry"), std::string::npos) << strict->error();
  auto r = AviReader::Open(broken, &error, vuro::MovieOpenOptions{true});
  ASSERT_NE(r, nullptr) << error;
  std::vector<MovieChunk> got;
  Walk(r.get(), &got);
  EXPECT_TRUE(r->error().empty()) << r->error();
  ASSERT_EQ(got.size(), all.size());
  uint32_t framesBefore = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(got[i].offset, all[i].offset) << i;
    EXPECT_EQ(got[i].kind, all[i].kind) << i;
    if (i < 3 && all[i].kind == MovieChunk::kFrame) ++framesBefore;
  }
  const vuro::MovieDamage& d = r->damage();
  EXPECT_TRUE(d.brokenIndex.happened);
  EXPECT_FALSE(d.cut.happened);
  EXPECT_EQ(r->keyMarks(), vuro::MovieReader::KeyMarks::kBeforeBreak);
  EXPECT_EQ(whole->keyMarks(), vuro::MovieReader::KeyMarks::kAll);
  EXPECT_EQ(d.brokenIndex.framesBefore, framesBefore);
  EXPECT_NE(d.brokenIndex.what.find("'idx1' entry"), std::string::npos) << d.brokenIndex.what;
}

// ---------------------------------------------------------------------------------------
// Small parsers

TEST(AviPaletteChange, ParsesEntriesAndRejectsRecordsThatOverrun) {
  struct Case {
    const char* name;
    Bytes record;
    bool ok;
    uint32_t first;
    size_t count;
  };
  Bytes all256 = {0, 0, 0, 0};  // first 0, count 0 = 256, flags 0
  // Red carries the entry number, so the last entry reads 255 and a parser that stopped early
  // would be noticed. The record is 4 + 256 * 4 = 1028 bytes.
  for (int i = 0; i < 256; ++i) all256.insert(all256.end(), {static_cast<uint8_t>(i), 0, 0, 0});
  const Case cases[] = {
      // first 5, 2 entries, flags 0x0000, (1,2,3,flags), (4,5,6,flags)
      {"two entries", {5, 2, 0, 0, 1, 2, 3, 0, 4, 5, 6, 0}, true, 5, 2},
      {"count 0 means 256", all256, true, 0, 256},
      // first 255, 1 entry: the last one
      {"last entry", {255, 1, 0, 0, 9, 9, 9, 0}, true, 255, 1},
      // trailing bytes after the claimed entries are not part of the record
      {"longer than it claims", {0, 1, 0, 0, 1, 2, 3, 0, 0xAA, 0xBB}, true, 0, 1},
      // 2 entries claimed, 1 and a half present
      {"shorter than it claims", {0, 2, 0, 0, 1, 2, 3, 0, 4, 5}, false, 0, 0},
      // first 200 + 100 entries runs past entry 255
      {"runs past entry 255", Bytes(4 + 400, 0), false, 0, 0},
      // first 1 + 256 entries
      {"256 entries not from 0", {1, 0, 0, 0}, false, 0, 0},
      {"no header", {0, 1, 0}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes record = c.record;
    // The patch is tied to the name of the case. It sets first 200 and count 100, and the record
    // holds the full 400 bytes of entries, so the range is the one reason left to refuse it.
    if (std::string(c.name) == "runs past entry 255") {
      record[0] = 200;
      record[1] = 100;
    }
    // Filled up to 256 entries, so that the refusal comes from 1 + 256 passing the end of the
    // palette and not from a short record.
    if (std::string(c.name) == "256 entries not from 0") record.resize(4 + 1024, 0);
    uint32_t first = 77;
    std::vector<Rgb> entries;
    EXPECT_EQ(vuro::ParsePaletteChange(record.data(), record.size(), &first, &entries), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(first, c.first);
    ASSERT_EQ(entries.size(), c.count);
    // The result is numbered from 0 whatever first is: with first 5, entries[0] belongs in palette
    // slot 5.
    EXPECT_EQ(entries[0].red, record[4]);
    EXPECT_EQ(entries[0].green, record[5]);
    EXPECT_EQ(entries[0].blue, record[6]);
    // With 2 entries the last one starts at 4 + 4 = 8, where the first case holds the value 4.
    EXPECT_EQ(entries.back().red, record[4 + 4 * (c.count - 1)]);
  }
}

TEST_F(AviReaderTest, StrfColourTableFollowsClrUsedOrBitCountWithinTheChunk) {
  struct Case {
    const char* name;
    uint16_t bitCount;
    size_t written;    // entries written in strf
    uint32_t clrUsed;  // patched over the builder's (= written)
    size_t expected;
  };
  const Case cases[] = {
      {"clrUsed 256", 8, 256, 256, 256},
      {"clrUsed 2 of 4 written", 8, 4, 2, 2},
      {"clrUsed 0 means 2^bitCount, capped by strf", 8, 16, 0, 16},
      {"clrUsed 0 at 4 bits", 4, 16, 0, 16},
      {"clrUsed 1000 capped at 256", 8, 256, 1000, 256},
      {"no table beyond 8 bits", 24, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    avibuilder::Options o;
    o.bitCount = c.bitCount;
    for (size_t i = 0; i < c.written; ++i)
      o.palette.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 2)});
    const std::string path = Path("palette.avi");
    uint64_t strf = 0;
    {
      avibuilder::AviWriter w(path, o);
      WriteStandardMovie(&w, o, false);
      ASSERT_TRUE(w.Finish());
      strf = w.strfOffset();
    }
    Bytes b = ReadFile(path);
    PutLe32(&b, strf + 8 + 32, c.clrUsed);
    std::string error;
    auto r = AviReader::Open(Write("patched.avi", b), &error);
    ASSERT_NE(r, nullptr) << error;
    ASSERT_EQ(r->video().palette.size(), c.expected);
    if (c.expected > 0) {
      const Rgb last = r->video().palette.back();
      EXPECT_EQ(last.red, static_cast<uint8_t>(c.expected - 1));
      EXPECT_EQ(last.green, static_cast<uint8_t>(c.expected));
      EXPECT_EQ(last.blue, static_cast<uint8_t>(c.expected + 1));
    }
  }
}

TEST(AviFourCC, UnprintableBytesAreShownAsHex) {
  EXPECT_EQ(vuro::FourCCText(MakeFourCC("cvid")), "cvid");
  // The lowest byte comes first, as it does in the file.
  EXPECT_EQ(vuro::FourCCText(1), "\\x01\\x00\\x00\\x00");
  // The backslash is escaped although it can be printed; otherwise a code containing one could
  // look like an escape.
  EXPECT_EQ(vuro::FourCCText(MakeFourCC("a\\b\x7f")), "a\\x5Cb\\x7F");
  EXPECT_EQ(vuro::FourCCQuoted(MakeFourCC("ix\n0")), "'ix\\x0A0'");
  // A bitmap compression below 0x20 is a number (1 is RLE8), not a code.
  EXPECT_EQ(vuro::CompressionText(1), "1");
  EXPECT_EQ(vuro::CompressionText(MakeFourCC("cvid")), "'cvid'");
}

TEST_F(AviReaderTest, FileSourceRefusesEveryReadPastTheEnd) {
  const std::string path = Path("ten.bin");
  { std::ofstream(path, std::ios::binary) << "0123456789"; }
  std::string error;
  auto f = vuro::FileSource::Open(path, &error);
  ASSERT_NE(f, nullptr) << error;
  EXPECT_EQ(f->size(), 10u);
  char buf[16];
  const uint8_t* view = nullptr;
  // Ends exactly on the last byte, 6 + 4 = 10, which is allowed; the next call asks for one byte
  // more.
  EXPECT_TRUE(f->ReadAt(6, buf, 4));
  EXPECT_FALSE(f->ReadAt(7, buf, 4));
  EXPECT_NE(f->error().find("past the end of the file (10 bytes)"), std::string::npos) << f->error();
  // Adding the length to this offset wraps around to 2, which would look like a valid range, so
  // the check cannot rest on a plain sum.
  EXPECT_FALSE(f->ReadAt(UINT64_MAX - 1, buf, 4));
  EXPECT_FALSE(f->Copy(8, buf, 3));
  ASSERT_TRUE(f->View(2, 3, &view));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view), 3), "234");
  // Offset 10 is the end itself: even a single byte from there is out of range.
  EXPECT_FALSE(f->View(10, 1, &view));
  EXPECT_FALSE(f->View(UINT64_MAX, 2, &view));
  // The arguments are the entry's offset, the end of its table and the entry's length. Here 4 + 2
  // lies within the table, which ends with the file at 10.
  ASSERT_TRUE(f->TableBytes(4, 10, 2, &view));
  EXPECT_EQ(view[0], '4');
  EXPECT_FALSE(f->TableBytes(9, 10, 2, &view));  // the entry runs past the table's end
  EXPECT_FALSE(f->TableBytes(8, 12, 4, &view));  // the table runs past the file's end
  EXPECT_EQ(vuro::FileSource::Open(Path(""), &error), nullptr);  // a folder
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

}  // namespace
