// The elements one at a time in a GstHarness: caps in and out, the two output layouts,
// palette changes, damaged input, caps changes, flushing seeks and a full instance table.
#include <gst/check/gstharness.h>
#include <gst/video/gstvideometa.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "codec_client.h"
#include "cvid_frame_builder.h"
#include "gst_support.h"
#include "stream_map.h"
#include "vuro_platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

class GstHarnessTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite, since no element can be made until the plug-in
  // is registered.
  static void SetUpTestSuite() { gsttest::InitGst(); }
};

// A harness around one element, with a bus of its own to read its errors from.
class Harness {
 public:
  // Properties are set through configure before the harness starts the element, so they already
  // hold when it opens its instance.
  explicit Harness(const char* factory, bool acceptMeta = false,
                   const std::function<void(GstElement*)>& configure = {}) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    EXPECT_NE(element, nullptr) << factory;
    if (configure) configure(element);
    bus_ = gst_bus_new();
    // An element outside a pipeline has no bus and its messages would be lost, so it gets one that
    // Error() can read.
    gst_element_set_bus(element, bus_);
    h_ = gst_harness_new_with_element(element, "sink", "src");
    // The harness holds a reference of its own from here on.
    gst_object_unref(element);
    // This makes the harness answer allocation queries as a downstream that reads strides and
    // offsets from video meta. Without it the element has to deliver the default layout.
    if (acceptMeta) gst_harness_add_propose_allocation_meta(h_, GST_VIDEO_META_API_TYPE, nullptr);
  }
  ~Harness() {
    // The element goes first, as it may still post to the bus while it shuts down.
    gst_harness_teardown(h_);
    gst_object_unref(bus_);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Takes over the caller's reference; a test that needs its caps again passes an extra one with
  // gst_caps_ref.
  void SetCaps(GstCaps* caps) { gst_harness_set_src_caps(h_, caps); }
  GstFlowReturn Push(const uint8_t* data, size_t size, bool key = true) {
    // The bytes are copied, so the caller's array may change or go away after the call. Size 0
    // gives a buffer without memory, which stands for an empty frame.
    GstBuffer* b = size > 0 ? gst_buffer_new_memdup(data, size) : gst_buffer_new();
    if (!key) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
    return gst_harness_push(h_, b);
  }
  GstFlowReturn Push(const Bytes& bytes, bool key = true) { return Push(bytes.data(), bytes.size(), key); }
  // Pushing gives a reference away; the extra one lets a test push the same demuxed buffer again
  // later.
  GstFlowReturn Push(GstBuffer* buffer) { return gst_harness_push(h_, gst_buffer_ref(buffer)); }
  // The next picture, or null when none is waiting.
  GstBuffer* TryPull() { return gst_harness_try_pull(h_); }
  // Returns a new reference that the caller releases, or null as long as the element has set no
  // output caps.
  GstCaps* OutputCaps() { return gst_pad_get_current_caps(h_->sinkpad); }
  std::string Md5(GstBuffer* b) {
    GstCaps* caps = OutputCaps();
    std::string m = gsttest::PictureMd5(b, caps);
    gst_caps_unref(caps);
    return m;
  }
  // Pulls every waiting picture's MD5.
  std::vector<std::string> PullMd5s() {
    std::vector<std::string> out;
    while (GstBuffer* b = TryPull()) {
      out.push_back(Md5(b));
      gst_buffer_unref(b);
    }
    return out;
  }
  // Takes the oldest error off the bus, so a second call reports the next one, or an empty string
  // when there is none.
  std::string Error() {
    GstMessage* m = gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR);
    if (m == nullptr) return "";
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    std::string text = e->message;
    g_error_free(e);
    gst_message_unref(m);
    return text;
  }
  GstHarness* get() { return h_; }

 private:
  GstHarness* h_ = nullptr;
  GstBus* bus_ = nullptr;
};

