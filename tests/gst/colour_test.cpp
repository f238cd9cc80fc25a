// vurocviddec's pictures in standard formats, through real pipelines against the vuro
// command's own output: RGB layouts equal to its PNG pixels byte for byte, 4:2:0 through a
// stock converter as close as 8-bit YCbCr allows, and a black picture before the first
// key frame.
#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "codec_client.h"
#include "convert.h"
#include "cvid_frame_builder.h"
#include "gst_support.h"
#include "../host/png_read.h"

namespace {

using Bytes = std::vector<uint8_t>;

class GstColourTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { gsttest::InitGst(); }
};

using Rgb = vurotest::Picture;  // 8-bit RGB, top row first, no padding

// vuro's PNG pictures of every frame of a sample.
std::vector<Rgb> VuroPngs(const std::string& sample) {
  char dir[] = "/tmp/vuro-gstcolour-XXXXXX";
  std::vector<Rgb> out;
  if (mkdtemp(dir) == nullptr) return out;
  const std::string command = std::string(VURO_EXE) + " decode '" + gsttest::SamplePath(sample) + "' -o '" + dir +
                              "/f_%04d.png' --quiet";
  if (system(command.c_str()) == 0) {
    for (int i = 0;; ++i) {
      char path[128];
      snprintf(path, sizeof path, "%s/f_%04d.png", dir, i);
      Rgb pic;
      if (access(path, F_OK) != 0 || !vurotest::ReadPng(path, &pic)) break;
      out.push_back(std::move(pic));
      unlink(path);
    }
  }
  rmdir(dir);
  return out;
}

// RGB of a raw RGB-family buffer (byte offsets of R, G, B in a pixel), or of a PNG buffer.
Rgb PictureRgb(GstBuffer* buffer, GstCaps* caps) {
  Rgb out;
  GstMapInfo map;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (gst_structure_has_name(s, "image/png")) {
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      vurotest::ReadPng("", &out, false, map.data, map.size);
      gst_buffer_unmap(buffer, &map);
    }
    return out;
  }
  GstVideoInfo info;
  GstVideoFrame frame;
  if (!gst_video_info_from_caps(&info, caps) || !GST_VIDEO_INFO_IS_RGB(&info) ||
      !gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
    return out;
  out.width = GST_VIDEO_FRAME_WIDTH(&frame);
  out.height = GST_VIDEO_FRAME_HEIGHT(&frame);
  const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  const gint pstride = GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, 0);
  const gsize off[3] = {GST_VIDEO_FRAME_COMP_OFFSET(&frame, 0), GST_VIDEO_FRAME_COMP_OFFSET(&frame, 1),
                        GST_VIDEO_FRAME_COMP_OFFSET(&frame, 2)};
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x)
      for (int c = 0; c < 3; ++c) out.pixels.push_back(data[y * stride + x * pstride + off[c]]);
  gst_video_frame_unmap(&frame);
  return out;
}

struct Pipeline {
  std::vector<Rgb> pictures;
  std::string error, caps;  // the element's output caps
};

// The output caps of the element named "dec", when it has any.
void DecoderCaps(GstElement* pipeline, std::string* out) {
  GstElement* dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
  if (dec == nullptr) return;
  GstPad* src = gst_element_get_static_pad(dec, "src");
  if (GstCaps* caps = gst_pad_get_current_caps(src)) {
    gchar* text = gst_caps_to_string(caps);
    *out = text;
    g_free(text);
    gst_caps_unref(caps);
  }
  gst_object_unref(src);
  gst_object_unref(dec);
}

Pipeline RunRgb(const std::string& launch) {
  Pipeline run;
  const auto each = [&run](GstSample* sample) {
    run.pictures.push_back(PictureRgb(gst_sample_get_buffer(sample), gst_sample_get_caps(sample)));
  };
  run.error = gsttest::RunSamples(launch, each, false, [&run](GstElement* pipeline) { DecoderCaps(pipeline, &run.caps); });
  return run;
}

