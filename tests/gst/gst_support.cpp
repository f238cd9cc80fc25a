#include "gst_support.h"

#include <gst/app/gstappsink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vuro_platform.h"

#if defined(__SANITIZE_ADDRESS__)
// GLib and GStreamer keep some of what they allocate while loading and registering
// (library constructors, the registry, plug-ins) for the life of the process. Those stacks
// are only seen with the slow unwinder, as the libraries have no frame pointers; leaks
// anywhere else, ours included, are still reported.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
// Each line names a function; a leak is left out of the report when that function is in its
// allocation stack.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n"
         "leak:gst_init_check\n"
         "leak:gst_update_registry\n"
         "leak:gst_plugin_load_file\n";
}
#endif

namespace gsttest {

void InitGst() {
  if (gst_is_initialized()) return;
  // Plug-ins are scanned in this process, so that a sanitizer build's plug-in loads into
  // a process that has the sanitizer's runtime.
  setenv("GST_REGISTRY_FORK", "no", 1);
  setenv("GST_REGISTRY", VURO_GST_REGISTRY, 0);
  setenv("GST_PLUGIN_PATH", VURO_GST_PLUGIN_DIR, 1);
  // The elements keep to the test binary's own namespace, whatever the caller's is.
  unsetenv("VURO_NAMESPACE");
  unsetenv("VURO_MODULE_PATH");
  gst_init(nullptr, nullptr);
  // GStreamer keeps the first plug-in of a file name it scans, and GST_PLUGIN_PATH comes
  // before the system folder: a packaged copy installed there must not be what is tested.
  GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "vuro");
  const std::string want = std::string(VURO_GST_PLUGIN_DIR) + "/";
  const char* file = plugin != nullptr ? gst_plugin_get_filename(plugin) : nullptr;
  if (file == nullptr || std::string(file).rfind(want, 0) != 0) {
    fprintf(stderr, "the vuro plug-in is %s, not this build's (%s)\n", file != nullptr ? file : "missing",
            want.c_str());
    exit(1);
  }
  gst_object_unref(plugin);
}

std::string SamplePath(const std::string& name) { return std::string(VURO_SAMPLES_DIR) + "/" + name; }

namespace {

// The vuro command in a namespace of this binary's own, not the default one (any user's,
// whose tables may be of another build), and apart from the elements' tables, which a test
// may fill.
std::string Vuro() { return std::string("VURO_NAMESPACE=") + PlatGetNamespace() + "-vuro " + VURO_EXE; }

// Per frame, the MD5 of the planes of vuro's Y4M output: Y, then Cb and Cr.
std::vector<std::string> VuroY4mMd5s(const std::string& path) {
  const std::string command = Vuro() + " decode '" + path + "' --format y4m -o - --quiet";
  std::vector<std::string> out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run " + command);
  char line[512];
  unsigned w = 0, h = 0;
  if (fgets(line, sizeof line, p) != nullptr && sscanf(line, "YUV4MPEG2 W%u H%u", &w, &h) == 2) {
    std::vector<char> frame(size_t{w} * h + 2 * (size_t{(w + 1) / 2} * ((h + 1) / 2)));
    while (fread(line, 1, 6, p) == 6 && memcmp(line, "FRAME\n", 6) == 0 &&
           fread(frame.data(), 1, frame.size(), p) == frame.size()) {
      gchar* md5 = g_compute_checksum_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(frame.data()),
                                               frame.size());
      out.push_back(md5);
      g_free(md5);
    }
  }
  // The callers index the result: a failure here is a thrown error, not an empty list.
  if (pclose(p) != 0 || out.empty()) throw std::runtime_error(command + " gave no pictures");
  return out;
}

}  // namespace

std::vector<std::string> VuroMd5s(const std::string& sample) {
  const std::string path = sample[0] == '/' ? sample : SamplePath(sample);
  if (path.compare(path.rfind('/') + 1, 7, "cinepak") == 0) return VuroY4mMd5s(path);
  const std::string command = Vuro() + " decode '" + path + "' --format md5 --quiet";
  std::vector<std::string> out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run " + command);
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::istringstream in(line);
    std::string name, md5;
    size_t frame = 0;
    if (in >> name >> frame >> md5 && frame == out.size()) out.push_back(md5);
  }
  // The callers index the result: a failure here is a thrown error, not an empty list.
  if (pclose(p) != 0 || out.empty()) throw std::runtime_error(command + " gave no MD5s");
  return out;
}