// Builds caps with a made-up palette: byte i is i * 7 + seed, and the fourth byte of each entry is
// 0. With seed 1 it starts 1, 8, 15, 0, 29. A size of 0 leaves palette_data out, which is how the
// tests ask for the missing-palette error.
GstCaps* CapsWithPalette(const char* text, size_t paletteBytes, uint8_t seed = 1) {
  GstCaps* caps = gst_caps_from_string(text);
  if (paletteBytes > 0) {
    Bytes palette(paletteBytes);
    for (size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<uint8_t>(i * 7 + seed);
    for (size_t i = 3; i < palette.size(); i += 4) palette[i] = 0;
    GstBuffer* b = gst_buffer_new_memdup(palette.data(), palette.size());
    gst_caps_set_simple(caps, "palette_data", GST_TYPE_BUFFER, b, nullptr);
    gst_buffer_unref(b);
  }
  return caps;
}

// The same seed gives the same bytes, so a failure can be repeated.
Bytes Noise(uint32_t seed, size_t size) {
  cvidtest::Prng r(seed);
  return r.Fill(size);
}

TEST_F(GstHarnessTest, OutputCapsFollowTheInput) {
  const struct {
    const char* element;
    const char* caps;
    size_t palette;
    const char* format;
    int width, height, fpsN, fpsD, parN, parD;
  } kCases[] = {
      {"vurocviddec", "video/x-cinepak, width=320, height=240, framerate=15/1, pixel-aspect-ratio=1/1",
       0, "I420", 320, 240, 15, 1, 1, 1},
      {"vurocviddec", "video/x-cinepak, width=90, height=61, framerate=30000/1001", 0, "I420", 90,
       61, 30000, 1001, 1, 1},
      {"vuromsvcdec",
       "video/x-msvideocodec, msvideoversion=1, bpp=16, width=160, height=120, framerate=10/1, "
       "pixel-aspect-ratio=4/3",
       0, "RGB15", 160, 120, 10, 1, 4, 3},
      {"vuromsvcdec",
       "video/x-msvideocodec, msvideoversion=1, bpp=8, width=8, height=4, framerate=25/1", 1024,
       "RGB15", 8, 4, 25, 1, 1, 1},
      {"vurorledec", "video/x-rle, layout=microsoft, depth=8, width=161, height=121, framerate=10/1",
       1024, "RGB16", 161, 121, 10, 1, 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.caps);
    Harness h(c.element);
    h.SetCaps(CapsWithPalette(c.caps, c.palette));
    ASSERT_EQ(h.Push(Bytes{}), GST_FLOW_OK);  // an empty frame: the picture as it stands
    GstBuffer* out = h.TryPull();
    ASSERT_NE(out, nullptr);
    gst_buffer_unref(out);
    GstCaps* caps = h.OutputCaps();
    ASSERT_NE(caps, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    EXPECT_STREQ(gst_structure_get_string(s, "format"), c.format);
    int w = 0, hh = 0, fn = 0, fd = 0, pn = 0, pd = 0;
    EXPECT_TRUE(gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &hh));
    EXPECT_TRUE(gst_structure_get_fraction(s, "framerate", &fn, &fd));
    EXPECT_TRUE(gst_structure_get_fraction(s, "pixel-aspect-ratio", &pn, &pd));
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(hh, c.height);
    EXPECT_EQ(fn, c.fpsN);
    EXPECT_EQ(fd, c.fpsD);
    EXPECT_EQ(pn, c.parN);
    EXPECT_EQ(pd, c.parD);
    gst_caps_unref(caps);
    EXPECT_EQ(h.Error(), "");
  }
}

TEST_F(GstHarnessTest, CapsOutOfRangeAreANegotiationErrorThatSaysWhy) {
  const struct {
    const char* element;
    const char* caps;
    size_t palette;
    const char* message;
  } kCases[] = {
      {"vurocviddec", "video/x-cinepak, width=0, height=240", 0, "Bad frame size 0 x 240."},
      {"vurocviddec", "video/x-cinepak, height=240", 0, "Bad frame size 0 x 240."},
      {"vurocviddec", "video/x-cinepak, width=16385, height=16", 0,
       "Frame size 16385 x 16 is too large (limits: 16384 pixels per side, 256 MiB per frame buffer)."},
      {"vurocviddec", "video/x-cinepak, width=320, height=-2", 0, "Bad frame size 320 x -2."},
      {"vurorledec", "video/x-rle, layout=microsoft, depth=8, width=16384, height=16384", 1024,
       "Frame size 16384 x 16384 is too large"},
      {"vurorledec", "video/x-rle, layout=microsoft, depth=8, width=16, height=16", 0,
       "needs palette_data"},
      {"vuromsvcdec", "video/x-msvideocodec, msvideoversion=1, bpp=8, width=16, height=16", 0,
       "needs palette_data"},
      {"vuromsvcdec", "video/x-msvideocodec, msvideoversion=1, bpp=8, width=16, height=16", 1028,
       "palette_data of 1028 bytes is out of range"},
      {"vuromsvcdec", "video/x-msvideocodec, msvideoversion=1, bpp=8, width=16, height=16", 6,
       "palette_data of 6 bytes is out of range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.caps);
    Harness h(c.element);
    h.SetCaps(CapsWithPalette(c.caps, c.palette));
    EXPECT_NE(h.Push(Noise(1, 100)), GST_FLOW_OK);
    EXPECT_EQ(h.TryPull(), nullptr);
    EXPECT_NE(h.Error().find(c.message), std::string::npos) << "expected: " << c.message;
  }
}

// What the module writes, straight from the module through the codec client: the
// reference for the pictures the elements give.
Bytes DecodeDirectly(const char* module, uint32_t width, uint32_t height, USHORT bits,
                     const std::vector<Bytes>& frames, size_t bufferBytes) {
  codecclient::LoadedModule m(module);
  EXPECT_TRUE(m.ok()) << m.error();
  Bytes out(bufferBytes, 0);
  // Without the module the zeroed buffer is returned; the failure is already recorded above.
  if (!m.ok()) return out;
  ULONG handle = 0;
  EXPECT_EQ(codecclient::OpenInstance(m.entry(), &handle, width, height, bits, nullptr), CODEC_OK);
  // The frames share one instance and one output buffer, so parts that a frame skips keep what the
  // frame before it drew.
  for (const Bytes& f : frames)
    EXPECT_EQ(codecclient::Decompress(m.entry(), &handle, f.data(), static_cast<ULONG>(f.size()),
                                      out.data(), static_cast<ULONG>(out.size())),
              CODEC_OK);
  m(&handle, MMIOM_CODEC_CLOSE);
  return out;
}

// Where one component lies in the module's output. Lists of these are in component order, Y, U, V,
// and not in the order of the planes in memory.
struct PlaneRef {
  size_t offset;
  size_t stride;
  uint32_t rows;  // rows the module writes; later rows of the frame repeat the last
};

// Every visible row of every component of the frame equals the module's.
void ExpectPicture(GstBuffer* buffer, GstCaps* caps, const Bytes& module,
                   const std::vector<PlaneRef>& planes) {
  GstVideoInfo info;
  ASSERT_TRUE(gst_video_info_from_caps(&info, &caps[0]));
  GstVideoFrame frame;
  ASSERT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ));
  for (guint c = 0; c < planes.size(); ++c) {
    // Three planes mean YV12, with one byte per sample; a single plane means packed 16-bit pixels,
    // hence twice the width. Comparing visible bytes only lets the strides of the two sides
    // differ.
    const bool planar = planes.size() == 3;
    const size_t bytes = planar ? GST_VIDEO_FRAME_COMP_WIDTH(&frame, c) : 2 * GST_VIDEO_FRAME_WIDTH(&frame);
    const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(&frame, c));
    for (guint r = 0; r < static_cast<guint>(GST_VIDEO_FRAME_COMP_HEIGHT(&frame, c)); ++r) {
      const uint8_t* row = data + r * GST_VIDEO_FRAME_COMP_STRIDE(&frame, c);
      if (planes[c].rows == 0) {  // no chroma from the module: neutral
        ASSERT_EQ(std::count(row, row + bytes, 128), std::ptrdiff_t(bytes)) << "component " << c;
        continue;
      }
      // GStreamer rounds chroma rows up and the module rounds them down. At height 61 the frame
      // has 31 chroma rows and the module 30, so row 30 is compared with the module's row 29.
      const uint32_t from = r < planes[c].rows ? r : planes[c].rows - 1;
      ASSERT_EQ(memcmp(row, module.data() + planes[c].offset + from * planes[c].stride, bytes), 0)
          << "component " << c << " row " << r;
    }
  }
  gst_video_frame_unmap(&frame);
}