std::string Launch(const std::string& sample, const std::string& tail) {
  const bool mov = sample.size() > 4 && sample.compare(sample.size() - 4, 4, ".mov") == 0;
  return "filesrc location=" + gsttest::SamplePath(sample) + (mov ? " ! qtdemux" : " ! avidemux") +
         " ! vurocviddec name=dec ! " + tail + " ! appsink name=sink sync=false";
}

// Mean PSNR over all frames and channels; 99 for identical pictures.
double Psnr(const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
  double se = 0;
  size_t n = 0;
  for (size_t f = 0; f < a.size() && f < b.size(); ++f) {
    for (size_t i = 0; i < a[f].pixels.size() && i < b[f].pixels.size(); ++i) {
      const double d = double(a[f].pixels[i]) - b[f].pixels[i];
      se += d * d;
      ++n;
    }
  }
  if (n == 0) return 0;
  return se == 0 ? 99 : 10 * log10(255.0 * 255.0 / (se / n));
}

// One picture out of vurocviddec in a harness whose downstream takes only `format`,
// mapped for reading.
class OnePicture {
 public:
  OnePicture(const std::string& format, uint32_t w, uint32_t h, GstBuffer* in, bool meta = false) {
    h_ = gst_harness_new("vurocviddec");
    if (meta) gst_harness_add_propose_allocation_meta(h_, GST_VIDEO_META_API_TYPE, nullptr);
    gst_harness_set_sink_caps_str(h_, ("video/x-raw,format=" + format).c_str());
    gst_harness_set_src_caps_str(h_, ("video/x-cinepak, width=" + std::to_string(w) + ", height=" +
                                      std::to_string(h) + ", framerate=10/1").c_str());
    if (gst_harness_push(h_, in) != GST_FLOW_OK) return;
    buffer_ = gst_harness_try_pull(h_);
    caps_ = gst_pad_get_current_caps(h_->sinkpad);
    mapped_ = buffer_ != nullptr && caps_ != nullptr && gst_video_info_from_caps(&info_, caps_) &&
              gst_video_frame_map(&frame_, &info_, buffer_, GST_MAP_READ);
  }
  ~OnePicture() {
    if (mapped_) gst_video_frame_unmap(&frame_);
    if (caps_ != nullptr) gst_caps_unref(caps_);
    if (buffer_ != nullptr) gst_buffer_unref(buffer_);
    gst_harness_teardown(h_);
  }
  OnePicture(const OnePicture&) = delete;
  OnePicture& operator=(const OnePicture&) = delete;

  bool ok() const { return mapped_; }
  GstVideoFrame* frame() { return &frame_; }
  bool yuv() const { return GST_VIDEO_INFO_IS_YUV(&info_); }
  Rgb rgb() { return PictureRgb(buffer_, caps_); }

 private:
  GstHarness* h_ = nullptr;
  GstBuffer* buffer_ = nullptr;
  GstCaps* caps_ = nullptr;
  GstVideoInfo info_;
  GstVideoFrame frame_;
  bool mapped_ = false;
};

const char* const kCinepak[] = {"cinepak_320x240.avi", "cinepak_320x240.mov", "cinepak_640x480.avi",
                                "cinepak_bigstrip_1280x720.avi", "cinepak_gray_176x144.avi"};

// With RGB caps and nothing between, each picture is vuro's PNG, byte for byte; the
// 4-byte layouts carry the same colours.
TEST_F(GstColourTest, RgbCapsGiveVurosPngPixels) {
  for (const char* sample : kCinepak) {
    SCOPED_TRACE(sample);
    const std::vector<Rgb> png = VuroPngs(sample);
    ASSERT_FALSE(png.empty());
    for (const char* format : {"RGB", "BGR", "BGRx", "RGBx", "xRGB", "xBGR"}) {
      SCOPED_TRACE(format);
      const Pipeline run = RunRgb(Launch(sample, std::string("video/x-raw,format=") + format));
      EXPECT_EQ(run.error, "");
      ASSERT_EQ(run.pictures.size(), png.size());
      for (size_t f = 0; f < png.size(); ++f) {
        ASSERT_EQ(run.pictures[f].width, png[f].width);
        ASSERT_EQ(run.pictures[f].height, png[f].height);
        ASSERT_TRUE(run.pictures[f].pixels == png[f].pixels) << "frame " << f;
      }
      if (strcmp(sample, "cinepak_640x480.avi") != 0) break;  // every layout on one sample
    }
  }
}

