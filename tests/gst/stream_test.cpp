// The elements in real pipelines where the stream's own chunk list matters: frames at
// their own times whatever slots the demuxer gives palette changes, the colours in force
// after every kind of seek, frames whose bytes look like palette changes, and a stream
// refused at its caps.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "avi_builder.h"
#include "gst_support.h"
#include "palette_change.h"
#include "stream_map.h"

namespace {

using Bytes = std::vector<uint8_t>;

class GstStreamTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    gsttest::InitGst();
    char dir[] = "/tmp/vuro-gst-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string Path(const std::string& name) { return dir_ + "/" + name; }
  static std::string dir_;
};
std::string GstStreamTest::dir_;

std::vector<vuro::Rgb> Palette(uint8_t seed) {
  std::vector<vuro::Rgb> p(256);
  for (size_t i = 0; i < p.size(); ++i)
    p[i] = vuro::Rgb{static_cast<uint8_t>(i * 3 + seed), static_cast<uint8_t>(i * 5), static_cast<uint8_t>(255 - i)};
  return p;
}

TEST_F(GstStreamTest, FramesComeAtTheirOwnTimesWhateverSlotsPaletteChangesTake) {
  for (const char* sample : {"video1_8bit_pc_320x240.avi", "rle8_pc_320x240.avi"}) {
    SCOPED_TRACE(sample);
    const gsttest::Decoded got =
        gsttest::RunToEnd(gsttest::AviLaunch(gsttest::SamplePath(sample), gsttest::ElementFor(sample)));
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.md5s, gsttest::VuroMd5s(sample));
    ASSERT_EQ(got.pts.size(), 30u);
    for (size_t n = 0; n < got.pts.size(); ++n) EXPECT_EQ(got.pts[n], n * GST_SECOND / 10) << "frame " << n;
  }
}

// The stream's length is its frames', not the demuxer's count of slots (palette changes
// included): in the duration query and in the segment downstream, before and after a
// seek. A seek with a stop gives every frame before the stop and no other, however many
// palette changes come before it.
TEST_F(GstStreamTest, DurationAndSeekStopCountFramesOnly) {
  const struct {
    double start, stop;
    size_t first, end;  // the frames shown: first to end - 1
  } kSeeks[] = {
      {0.5, 2.0, 5, 20}, {0.0, 1.25, 0, 13}, {0.85, 0.95, 8, 10}, {1.0, 3.0, 10, 30}, {1.5, 1.8, 15, 18},
  };
  for (const char* sample : {"video1_8bit_pc_320x240.avi", "rle8_pc_320x240.avi"}) {
    const std::vector<std::string> vuro = gsttest::VuroMd5s(sample);
    ASSERT_EQ(vuro.size(), 30u);
    for (const auto& seek : kSeeks) {
      SCOPED_TRACE(std::string(sample) + " seek " + std::to_string(seek.start) + " to " + std::to_string(seek.stop));
      const std::string launch = gsttest::AviLaunch(gsttest::SamplePath(sample), gsttest::ElementFor(sample));
      GstElement* pipeline = gst_parse_launch(launch.c_str(), nullptr);
      ASSERT_NE(pipeline, nullptr);
      GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
      gst_element_set_state(pipeline, GST_STATE_PAUSED);
      ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 20 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
      gint64 duration = -1;
      EXPECT_TRUE(gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration));
      EXPECT_EQ(duration, static_cast<gint64>(3 * GST_SECOND));
      GstSample* preroll = gst_app_sink_pull_preroll(GST_APP_SINK(sink));
      ASSERT_NE(preroll, nullptr);
      EXPECT_EQ(gst_sample_get_segment(preroll)->duration, 3 * GST_SECOND);
      gst_sample_unref(preroll);
      ASSERT_TRUE(gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME,
                                   static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                   GST_SEEK_TYPE_SET, static_cast<gint64>(seek.start * GST_SECOND + 0.5),
                                   GST_SEEK_TYPE_SET, static_cast<gint64>(seek.stop * GST_SECOND + 0.5)));
      ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 20 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
      gst_element_set_state(pipeline, GST_STATE_PLAYING);
      std::vector<size_t> frames;
      while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND)) {
        GstBuffer* b = gst_sample_get_buffer(s);
        const size_t frame = static_cast<size_t>(gst_util_uint64_scale(GST_BUFFER_PTS(b), 10, GST_SECOND));
        if (frames.empty()) {
          EXPECT_EQ(gst_sample_get_segment(s)->duration, 3 * GST_SECOND);
        }
        frames.push_back(frame);
        if (frame < vuro.size()) {
          EXPECT_EQ(gsttest::PictureMd5(b, gst_sample_get_caps(s)), vuro[frame]) << frame;
        }
        gst_sample_unref(s);
      }
      std::vector<size_t> expected;
      for (size_t n = seek.first; n < seek.end; ++n) expected.push_back(n);
      EXPECT_EQ(frames, expected);
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(sink);
      gst_object_unref(pipeline);
    }
  }
}