TEST_F(GstHarnessTest, VideoMetaCarriesTheModulesLayoutElseTheDefaultLayout) {
  struct Case {
    const char* element;
    const char* module;
    uint32_t width, height;
    USHORT bits;
    Bytes frame;
    std::vector<PlaneRef> planes;  // Y, U, V for Cinepak
    std::vector<gint> metaStrides;     // when downstream reads video meta
    std::vector<gint> defaultStrides;  // otherwise
    size_t bufferBytes;
  };
  // (Cinepak pictures are converted into the buffer's own layout: see colour_test.cpp.)
  std::vector<Case> cases;
  // Video 1 rows are twice the width, not rounded up to 4 bytes as GStreamer's are.
  cases.push_back(Case{"vuromsvcdec", "VUROMSVC", 161, 120, 16, Noise(4, 9000),
                       {{0, 322, 120}}, {322}, {324}, 322 * 120});
  for (const Case& c : cases) {
    const Bytes module = DecodeDirectly(c.module, c.width, c.height, c.bits, {c.frame}, c.bufferBytes);
    for (const bool meta : {true, false}) {
      SCOPED_TRACE(std::string(c.element) + " " + std::to_string(c.width) + "x" +
                   std::to_string(c.height) + (meta ? " with video meta" : " copied"));
      Harness h(c.element, meta);
      std::string caps = c.bits == 24 ? "video/x-cinepak" : "video/x-msvideocodec, msvideoversion=1, bpp=16";
      caps += ", width=" + std::to_string(c.width) + ", height=" + std::to_string(c.height) +
              ", framerate=10/1";
      h.SetCaps(gst_caps_from_string(caps.c_str()));
      ASSERT_EQ(h.Push(c.frame), GST_FLOW_OK);
      GstBuffer* out = h.TryPull();
      ASSERT_NE(out, nullptr);
      const GstVideoMeta* vm = gst_buffer_get_video_meta(out);
      const std::vector<gint>& strides = meta ? c.metaStrides : c.defaultStrides;
      if (!meta || c.metaStrides == c.defaultStrides) {
        // The default layout, whether or not a pool's meta describes it.
        if (vm != nullptr) {
          for (size_t p = 0; p < strides.size(); ++p) EXPECT_EQ(vm->stride[p], strides[p]);
        }
        GstCaps* oc = h.OutputCaps();
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_from_caps(&info, oc));
        gst_caps_unref(oc);
        for (size_t p = 0; p < strides.size(); ++p) EXPECT_EQ(GST_VIDEO_INFO_PLANE_STRIDE(&info, p), strides[p]);
        EXPECT_EQ(gst_buffer_get_size(out), GST_VIDEO_INFO_SIZE(&info));
      } else {
        ASSERT_NE(vm, nullptr);
        EXPECT_EQ(vm->n_planes, strides.size());
        for (size_t p = 0; p < strides.size(); ++p) EXPECT_EQ(vm->stride[p], strides[p]) << p;
        if (strides.size() == 3) {
          // Y, then V, then U, each plane right after the one before.
          EXPECT_EQ(vm->offset[0], 0u);
          EXPECT_EQ(vm->offset[1], size_t(strides[0]) * c.height);
          EXPECT_EQ(vm->offset[2], vm->offset[1] + size_t(strides[1]) * ((c.height + 1) / 2));
        }
      }
      GstCaps* oc = h.OutputCaps();
      ExpectPicture(out, oc, module, c.planes);
      gst_caps_unref(oc);
      gst_buffer_unref(out);
    }
  }
}