// Through a stock converter, in whatever format the element and it agree on, and in each
// 4:2:0 format forced: the colours vuro's PNG frames show, to what 8-bit 4:2:0 keeps.
TEST_F(GstColourTest, StockConverterShowsVurosColours) {
  for (const char* sample : kCinepak) {
    SCOPED_TRACE(sample);
    const std::vector<Rgb> png = VuroPngs(sample);
    ASSERT_FALSE(png.empty());
    const struct {
      const char* tail;
      const char* format;  // negotiated out of the element; null: any
    } kPaths[] = {
        {"videoconvert ! video/x-raw,format=RGB ! pngenc", nullptr},
        {"video/x-raw,format=I420 ! videoconvert ! video/x-raw,format=RGB", "I420"},
        {"video/x-raw,format=YV12 ! videoconvert ! video/x-raw,format=RGB", "YV12"},
    };
    for (const auto& path : kPaths) {
      SCOPED_TRACE(path.tail);
      const Pipeline run = RunRgb(Launch(sample, path.tail));
      EXPECT_EQ(run.error, "");
      ASSERT_EQ(run.pictures.size(), png.size());
      const double psnr = Psnr(run.pictures, png);
      EXPECT_GE(psnr, 40.0);
      printf("%s, %s: %.1f dB\n", sample, path.tail, psnr);
      if (path.format != nullptr) {
        EXPECT_NE(run.caps.find(std::string("format=(string)") + path.format), std::string::npos) << run.caps;
        EXPECT_NE(run.caps.find("colorimetry=(string)bt601"), std::string::npos) << run.caps;
        EXPECT_NE(run.caps.find("chroma-site=(string)jpeg"), std::string::npos) << run.caps;
      }
    }
  }
}

// The picture the module leaves at sizes whose strides differ from GStreamer's, converted
// into the negotiated buffers (with and without a downstream that reads video meta): the
// host's conversion of that picture, in every row of every plane.
TEST_F(GstColourTest, PicturesOfAnySizeAreTheHostsConversion) {
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{90, 61}, {320, 240}, {44, 1}, {7, 9}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Bytes frame = h >= 4 ? cvidtest::KeyFrame(w, h, 2, w + h) : cvidtest::Prng(3).Fill(500);
    vuro::FrameLayout l;
    ASSERT_TRUE(vuro::MakeLayout(vuro::PixelFormat::kYvuPlanar, w, h, &l));
    Bytes picture(l.bufferBytes);
    vuro::FillBlack(l, picture.data());
    {
      codecclient::LoadedModule m("VUROCVID");
      ASSERT_TRUE(m.ok()) << m.error();
      ULONG handle = 0;
      ASSERT_EQ(codecclient::OpenInstance(m.entry(), &handle, w, h, 24, nullptr), CODEC_OK);
      EXPECT_EQ(codecclient::Decompress(m.entry(), &handle, frame.data(), static_cast<ULONG>(frame.size()),
                                        picture.data(), l.bufferBytes),
                CODEC_OK);
      m(&handle, MMIOM_CODEC_CLOSE);
    }
    Bytes y4m(vuro::Y4mFrameBytes(l)), rgb(vuro::RgbBytes(l));
    vuro::ToY4m(l, picture.data(), y4m.data());
    vuro::ToRgb(l, picture.data(), rgb.data());
    for (const char* format : {"I420", "YV12", "RGB", "BGRx"}) {
      for (const bool meta : {false, true}) {
        SCOPED_TRACE(std::string(format) + (meta ? " with video meta" : ""));
        OnePicture out(format, w, h, gst_buffer_new_memdup(frame.data(), frame.size()), meta);
        ASSERT_TRUE(out.ok());
        GstVideoFrame* vf = out.frame();
        if (out.yuv()) {
          const uint8_t* plane = y4m.data();
          for (guint c = 0; c < 3; ++c) {
            const guint cw = GST_VIDEO_FRAME_COMP_WIDTH(vf, c), ch = GST_VIDEO_FRAME_COMP_HEIGHT(vf, c);
            ASSERT_EQ(cw, c == 0 ? w : (w + 1) / 2);
            ASSERT_EQ(ch, c == 0 ? h : (h + 1) / 2);
            for (guint r = 0; r < ch; ++r, plane += cw) {
              const auto* row = static_cast<const uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(vf, c)) +
                                r * GST_VIDEO_FRAME_COMP_STRIDE(vf, c);
              ASSERT_EQ(memcmp(row, plane, cw), 0) << "component " << c << " row " << r;
            }
          }
        } else {
          EXPECT_EQ(out.rgb().pixels, rgb);
        }
      }
    }
  }
}