// A flushing seek on a paused pipeline, and the picture it prerolls: its frame number by
// its time at 10 frames a second (an accurate seek into a frame's slot starts the
// picture at the target itself, so the time is rounded down), and its MD5.
struct Shown {
  size_t frame = SIZE_MAX;
  std::string md5;
};
Shown SeekAndShow(GstElement* pipeline, GstElement* sink, GstSeekFlags flags, double seconds) {
  Shown shown;
  if (!gst_element_seek_simple(pipeline, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | flags),
                               static_cast<gint64>(seconds * GST_SECOND)) ||
      gst_element_get_state(pipeline, nullptr, nullptr, 20 * GST_SECOND) != GST_STATE_CHANGE_SUCCESS) {
    ADD_FAILURE() << "the seek to " << seconds << " s did not complete";
    return shown;
  }
  GstSample* s = gst_app_sink_pull_preroll(GST_APP_SINK(sink));
  if (s == nullptr) {
    ADD_FAILURE() << "no picture after the seek to " << seconds << " s";
    return shown;
  }
  GstBuffer* b = gst_sample_get_buffer(s);
  shown.frame = static_cast<size_t>(gst_util_uint64_scale(GST_BUFFER_PTS(b), 10, GST_SECOND));
  shown.md5 = gsttest::PictureMd5(b, gst_sample_get_caps(s));
  gst_sample_unref(s);
  return shown;
}

// The key frames of a file as the demuxer marks them, numbered as frames (palette
// changes, which the demuxer also hands on, counted out by the file's chunk list).
std::vector<size_t> KeyFrames(const std::string& sample) {
  gsttest::Encoded in;
  gsttest::Demux(sample, &in);
  vurogst::StreamMap map;
  std::string error;
  EXPECT_TRUE(map.Load(gsttest::SamplePath(sample), &error)) << error;
  std::vector<size_t> keys;
  for (size_t e = 0; e < in.buffers.size(); ++e)
    if (!GST_BUFFER_FLAG_IS_SET(in.buffers[e], GST_BUFFER_FLAG_DELTA_UNIT) && !map.IsPaletteChange(e))
      keys.push_back(static_cast<size_t>(map.FramesBefore(e)));
  return keys;
}