// With no file upstream (the harness has none) palette changes are told by their shape,
// and each frame comes a period earlier for each change seen: from the start, its own time.
TEST_F(GstHarnessTest, PaletteChangeBufferGivesNoPictureAndChangesTheColours) {
  for (const char* sample : {"video1_8bit_pc_320x240.avi", "rle8_pc_320x240.avi"}) {
    SCOPED_TRACE(sample);
    gsttest::Encoded in;
    gsttest::Demux(sample, &in);
    ASSERT_EQ(in.buffers.size(), 32u);  // 30 frames and two palette changes
    Harness h(gsttest::ElementFor(sample).c_str());
    h.SetCaps(gst_caps_ref(in.caps));
    for (GstBuffer* b : in.buffers) ASSERT_EQ(h.Push(b), GST_FLOW_OK);
    std::vector<std::string> md5s;
    while (GstBuffer* b = h.TryPull()) {
      EXPECT_EQ(GST_BUFFER_PTS(b), md5s.size() * GST_SECOND / 10) << "frame " << md5s.size();
      md5s.push_back(h.Md5(b));
      gst_buffer_unref(b);
    }
    EXPECT_EQ(md5s, gsttest::ExpectedMd5s(sample));

    // Only a buffer of exactly that structure is taken for one; one byte more is a frame.
    const Bytes change = {0, 1, 0, 0, 10, 20, 30, 0};
    ASSERT_EQ(h.Push(change, false), GST_FLOW_OK);
    EXPECT_EQ(h.TryPull(), nullptr);
    Bytes longer = change;
    longer.push_back(0);
    ASSERT_EQ(h.Push(longer, false), GST_FLOW_OK);
    EXPECT_EQ(h.PullMd5s().size(), 1u);
    EXPECT_EQ(h.Error(), "");
  }
}

// Each way a change reaches the module (Video 1's request for entries 0 to the last one,
// a reopened instance when it reaches entry 255, RLE8's reopened instance) gives the
// picture the module decodes when opened with the changed palette.
TEST_F(GstHarnessTest, PaletteChangeReachesTheModuleByRequestOrReopen) {
  const struct {
    const char* sample;
    const char* module;
    // The count has one byte in the buffer, so 256 is sent as 0 (256 & 255). first + count must
    // stay within 256, as it indexes the palette below: 100 + 156 just reaches entry 255.
    uint32_t first, count;
  } kCases[] = {
      {"video1_8bit_160x120.avi", "VUROMSVC", 10, 20},  {"video1_8bit_160x120.avi", "VUROMSVC", 0, 128},
      {"video1_8bit_160x120.avi", "VUROMSVC", 100, 156}, {"video1_8bit_160x120.avi", "VUROMSVC", 0, 256},
      {"rle8_160x120.avi", "VURORLE", 0, 256},           {"rle8_160x120.avi", "VURORLE", 30, 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.sample) + " from " + std::to_string(c.first) + ", " +
                 std::to_string(c.count) + " entries");
    gsttest::Encoded in;
    gsttest::Demux(c.sample, &in);
    const GValue* v = gst_structure_get_value(gst_caps_get_structure(in.caps, 0), "palette_data");
    GstMapInfo map;
    // The loop below reads 256 entries of four bytes, so the sample's palette_data has to hold at
    // least 1024 bytes.
    ASSERT_TRUE(gst_buffer_map(gst_value_get_buffer(v), &map, GST_MAP_READ));
    RGB2 palette[256] = {};
    for (size_t i = 0; i < 256; ++i)
      palette[i] = RGB2{map.data[4 * i], map.data[4 * i + 1], map.data[4 * i + 2], 0};
    gst_buffer_unmap(gst_value_get_buffer(v), &map);
    // The change gives its entries their complementary colours.
    Bytes change = {uint8_t(c.first), uint8_t(c.count & 255), 0, 0};
    for (uint32_t i = c.first; i < c.first + c.count; ++i) {
      RGB2& e = palette[i];
      // The same new colour goes into the reference palette and into the change buffer, so both
      // decodes use equal colours.
      e = RGB2{uint8_t(255 - e.bBlue), uint8_t(255 - e.bGreen), uint8_t(255 - e.bRed), 0};
      // The change buffer lists red, green, blue, while palette_data in the caps and RGB2 start
      // with blue. Mixing up the two orders would swap red and blue.
      change.insert(change.end(), {e.bRed, e.bGreen, e.bBlue, 0});
    }
    Harness h(gsttest::ElementFor(c.sample).c_str());
    h.SetCaps(gst_caps_ref(in.caps));
    // Sent before the first frame, so the change has to be kept until there is something to
    // decode.
    ASSERT_EQ(h.Push(change), GST_FLOW_OK);
    EXPECT_EQ(h.TryPull(), nullptr);
    ASSERT_EQ(h.Push(in.buffers[0]), GST_FLOW_OK);
    GstBuffer* out = h.TryPull();
    ASSERT_NE(out, nullptr);
    // The frame uses changed colours, so the change shows.
    EXPECT_NE(h.Md5(out), gsttest::VuroMd5s(c.sample)[0]);

    codecclient::LoadedModule m(c.module);
    ASSERT_TRUE(m.ok()) << m.error();
    ULONG handle = 0;
    // The reference instance gets the changed palette at open. The size is written out here
    // because both samples are 160x120; at two bytes a pixel that makes the 320-byte stride used
    // below.
    ASSERT_EQ(codecclient::OpenInstance(m.entry(), &handle, 160, 120, 8, palette), CODEC_OK);
    Bytes module(2 * 160 * 120, 0);
    ASSERT_TRUE(gst_buffer_map(in.buffers[0], &map, GST_MAP_READ));
    EXPECT_EQ(codecclient::Decompress(m.entry(), &handle, map.data, static_cast<ULONG>(map.size),
                                      module.data(), static_cast<ULONG>(module.size())),
              CODEC_OK);
    gst_buffer_unmap(in.buffers[0], &map);
    // Instances come from a table of fixed size, so each case gives its slot back.
    m(&handle, MMIOM_CODEC_CLOSE);
    GstCaps* oc = h.OutputCaps();
    ExpectPicture(out, oc, module, {{0, 320, 120}});
    gst_caps_unref(oc);
    gst_buffer_unref(out);
    EXPECT_EQ(h.Error(), "");
  }
}