// When downstream comes to take other formats mid-stream (a reconfigure), the next picture
// goes out in one of them, with its colours right.
TEST_F(GstColourTest, DownstreamChangingFormatsIsFollowed) {
  gsttest::Encoded in;
  gsttest::Demux("cinepak_320x240.avi", &in);
  ASSERT_GE(in.buffers.size(), 3u);
  const std::vector<Rgb> png = VuroPngs("cinepak_320x240.avi");
  ASSERT_GE(png.size(), 3u);
  GstHarness* h = gst_harness_new("vurocviddec");
  gst_harness_set_src_caps(h, gst_caps_ref(in.caps));
  const char* kFormats[] = {"I420", "RGB", "BGRx"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kFormats[i]);
    gst_harness_set_sink_caps_str(h, (std::string("video/x-raw,format=") + kFormats[i]).c_str());
    ASSERT_EQ(gst_harness_push(h, gst_buffer_ref(in.buffers[i])), GST_FLOW_OK);
    GstBuffer* out = gst_harness_try_pull(h);
    ASSERT_NE(out, nullptr);
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    EXPECT_STREQ(gst_structure_get_string(st, "format"), kFormats[i]);
    if (i > 0) {
      EXPECT_EQ(PictureRgb(out, caps).pixels, png[i].pixels);
      EXPECT_STREQ(gst_structure_get_string(st, "colorimetry"), "sRGB");
    }
    gst_caps_unref(caps);
    gst_buffer_unref(out);
  }
  gst_harness_teardown(h);
}

// A stream that begins with an inter frame coding nothing (here an empty buffer) shows
// black, not the green a zeroed Cinepak picture would read as.
TEST_F(GstColourTest, BeforeTheFirstKeyFrameThePictureIsBlack) {
  const struct {
    const char* format;
    uint8_t y, u, v;  // each plane's bytes (RGB: every byte is y)
  } kCases[] = {{"RGB", 0, 0, 0}, {"BGRx", 0, 0, 0}, {"I420", 16, 128, 128}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.format);
    GstBuffer* empty = gst_buffer_new();
    GST_BUFFER_FLAG_SET(empty, GST_BUFFER_FLAG_DELTA_UNIT);
    OnePicture out(c.format, 64, 48, empty);
    ASSERT_TRUE(out.ok());
    GstVideoFrame* vf = out.frame();
    const guint pixelBytes = GST_VIDEO_FRAME_COMP_PSTRIDE(vf, 0);
    for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(vf); ++p) {
      const uint8_t want = p == 0 ? c.y : p == 1 ? c.u : c.v;
      const guint bytes = out.yuv() ? GST_VIDEO_FRAME_COMP_WIDTH(vf, p) : GST_VIDEO_FRAME_WIDTH(vf) * pixelBytes;
      const guint rows = out.yuv() ? GST_VIDEO_FRAME_COMP_HEIGHT(vf, p) : GST_VIDEO_FRAME_HEIGHT(vf);
      for (guint r = 0; r < rows; ++r) {
        const auto* row = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(vf, p)) +
                          r * GST_VIDEO_FRAME_PLANE_STRIDE(vf, p);
        for (guint i = 0; i < bytes; ++i) {
          if (pixelBytes == 4 && i % 4 == 3) continue;  // BGRx's x
          ASSERT_EQ(row[i], want) << "plane " << p << " row " << r << " byte " << i;
        }
      }
    }
  }
}

