#include "quicktime_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "avi_reader.h"
#include "qt_builder.h"
#include "reader_test_files.h"

namespace {

using vuro::MovieChunk;
using vuro::FourCC;
using vuro::MakeFourCC;
using vuro::QtOpenOptions;
using vuro::QuickTimeReader;

using namespace readertest;  // Bytes, FrameData, GetBe32, PutBe32, ReadFile, SamplePath, WriteFile

void PutType(Bytes* b, uint64_t at, const char (&type)[5]) { memcpy(b->data() + at, type, 4); }

// One sample, either as written or as read back. The defaulted comparison covers size, key flag
// and bytes together, so a single == settles whether a frame survived.
struct Seen {
  uint32_t size;
  bool keyframe;
  Bytes data;
  bool operator==(const Seen&) const = default;
};

// Walks every sample, reading each; stops on error. The bound catches a walk that loops.
std::vector<Seen> Walk(QuickTimeReader* r) {
  // Only non-fatal checks are used here, since gtest's ASSERT macros need a function returning
  // void. A caller must look at r->error() afterwards to tell a finished walk from a broken one.
  std::vector<Seen> seen;
  MovieChunk c;
  // The frames of the standard movie have at least 3 bytes each and do not overlap, so a proper
  // walk over it yields far fewer samples than the file has bytes.
  const uint64_t bound = r->fileSize() + 2;
  while (r->Next(&c)) {
    EXPECT_EQ(c.kind, MovieChunk::kFrame);
    Seen s{c.size, c.keyframe, {}};
    EXPECT_TRUE(r->Read(c, &s.data)) << r->error();
    EXPECT_EQ(s.data.size(), c.size);
    seen.push_back(std::move(s));
    if (seen.size() > bound) {
      ADD_FAILURE() << "walk does not end";
      break;
    }
  }
  return seen;
}

// Takes Path(), Write() and dir_ from the shared fixture and adds nothing but the suite's name.
class QtReaderTest : public readertest::FilesTest {};

// Ten frames (all of 7 bytes when the sizes are fixed, else 3 + 5 i), key frames 0, 4 and 8,
// a sound sample before each frame when the movie has sound.
std::vector<Seen> WriteStandardMovie(qtbuilder::QtWriter* w, const qtbuilder::Options& o) {
  // Only adds samples; the caller still has to call Finish() before the file can be read. The
  // returned list is what a correct reader must produce.
  std::vector<Seen> want;
  const Bytes sound(12, 0x80);
  for (int i = 0; i < 10; ++i) {
    if (o.sound) w->AddSound(sound.data(), static_cast<uint32_t>(sound.size()));
    // The varying sizes run from 3 for frame 0 to 48 for frame 9, 255 bytes in all, so a size
    // taken from the wrong table entry is noticed.
    const uint32_t size = o.fixedSize ? 7 : 3 + 5 * static_cast<uint32_t>(i);
    const bool key = i % 4 == 0;
    const Bytes data = FrameData(i, size);
    w->AddFrame(data.data(), size, key);
    // In QuickTime a track without 'stss' consists of key frames only. Frame 1 is handed to the
    // writer as no key frame, yet is expected back as one when o.stss is off.
    want.push_back({size, key || !o.stss, data});
  }
  return want;
}

// The standard movie of o as the file path.
std::vector<Seen> WriteStandardFile(const std::string& path, const qtbuilder::Options& o) {
  qtbuilder::QtWriter w(path, o);
  std::vector<Seen> want = WriteStandardMovie(&w, o);
  // A failed Finish() is recorded but does not stop the test here, because a function that returns
  // a value cannot use ASSERT.
  EXPECT_TRUE(w.Finish()) << w.error();
  return want;
}

// ---------------------------------------------------------------------------------------
// Layouts

struct LayoutCase {
  const char* name;
  // Changes just the options that make up the layout; the others keep the values of a fresh
  // Options, so one case cannot leak into the next.
  std::function<void(qtbuilder::Options*)> set;
};

TEST_F(QtReaderTest, EveryLayoutGivesTheSameFrames) {
  const LayoutCase cases[] = {
      {"moov after mdat", [](qtbuilder::Options*) {}},
      {"moov before mdat", [](qtbuilder::Options* o) { o->moovFirst = true; }},
      {"no ftyp", [](qtbuilder::Options* o) { o->ftyp = false; }},
      {"co64", [](qtbuilder::Options* o) { o->co64 = true; }},
      {"several stsc runs", [](qtbuilder::Options* o) { o->chunkPattern = {1, 3, 3, 2, 1}; }},
      {"one chunk for all", [](qtbuilder::Options* o) { o->chunkPattern = {100}; }},
      {"fixed-size stsz", [](qtbuilder::Options* o) { o->fixedSize = true; o->chunkPattern = {2, 3}; }},
      {"no stss", [](qtbuilder::Options* o) { o->stss = false; }},
      {"second track: sound", [](qtbuilder::Options* o) { o->sound = true; o->chunkPattern = {2}; }},
      {"sound track first", [](qtbuilder::Options* o) { o->sound = true; o->soundFirst = true; }},
      {"64-bit mdat size", [](qtbuilder::Options* o) { o->mdatLargeSize = true; }},
      {"last atom (moov) of size 0", [](qtbuilder::Options* o) { o->lastAtomSizeZero = true; }},
      {"last atom (mdat) of size 0",
       [](qtbuilder::Options* o) {
         // An atom size of 0 means "up to the end of the file", which only the last atom can say.
         // With 'moov' moved to the front, 'mdat' becomes that last atom.
         o->moovFirst = true;
         o->lastAtomSizeZero = true;
       }},
      {"free space in mdat before the samples", [](qtbuilder::Options* o) { o->mdatGap = 100000; }},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    qtbuilder::Options o;
    o.width = 320;
    o.height = 240;
    c.set(&o);
    const std::string path = Path("layout.mov");
    // The cases all write to the same path, each replacing the file of the one before.
    const std::vector<Seen> want = WriteStandardFile(path, o);
    std::string error;
    auto r = QuickTimeReader::Open(path, &error);
    ASSERT_NE(r, nullptr) << error;
    EXPECT_EQ(vuro::FourCCText(r->video().compression), "cvid");
    EXPECT_EQ(r->video().width, 320);
    EXPECT_EQ(r->video().height, 240);
    EXPECT_EQ(r->video().bitCount, 24);
    EXPECT_EQ(r->video().declaredFrames, 10u);
    // The stream index is the position of the track in the movie, so video becomes 1 when the
    // sound track is written ahead of it.
    EXPECT_EQ(r->video().streamIndex, o.sound && o.soundFirst ? 1u : 0u);
    uint32_t frames = 0;
    EXPECT_TRUE(r->IndexedFrameCount(&frames));
    EXPECT_EQ(frames, 10u);
    EXPECT_FALSE(r->video().variableFrameDurations);
    EXPECT_STREQ(r->containerName(), "QuickTime");
    // The co64 branch names 'stss' without testing o.stss, which holds because the co64 case
    // leaves it on. A case with co64 and no 'stss' would need a branch of its own.
    EXPECT_EQ(r->indexName(), o.co64 ? "sample tables (co64, stss)" : o.stss ? "sample tables (stco, stss)"
                                                                               : "sample tables (stco)");
    const auto& others = r->video().otherStreams;
    if (o.sound) {
      ASSERT_EQ(others.size(), 1u);
      EXPECT_EQ(others[0].streamIndex, o.soundFirst ? 0u : 1u);
      EXPECT_EQ(others[0].kind, "audio");
      EXPECT_EQ(vuro::FourCCText(others[0].handler), "soun");
      EXPECT_EQ(vuro::FourCCText(others[0].format), "twos");
      EXPECT_EQ(others[0].channels, 2u);
      EXPECT_EQ(others[0].sampleRate, 22050u);
    } else {
      EXPECT_TRUE(others.empty());
    }
    for (int pass = 0; pass < 2; ++pass) {  // the second pass checks Rewind()
      SCOPED_TRACE(pass);
      const std::vector<Seen> got = Walk(r.get());
      // Next() also returns false on failure, so the empty error is what shows that the walk
      // reached the real end.
      EXPECT_EQ(r->error(), "");
      EXPECT_FALSE(r->damage().cut.happened);
      // Has to be fatal: the loop below indexes got by the length of want.
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "frame " << i;
      r->Rewind();
    }
  }
}

TEST_F(QtReaderTest, SampleDurationsGiveTheRateAndVariableOnesAreReported) {
  // The expected rate / scale is the timescale over the average duration in lowest terms. 600 / 40
  // gives 15 / 1, and 30000 / 1001 cannot be reduced. In the third case the durations add up to
  // 520 over ten frames, an average of 52, and 600 / 52 reduces to 150 / 13.
  const struct {
    const char* name;
    uint32_t timescale;
    std::vector<uint32_t> durations;
    uint32_t rate, scale;
    bool variable;
    uint32_t minDuration, maxDuration;
  } cases[] = {
      {"15 frames/s", 600, {40}, 15, 1, false, 40, 40},
      {"NTSC", 30000, {1001}, 30000, 1001, false, 1001, 1001},
      // 600 / ((40 * 7 + 80 * 3) / 10)
      {"durations vary", 600, {40, 40, 80}, 150, 13, true, 40, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qtbuilder::Options o;
    o.timescale = c.timescale;
    // The list is repeated over the ten frames: {40, 40, 80} gives 40 seven times and 80 three
    // times.
    o.durations = c.durations;
    const std::string path = Path("timing.mov");
    WriteStandardFile(path, o);
    std::string error;
    auto r = QuickTimeReader::Open(path, &error);
    ASSERT_NE(r, nullptr) << error;
    EXPECT_EQ(r->video().rate, c.rate);
    EXPECT_EQ(r->video().scale, c.scale);
    EXPECT_EQ(r->timing().timescale, c.timescale);
    EXPECT_EQ(r->timing().variable, c.variable);
    EXPECT_EQ(r->video().variableFrameDurations, c.variable);
    EXPECT_EQ(r->timing().minDuration, c.minDuration);
    EXPECT_EQ(r->timing().maxDuration, c.maxDuration);
  }
}

// Crafted 'stts' counts: durations whose sum passes 64 bits give no rate; a sum just below
// 2^64 still gives its average, rounded without overflow.
TEST_F(QtReaderTest, DurationsSummingPast64BitsLeaveTheRateUnknown) {
  const struct {
    const char* name;
    uint32_t count0, delta0, count1, delta1;
    uint32_t rate, scale;
  } cases[] = {
      {"sum past 2^64", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0, 0},
      // (2^32 - 1)^2 + 1 over 2^32 samples: 2^32 - 2 and a rest under half; 600 / (2^32 - 2).
      {"sum just below 2^64", 0xFFFFFFFF, 0xFFFFFFFF, 1, 1, 300, 0x7FFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qtbuilder::Options o;
    o.timescale = 600;
    o.durations = {40, 80};  // ten samples, ten 'stts' entries
    const std::string path = Path("timing.mov");
    Bytes b;
    {
      qtbuilder::QtWriter w(path, o);
      WriteStandardMovie(&w, o);
      ASSERT_TRUE(w.Finish()) << w.error();
      b = ReadFile(path);
      const uint64_t stts = w.At("stts");
      ASSERT_NE(stts, 0u);
      PutBe32(&b, stts + 12, 2);  // two entries: the rest of the table is left over
      PutBe32(&b, stts + 16, c.count0);
      PutBe32(&b, stts + 20, c.delta0);
      PutBe32(&b, stts + 24, c.count1);
      PutBe32(&b, stts + 28, c.delta1);
    }
    WriteFile(path, b, b.size());
    std::string error;
    auto r = QuickTimeReader::Open(path, &error);
    ASSERT_NE(r, nullptr) << error;
    EXPECT_TRUE(r->timing().variable);
    EXPECT_EQ(r->video().rate, c.rate);
    EXPECT_EQ(r->video().scale, c.scale);
  }
}

TEST_F(QtReaderTest, SampleFormatDepthAndSecondDescriptionAreRead) {
  // QuickTime marks greyscale by adding 32 to the depth, so 40 means 8-bit grey and must come out
  // as 8. Plain 32 is true colour with alpha and stays 32.
  const struct {
    const char* format;
    uint16_t depth;
    uint16_t bitCount;
  } cases[] = {{"rle ", 8, 8}, {"raw ", 32, 32}, {"jpeg", 24, 24}, {"SVQ1", 24, 24}, {"cvid", 40, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    qtbuilder::Options o;
    // MakeFourCC takes a reference to char[5], while the table holds plain pointers. The cast is
    // valid only while each format is a literal of exactly four characters, blanks included, as in
    // "raw ".
    o.format = MakeFourCC(*reinterpret_cast<const char(*)[5]>(c.format));
    o.depth = c.depth;
    const std::string path = Path("format.mov");
    WriteStandardFile(path, o);
    std::string error;
    auto r = QuickTimeReader::Open(path, &error);
    ASSERT_NE(r, nullptr) << error;
    EXPECT_EQ(vuro::FourCCText(r->video().compression), c.format);
    EXPECT_EQ(r->video().bitCount, c.bitCount);
  }
}

// Sample sizes and chunk offsets of many samples are read through windows that move along
// the tables; every entry must come out as written, across the windows' edges.
TEST_F(QtReaderTest, LongTablesAreWalkedEntryByEntry) {
  qtbuilder::Options o;
  // Uneven runs make the walk change its samples per chunk again and again, and the run of 4096
  // keeps it inside one chunk for long.
  o.chunkPattern = {1, 7, 2, 4096, 3};
  o.co64 = true;
  const std::string path = Path("long.mov");
  // At 4 bytes per size, 40000 samples give a size table of 160000 bytes.
  const uint32_t kFrames = 40000;
  {
    qtbuilder::QtWriter w(path, o);
    for (uint32_t i = 0; i < kFrames; ++i) {
      // Holds the frame number, low byte first, of which 1 to 3 bytes are written. Frame 256 is
      // the bytes 0, 1, 0 with size 1 + 256 % 3 = 2, so only 0 and 1 reach the file.
      const uint8_t data[3] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
      w.AddFrame(data, 1 + i % 3, i % 100 == 0);
    }
    ASSERT_TRUE(w.Finish());
  }
  std::string error;
  auto r = QuickTimeReader::Open(path, &error);
  ASSERT_NE(r, nullptr) << error;
  MovieChunk c;
  uint32_t n = 0;
  uint64_t expectOffset = 0;
  while (r->Next(&c)) {
    ASSERT_EQ(c.size, 1 + n % 3) << n;
    ASSERT_EQ(c.keyframe, n % 100 == 0) << n;
    // Where the first sample lies depends on the atoms before it, so it only sets the starting
    // point. From then on a wrong chunk offset or a skipped size breaks the chain.
    if (n > 0) {
      ASSERT_EQ(c.offset, expectOffset) << n;  // samples follow each other in mdat
    }
    expectOffset = c.offset + c.size;
    const uint8_t* data = nullptr;
    ASSERT_TRUE(r->View(c, &data));
    // Only the first byte is compared, as it is the one byte present in the shortest frames too.
    ASSERT_EQ(data[0], static_cast<uint8_t>(n)) << n;
    ++n;
  }
  EXPECT_EQ(r->error(), "");
  EXPECT_EQ(n, kFrames);
}

// ---------------------------------------------------------------------------------------
// The sample movie: the frames of the AVI sample, byte for byte, in a file of another muxer.

TEST(QtReaderSample, HoldsTheFramesOfTheAviSample) {
  std::string error;
  auto qt = QuickTimeReader::Open(SamplePath("cinepak_320x240.mov"), &error);
  ASSERT_NE(qt, nullptr) << error;
  auto avi = vuro::AviReader::Open(SamplePath("cinepak_320x240.avi"), &error);
  ASSERT_NE(avi, nullptr) << error;
  EXPECT_EQ(vuro::FourCCText(qt->video().compression), "cvid");
  EXPECT_EQ(qt->video().width, 320);
  EXPECT_EQ(qt->video().height, 240);
  EXPECT_EQ(qt->video().bitCount, 24);
  EXPECT_EQ(qt->video().rate, 15u);
  EXPECT_EQ(qt->video().scale, 1u);
  EXPECT_FALSE(qt->timing().variable);
  MovieChunk a, q;
  Bytes ad, qd;
  size_t frames = 0;
  // The AVI reader sets the pace: for each of its frames the QuickTime reader must have one with
  // the same bytes and key flag.
  while (avi->Next(&a)) {
    ASSERT_TRUE(qt->Next(&q)) << frames << ": " << qt->error();
    ASSERT_TRUE(avi->Read(a, &ad));
    ASSERT_TRUE(qt->Read(q, &qd));
    EXPECT_TRUE(ad == qd) << "frame " << frames;
    EXPECT_EQ(a.keyframe, q.keyframe) << "frame " << frames;
    ++frames;
  }
  // Catches surplus frames on the QuickTime side, which the loop cannot see because it stops with
  // the AVI.
  EXPECT_FALSE(qt->Next(&q));
  EXPECT_EQ(qt->error(), "");
  // Without a fixed count, two readers that both returned nothing would pass.
  EXPECT_EQ(frames, 30u);
}

// ---------------------------------------------------------------------------------------
// Damaged files: a clear error naming the file, the atom and its offset, never a crash.

struct DamageCase {
  const char* name;
  // Prepares the layout the damage depends on. Making 'mdat' one byte longer runs past the file
  // only if 'moov' comes first; otherwise the extra byte would merely reach into 'moov'.
  std::function<void(qtbuilder::Options*)> set;
  // Edits the finished file in memory, finding atoms through the writer. Header fields are
  // addressed from the atom's start: the version of 'mdhd' is at 8, the handler type in 'hdlr' at
  // 16, and the first description of 'stsd' at 16.
  std::function<void(Bytes*, const qtbuilder::QtWriter&)> mutate;
  // True when Open() itself must refuse the file; otherwise Open() succeeds and the error appears
  // during the walk.
  bool failsAtOpen;
  // With chunks of {2, 2, 1, 1, 3}, the second 'stsc' run starts at chunk 3. Its end comes from
  // the next entry, which now wrongly says chunk 2, so the error appears after the 2 + 2 samples
  // of the first run.
  size_t framesBeforeError;  // when the fault shows only in Next()
  std::vector<std::string> message;  // parts the error must contain
};

TEST_F(QtReaderTest, DamagedFilesGiveClearErrors) {
  using W = qtbuilder::QtWriter;
  const auto none = [](qtbuilder::Options*) {};
  // Entry i of a table whose entries start after version, flags and count.
  const auto entry = [](const W& w, const char* table, uint32_t i, uint32_t stride) {
    return w.At(table) + 16 + static_cast<uint64_t>(i) * stride;
  };
  const DamageCase cases[] = {
      {"empty file", none, [](Bytes* b, const W&) { b->clear(); }, true, 0, {"empty file"}},
      {"text file", none,
       [](Bytes* b, const W&) {
         const char text[] = "Just some text, not a movie.";
         b->assign(text, text + sizeof text - 1);
       },
       true, 0, {"atom ' som' at offset 0 claims", "cut short"}},
      {"no moov", none, [](Bytes* b, const W& w) { PutType(b, w.At("moov") + 4, "free"); }, true, 0,
       {"no 'moov' atom"}},
      {"mdat claims more than the file", [](qtbuilder::Options* o) { o->moovFirst = true; },
       [](Bytes* b, const W& w) { PutBe32(b, w.At("mdat"), GetBe32(*b, w.At("mdat")) + 1); }, true, 0,
       {"atom 'mdat' " + std::string("at offset "), "but the file has only", "cut short"}},
      {"atom smaller than its header", none, [](Bytes* b, const W& w) { PutBe32(b, w.At("stsd"), 5); }, true, 0,
       {"atom 'stsd' at offset", "gives a size of 5 bytes, less than its own 8-byte header"}},
      {"stbl larger than its parent minf", none,
       [](Bytes* b, const W& w) { PutBe32(b, w.At("stbl"), GetBe32(*b, w.At("stbl")) + 4); }, true, 0,
       {"atom 'stbl' at offset", "more than its parent 'minf' at offset"}},
      {"trak larger than moov", none,
       [](Bytes* b, const W& w) { PutBe32(b, w.At("trak"), GetBe32(*b, w.At("trak")) + 100); }, true, 0,
       {"atom 'trak' at offset", "more than its parent 'moov'"}},
      {"64-bit size smaller than its header", none,
       [](Bytes* b, const W& w) {
         // 'stco' gets size 1: its 64-bit size is then read from its version, flags and
         // count (10).
         PutBe32(b, w.At("stco"), 1);
       },
       true, 0, {"atom 'stco' at offset", "gives a size of 10 bytes, less than its own 16-byte header"}},
      {"64-bit size larger than its parent", none,
       [](Bytes* b, const W& w) {
         PutBe32(b, w.At("stco"), 1);
         PutBe32(b, w.At("stco") + 12, 0x1000);  // the 64-bit size's low word: the count
       },
       true, 0, {"atom 'stco' at offset", "claims 4096 bytes, more than its parent 'stbl'"}},
      {"no video track", none, [](Bytes* b, const W& w) { PutType(b, w.At("hdlr") + 16, "soun"); }, true, 0,
       {"no video track"}},
      {"compressed movie header", none, [](Bytes* b, const W& w) { PutType(b, w.At("trak") + 4, "cmov"); }, true,
       0, {"compressed movie header ('cmov' at offset"}},
      {"mdhd of version 2", none, [](Bytes* b, const W& w) { (*b)[w.At("mdhd") + 8] = 2; }, true, 0,
       {"'mdhd' at offset", "version 2"}},
      {"no stsd", none, [](Bytes* b, const W& w) { PutType(b, w.At("stsd") + 4, "xxxx"); }, true, 0,
       {"has no sample descriptions 'stsd'"}},
      {"stsd with no description", none, [](Bytes* b, const W& w) { PutBe32(b, w.At("stsd") + 12, 0); }, true, 0,
       {"'stsd' at offset", "holds no sample description"}},
      {"sample description larger than stsd", none,
       [](Bytes* b, const W& w) { PutBe32(b, w.At("stsd") + 16, 87); }, true, 0,
       {"sample description 1 ('cvid') in 'stsd' at offset", "claims 87 bytes, but 86 are left"}},
      {"sample description too short for video", none,
       [](Bytes* b, const W& w) { PutBe32(b, w.At("stsd") + 16, 40); }, true, 0,
       {"too short for a video format (40 bytes, needs 86)"}},
      {"no stsz", none, [](Bytes* b, const W& w) { PutType(b, w.At("stsz") + 4, "xxxx"); }, true, 0,
       {"has no sample size table 'stsz'"}},
      {"compact sample sizes", none, [](Bytes* b, const W& w) { PutType(b, w.At("stsz") + 4, "stz2"); }, true, 0,
       {"compact sample sizes ('stz2' at offset", "not supported"}},
      {"stsz claims more sizes than it holds", none, [](Bytes* b, const W& w) { PutBe32(b, w.At("stsz") + 16, 11); },
       true, 0, {"'stsz' at offset", "claims 11 sample sizes"}},
      {"no chunk offsets", none, [](Bytes* b, const W& w) { PutType(b, w.At("stco") + 4, "xxxx"); }, true, 0,
       {"has no chunk offset table 'stco' or 'co64'"}},
      {"stco claims more entries than it holds", none,
       [](Bytes* b, const W& w) { PutBe32(b, w.At("stco") + 12, 1000); }, true, 0,
       {"'stco' at offset", "claims 1000 entries"}},
      {"stsc claims more entries than it holds", none,
       [](Bytes* b, const W& w) { PutBe32(b, w.At("stsc") + 12, 2); }, true, 0, {"'stsc' at offset", "claims 2 entries"}},
      {"first stsc entry not at chunk 1", none,
       [&](Bytes* b, const W& w) { PutBe32(b, entry(w, "stsc", 0, 12), 2); }, true, 0,
       {"'stsc' at offset", "entry 0 starts at chunk 2, not at chunk 1"}},
      {"stsc entries not in order", [](qtbuilder::Options* o) { o->chunkPattern = {2, 2, 1, 1, 3}; },
       [&](Bytes* b, const W& w) { PutBe32(b, entry(w, "stsc", 2, 12), 2); }, false, 4,
       {"'stsc' at offset", "entry 2 starts at chunk 2, not after entry 1 (chunk 3)"}},
      {"stsc names a description stsd lacks", none,
       [&](Bytes* b, const W& w) { PutBe32(b, entry(w, "stsc", 0, 12) + 8, 5); }, true, 0,
       {"names sample description 5, but 'stsd' holds 1"}},
      {"chunks hold fewer samples than stsz", [](qtbuilder::Options* o) { o->chunkPattern = {2}; },
       [](Bytes* b, const W& w) { PutBe32(b, w.At("stco") + 12, 3); }, false, 6,
       {"place only 6 of the 10 samples of 'stsz' at offset", "in its 3 chunks"}},
      {"chunk offset past the end", none,
       [&](Bytes* b, const W& w) { PutBe32(b, entry(w, "stco", 3, 4), 0xFFFFFF00u); }, false, 3,
       {"sample 3 (chunk 4 of 'stco' at offset", "at offset 4294967040 lies past the end of the file"}},
      {"64-bit chunk offset past the end", [](qtbuilder::Options* o) { o->co64 = true; },
       [&](Bytes* b, const W& w) { PutBe32(b, entry(w, "co64", 0, 8), 0x100); }, true, 0,
       {"sample 0 (chunk 1 of 'co64' at offset", "lies past the end"}},
      {"sample size past the end", none,
       [&](Bytes* b, const W& w) { PutBe32(b, entry(w, "stsz", 5, 4) + 4, 0x7FFFFFFF); }, false, 5,
       {"sample 5 ", "of 2147483647 bytes", "lies past the end of the file"}},
      {"stss not in order", none, [&](Bytes* b, const W& w) { PutBe32(b, entry(w, "stss", 2, 4), 4); }, false, 4,
       {"'stss' at offset", "entry 2 (sample 4) does not come after entry 1 (sample 5)"}},
      {"stss names sample 0", none, [&](Bytes* b, const W& w) { PutBe32(b, entry(w, "stss", 0, 4), 0); }, true, 0,
       {"'stss' at offset", "entry 0 names sample 0"}},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    qtbuilder::Options o;
    c.set(&o);
    const std::string built = Path("built.mov");
    qtbuilder::QtWriter w(built, o);
    WriteStandardMovie(&w, o);
    ASSERT_TRUE(w.Finish());
    Bytes b = ReadFile(built);
    c.mutate(&b, w);
    readertest::ExpectDamageError<QuickTimeReader>(this, "damaged.mov", b, c.failsAtOpen, c.framesBeforeError,
                                                   c.message,
                                                   [](QuickTimeReader* opened) { return Walk(opened).size(); });
  }
}

TEST(QtReaderSniff, KnowsQuickTimeByItsFirstAtom) {
  // A size must be 0 (to the end of the file), 1 (64-bit size follows) or at least the 8 bytes of
  // a header, and the type must be a known one. The 'ftyp' head claims 20 bytes but only 12 are
  // passed in, so the atom need not be complete.
  const struct {
    const char* name;
    Bytes head;
    bool quickTime;
  } cases[] = {
      {"ftyp", {0, 0, 0, 20, 'f', 't', 'y', 'p', 'q', 't', ' ', ' '}, true},
      {"moov first", {0, 0, 3, 0, 'm', 'o', 'o', 'v'}, true},
      {"mdat first, 64-bit size", {0, 0, 0, 1, 'm', 'd', 'a', 't'}, true},
      {"wide", {0, 0, 0, 8, 'w', 'i', 'd', 'e'}, true},
      {"free to the end", {0, 0, 0, 0, 'f', 'r', 'e', 'e'}, true},
      {"RIFF", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, false},
      {"size below a header", {0, 0, 0, 4, 'm', 'o', 'o', 'v'}, false},
      {"unknown atom", {0, 0, 0, 8, 'a', 'b', 'c', 'd'}, false},
      {"too short", {0, 0, 0, 8, 'm', 'o', 'o'}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuickTimeReader::Sniff(c.head.data(), c.head.size()), c.quickTime);
  }
}

// Every prefix of a file: refused with a message naming the file, or it opens and walks to
// a clean end or an error naming the file. With salvage, a file whose movie header is
// whole gives exactly the frames wholly inside it and says where it was cut.
TEST_F(QtReaderTest, EveryPrefixIsRefusedOrSalvaged) {
  for (bool moovFirst : {false, true}) {
    SCOPED_TRACE(moovFirst ? "moov first" : "moov last");
    qtbuilder::Options o;
    o.moovFirst = moovFirst;
    o.sound = true;
    o.chunkPattern = {1, 2};
    const std::string whole = Path("whole.mov");
    std::vector<Seen> want;
    uint64_t mdat = 0, moov = 0;
    {
      qtbuilder::QtWriter w(whole, o);
      want = WriteStandardMovie(&w, o);
      ASSERT_TRUE(w.Finish());
      mdat = w.At("mdat");
      moov = w.At("moov");
    }
    // Taken from a walk over the whole file, these are the yardstick for which frames a shortened
    // file still contains.
    std::vector<uint64_t> ends;  // where each frame's data ends
    {
      std::string error;
      auto r = QuickTimeReader::Open(whole, &error);
      ASSERT_NE(r, nullptr) << error;
      MovieChunk c;
      while (r->Next(&c)) ends.push_back(c.offset + c.size);
    }
    const Bytes b = ReadFile(whole);
    const std::string path = Path("prefix.mov");
    // Runs from the empty file up to one byte short of the whole. Each step writes and opens a
    // file again, so the work grows with the square of the length and the movie has to stay small.
    for (size_t n = 0; n < b.size(); ++n) {
      WriteFile(path, b, n);
      std::string error;
      auto r = QuickTimeReader::Open(path, &error);
      // Without salvage no shortened file may open, wherever the cut falls.
      ASSERT_EQ(r, nullptr) << "a truncated file opened at length " << n;
      ASSERT_EQ(error.rfind(path + ": ", 0), 0u) << n << ": " << error;

      QtOpenOptions salvage;
      salvage.salvage = true;
      r = QuickTimeReader::Open(path, &error, salvage);
      // With 'moov' in front it is complete once the cut is at or beyond the start of 'mdat'. With
      // 'moov' last, any cut clips it or loses it, and salvage has no sample tables to work from.
      const bool moovWhole = moovFirst ? n >= mdat : false;
      if (!moovWhole) {
        ASSERT_EQ(r, nullptr) << n;
        ASSERT_EQ(error.rfind(path + ": ", 0), 0u) << n << ": " << error;
        continue;
      }
      ASSERT_NE(r, nullptr) << n << ": " << error;
      const std::vector<Seen> got = Walk(r.get());
      ASSERT_EQ(r->error(), "") << n;
      // The ends rise along the track, so counting stops at the first frame that reaches past the
      // cut. A frame ending exactly at n is still whole.
      size_t inside = 0;
      while (inside < ends.size() && ends[inside] <= n) ++inside;
      ASSERT_EQ(got.size(), inside) << n;
      for (size_t i = 0; i < inside; ++i) ASSERT_TRUE(got[i] == want[i]) << n << ", frame " << i;
      const vuro::MovieDamage::Event& cut = r->damage().cut;
      // A cut inside the samples is one; a file cut after its last sample may have had an
      // atom clipped at the open, with every sample still handed out.
      if (inside < want.size()) {
        ASSERT_TRUE(cut.happened) << n;
        EXPECT_EQ(cut.framesBefore, inside);
        // The declared count stays at what the movie header says, ten, however few frames are
        // left.
        EXPECT_EQ(r->video().declaredFrames, want.size());
        // The cut is reported at the first frame that is not whole: its offset plus its full size
        // must go beyond the shortened length.
        EXPECT_GT(cut.offset + want[inside].size, n);
      } else if (cut.happened) {
        // With all frames present a reported cut is allowed but not required; if there is one, it
        // must count all ten frames as coming before it.
        EXPECT_EQ(cut.framesBefore, want.size()) << n;
      }
    }
    (void)moov;
  }
}

}  // namespace