TEST_F(GstHarnessTest, GarbageDecodesToWhatTheModuleLeavesAndDecodingGoesOn) {
  // No size here matches a palette change, which has 4 + 4 * count bytes and so at most 1028. A
  // size that did could be swallowed without a picture and upset the count below.
  const size_t kSizes[] = {0, 1, 2, 3, 5, 11, 17, 333, 4096, 65537, 300000};
  for (const char* sample : {"cinepak_320x240.avi", "video1_8bit_160x120.avi",
                             "video1_16bit_320x240.avi", "rle8_161x121.avi"}) {
    SCOPED_TRACE(sample);
    gsttest::Encoded in;
    gsttest::Demux(sample, &in);
    ASSERT_FALSE(in.buffers.empty());
    Harness h(gsttest::ElementFor(sample).c_str());
    h.SetCaps(gst_caps_ref(in.caps));
    uint32_t seed = 10;
    // Damaged data must not stop the stream: each push succeeds and leaves one picture waiting.
    // The seed moves on, so each size gets different noise.
    for (const size_t size : kSizes) ASSERT_EQ(h.Push(Noise(seed++, size), false), GST_FLOW_OK) << size;
    // Real frames whose first bytes are noise, and noise after a real frame's header.
    Bytes head = Noise(seed++, 64);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(in.buffers[0], &map, GST_MAP_READ));
    Bytes frame(map.data, map.data + map.size);
    gst_buffer_unmap(in.buffers[0], &map);
    Bytes broken = frame;
    // Up to 64 bytes of the real frame are overwritten, so its headers are noise while the rest is
    // still valid data.
    for (size_t i = 0; i < head.size() && i < broken.size(); ++i) broken[i] = head[i];
    ASSERT_EQ(h.Push(broken, false), GST_FLOW_OK);
    Bytes cut(frame.begin(), frame.begin() + frame.size() / 3);
    ASSERT_EQ(h.Push(cut, false), GST_FLOW_OK);
    // One picture for each of the 11 noise sizes, plus the broken and the cut frame, makes 13.
    EXPECT_EQ(h.PullMd5s().size(), std::size(kSizes) + 2);
    // A key frame after all that gives the stream's own picture.
    ASSERT_EQ(h.Push(in.buffers[0]), GST_FLOW_OK);
    const std::vector<std::string> md5s = h.PullMd5s();
    ASSERT_EQ(md5s.size(), 1u);
    // Holds only if the first frame redraws the whole picture and reloads what it uses; anything
    // the garbage left behind would change the MD5.
    EXPECT_EQ(md5s[0], gsttest::VuroMd5s(sample)[0]);
    EXPECT_EQ(h.Error(), "");
  }
}