// What left the element (its source pad) and what reached the sink, buffer by buffer.
struct Sent {
  gsize bytes = 0, frameBytes = 0;  // the buffer's and its caps' frame size
  GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;  // unknown: not raw video (PNG)
};
struct Played {
  std::vector<Sent> sent, shown;
  std::vector<Rgb> pictures;
  std::string error;
};

Sent Describe(GstBuffer* buffer, GstCaps* caps) {
  Sent s;
  s.bytes = gst_buffer_get_size(buffer);
  GstVideoInfo info;
  if (caps != nullptr && gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-raw") &&
      gst_video_info_from_caps(&info, caps)) {
    s.frameBytes = GST_VIDEO_INFO_SIZE(&info);
    s.format = GST_VIDEO_INFO_FORMAT(&info);
  }
  return s;
}

GstPadProbeReturn OnSent(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  static_cast<Played*>(data)->sent.push_back(Describe(GST_PAD_PROBE_INFO_BUFFER(info), caps));
  if (caps != nullptr) gst_caps_unref(caps);
  return GST_PAD_PROBE_OK;
}

void OnDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* f = gst_element_get_factory(element);
  if (f == nullptr || strcmp(GST_OBJECT_NAME(f), "vurocviddec") != 0) return;
  GstPad* src = gst_element_get_static_pad(element, "src");
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, OnSent, data, nullptr);
  gst_object_unref(src);
}

// playbin on a sample with a video sink of launch syntax holding "appsink name=sink".
Played PlayWith(const std::string& sample, const std::string& videoSink) {
  Played played;
  GError* error = nullptr;
  GstElement* video = gst_parse_bin_from_description(videoSink.c_str(), TRUE, &error);
  if (video == nullptr || error != nullptr) {
    played.error = error != nullptr ? error->message : "no video sink";
    if (error != nullptr) g_error_free(error);
    return played;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(video), "sink");
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  GstElement* audio = gst_element_factory_make("fakesink", nullptr);
  gchar* uri = gst_filename_to_uri(gsttest::SamplePath(sample).c_str(), nullptr);
  g_object_set(playbin, "uri", uri, "video-sink", video, "audio-sink", audio, nullptr);
  g_free(uri);
  g_signal_connect(playbin, "deep-element-added", G_CALLBACK(OnDeepElementAdded), &played);
  gst_element_set_state(playbin, GST_STATE_PLAYING);
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND)) {
    played.shown.push_back(Describe(gst_sample_get_buffer(s), gst_sample_get_caps(s)));
    played.pictures.push_back(PictureRgb(gst_sample_get_buffer(s), gst_sample_get_caps(s)));
    gst_sample_unref(s);
  }
  played.error = gsttest::EndRun(playbin, sink, true);
  return played;
}