// Seeks of every kind, forward and back, over movies whose palette changes come before
// frames 8 and 18: after each, the picture is the one a straight decode gives that frame,
// with the colours in force there (changes never played, or played after the target,
// included); an accurate seek shows the target frame, a key-unit seek the key frame the
// snap asks for, by the frames' own times.
TEST_F(GstStreamTest, EverySeekShowsTheColoursInForceAtItsFrame) {
  const double kTargets[] = {2.5, 0.5, 1.5, 0.0, 2.05, 0.85, 1.0, 1.95};
  enum Kind { kAccurate, kKeyBefore, kKeyAfter, kKeyNearest };
  const struct {
    Kind kind;
    GstSeekFlags flags;
  } kSeeks[] = {
      {kAccurate, GST_SEEK_FLAG_ACCURATE},
      {kKeyBefore, static_cast<GstSeekFlags>(GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE)},
      {kKeyAfter, static_cast<GstSeekFlags>(GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_AFTER)},
      {kKeyNearest, static_cast<GstSeekFlags>(GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_NEAREST)},
  };
  for (const char* sample : {"video1_8bit_pc_320x240.avi", "rle8_pc_320x240.avi"}) {
    const std::vector<std::string> vuro = gsttest::VuroMd5s(sample);
    ASSERT_EQ(vuro.size(), 30u);
    const std::vector<size_t> keys = KeyFrames(sample);
    ASSERT_GE(keys.size(), 2u);
    ASSERT_EQ(keys[0], 0u);
    for (const auto& seek : kSeeks) {
      SCOPED_TRACE(std::string(sample) + " seek kind " + std::to_string(seek.kind));
      const std::string launch = gsttest::AviLaunch(gsttest::SamplePath(sample), gsttest::ElementFor(sample));
      GstElement* pipeline = gst_parse_launch(launch.c_str(), nullptr);
      ASSERT_NE(pipeline, nullptr);
      GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
      gst_element_set_state(pipeline, GST_STATE_PAUSED);
      ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 20 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
      gst_sample_unref(gst_app_sink_pull_preroll(GST_APP_SINK(sink)));
      size_t last = 0;
      for (const double target : kTargets) {
        SCOPED_TRACE(target);
        const size_t wanted = static_cast<size_t>(target * 10 + 1e-9);
        const size_t before = *(std::upper_bound(keys.begin(), keys.end(), wanted) - 1);
        const auto at = std::lower_bound(keys.begin(), keys.end(), wanted);
        const size_t after = at == keys.end() ? before : *at;
        size_t expected = wanted;
        if (seek.kind == kKeyBefore) expected = before;
        if (seek.kind == kKeyAfter) expected = after;
        if (seek.kind == kKeyNearest) expected = after - wanted < wanted - before ? after : before;
        const Shown shown = SeekAndShow(pipeline, sink, seek.flags, target);
        EXPECT_EQ(shown.frame, expected);
        ASSERT_LT(shown.frame, vuro.size());
        EXPECT_EQ(shown.md5, vuro[shown.frame]) << "frame " << shown.frame;
        last = shown.frame;
      }
      // From the last seek on, every picture is the straight decode's.
      gst_element_set_state(pipeline, GST_STATE_PLAYING);
      size_t next = last;
      while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND)) {
        GstBuffer* b = gst_sample_get_buffer(s);
        const size_t frame = static_cast<size_t>(gst_util_uint64_scale(GST_BUFFER_PTS(b), 10, GST_SECOND));
        if (next == last && frame == last + 1) ++next;  // the preroll picture is not given again
        EXPECT_EQ(frame, next++);
        if (frame < vuro.size()) {
          EXPECT_EQ(gsttest::PictureMd5(b, gst_sample_get_caps(s)), vuro[frame]) << frame;
        }
        gst_sample_unref(s);
      }
      EXPECT_EQ(next, vuro.size());
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(sink);
      gst_object_unref(pipeline);
    }
  }
}