// A frame the module refuses is the decoder's error of GStreamer's own kind: a warning and
// a dropped frame while max-errors allows, then the error that ends the stream. (The
// instance is closed behind the element's back, so the module refuses every request.)
TEST_F(GstHarnessTest, RefusedFramesCountAgainstMaxErrors) {
  const char* sample = "video1_8bit_160x120.avi";
  gsttest::Encoded in;
  gsttest::Demux(sample, &in);
  ASSERT_GE(in.buffers.size(), 4u);
  for (const int maxErrors : {-1, 2}) {
    SCOPED_TRACE(maxErrors);
    Harness h("vuromsvcdec", false, [&](GstElement* e) { g_object_set(e, "max-errors", maxErrors, nullptr); });
    h.SetCaps(gst_caps_ref(in.caps));
    ASSERT_EQ(h.Push(in.buffers[0]), GST_FLOW_OK);
    EXPECT_EQ(h.PullMd5s().size(), 1u);
    codecclient::LoadedModule m("VUROMSVC");
    ASSERT_TRUE(m.ok()) << m.error();
    int closed = 0;
    for (ULONG handle = 1; handle <= CODEC_MAX_INSTANCES; ++handle) {
      ULONG hv = handle;
      if (m(&hv, MMIOM_CODEC_CLOSE) == CODEC_OK) ++closed;
    }
    ASSERT_EQ(closed, 1);
    for (size_t i = 1; i <= 3; ++i) {
      const GstFlowReturn want = maxErrors >= 0 && static_cast<int>(i) > maxErrors ? GST_FLOW_ERROR : GST_FLOW_OK;
      EXPECT_EQ(h.Push(in.buffers[i]), want) << "frame " << i;
    }
    EXPECT_EQ(h.TryPull(), nullptr);
    EXPECT_EQ(h.Error(), maxErrors < 0 ? "" : "VUROMSVC refused a frame of " +
                                                   std::to_string(gst_buffer_get_size(in.buffers[3])) + " bytes.");
  }
}

TEST_F(GstHarnessTest, CapsChangeMidStreamReopensTheInstance) {
  // A new size: a new instance and a new picture, each frame as vuro decodes it.
  gsttest::Encoded colour, gray;
  gsttest::Demux("cinepak_320x240.avi", &colour);
  gsttest::Demux("cinepak_gray_176x144.avi", &gray);
  Harness h("vurocviddec");
  // The first movie comes round again at the end, so its second run must not depend on the
  // instance or picture from its first. Each movie needs at least five buffers.
  for (const auto& [in, sample] : {std::pair{&colour, "cinepak_320x240.avi"},
                                   std::pair{&gray, "cinepak_gray_176x144.avi"},
                                   std::pair{&colour, "cinepak_320x240.avi"}}) {
    SCOPED_TRACE(sample);
    h.SetCaps(gst_caps_ref(in->caps));
    for (size_t i = 0; i < 5; ++i) ASSERT_EQ(h.Push(in->buffers[i]), GST_FLOW_OK);
    const std::vector<std::string> vuro = gsttest::VuroMd5s(sample);
    EXPECT_EQ(h.PullMd5s(), std::vector<std::string>(vuro.begin(), vuro.begin() + 5));
  }

  // A new palette at the same size: a new instance that keeps the picture.
  gsttest::Encoded rle;
  gsttest::Demux("rle8_160x120.avi", &rle);
  const size_t bytes = 2 * 160 * 120;
  Harness r("vurorledec");
  r.SetCaps(gst_caps_ref(rle.caps));
  ASSERT_EQ(r.Push(rle.buffers[0]), GST_FLOW_OK);
  const std::vector<std::string> before = r.PullMd5s();
  ASSERT_EQ(before.size(), 1u);
  // A copy, because the original caps with the old palette are needed again for the reference
  // decode.
  GstCaps* inverted = gst_caps_copy(rle.caps);
  {
    const GValue* v = gst_structure_get_value(gst_caps_get_structure(rle.caps, 0), "palette_data");
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(gst_value_get_buffer(v), &map, GST_MAP_READ));
    Bytes palette(map.data, map.data + map.size);
    gst_buffer_unmap(gst_value_get_buffer(v), &map);
    // Inverts the three colour bytes of each entry and leaves the fourth alone, so 10 becomes 245.
    for (size_t i = 0; i < palette.size(); ++i)
      if (i % 4 != 3) palette[i] = static_cast<uint8_t>(255 - palette[i]);
    GstBuffer* b = gst_buffer_new_memdup(palette.data(), palette.size());
    gst_caps_set_simple(inverted, "palette_data", GST_TYPE_BUFFER, b, nullptr);
    gst_buffer_unref(b);
  }
  r.SetCaps(gst_caps_ref(inverted));
  ASSERT_EQ(r.Push(Bytes{}, false), GST_FLOW_OK);  // nothing decoded: the kept picture
  // Pixels are stored as colours and not as palette indexes, so a new palette alone doesn't alter
  // the picture already decoded.
  EXPECT_EQ(r.PullMd5s(), before);
  // Frame 1 is drawn over the kept picture with the new colours; pixels it skips stay in the old
  // ones.
  ASSERT_EQ(r.Push(rle.buffers[1]), GST_FLOW_OK);
  GstBuffer* out = r.TryPull();
  ASSERT_NE(out, nullptr);
  // The module's own picture for frame 0 with the old colours, then frame 1 with the new.
  Bytes module(bytes, 0);
  {
    codecclient::LoadedModule m("VURORLE");
    ASSERT_TRUE(m.ok()) << m.error();
    // Follows what the element does: an instance with the old palette decodes frame 0 and is
    // closed, then one with the new palette decodes frame 1 into the same buffer.
    for (int step = 0; step < 2; ++step) {
      const GstStructure* s = gst_caps_get_structure(step == 0 ? rle.caps : inverted, 0);
      GstMapInfo map;
      GstBuffer* pb = gst_value_get_buffer(gst_structure_get_value(s, "palette_data"));
      ASSERT_TRUE(gst_buffer_map(pb, &map, GST_MAP_READ));
      RGB2 palette[256] = {};
      // Stops at the end of a short palette; the entries after it stay black.
      for (size_t i = 0; i < 256 && 4 * i + 3 < map.size; ++i)
        palette[i] = RGB2{map.data[4 * i], map.data[4 * i + 1], map.data[4 * i + 2], 0};
      gst_buffer_unmap(pb, &map);
      ULONG handle = 0;
      ASSERT_EQ(codecclient::OpenInstance(m.entry(), &handle, 160, 120, 8, palette), CODEC_OK);
      GstMapInfo fm;
      ASSERT_TRUE(gst_buffer_map(rle.buffers[step], &fm, GST_MAP_READ));
      EXPECT_EQ(codecclient::Decompress(m.entry(), &handle, fm.data, static_cast<ULONG>(fm.size),
                                        module.data(), static_cast<ULONG>(module.size())),
                CODEC_OK);
      gst_buffer_unmap(rle.buffers[step], &fm);
      m(&handle, MMIOM_CODEC_CLOSE);
    }
  }
  GstCaps* oc = r.OutputCaps();
  ExpectPicture(out, oc, module, {{0, 320, 120}});
  gst_caps_unref(oc);
  gst_buffer_unref(out);
  gst_caps_unref(inverted);
  EXPECT_EQ(h.Error(), "");
  EXPECT_EQ(r.Error(), "");
}

