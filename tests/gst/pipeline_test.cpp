// The elements in real pipelines over every bundled sample: each picture is the one the
// vuro command decodes for the same frame.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <iterator>
#include <set>

#include "gst_support.h"

namespace {

using gsttest::Decoded;
using gsttest::RunToEnd;

// Starts GStreamer once for the whole suite, before the first test builds a pipeline.
class GstPipelineTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { gsttest::InitGst(); }
};

const char* const kSamples[] = {
    "cinepak_320x240.avi",      "cinepak_640x480.avi",     "cinepak_gray_176x144.avi",
    "video1_16bit_320x240.avi", "video1_8bit_160x120.avi", "video1_8bit_pc_320x240.avi",
    "rle8_160x120.avi",         "rle8_161x121.avi",        "rle8_pc_320x240.avi",
};

// gsttest::AviLaunch on a sample.
std::string SampleLaunch(const std::string& sample, const std::string& element) {
  return gsttest::AviLaunch(gsttest::SamplePath(sample), element);
}

TEST_F(GstPipelineTest, EverySampleThroughAvidemuxGivesVurosPictures) {
  for (const char* sample : kSamples) {
    SCOPED_TRACE(sample);
    const std::vector<std::string> vuro = gsttest::VuroMd5s(sample);
    ASSERT_FALSE(vuro.empty());
    const Decoded got = RunToEnd(SampleLaunch(sample, gsttest::ElementFor(sample)));
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.md5s, vuro);
    // The 8-bit files, palette changes included, also carry their exact pictures.
    const std::vector<std::string> expected = gsttest::ExpectedMd5s(sample);
    if (!expected.empty()) {
      EXPECT_EQ(got.md5s, expected);
    }
  }
}

TEST_F(GstPipelineTest, QuickTimeFileThroughQtdemuxGivesTheAviPictures) {
  const Decoded avi = RunToEnd(SampleLaunch("cinepak_320x240.avi", "vurocviddec"));
  const Decoded mov = RunToEnd("filesrc location=" + gsttest::SamplePath("cinepak_320x240.mov") +
                               " ! qtdemux ! vurocviddec ! appsink name=sink sync=false");
  EXPECT_EQ(mov.error, "");
  ASSERT_EQ(avi.md5s.size(), 30u);
  EXPECT_EQ(mov.md5s, avi.md5s);
  EXPECT_EQ(mov.lastCaps, avi.lastCaps);
}

// palette_data is 256 native 32-bit words 0x00RRGGBB: checked here against the colour
// table in the file's own stream format (blue, green, red, 0 per entry after the header).
TEST_F(GstPipelineTest, PaletteDataInTheCapsIsTheFilesColourTable) {
  for (const char* sample : {"video1_8bit_160x120.avi", "rle8_161x121.avi", "rle8_pc_320x240.avi"}) {
    SCOPED_TRACE(sample);
    std::ifstream f(gsttest::SamplePath(sample), std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // In a RIFF file the chunk's four-character code is followed by a four-byte size, so the
    // format header starts 8 bytes after the match.
    const size_t strf = file.find("strf");
    ASSERT_NE(strf, std::string::npos);
    // at() throws on an offset past the end of the file, and the cast keeps bytes from 0x80 up
    // from turning negative in the shifts below.
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(file.at(at)); };
    const size_t header = strf + 8;
    // The header begins with its own size, low byte first, and the colour table follows directly
    // after it. A size of 40 would put the table at strf + 48.
    const uint32_t headerSize = byte(header) | byte(header + 1) << 8;
    gsttest::Encoded in;
    gsttest::Demux(sample, &in);
    ASSERT_NE(in.caps, nullptr);
    // The value and its buffer are borrowed from the caps, so in must stay alive until the unmap.
    const GValue* v = gst_structure_get_value(gst_caps_get_structure(in.caps, 0), "palette_data");
    ASSERT_NE(v, nullptr);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(gst_value_get_buffer(v), &map, GST_MAP_READ));
    ASSERT_EQ(map.size, 1024u);
    for (size_t i = 0; i < 256; ++i) {
      // The word is copied out rather than read through a cast pointer, so the mapped bytes need
      // no particular alignment.
      guint32 word;
      memcpy(&word, map.data + 4 * i, 4);
      const size_t e = header + headerSize + 4 * i;
      // File bytes 30, 20, 10, 0 become 0x000A141E: the third byte, red, goes to the top and the
      // first, blue, to the bottom.
      const guint32 rgb = guint32{byte(e + 2)} << 16 | guint32{byte(e + 1)} << 8 | byte(e);
      ASSERT_EQ(word, rgb) << "entry " << i;
    }
    gst_buffer_unmap(gst_value_get_buffer(v), &map);
  }
}

// playbin chooses the decoder by itself; record what it plugged and play to the end.
struct Played {
  // A set, so a factory that playbin plugs several times counts once.
  std::set<std::string> factories;
  int pictures = 0;
  std::string error;
  bool eos = false;
};

// Also called for elements inside nested bins, which is where playbin places its decoders. The
// factory is borrowed and needs no unref.
void OnElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  if (GstElementFactory* f = gst_element_get_factory(element))
    static_cast<Played*>(data)->factories.insert(GST_OBJECT_NAME(f));
}