// Lines of other samples are passed over; for this one the frame numbers must run on from 0, as in
// VuroMd5s.
std::vector<std::string> ExpectedMd5s(const std::string& sample) {
  std::ifstream in(SamplePath("expected.md5"));
  std::vector<std::string> out;
  std::string name, md5;
  size_t frame = 0;
  while (in >> name >> frame >> md5)
    if (name == sample && frame == out.size()) out.push_back(md5);
  return out;
}

std::string PictureMd5(GstBuffer* buffer, GstCaps* caps) {
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) return "no video caps";
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return "unmappable";
  GChecksum* sum = g_checksum_new(G_CHECKSUM_MD5);
  const bool planar = GST_VIDEO_INFO_IS_YUV(&info);
  const guint comps = planar ? 3 : 1;
  for (guint c = 0; c < comps; ++c) {
    const guint rows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, c);
    const gsize bytes = planar ? GST_VIDEO_FRAME_COMP_WIDTH(&frame, c)
                               : static_cast<gsize>(GST_VIDEO_FRAME_WIDTH(&frame)) * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, 0);
    const guint8* data = static_cast<const guint8*>(GST_VIDEO_FRAME_COMP_DATA(&frame, c));
    const gint stride = GST_VIDEO_FRAME_COMP_STRIDE(&frame, c);
    for (guint r = 0; r < rows; ++r) g_checksum_update(sum, data + gsize{r} * stride, bytes);
  }
  std::string text = g_checksum_get_string(sum);
  g_checksum_free(sum);
  gst_video_frame_unmap(&frame);
  return text;
}

std::string AviLaunch(const std::string& path, const std::string& element) {
  return "filesrc location=" + path + " ! avidemux ! " + element + " ! appsink name=sink sync=false";
}

std::string EndRun(GstElement* pipeline, GstElement* appsink, bool wantEos) {
  std::string error;
  GstBus* bus = gst_element_get_bus(pipeline);
  if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    error = e->message;
    g_error_free(e);
    gst_message_unref(m);
  } else if (wantEos && !gst_app_sink_is_eos(GST_APP_SINK(appsink))) {
    error = "no end of stream";
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(appsink);
  gst_object_unref(pipeline);
  return error;
}

std::string RunSamples(const std::string& launch, const std::function<void(GstSample*)>& each, bool wantEos,
                       const std::function<void(GstElement*)>& atEnd) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    const std::string text = error != nullptr ? error->message : "no pipeline";
    if (error != nullptr) g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return text;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND)) {
    each(sample);
    gst_sample_unref(sample);
  }
  if (atEnd) atEnd(pipeline);
  return EndRun(pipeline, sink, wantEos);
}

Decoded RunToEnd(const std::string& launch) {
  Decoded out;
  out.error = RunSamples(launch, [&out](GstSample* sample) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    out.md5s.push_back(PictureMd5(buffer, caps));
    out.pts.push_back(GST_BUFFER_PTS(buffer));
    out.durations.push_back(GST_BUFFER_DURATION(buffer));
    gchar* c = gst_caps_to_string(caps);
    out.lastCaps = c;
    g_free(c);
  }, true);
  return out;
}

Encoded::~Encoded() {
  for (GstBuffer* b : buffers) gst_buffer_unref(b);
  if (caps != nullptr) gst_caps_unref(caps);
}

void Demux(const std::string& sample, Encoded* out) {
  const std::string launch = "filesrc location=" + SamplePath(sample) +
                             " ! avidemux ! appsink name=sink sync=false";
  GstElement* pipeline = gst_parse_launch(launch.c_str(), nullptr);
  if (pipeline == nullptr) return;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND)) {
    // The sample drops its caps and buffer when it is released, so references of our own are taken
    // first.
    if (out->caps == nullptr) out->caps = gst_caps_ref(gst_sample_get_caps(s));
    out->buffers.push_back(gst_buffer_ref(gst_sample_get_buffer(s)));
    gst_sample_unref(s);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

std::string ElementFor(const std::string& sample) {
  if (sample.rfind("cinepak", 0) == 0) return "vurocviddec";
  if (sample.rfind("video1", 0) == 0) return "vuromsvcdec";
  return "vurorledec";
}

}  // namespace gsttest