TEST_F(GstHarnessTest, FlushingSeekResumesAtAKeyFrame) {
  const char* sample = "cinepak_640x480.avi";
  gsttest::Encoded in;
  gsttest::Demux(sample, &in);
  const std::vector<std::string> vuro = gsttest::VuroMd5s(sample);
  ASSERT_EQ(in.buffers.size(), vuro.size());
  std::vector<size_t> keys;
  // Buffers without the delta flag are key frames, where decoding can start afresh.
  for (size_t i = 0; i < in.buffers.size(); ++i)
    if (!GST_BUFFER_FLAG_IS_SET(in.buffers[i], GST_BUFFER_FLAG_DELTA_UNIT)) keys.push_back(i);
  // The test uses the first three key frames by index.
  ASSERT_GE(keys.size(), 3u);
  Harness h("vurocviddec");
  h.SetCaps(gst_caps_ref(in.caps));
  // Goes three frames past the second key frame, so picture and tables hold a later state when the
  // first seek goes back.
  for (size_t i = 0; i < keys[1] + 3; ++i) ASSERT_EQ(h.Push(in.buffers[i]), GST_FLOW_OK);
  EXPECT_EQ(h.PullMd5s().size(), keys[1] + 3);
  // Back to the first key frame, then on to a later one, as seeks bring them.
  for (const size_t key : {keys[0], keys[2]}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_flush_start()));
    // TRUE resets the running time, as a flushing seek does.
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_flush_stop(TRUE)));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // The new segment starts at the key frame's own decode time. It is sent before the buffers
    // because the flush discards the old segment.
    segment.start = GST_BUFFER_DTS(in.buffers[key]);
    segment.time = segment.start;
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_segment(&segment)));
    // The third key frame must have three frames after it in the sample.
    for (size_t i = key; i < key + 4; ++i) ASSERT_EQ(h.Push(in.buffers[i]), GST_FLOW_OK);
    // Equal to an unbroken decode from the key frame on, so neither old picture data nor pictures
    // still waiting from before the flush may show up.
    EXPECT_EQ(h.PullMd5s(), std::vector<std::string>(vuro.begin() + key, vuro.begin() + key + 4));
  }
  EXPECT_EQ(h.Error(), "");
}