// Called once for each buffer the video sink renders, so the counter ends as the number of
// pictures.
void OnHandoff(GstElement*, GstBuffer*, GstPad*, gpointer data) { ++static_cast<Played*>(data)->pictures; }

Played PlayToEnd(const std::string& sample) {
  Played played;
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  GstElement* video = gst_element_factory_make("fakesink", nullptr);
  GstElement* audio = gst_element_factory_make("fakesink", nullptr);
  // The handoff signal is off by default in fakesink; without signal-handoffs the picture count
  // would stay 0.
  g_object_set(video, "sync", FALSE, "signal-handoffs", TRUE, nullptr);
  g_object_set(audio, "sync", FALSE, nullptr);
  g_signal_connect(video, "handoff", G_CALLBACK(OnHandoff), &played);
  gchar* uri = gst_filename_to_uri(gsttest::SamplePath(sample).c_str(), nullptr);
  // playbin takes over the two floating sinks, so they are not unreferenced here. Giving it an
  // audio sink as well keeps it from needing a sound device.
  g_object_set(playbin, "uri", uri, "video-sink", video, "audio-sink", audio, nullptr);
  g_free(uri);
  // Connected before the state change, because playbin adds its decoders while starting up and
  // earlier ones would go unrecorded.
  g_signal_connect(playbin, "deep-element-added", G_CALLBACK(OnElementAdded), &played);
  gst_element_set_state(playbin, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(playbin);
  // Waits at most 60 seconds and drops other kinds of message on the way. A null result means the
  // time ran out.
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (m == nullptr) {
    played.error = "timed out";
  } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    played.error = e->message;
    g_error_free(e);
  } else {
    played.eos = true;
  }
  if (m != nullptr) gst_message_unref(m);
  gst_object_unref(bus);
  // The callbacks write to the local played, so the streaming threads must be stopped before it is
  // returned. An element must also be in the NULL state before its last reference goes.
  gst_element_set_state(playbin, GST_STATE_NULL);
  gst_object_unref(playbin);
  return played;
}

TEST_F(GstPipelineTest, PlaybinPicksOurElementAndPlaysToTheEnd) {
  const struct {
    const char* sample;
    const char* element;
    int pictures;
  } kCases[] = {
      {"cinepak_320x240.avi", "vurocviddec", 30},   {"cinepak_320x240.mov", "vurocviddec", 30},
      {"video1_16bit_320x240.avi", "vuromsvcdec", 30}, {"video1_8bit_pc_320x240.avi", "vuromsvcdec", 30},
      {"rle8_pc_320x240.avi", "vurorledec", 30},    {"rle8_161x121.avi", "vurorledec", 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sample);
    const Played p = PlayToEnd(c.sample);
    EXPECT_EQ(p.error, "");
    EXPECT_TRUE(p.eos);
    // The set makes this 0 or 1: whether our element was plugged at all.
    EXPECT_EQ(p.factories.count(c.element), 1u);
    EXPECT_EQ(p.pictures, c.pictures);
  }
}

// After a flushing seek the pictures resume at the demuxer's key frame, and each is the
// one vuro decodes for that frame.
TEST_F(GstPipelineTest, SeekResumesAtTheKeyFrame) {
  const struct {
    const char* sample;
    int fps;
    double seconds;
  } kCases[] = {{"cinepak_640x480.avi", 25, 2.5}, {"video1_8bit_160x120.avi", 10, 1.5},
                {"rle8_160x120.avi", 10, 1.5}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sample);
    const std::vector<std::string> vuro = gsttest::VuroMd5s(c.sample);
    const std::string launch = SampleLaunch(c.sample, gsttest::ElementFor(c.sample));
    GstElement* pipeline = gst_parse_launch(launch.c_str(), nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 20 * GST_SECOND),
              GST_STATE_CHANGE_SUCCESS);
    GstSample* preroll = gst_app_sink_pull_preroll(GST_APP_SINK(sink));
    ASSERT_NE(preroll, nullptr);
    gst_sample_unref(preroll);
    ASSERT_TRUE(gst_element_seek_simple(
        pipeline, GST_FORMAT_TIME,
        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT |
                                  GST_SEEK_FLAG_SNAP_BEFORE),
        static_cast<gint64>(c.seconds * GST_SECOND)));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    int checked = 0;
    size_t first = 0;
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND)) {
      GstBuffer* b = gst_sample_get_buffer(s);
      const size_t frame = static_cast<size_t>(
          gst_util_uint64_scale_round(GST_BUFFER_PTS(b), c.fps, GST_SECOND));
      if (checked == 0) first = frame;
      ASSERT_LT(frame, vuro.size());
      EXPECT_EQ(gsttest::PictureMd5(b, gst_sample_get_caps(s)), vuro[frame]) << "frame " << frame;
      ++checked;
      gst_sample_unref(s);
    }
    // A key frame at or before the target, later than the start: the seek did happen.
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, static_cast<size_t>(c.seconds * c.fps));
    EXPECT_EQ(first + checked, vuro.size());
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
  }
}

}  // namespace