// playbin picks our element and its own demuxer and source: seeks there show the colours
// in force at the target too, and the frames' own times.
TEST_F(GstStreamTest, PlaybinSeeksShowTheColoursInForce) {
  for (const char* sample : {"video1_8bit_pc_320x240.avi", "rle8_pc_320x240.avi"}) {
    SCOPED_TRACE(sample);
    const std::vector<std::string> vuro = gsttest::VuroMd5s(sample);
    ASSERT_EQ(vuro.size(), 30u);
    GstElement* playbin = gst_element_factory_make("playbin", nullptr);
    ASSERT_NE(playbin, nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    GstElement* audio = gst_element_factory_make("fakesink", nullptr);
    // The element's own format, so that playbin adds no converter of its own choosing.
    GstCaps* raw = gst_caps_from_string("video/x-raw");
    g_object_set(sink, "sync", FALSE, "caps", raw, nullptr);
    gst_caps_unref(raw);
    gchar* uri = gst_filename_to_uri(gsttest::SamplePath(sample).c_str(), nullptr);
    g_object_set(playbin, "uri", uri, "video-sink", sink, "audio-sink", audio, nullptr);
    g_free(uri);
    gst_element_set_state(playbin, GST_STATE_PAUSED);
    ASSERT_EQ(gst_element_get_state(playbin, nullptr, nullptr, 20 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    gst_sample_unref(gst_app_sink_pull_preroll(GST_APP_SINK(sink)));
    for (const double target : {2.5, 0.5, 1.9, 0.0}) {
      SCOPED_TRACE(target);
      const Shown shown = SeekAndShow(playbin, sink, GST_SEEK_FLAG_ACCURATE, target);
      EXPECT_EQ(shown.frame, static_cast<size_t>(target * 10 + 1e-9));
      ASSERT_LT(shown.frame, vuro.size());
      EXPECT_EQ(shown.md5, vuro[shown.frame]) << "frame " << shown.frame;
    }
    gst_element_set_state(playbin, GST_STATE_NULL);
    gst_object_unref(playbin);
  }
}

// Frames whose bytes have the shape of a palette-change record, in files that also hold a
// real change: the file's chunk list says which is which, so each frame is decoded as the
// frame it is (as vuro decodes it) and the change still changes the colours.
TEST_F(GstStreamTest, FramesShapedLikePaletteChangesAreDecodedAsFrames) {
  // An 8 x 4 RLE8 frame of 24 bytes: a run of 8 and an end of line first (first entry 8,
  // count 5, flags 0: a record of 5 entries), then runs, and the end of the picture.
  const Bytes rle8x4 = {8, 5, 0, 0, 4, 6, 4, 10, 0, 0, 2, 7, 2, 8, 2, 9, 2, 11, 0, 0, 8, 12, 0, 1};
  // A 1 x 2 frame: two moves by nothing, an end of line between, the end of the picture.
  const Bytes tiny = {0, 2, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1};
  const struct {
    const char* name;
    vuro::FourCC handler, compression;
    int32_t width, height;
    Bytes shaped;
    bool paints;  // the frame paints pixels of colour 0 to 15, so the change shows
  } kCases[] = {
      {"rle8_shaped_8x4.avi", vuro::MakeFourCC("mrle"), 1, 8, 4, rle8x4, true},
      {"rle8_shaped_1x2.avi", vuro::MakeFourCC("mrle"), 1, 1, 2, tiny, false},
      {"video1_shaped_1x2.avi", vuro::MakeFourCC("CRAM"), vuro::MakeFourCC("CRAM"), 1, 2, tiny, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    vurogst::PaletteChange shape;
    ASSERT_TRUE(vurogst::ParsePaletteChange(c.shaped.data(), c.shaped.size(), &shape));
    avibuilder::Options o;
    o.handler = c.handler;
    o.compression = c.compression;
    o.width = c.width;
    o.height = c.height;
    o.palette = Palette(1);
    o.rate = 10;
    const std::string path = Path(c.name);
    {
      avibuilder::AviWriter w(path, o);
      w.AddFrame(c.shaped.data(), static_cast<uint32_t>(c.shaped.size()), true);
      std::vector<vuro::Rgb> changed = Palette(90);
      changed.resize(16);
      w.AddPaletteChange(0, changed);
      w.AddFrame(c.shaped.data(), static_cast<uint32_t>(c.shaped.size()), true);
      w.AddFrame(c.shaped.data(), static_cast<uint32_t>(c.shaped.size()), false);
      ASSERT_TRUE(w.Finish()) << w.error();
    }
    const std::vector<std::string> vuro = gsttest::VuroMd5s(path);
    ASSERT_EQ(vuro.size(), 3u);
    if (c.paints) {
      EXPECT_NE(vuro[0], vuro[1]);
    }
    const gsttest::Decoded got = gsttest::RunToEnd(gsttest::AviLaunch(path, c.compression == 1 ? "vurorledec" : "vuromsvcdec"));
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.md5s, vuro);
    EXPECT_EQ(got.pts, (std::vector<GstClockTime>{0, GST_SECOND / 10, 2 * GST_SECOND / 10}));
  }
}

// The file's chunk list and the demuxer's numbering agree however the file is laid out:
// each index kind, an interleaved sound stream, empty frames, changes back to back.
TEST_F(GstStreamTest, ChunkListAgreesWithTheDemuxerForEveryLayout) {
  const struct {
    const char* name;
    avibuilder::Index index;
    bool audio;
  } kLayouts[] = {
      {"idx1.avi", avibuilder::Index::kIdx1Relative, false},
      {"idx1_audio.avi", avibuilder::Index::kIdx1Absolute, true},
      {"opendml.avi", avibuilder::Index::kOpenDml, false},  // its indexes cover the video alone
      {"scan.avi", avibuilder::Index::kNone, false},
  };
  for (const auto& l : kLayouts) {
    SCOPED_TRACE(l.name);
    avibuilder::Options o;
    o.width = 8;
    o.height = 4;
    o.palette = Palette(7);
    o.rate = 10;
    o.index = l.index;
    o.audio = l.audio;
    const std::string path = Path(l.name);
    size_t frames = 0;
    {
      avibuilder::AviWriter w(path, o);
      const Bytes sound(882, 0x80);
      for (int i = 0; i < 24; ++i) {
        if (i == 5 || i == 12 || i == 13) {
          std::vector<vuro::Rgb> changed = Palette(static_cast<uint8_t>(40 * i));
          changed.resize(32);
          w.AddPaletteChange(static_cast<uint8_t>(i), changed);
        }
        if (l.audio) w.AddAudio(sound.data(), static_cast<uint32_t>(sound.size()));
        if (i == 9) {
          w.AddFrame(nullptr, 0, false);  // an empty frame: the picture stays
        } else {
          const uint8_t colour = static_cast<uint8_t>(i * 9 % 40);
          const Bytes f = {8, colour, 0, 0, 8, static_cast<uint8_t>(colour + 1), 0, 0,
                           4, colour, 4, static_cast<uint8_t>(colour + 2), 0, 0, 8, colour, 0, 1};
          w.AddFrame(f.data(), static_cast<uint32_t>(f.size()), i % 6 == 0);
        }
        ++frames;
      }
      ASSERT_TRUE(w.Finish()) << w.error();
    }
    vurogst::StreamMap map;
    std::string error;
    ASSERT_TRUE(map.Load(path, &error)) << error;
    EXPECT_EQ(map.entries(), frames + 3);
    EXPECT_EQ(map.FramesBefore(map.entries()), frames);
    std::vector<std::string> vuro = gsttest::VuroMd5s(path);
    ASSERT_EQ(vuro.size(), frames);
    // The demuxer hands on no buffer for the empty frame: the picture before it stays on
    // screen through its slot, as the frame means, and lasts two periods.
    vuro.erase(vuro.begin() + 9);
    std::vector<GstClockTime> times, durations;
    for (size_t n = 0; n < frames; ++n) {
      if (n == 9) continue;
      times.push_back(n * GST_SECOND / 10);
      durations.push_back((n == 8 ? 2 : 1) * GST_SECOND / 10);
    }
    const std::string launch =
        l.audio ? "filesrc location=" + path + " ! avidemux name=d d.video_0 ! queue ! vurorledec ! appsink name=sink sync=false "
                  "d.audio_0 ! queue ! fakesink sync=false"
                : gsttest::AviLaunch(path, "vurorledec");
    const gsttest::Decoded got = gsttest::RunToEnd(launch);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.md5s, vuro);
    EXPECT_EQ(got.pts, times);
    EXPECT_EQ(got.durations, durations);
  }
}

// A Cinepak stream whose caps the element refuses (beyond the size limit): one error from
// the element, and the pipeline ends, every time.
TEST_F(GstStreamTest, RefusedCapsAreOneErrorAndThePipelineEnds) {
  avibuilder::Options o;
  o.handler = o.compression = vuro::MakeFourCC("cvid");
  o.width = o.height = 65535;
  o.bitCount = 24;
  const std::string path = Path("cinepak_65535.avi");
  {
    avibuilder::AviWriter w(path, o);
    const Bytes frame(64, 0);
    for (int i = 0; i < 20; ++i) w.AddFrame(frame.data(), static_cast<uint32_t>(frame.size()), i == 0);
    ASSERT_TRUE(w.Finish()) << w.error();
  }
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE(run);
    GstElement* pipeline = gst_parse_launch(
        ("filesrc location=" + path + " ! avidemux name=demux ! vurocviddec name=dec ! fakesink").c_str(), nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    // The demuxer's own error comes when it stops pushing: the stream has ended.
    int decoderErrors = 0;
    bool ended = false;
    while (!ended) {
      GstMessage* m = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
      ASSERT_NE(m, nullptr) << "the pipeline did not end";
      const std::string from = GST_OBJECT_NAME(GST_MESSAGE_SRC(m));
      if (from == "dec") {
        GError* e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        EXPECT_NE(std::string(e->message).find("Frame size 65535 x 65535 is too large"), std::string::npos)
            << e->message;
        g_error_free(e);
        ++decoderErrors;
      } else {
        ended = true;
      }
      gst_message_unref(m);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      if (std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(m))) == "dec") ++decoderErrors;
      gst_message_unref(m);
    }
    EXPECT_EQ(decoderErrors, 1);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
  }
}

}  // namespace