TEST_F(GstHarnessTest, FullInstanceTableIsRetriedThenAClearError) {
  const char* sample = "video1_8bit_160x120.avi";
  gsttest::Encoded in;
  gsttest::Demux(sample, &in);
  // vuro's pictures first: with the table full, vuro would wait for a slot as well.
  const std::vector<std::string> expected = gsttest::VuroMd5s(sample);
  ASSERT_FALSE(expected.empty());
  codecclient::LoadedModule m("VUROMSVC");
  ASSERT_TRUE(m.ok()) << m.error();
  std::vector<ULONG> handles;
  for (unsigned i = 0; i < CODEC_MAX_INSTANCES; ++i) {
    ULONG handle = 0;
    ASSERT_EQ(codecclient::OpenInstance(m.entry(), &handle, 16, 16, 8, nullptr), CODEC_OK);
    handles.push_back(handle);
  }
  {
    Harness h("vuromsvcdec", false, [](GstElement* e) { g_object_set(e, "slot-wait", 300u, nullptr); });
    const auto start = std::chrono::steady_clock::now();
    h.SetCaps(gst_caps_ref(in.caps));
    EXPECT_NE(h.Push(in.buffers[0]), GST_FLOW_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(h.TryPull(), nullptr);
    EXPECT_EQ(h.Error(), "All 16 VUROMSVC instances are in use on this system.");
  }
  {
    // A slot freed while the element waits is taken.
    Harness h("vuromsvcdec", false, [](GstElement* e) { g_object_set(e, "slot-wait", 30000u, nullptr); });
    std::thread freer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      m(&handles.back(), MMIOM_CODEC_CLOSE);
    });
    h.SetCaps(gst_caps_ref(in.caps));
    EXPECT_EQ(h.Push(in.buffers[0]), GST_FLOW_OK);
    freer.join();
    handles.pop_back();
    EXPECT_EQ(h.PullMd5s(), std::vector<std::string>{expected[0]});
    EXPECT_EQ(h.Error(), "");
  }
  for (ULONG& handle : handles) m(&handle, MMIOM_CODEC_CLOSE);
}

// A reopen for a palette change that finds the table full waits for a slot; a flushing
// seek gives the wait up without an error, and the stream goes on after it: the instance
// is opened again at the next buffer, with the colours the change gave. The slot is taken
// from the element deterministically: the opener records' lock is held past its wait
// limit, so the element closes its instance and tries its open unrecorded a second later,
// by which time the freed slot is the test's.
TEST_F(GstHarnessTest, FlushDuringABlockedReopenLetsTheStreamGoOn) {
  const char* sample = "rle8_pc_320x240.avi";
  gsttest::Encoded in;
  gsttest::Demux(sample, &in);
  const std::vector<std::string> vuro = gsttest::VuroMd5s(sample);
  vurogst::StreamMap map;
  std::string error;
  ASSERT_TRUE(map.Load(gsttest::SamplePath(sample), &error)) << error;
  ASSERT_EQ(in.buffers.size(), map.entries());
  ASSERT_EQ(vuro.size(), map.frames());
  uint64_t change = 0;
  while (change < map.entries() && !map.IsPaletteChange(change)) ++change;
  ASSERT_LT(change, map.entries());
  codecclient::LoadedModule m("VURORLE");
  ASSERT_TRUE(m.ok()) << m.error();
  Harness h("vurorledec", false, [](GstElement* e) { g_object_set(e, "slot-wait", 30000u, nullptr); });
  h.SetCaps(gst_caps_ref(in.caps));
  for (uint64_t e = 0; e < change; ++e) ASSERT_EQ(h.Push(in.buffers[e]), GST_FLOW_OK);
  EXPECT_EQ(h.PullMd5s(), std::vector<std::string>(vuro.begin(), vuro.begin() + static_cast<long>(change)));
  std::vector<ULONG> handles;  // every slot but the element's
  for (unsigned i = 1; i < CODEC_MAX_INSTANCES; ++i) {
    ULONG handle = 0;
    ASSERT_EQ(codecclient::OpenInstance(m.entry(), &handle, 16, 16, 8, nullptr), CODEC_OK);
    handles.push_back(handle);
  }
  PlatSetWaitLimit(1000);
  ASSERT_EQ(PlatLockOpeners(nullptr, 0), static_cast<APIRET>(NO_ERROR));
  const auto start = std::chrono::steady_clock::now();
  std::future<GstFlowReturn> pushed = std::async(std::launch::async, [&] { return h.Push(in.buffers[change]); });
  ULONG stolen = 0;
  while (codecclient::OpenInstance(m.entry(), &stolen, 16, 16, 8, nullptr) != CODEC_OK &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    stolen = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  PlatUnlockOpeners();
  PlatSetWaitLimit(30000);
  ASSERT_NE(stolen, 0u) << "the element never let its slot go";
  // The element now waits for a slot; the seek's flush ends the wait.
  EXPECT_EQ(pushed.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_flush_start()));
  EXPECT_EQ(pushed.get(), GST_FLOW_FLUSHING);
  ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_flush_stop(TRUE)));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  segment.start = GST_BUFFER_DTS(in.buffers[change + 1]);
  segment.time = segment.start;
  ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_segment(&segment)));
  // The slots free, the stream goes on from the frame after the change, in its colours.
  m(&stolen, MMIOM_CODEC_CLOSE);
  for (ULONG& handle : handles) m(&handle, MMIOM_CODEC_CLOSE);
  for (uint64_t e = change + 1; e < map.entries(); ++e) ASSERT_EQ(h.Push(in.buffers[e]), GST_FLOW_OK) << "entry " << e;
  EXPECT_EQ(h.PullMd5s(), std::vector<std::string>(vuro.begin() + static_cast<long>(map.FramesBefore(change + 1)), vuro.end()));
  EXPECT_EQ(h.Error(), "");
}

}  // namespace