// playbin links its video sink only when the element's first caps reach it, so a format
// the sink fixes comes as a reconfigure while the first picture's buffer is being
// allocated. Every buffer still matches its caps, and the element sends the sink's format
// from the first picture on (this file has no other stream whose thread could link the
// sink later), so every picture is vuro's PNG. Through pngenc the stream prerolls.
TEST_F(GstColourTest, PlaybinSinkThatFixesAFormatGetsItFromTheFirstPicture) {
  const char* const sample = "cinepak_320x240.avi";
  const std::vector<Rgb> png = VuroPngs(sample);
  ASSERT_EQ(png.size(), 30u);
  const struct {
    const char* sink;
    GstVideoFormat format;  // what the element sends
  } kCases[] = {
      {"videoconvert ! video/x-raw,format=RGB ! appsink name=sink sync=false", GST_VIDEO_FORMAT_RGB},
      {"capsfilter caps=video/x-raw,format=BGRx ! appsink name=sink sync=false", GST_VIDEO_FORMAT_BGRx},
      {"videoconvert ! pngenc ! appsink name=sink sync=false", GST_VIDEO_FORMAT_RGB},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sink);
    const Played run = PlayWith(sample, c.sink);
    EXPECT_EQ(run.error, "");
    ASSERT_EQ(run.sent.size(), png.size());
    ASSERT_EQ(run.shown.size(), png.size());
    for (size_t f = 0; f < png.size(); ++f) {
      SCOPED_TRACE(f);
      EXPECT_EQ(run.sent[f].bytes, run.sent[f].frameBytes);
      EXPECT_EQ(run.sent[f].format, c.format);
      if (run.shown[f].format != GST_VIDEO_FORMAT_UNKNOWN) {
        EXPECT_EQ(run.shown[f].bytes, run.shown[f].frameBytes);
      }
      EXPECT_TRUE(run.pictures[f].pixels == png[f].pixels);
    }
  }
}

// A downstream that takes another of RGB and BGRx at each of its first four allocation
// queries, and says so with a reconfigure.
struct Fickle {
  GstHarness* h;
  int queries = 0;
};

GstPadProbeReturn OnAllocation(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* f = static_cast<Fickle*>(data);
  if (GST_QUERY_TYPE(GST_PAD_PROBE_INFO_QUERY(info)) != GST_QUERY_ALLOCATION || ++f->queries > 4)
    return GST_PAD_PROBE_OK;
  gst_harness_set_sink_caps_str(f->h, f->queries % 2 == 1 ? "video/x-raw,format=RGB" : "video/x-raw,format=BGRx");
  gst_pad_push_event(pad, gst_event_new_reconfigure());
  return GST_PAD_PROBE_OK;
}

// Downstream can also take another format while a picture already converted is being
// sent (a reconfigure from another thread; here the fourth change of mind comes with the
// negotiation inside finish_frame): that picture goes out under the caps it was converted
// for, and later ones in the new format, each with vuro's PNG pixels.
TEST_F(GstColourTest, AConvertedPictureKeepsTheCapsItWasConvertedFor) {
  gsttest::Encoded in;
  gsttest::Demux("cinepak_320x240.avi", &in);
  ASSERT_GE(in.buffers.size(), 3u);
  const std::vector<Rgb> png = VuroPngs("cinepak_320x240.avi");
  ASSERT_GE(png.size(), 3u);
  Fickle fickle{gst_harness_new("vurocviddec")};
  GstHarness* h = fickle.h;
  const auto queries = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PUSH);
  gst_pad_add_probe(h->sinkpad, queries, OnAllocation, &fickle, nullptr);
  gst_harness_set_sink_caps_str(h, "video/x-raw,format=I420");
  gst_harness_set_src_caps(h, gst_caps_ref(in.caps));
  GstVideoFormat last = GST_VIDEO_FORMAT_UNKNOWN;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(gst_harness_push(h, gst_buffer_ref(in.buffers[i])), GST_FLOW_OK);
    GstBuffer* out = gst_harness_try_pull(h);
    ASSERT_NE(out, nullptr);
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    const Sent sent = Describe(out, caps);
    EXPECT_EQ(sent.bytes, sent.frameBytes);
    EXPECT_EQ(PictureRgb(out, caps).pixels, png[i].pixels);
    last = sent.format;
    gst_caps_unref(caps);
    gst_buffer_unref(out);
  }
  EXPECT_GT(fickle.queries, 4);  // every change of mind was seen
  EXPECT_EQ(last, GST_VIDEO_FORMAT_BGRx);
  gst_harness_teardown(h);
}

}  // namespace
