// One GstVideoDecoder per codec module. Each element is a host of its module: it loads the
// module through the platform's loader, opens an instance from the caps, decodes every
// frame into its driver's picture buffer, kept from frame to frame (the modules leave
// uncoded pixels as they were), and copies (16-bit pictures) or converts (Cinepak, to the
// negotiated format) each picture into an output buffer.
#include "gstvurodec.h"

#include <gst/video/gstvideodecoder.h>
#include <gst/video/gstvideometa.h>
#include <gst/video/video.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec_client.h"
#include "codec_driver.h"
#include "codec_contract.h"
#include "convert.h"
#include "module_host.h"
#include "palette_change.h"
#include "picture_layout.h"
#include "stream_map.h"
#include "vuro_platform.h"

// Registers three decoder elements that share one abstract base class and differ only in their row
// of kCodecs. GStreamer calls Start to load the module, then SetFormat to open an instance, then
// HandleFrame for each input buffer, and Stop to undo both. HandleFrame decodes into DecState's
// picture and PushPicture copies that picture out, so the picture must outlive any single frame. A
// palette change takes a side path through ChangePalette and gives no output. DecState also keeps
// what is needed to open the instance again in mid-stream: layout, bit count and current palette.
GST_DEBUG_CATEGORY_STATIC(vuro_dec_debug);
#define GST_CAT_DEFAULT vuro_dec_debug

namespace {

using namespace vurogst;

using Codec = vuro::CodecKind;

// What GStreamer needs to know of each codec beyond the host's codec table (module name,
// output format), which vuro::CodecFor gives.
struct CodecDesc {
  Codec codec;
  const char* element;
  const char* typeName;
  const char* longName;
  const char* description;
  const char* sinkCaps;
  const char* srcCaps;
  GstVideoFormat format;  // Cinepak: the format offered first
  USHORT bits;  // bit count passed at open unless the caps say otherwise
  // Where instances live, for the full-table message: Cinepak keeps its table per process.
  const char* tableScope;
};

// The format is joined to its neighbours by string literal concatenation, so fmt has to be a
// literal and not a variable.
#define VURO_RAW_CAPS(fmt)                                                          \
  "video/x-raw, format=(string)" fmt ", width=(int)[ 1, 16384 ], height=(int)[ 1, 16384 ], " \
  "framerate=(fraction)[ 0/1, 2147483647/1 ]"

const CodecDesc kCodecs[] = {
    // Cinepak's planes follow its own colour rule, not any standard YCbCr: every picture is
    // converted, into the first of these formats that downstream takes. 4:2:0 first: what
    // encoders and most sinks take anyway, and the fewest bytes to write; then the 4-byte
    // RGB layouts (display sinks), then 3-byte RGB. See docs/GSTREAMER.md.
    {Codec::kCinepak, "vurocviddec", "GstVuroCvidDec", "Cinepak video decoder (vuro)",
     "Decodes Cinepak video through the VUROCVID codec module", "video/x-cinepak",
     VURO_RAW_CAPS("{ I420, YV12, BGRx, RGBx, xRGB, xBGR, RGB, BGR }"), GST_VIDEO_FORMAT_I420, 24,
     "in this process"},
    {Codec::kVideo1, "vuromsvcdec", "GstVuroMsvcDec", "Video 1 video decoder (vuro)",
     "Decodes Video 1 video, 8-bit palette or 16-bit colours, through the VUROMSVC codec module",
     "video/x-msvideocodec, msvideoversion=(int)1, bpp=(int){ 8, 16 }", VURO_RAW_CAPS("RGB15"),
     GST_VIDEO_FORMAT_RGB15, 8, "on this system"},
    {Codec::kRle8, "vurorledec", "GstVuroRleDec", "RLE8 video decoder (vuro)",
     "Decodes 8-bit run-length (RLE8) video through the VURORLE codec module",
     "video/x-rle, layout=(string)microsoft, depth=(int)8", VURO_RAW_CAPS("RGB16"),
     GST_VIDEO_FORMAT_RGB16, 8, "on this system"},
};

constexpr guint kDefaultSlotWaitMs = 10000;

constexpr uint64_t kNoEntry = UINT64_MAX;

// Everything with constructors lives here, created in instance init and deleted in finalize.
struct DecState {
  // Properties, under the object lock.
  std::string modulePath;
  // Read again at each open, including the reopening that a palette change can cause.
  guint slotWaitMs = kDefaultSlotWaitMs;

  // Streaming state, under the decoder's stream lock. The driver goes before the module
  // it calls.
  std::unique_ptr<codecclient::LoadedModule> module;
  vuro::CodecDriver driver;
  PictureLayout layout;
  bool layoutIsDefault = true;  // the module's layout is GStreamer's default one
  bool useMeta = false;         // own buffers with a GstVideoMeta of the module's layout
  GstCaps* refusedCaps = nullptr;  // the last caps refused with an error, said once
  // A picture converted into the current format is being finished: a negotiation then
  // must not change the format under it.
  bool pictureFilled = false;

  // What the movie file says of the stream, when upstream reads a local AVI file: null
  // when it cannot be read or does not describe the buffers. Set in the streaming thread;
  // seeks read it from the application's, under mapMutex.
  std::string mapUri;  // the file the map was read from (or tried)
  std::shared_ptr<const StreamMap> map;
  std::mutex mapMutex;
  uint64_t nextEntry = kNoEntry;  // entry number expected next; another one is a jump
  // Without the map: palette changes taken by their shape since the last flush.
  uint64_t changesSeen = 0;
};

// The parent must come first, because GObject casts between the two pointers. GObject allocates
// this structure without running C++ constructors, which is why the state sits behind a pointer.
struct GstVuroDec {
  GstVideoDecoder parent;
  DecState* st;
};

// CodecClassInit fills desc for each concrete class. The abstract base has none, so Desc may be
// used only on instances of the concrete types.
struct GstVuroDecClass {
  GstVideoDecoderClass parent_class;
  const CodecDesc* desc;
};

// GObject reserves property id 0, so PROP_0 only takes up that number.
enum { PROP_0, PROP_MODULE_PATH, PROP_SLOT_WAIT };

GType gst_vuro_dec_get_type();
// The macro also defines gst_vuro_dec_parent_class, through which Finalize and DecideAllocation
// reach the base decoder's versions of themselves.
G_DEFINE_ABSTRACT_TYPE(GstVuroDec, gst_vuro_dec, GST_TYPE_VIDEO_DECODER)

GstVuroDec* Self(gpointer p) { return reinterpret_cast<GstVuroDec*>(p); }
const CodecDesc& Desc(gpointer p) {
  return *reinterpret_cast<GstVuroDecClass*>(G_OBJECT_GET_CLASS(p))->desc;
}
const vuro::CodecInfo& Info(gpointer p) { return vuro::CodecFor(Desc(p).codec); }

PictureFormat PictureFormatOf(vuro::PixelFormat f) {
  switch (f) {
    case vuro::PixelFormat::kYvuPlanar:
      return PictureFormat::kYvu420;
    case vuro::PixelFormat::kRgb555:
      return PictureFormat::kRgb555;
    case vuro::PixelFormat::kRgb565:
      break;
  }
  return PictureFormat::kRgb565;
}

void ToneToLog(ULONG frequencyHz, ULONG durationMs, void*) {
  // A player has no use for the module's tones; waiting for them would stall the stream.
  GST_INFO("module tone: %u Hz for %u ms", static_cast<unsigned>(frequencyHz),
           static_cast<unsigned>(durationMs));
}

void CloseInstance(GstVuroDec* self) {
  const vuro::Status s = self->st->driver.Close();
  if (!s.ok()) GST_WARNING_OBJECT(self, "%s", s.message.c_str());
}

// An open (or a reopen for a palette change) that failed ends the stream: a full table
// after the wait is its own error. A wait given up for a flush or a state change says
// nothing: the stream is stopping anyway.
void ReportOpenFailure(GstVuroDec* self, const vuro::Status& s) {
  DecState* st = self->st;
  const CodecDesc& d = Desc(self);
  const char* module = Info(self).module;
  if (s.fault == vuro::Fault::kOutput) {
    GST_DEBUG_OBJECT(self, "open given up: %s", s.message.c_str());
  } else if (st->driver.openResult() == CODEC_ERR_NO_SLOT) {
    GST_ELEMENT_ERROR(self, RESOURCE, BUSY,
                      ("All %u %s instances are in use %s.", CODEC_MAX_INSTANCES, module, d.tableScope),
                      ("%s", s.message.c_str()));
  } else {
    const vuro::FrameLayout& l = st->driver.layout();
    GST_ELEMENT_ERROR(self, LIBRARY, INIT,
                      ("The %s codec module could not open an instance for %u x %u at %u bits.",
                       module, static_cast<unsigned>(l.width), static_cast<unsigned>(l.height),
                       static_cast<unsigned>(st->driver.bitCount())),
                      ("%s", s.message.c_str()));
  }
}

// What a stream step returns when an instance could not be had: flushing when the wait
// was given up for a flush (the instance is opened again at the next buffer), else the
// reported error.
GstFlowReturn OpenFailureFlow(GstVuroDec* self, const vuro::Status& s) {
  ReportOpenFailure(self, s);
  return s.fault == vuro::Fault::kOutput ? GST_FLOW_FLUSHING : GST_FLOW_ERROR;
}

vuro::Status OpenDriver(GstVuroDec* self, const vuro::StreamFormat& format) {
  DecState* st = self->st;
  GST_OBJECT_LOCK(self);
  const guint waitMs = st->slotWaitMs;
  GST_OBJECT_UNLOCK(self);
  GstPad* sink = GST_VIDEO_DECODER_SINK_PAD(self);
  vuro::DriverOptions options;
  options.slotWaitMs = waitMs;
  options.timeModule = false;
  options.stop = [sink] { return GST_PAD_IS_FLUSHING(sink) != 0; };
  return st->driver.Open(st->module->entry(), Info(self), format, options);
}

// -- properties -----------------------------------------------------------------------------

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  DecState* st = Self(object)->st;
  GST_OBJECT_LOCK(object);
  switch (id) {
    case PROP_MODULE_PATH: {
      const gchar* s = g_value_get_string(value);
      // A null string resets the property. It is stored as empty, which Start takes as a request
      // for the default folders.
      st->modulePath = s != nullptr ? s : "";
      break;
    }
    case PROP_SLOT_WAIT:
      st->slotWaitMs = g_value_get_uint(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(object);
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  DecState* st = Self(object)->st;
  GST_OBJECT_LOCK(object);
  switch (id) {
    case PROP_MODULE_PATH:
      // An empty path reads back as null, the property's declared default. The GValue takes its
      // own copy of the text, so the pointer is needed only while the lock is held.
      g_value_set_string(value, st->modulePath.empty() ? nullptr : st->modulePath.c_str());
      break;
    case PROP_SLOT_WAIT:
      g_value_set_uint(value, st->slotWaitMs);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(object);
}

void Finalize(GObject* object) {
  gst_caps_replace(&Self(object)->st->refusedCaps, nullptr);
  delete Self(object)->st;
  Self(object)->st = nullptr;
  G_OBJECT_CLASS(gst_vuro_dec_parent_class)->finalize(object);
}

// -- decoder ----------------------------------------------------------------------------------

void SetMap(DecState* st, std::shared_ptr<const StreamMap> map) {
  std::lock_guard<std::mutex> lock(st->mapMutex);
  st->map = std::move(map);
}

gboolean Start(GstVideoDecoder* dec) {
  GstVuroDec* self = Self(dec);
  DecState* st = self->st;
  GST_OBJECT_LOCK(dec);
  std::string path = st->modulePath;
  GST_OBJECT_UNLOCK(dec);
  const char* module = Info(dec).module;
  if (path.empty()) path = DefaultModulePath(module);
  static gsize toneSinkSet = 0;
  if (g_once_init_enter(&toneSinkSet)) {
    PlatSetToneSink(ToneToLog, nullptr);
    g_once_init_leave(&toneSinkSet, 1);
  }
  std::string error;
  st->module = LoadModule(module, path, &error);
  if (!st->module) {
    GST_ELEMENT_ERROR(dec, LIBRARY, INIT, ("Could not load the %s codec module: %s", module,
                                           error.c_str()),
                      ("module folders: %s", path.c_str()));
    return FALSE;
  }
  GST_DEBUG_OBJECT(dec, "loaded %s from %s", module, path.c_str());
  return TRUE;
}

gboolean Stop(GstVideoDecoder* dec) {
  GstVuroDec* self = Self(dec);
  DecState* st = self->st;
  CloseInstance(self);
  st->module.reset();
  st->useMeta = false;
  gst_caps_replace(&st->refusedCaps, nullptr);
  st->mapUri.clear();
  SetMap(st, nullptr);
  st->nextEntry = kNoEntry;
  st->changesSeen = 0;
  return TRUE;
}

// Reads palette_data: 256 (or fewer) 32-bit entries in native byte order, 0x00RRGGBB.
bool ReadCapsPalette(GstVuroDec* self, const GstStructure* s, std::array<RGB2, 256>* palette) {
  const GValue* v = gst_structure_get_value(s, "palette_data");
  if (v == nullptr || !GST_VALUE_HOLDS_BUFFER(v)) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                      ("8-bit %s video needs palette_data in its caps.", Info(self).module),
                      ("caps: %" GST_PTR_FORMAT, s));
    return false;
  }
  GstBuffer* buffer = gst_value_get_buffer(v);
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Unreadable palette_data in the caps."), (nullptr));
    return false;
  }
  const size_t size = map.size;
  if (size == 0 || size % 4 != 0 || size > 4 * 256) {
    gst_buffer_unmap(buffer, &map);
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                      ("palette_data of %" G_GSIZE_FORMAT
                       " bytes is out of range (4 bytes per colour, 1 to 256 colours).",
                       size),
                      (nullptr));
    return false;
  }
  *palette = {};
  for (size_t i = 0; i < size / 4; ++i) {
    guint32 e;
    memcpy(&e, map.data + 4 * i, 4);
    (*palette)[i] = RGB2{static_cast<BYTE>(e), static_cast<BYTE>(e >> 8),
                         static_cast<BYTE>(e >> 16), 0};
  }
  gst_buffer_unmap(buffer, &map);
  return true;
}

// The stream's format from the caps; false with a negotiation error when they lack one.
bool FormatFromCaps(GstVuroDec* self, GstCaps* caps, vuro::StreamFormat* format) {
  const CodecDesc& d = Desc(self);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  gint width = 0, height = 0;
  gst_structure_get_int(s, "width", &width);
  gst_structure_get_int(s, "height", &height);
  USHORT bits = d.bits;
  if (d.codec == Codec::kVideo1) {
    gint bpp = 0;
    if (!gst_structure_get_int(s, "bpp", &bpp) || (bpp != 8 && bpp != 16)) {
      GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                        ("Video 1 takes 8 or 16 bits per pixel; the caps give %d.", bpp),
                        ("caps: %" GST_PTR_FORMAT, caps));
      return false;
    }
    bits = static_cast<USHORT>(bpp);
  }
  format->width = width;
  format->height = height;
  format->bitCount = bits;
  format->palette = {};
  if (bits == 8 && !ReadCapsPalette(self, s, &format->palette)) return false;
  return true;
}

// Reads the stream's chunk list from the movie file upstream reads, when it is a local
// file, and keeps it when it is this stream's.
void LoadStreamMap(GstVuroDec* self, const vuro::StreamFormat& format) {
  DecState* st = self->st;
  std::string uri;
  GstQuery* query = gst_query_new_uri();
  if (gst_pad_peer_query(GST_VIDEO_DECODER_SINK_PAD(self), query)) {
    gchar* u = nullptr;
    gst_query_parse_uri(query, &u);
    if (u != nullptr) uri = u;
    g_free(u);
  }
  gst_query_unref(query);
  if (uri == st->mapUri && !uri.empty()) return;
  st->mapUri = uri;
  SetMap(st, nullptr);
  gchar* path = uri.empty() ? nullptr : g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  if (path == nullptr) {
    GST_INFO_OBJECT(self, "upstream is no local file (%s): palette changes are told by their shape",
                    uri.empty() ? "no URI" : uri.c_str());
    return;
  }
  auto map = std::make_shared<StreamMap>();
  std::string error;
  const bool loaded = map->Load(path, &error);
  g_free(path);
  if (!loaded) {
    GST_INFO_OBJECT(self, "%s: palette changes are told by their shape", error.c_str());
    return;
  }
  const vuro::VideoStreamInfo& v = map->video();
  const vuro::CodecInfo* codec = nullptr;
  const bool ours = vuro::ChooseCodec(v, &codec).ok() && codec->kind == Desc(self).codec &&
                    v.width == format.width && vuro::AbsHeight(v) == format.height &&
                    v.bitCount == format.bitCount && v.rate != 0 && v.scale != 0;
  GST_INFO_OBJECT(self, "%s: %" G_GUINT64_FORMAT " entries%s", uri.c_str(), map->entries(),
                  ours ? "" : ", not this stream: palette changes are told by their shape");
  if (ours) SetMap(st, std::move(map));
}

// The module's instance for the format: the open one when only the palette is new (the
// picture is kept, as the stream's next frames code only what changes), else a new one
// with a new picture.
bool UseFormat(GstVuroDec* self, const vuro::StreamFormat& format) {
  DecState* st = self->st;
  if (st->driver.SameGeometry(format)) {
    const vuro::Status s = st->driver.SetPalette(format.palette);
    if (!s.ok()) ReportOpenFailure(self, s);
    return s.ok();
  }
  vuro::FrameLayout frame;
  const vuro::Status checked = vuro::CheckFormat(Info(self), format, &frame);
  PictureLayout layout;
  if (!checked.ok() || !MakePictureLayout(PictureFormatOf(Info(self).output), frame.width,
                                          frame.height, &layout)) {
    std::string message = checked.ok() ? "no picture layout" : checked.message;
    message[0] = static_cast<char>(g_ascii_toupper(message[0]));
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("%s.", message.c_str()), (nullptr));
    return false;
  }
  GST_DEBUG_OBJECT(self, "opening an instance for %u x %u at %u bits", layout.width,
                   layout.height, static_cast<unsigned>(format.bitCount));
  const vuro::Status s = OpenDriver(self, format);
  if (!s.ok()) {
    ReportOpenFailure(self, s);
    return false;
  }
  st->layout = layout;
  return true;
}

gboolean NegotiateOutput(GstVideoDecoder* dec, GstVideoCodecState* state);

gboolean SetFormat(GstVideoDecoder* dec, GstVideoCodecState* state) {
  GstVuroDec* self = Self(dec);
  DecState* st = self->st;
  // A refusal is said once: the demuxer offers the same caps again with every buffer it
  // still tries to push.
  if (st->refusedCaps != nullptr && gst_caps_is_equal(st->refusedCaps, state->caps)) return FALSE;
  vuro::StreamFormat format;
  if (!FormatFromCaps(self, state->caps, &format) || !UseFormat(self, format)) {
    if (!GST_PAD_IS_FLUSHING(GST_VIDEO_DECODER_SINK_PAD(dec))) gst_caps_replace(&st->refusedCaps, state->caps);
    return FALSE;
  }
  gst_caps_replace(&st->refusedCaps, nullptr);
  LoadStreamMap(self, format);
  // The colours in force come from the file at the next buffer when it can be read.
  st->nextEntry = kNoEntry;
  return NegotiateOutput(dec, state);
}

// The first format of our source template that downstream takes, in downstream's order of
// preference where it has one (a caps filter, an encoder), else in ours.
GstVideoFormat ChooseConvertedFormat(GstVideoDecoder* dec) {
  GstPad* src = GST_VIDEO_DECODER_SRC_PAD(dec);
  GstCaps* templ = gst_pad_get_pad_template_caps(src);
  GstCaps* peer = gst_pad_peer_query_caps(src, templ);
  GstCaps* caps = peer != nullptr && !gst_caps_is_any(peer) ? peer : gst_caps_ref(templ);
  if (peer != nullptr && caps != peer) gst_caps_unref(peer);
  gst_caps_unref(templ);
  GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;
  if (!gst_caps_is_empty(caps)) {
    caps = gst_caps_fixate(caps);
    const gchar* name = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
    if (name != nullptr) format = gst_video_format_from_string(name);
  }
  gst_caps_unref(caps);
  return format;
}

// Cinepak's output state in a converted format, saying what its colours mean.
void SetConvertedOutput(GstVideoDecoder* dec, GstVideoFormat format, GstVideoCodecState* reference) {
  const PictureLayout& layout = Self(dec)->st->layout;
  GstVideoCodecState* out = gst_video_decoder_set_output_state(dec, format, layout.width, layout.height, reference);
  if (GST_VIDEO_INFO_IS_YUV(&out->info)) {
    gst_video_colorimetry_from_string(&out->info.colorimetry, GST_VIDEO_COLORIMETRY_BT601);
    out->info.chroma_site = GST_VIDEO_CHROMA_SITE_JPEG;  // each Cb, Cr is its 2 x 2 block's
  } else {
    gst_video_colorimetry_from_string(&out->info.colorimetry, GST_VIDEO_COLORIMETRY_SRGB);
    out->info.chroma_site = GST_VIDEO_CHROMA_SITE_UNKNOWN;
  }
  gst_video_codec_state_unref(out);
}

// Downstream may take other formats later (a new sink, a changed caps filter: a
// reconfigure): each negotiation chooses Cinepak's format again.
gboolean Negotiate(GstVideoDecoder* dec) {
  if (Desc(dec).codec == Codec::kCinepak) {
    if (GstVideoCodecState* current = gst_video_decoder_get_output_state(dec)) {
      const GstVideoFormat format = ChooseConvertedFormat(dec);
      if (format != GST_VIDEO_FORMAT_UNKNOWN && format != GST_VIDEO_INFO_FORMAT(&current->info)) {
        if (Self(dec)->st->pictureFilled) {
          // finish_frame negotiates before it pushes a buffer already filled in the
          // current format; the switch waits for the next allocation.
          GST_DEBUG_OBJECT(dec, "downstream now takes %s, from the next picture on",
                           gst_video_format_to_string(format));
          gst_pad_mark_reconfigure(GST_VIDEO_DECODER_SRC_PAD(dec));
        } else {
          GST_DEBUG_OBJECT(dec, "downstream now takes %s", gst_video_format_to_string(format));
          SetConvertedOutput(dec, format, current);
        }
      }
      gst_video_codec_state_unref(current);
    }
  }
  return GST_VIDEO_DECODER_CLASS(gst_vuro_dec_parent_class)->negotiate(dec);
}

// The source caps for the instance's picture, and how pictures are copied into them.
gboolean NegotiateOutput(GstVideoDecoder* dec, GstVideoCodecState* state) {
  DecState* st = Self(dec)->st;
  const CodecDesc& d = Desc(dec);
  const PictureLayout& layout = st->layout;
  const gint width = static_cast<gint>(layout.width), height = static_cast<gint>(layout.height);
  const GstVideoFormat format = d.codec == Codec::kCinepak ? ChooseConvertedFormat(dec) : d.format;
  if (format == GST_VIDEO_FORMAT_UNKNOWN) {
    GST_ELEMENT_ERROR(dec, CORE, NEGOTIATION, ("Downstream takes none of the formats VUROCVID's pictures convert to."),
                      (nullptr));
    return FALSE;
  }
  if (d.codec == Codec::kCinepak) {
    SetConvertedOutput(dec, format, state);
    st->layoutIsDefault = true;  // converted into whatever strides the buffer has
    return gst_video_decoder_negotiate(dec);
  }
  GstVideoCodecState* out =
      gst_video_decoder_set_output_state(dec, format, static_cast<guint>(width),
                                         static_cast<guint>(height), state);
  // The copy relies on GStreamer's plane rows being the layout's; compare once here.
  size_t offsets[3];
  const size_t metaSize = MetaPlaneOffsets(layout, offsets);
  bool sameAsDefault = GST_VIDEO_INFO_N_PLANES(&out->info) == layout.planes &&
                       GST_VIDEO_INFO_SIZE(&out->info) == metaSize;
  bool rowsAgree = GST_VIDEO_INFO_N_PLANES(&out->info) == layout.planes;
  for (guint p = 0; rowsAgree && p < layout.planes; ++p) {
    const PlaneLayout& pl = layout.plane[p];
    gint comp[GST_VIDEO_MAX_COMPONENTS];
    gst_video_format_info_component(out->info.finfo, p, comp);
    rowsAgree = static_cast<guint>(GST_VIDEO_INFO_COMP_HEIGHT(&out->info, comp[0])) == pl.outRows &&
                static_cast<guint>(GST_VIDEO_INFO_PLANE_STRIDE(&out->info, p)) >= pl.rowBytes;
    sameAsDefault = sameAsDefault &&
                    static_cast<guint>(GST_VIDEO_INFO_PLANE_STRIDE(&out->info, p)) == pl.stride &&
                    GST_VIDEO_INFO_PLANE_OFFSET(&out->info, p) == offsets[p];
  }
  gst_video_codec_state_unref(out);
  if (!rowsAgree) {
    GST_ELEMENT_ERROR(dec, CORE, NEGOTIATION,
                      ("Unexpected plane layout for %d x %d.", width, height), (nullptr));
    return FALSE;
  }
  st->layoutIsDefault = sameAsDefault;
  return gst_video_decoder_negotiate(dec);
}

gboolean DecideAllocation(GstVideoDecoder* dec, GstQuery* query) {
  // The parent settles the pool and the allocator. The copying path of PushPicture gets its
  // buffers from that pool.
  if (!GST_VIDEO_DECODER_CLASS(gst_vuro_dec_parent_class)->decide_allocation(dec, query))
    return FALSE;
  DecState* st = Self(dec)->st;
  const bool meta = gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  // The module's layout goes out as it is when downstream reads a GstVideoMeta; otherwise
  // pictures are copied into the default layout of the negotiated pool.
  st->useMeta = meta && !st->layoutIsDefault;
  GST_DEBUG_OBJECT(dec, "video meta %s, module layout %s default: %s", meta ? "accepted" : "not accepted",
                   st->layoutIsDefault ? "is the" : "is not the",
                   st->useMeta ? "own buffers with video meta" : "copy into the pool's buffers");
  return TRUE;
}

// A palette change as the stream means it, applied as the vuro command applies it: Video 1
// gets its palette-change request, RLE8 (and a Video 1 change reaching entry 255) a new
// instance with the new palette that keeps the picture.
GstFlowReturn ChangePalette(GstVuroDec* self, const uint8_t* data, size_t size) {
  DecState* st = self->st;
  uint32_t first = 0;
  std::vector<vuro::Rgb> entries;
  if (!vuro::ParsePaletteChange(data, size, &first, &entries)) {
    GST_WARNING_OBJECT(self, "a palette change of %" G_GSIZE_FORMAT " bytes is cut short; the colours stay", size);
    return GST_FLOW_OK;
  }
  const uint32_t count = static_cast<uint32_t>(entries.size());
  GST_DEBUG_OBJECT(self, "palette change: entries %u to %u", first, first + count - 1);
  const vuro::Status s = st->driver.ChangePalette(first, entries.data(), count);
  if (s.ok()) return GST_FLOW_OK;
  if (!st->driver.isOpen()) return OpenFailureFlow(self, s);  // the reopen found no slot
  GstFlowReturn ret = GST_FLOW_OK;
  GST_VIDEO_DECODER_ERROR(self, 1, STREAM, DECODE, ("%s refused a palette change.", Info(self).module),
                          ("%s", s.message.c_str()), ret);
  return ret;
}

// The buffer's entry number in the file's chunk list, when the map is this stream's and
// agrees with the buffer; kNoEntry otherwise. A buffer the map does not describe (another
// demuxer's numbering, a file changed since) ends the map's use for the stream.
uint64_t FileEntry(GstVuroDec* self, GstBuffer* buffer, size_t size) {
  DecState* st = self->st;
  if (!st->map) return kNoEntry;
  const uint64_t e = GST_BUFFER_OFFSET(buffer);
  if (e != GST_BUFFER_OFFSET_NONE && e < st->map->entries() && st->map->Size(e) == size) return e;
  GST_WARNING_OBJECT(self, "buffer at offset %" G_GUINT64_FORMAT " of %" G_GSIZE_FORMAT
                     " bytes is not in the file's chunk list; palette changes are told by their shape from here",
                     e, size);
  // The demuxer's times from here count a slot for every change before the buffer.
  if (st->nextEntry != kNoEntry) st->changesSeen = st->nextEntry - st->map->FramesBefore(st->nextEntry);
  SetMap(st, nullptr);
  return kNoEntry;
}

// After a jump in the stream (a seek, the first buffer after new caps) the colours are
// those in force at that entry of the file, whichever changes were played on the way.
GstFlowReturn SyncPalette(GstVuroDec* self, uint64_t entry) {
  DecState* st = self->st;
  std::array<RGB2, 256> palette;
  if (!st->map->PaletteAt(entry, &palette)) {
    GST_WARNING_OBJECT(self, "the colours at entry %" G_GUINT64_FORMAT " are past the kept palette history; they stay", entry);
    return GST_FLOW_OK;
  }
  const vuro::Status s = st->driver.SetPalette(palette);
  if (s.ok()) return GST_FLOW_OK;
  if (!st->driver.isOpen()) return OpenFailureFlow(self, s);
  GST_WARNING_OBJECT(self, "%s", s.message.c_str());
  return GST_FLOW_OK;
}

// Frame n of the file at n frame periods, whatever slots the demuxer gave palette changes.
void SetFileTimes(GstVuroDec* self, GstVideoCodecFrame* frame, uint64_t entry) {
  const StreamMap& map = *self->st->map;
  const uint64_t n = map.FramesBefore(entry);
  const uint64_t period = uint64_t{map.video().scale} * GST_SECOND;
  const GstClockTime pts = gst_util_uint64_scale(n, period, map.video().rate);
  frame->pts = pts;
  // Shown until the next picture: through the slots of the empty frames that follow.
  frame->duration = gst_util_uint64_scale(map.NextFrameWithData(entry), period, map.video().rate) - pts;
}

// Without the file: one frame period earlier for each palette change seen since the last
// flush, which is exact when the stream was played from its start.
void ShiftTimes(GstVuroDec* self, GstVideoCodecFrame* frame) {
  const uint64_t changes = self->st->changesSeen;
  const GstClockTime at = GST_CLOCK_TIME_IS_VALID(frame->pts) ? frame->pts : frame->dts;
  if (changes == 0 || !GST_CLOCK_TIME_IS_VALID(at) || !GST_CLOCK_TIME_IS_VALID(frame->duration)) return;
  const GstClockTime shift = changes * frame->duration;
  frame->pts = at > shift ? at - shift : 0;
}

bool RgbLayoutOf(GstVideoFormat format, vuro::RgbLayout* layout) {
  switch (format) {
    case GST_VIDEO_FORMAT_RGB: *layout = vuro::RgbLayout::kRgb; return true;
    case GST_VIDEO_FORMAT_BGR: *layout = vuro::RgbLayout::kBgr; return true;
    case GST_VIDEO_FORMAT_RGBx: *layout = vuro::RgbLayout::kRgbx; return true;
    case GST_VIDEO_FORMAT_BGRx: *layout = vuro::RgbLayout::kBgrx; return true;
    case GST_VIDEO_FORMAT_xRGB: *layout = vuro::RgbLayout::kXrgb; return true;
    case GST_VIDEO_FORMAT_xBGR: *layout = vuro::RgbLayout::kXbgr; return true;
    default: return false;
  }
}

// Converts the kept Cinepak picture into the frame's planes, in the frame's own strides.
bool ConvertPicture(const vuro::CodecDriver& driver, GstVideoFrame* vf) {
  const vuro::FrameLayout& l = driver.layout();
  if (static_cast<guint>(GST_VIDEO_FRAME_WIDTH(vf)) != l.width ||
      static_cast<guint>(GST_VIDEO_FRAME_HEIGHT(vf)) != l.height)
    return false;
  vuro::RgbLayout rgb;
  if (RgbLayoutOf(GST_VIDEO_FRAME_FORMAT(vf), &rgb)) {
    const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(vf, 0);
    if (stride < 0 || static_cast<size_t>(stride) < size_t{l.width} * GST_VIDEO_FRAME_COMP_PSTRIDE(vf, 0)) return false;
    vuro::CinepakPictureToRgb(l, driver.frame(), rgb, static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(vf, 0)),
                              static_cast<size_t>(stride));
    return true;
  }
  if (GST_VIDEO_FRAME_FORMAT(vf) != GST_VIDEO_FORMAT_I420 && GST_VIDEO_FRAME_FORMAT(vf) != GST_VIDEO_FORMAT_YV12)
    return false;
  // Components 0, 1, 2 are Y, U (Cb) and V (Cr) whatever the order of the planes.
  uint8_t* data[3];
  size_t stride[3];
  for (guint c = 0; c < 3; ++c) {
    const gint s = GST_VIDEO_FRAME_COMP_STRIDE(vf, c);
    const guint w = c == 0 ? l.width : (l.width + 1) / 2, h = c == 0 ? l.height : (l.height + 1) / 2;
    if (s < 0 || static_cast<guint>(s) < w || static_cast<guint>(GST_VIDEO_FRAME_COMP_WIDTH(vf, c)) != w ||
        static_cast<guint>(GST_VIDEO_FRAME_COMP_HEIGHT(vf, c)) != h)
      return false;
    data[c] = static_cast<uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(vf, c));
    stride[c] = static_cast<size_t>(s);
  }
  vuro::CinepakPictureToYuv420(l, driver.frame(), {data[0], stride[0], data[1], stride[1], data[2], stride[2]});
  return true;
}

// Copies the kept 16-bit picture into the frame. The strides are those of the buffer's own
// video meta when it has one (a downstream pool's), so every row the copy writes is checked
// against the mapped frame itself.
bool CopyIntoFrame(const DecState& st, GstVideoFrame* vf) {
  const PictureLayout& l = st.layout;
  uint8_t* dst[3] = {};
  size_t dstStride[3] = {};
  bool fits = GST_VIDEO_FRAME_N_PLANES(vf) == l.planes;
  for (guint p = 0; fits && p < l.planes; ++p) {
    const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(vf, p);
    gint comp[GST_VIDEO_MAX_COMPONENTS];
    gst_video_format_info_component(vf->info.finfo, p, comp);
    fits = stride >= 0 && static_cast<guint>(stride) >= l.plane[p].rowBytes &&
           static_cast<guint>(GST_VIDEO_FRAME_COMP_HEIGHT(vf, comp[0])) == l.plane[p].outRows;
    dst[p] = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(vf, p));
    dstStride[p] = static_cast<size_t>(stride);
  }
  if (fits) CopyPicture(l, st.driver.frame(), dst, dstStride);
  return fits;
}

GstFlowReturn PushPicture(GstVuroDec* self, GstVideoCodecFrame* frame) {
  GstVideoDecoder* dec = GST_VIDEO_DECODER(self);
  DecState* st = self->st;
  const CodecDesc& d = Desc(self);
  const PictureLayout& l = st->layout;
  if (st->useMeta) {
    size_t offsets[3];
    const size_t size = MetaPlaneOffsets(l, offsets);
    GstAllocator* allocator = nullptr;
    GstAllocationParams params;
    gst_video_decoder_get_allocator(dec, &allocator, &params);
    GstBuffer* buffer = gst_buffer_new_allocate(allocator, size, &params);
    if (allocator != nullptr) gst_object_unref(allocator);
    if (buffer == nullptr) {
      gst_video_decoder_release_frame(dec, frame);
      return GST_FLOW_ERROR;
    }
    gsize offset[GST_VIDEO_MAX_PLANES] = {};
    gint stride[GST_VIDEO_MAX_PLANES] = {};
    for (guint p = 0; p < l.planes; ++p) {
      offset[p] = offsets[p];
      stride[p] = static_cast<gint>(l.plane[p].stride);
    }
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, d.format, l.width, l.height,
                                   l.planes, offset, stride);
    frame->output_buffer = buffer;
  } else {
    GstFlowReturn ret = gst_video_decoder_allocate_output_frame(dec, frame);
    // The allocation's own negotiation can bring a reconfigure (playbin links the sink
    // when the first caps reach it): allocating again gives this picture the format
    // downstream now takes.
    if (ret == GST_FLOW_OK && d.codec == Codec::kCinepak &&
        gst_pad_needs_reconfigure(GST_VIDEO_DECODER_SRC_PAD(dec))) {
      gst_buffer_replace(&frame->output_buffer, nullptr);
      ret = gst_video_decoder_allocate_output_frame(dec, frame);
    }
    if (ret != GST_FLOW_OK) {
      gst_video_decoder_release_frame(dec, frame);
      return ret;
    }
  }
  GstVideoCodecState* out = gst_video_decoder_get_output_state(dec);
  GstVideoFrame vf;
  const bool mapped = gst_video_frame_map(&vf, &out->info, frame->output_buffer, GST_MAP_WRITE);
  gst_video_codec_state_unref(out);
  if (!mapped) {
    GST_ELEMENT_ERROR(self, CORE, FAILED, ("Could not map an output buffer."), (nullptr));
    gst_video_decoder_release_frame(dec, frame);
    return GST_FLOW_ERROR;
  }
  // Cinepak's picture is converted (its planes are not any standard format); the others'
  // are copied as they are.
  const bool fits = d.codec == Codec::kCinepak ? ConvertPicture(st->driver, &vf) : CopyIntoFrame(*st, &vf);
  gst_video_frame_unmap(&vf);
  if (!fits) {
    GST_ELEMENT_ERROR(self, CORE, FAILED, ("An output buffer is smaller than the picture."),
                      (nullptr));
    gst_video_decoder_release_frame(dec, frame);
    return GST_FLOW_ERROR;
  }
  st->pictureFilled = true;
  const GstFlowReturn ret = gst_video_decoder_finish_frame(dec, frame);
  st->pictureFilled = false;
  return ret;
}

GstFlowReturn HandleFrame(GstVideoDecoder* dec, GstVideoCodecFrame* frame) {
  GstVuroDec* self = Self(dec);
  DecState* st = self->st;
  const CodecDesc& d = Desc(dec);
  if (!st->driver.isOpen() && st->driver.hasFormat()) {
    // A reopen for a palette change was given up for a flush (or found no slot): the
    // colours are still the stream's, so the instance is opened again for them.
    GST_DEBUG_OBJECT(dec, "opening the instance again");
    const vuro::Status s = st->driver.Reopen();
    if (!s.ok()) {
      gst_video_decoder_release_frame(dec, frame);
      return OpenFailureFlow(self, s);
    }
  }
  if (!st->driver.isOpen()) {
    GST_ELEMENT_ERROR(dec, CORE, NEGOTIATION, ("No codec instance is open."), (nullptr));
    gst_video_decoder_release_frame(dec, frame);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  GstMapInfo in;
  if (!gst_buffer_map(frame->input_buffer, &in, GST_MAP_READ)) {
    GstFlowReturn ret = GST_FLOW_OK;
    GST_VIDEO_DECODER_ERROR(dec, 1, STREAM, DECODE, ("Could not read an input buffer."), (nullptr), ret);
    gst_video_decoder_drop_frame(dec, frame);
    return ret;
  }
  bool change = false;
  const uint64_t entry = FileEntry(self, frame->input_buffer, in.size);
  if (entry != kNoEntry) {
    const GstFlowReturn synced = entry != st->nextEntry ? SyncPalette(self, entry) : GST_FLOW_OK;
    if (synced != GST_FLOW_OK) {
      gst_buffer_unmap(frame->input_buffer, &in);
      gst_video_decoder_release_frame(dec, frame);
      return synced;
    }
    st->nextEntry = entry + 1;
    change = st->map->IsPaletteChange(entry);
    if (change) ++st->changesSeen;  // for the times should the map be dropped later
    if (!change) SetFileTimes(self, frame, entry);
  } else {
    PaletteChange shape;
    change = st->driver.bitCount() == 8 && d.codec != Codec::kCinepak &&
             ParsePaletteChange(in.data, in.size, &shape);
    if (change) {
      ++st->changesSeen;
    } else {
      ShiftTimes(self, frame);
    }
  }
  if (change) {
    // A palette change holds no picture; the slot the demuxer gave it stays empty.
    const GstFlowReturn ret = ChangePalette(self, in.data, in.size);
    gst_buffer_unmap(frame->input_buffer, &in);
    if (ret == GST_FLOW_OK) {
      gst_video_decoder_release_frame(dec, frame);
    } else {
      gst_video_decoder_drop_frame(dec, frame);
    }
    return ret;
  }
  // An empty frame repeats the previous picture; nothing is sent to the module.
  const vuro::Status s = st->driver.DecodeFrame(in.data, in.size);
  const gsize size = in.size;
  gst_buffer_unmap(frame->input_buffer, &in);
  if (!s.ok()) {
    GstFlowReturn ret = GST_FLOW_OK;
    GST_VIDEO_DECODER_ERROR(dec, 1, STREAM, DECODE,
                            ("%s refused a frame of %" G_GSIZE_FORMAT " bytes.", Info(dec).module, size),
                            ("%s", s.message.c_str()), ret);
    gst_video_decoder_drop_frame(dec, frame);
    return ret;
  }
  return PushPicture(self, frame);
}

// The sink caps are the template's, not narrowed by what downstream takes: a size out of
// range then reaches SetFormat, which says what is wrong, instead of a bare refusal.
GstCaps* SinkCaps(GstVideoDecoder* dec, GstCaps* filter) {
  // This reference goes to the caller, or is swapped for the intersection when there is a filter.
  GstCaps* caps = gst_pad_get_pad_template_caps(GST_VIDEO_DECODER_SINK_PAD(dec));
  if (filter != nullptr) {
    // With the filter as the first argument, the result keeps the filter's order of preference.
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

// The demuxer finds key frames by its own timestamps, in which every palette change
// before a frame makes it one period later, so a key-unit seek of its own lands on the
// wrong key frame (or one the frame times then place before the segment). With the
// file's chunk list the element picks the key frame itself, by the frames' own times, and
// asks for an accurate seek to it: the first picture is that key frame, at its own time.
std::shared_ptr<const StreamMap> CurrentMap(GstVuroDec* self) {
  std::lock_guard<std::mutex> lock(self->st->mapMutex);
  return self->st->map;
}

// A stop in the frames' own times as the demuxer's time: frame n's slot is its entry's,
// one period later for each palette change before it. The stop falls just before the
// slot of the first frame at or after it, so that frame is not sent whichever way the
// demuxer compares.
gint64 DemuxerStop(const StreamMap& map, gint64 stop) {
  const uint64_t period = uint64_t{map.video().scale} * GST_SECOND;
  const uint64_t rate = map.video().rate;
  const uint64_t t = static_cast<uint64_t>(stop);
  uint64_t n = gst_util_uint64_scale(t, rate, period);
  if (gst_util_uint64_scale(n, period, rate) < t) ++n;  // the first frame at or after the stop
  const uint64_t changes = map.EntryOfFrame(n) - n;
  if (changes == 0) return stop;
  return static_cast<gint64>(t + gst_util_uint64_scale(changes, period, rate) - 1);
}

// A seek event's fields, in gst_event_parse_seek's order.
struct SeekFields {
  gdouble rate = 1.0;
  GstFormat format = GST_FORMAT_UNDEFINED;
  GstSeekFlags flags = GST_SEEK_FLAG_NONE;
  GstSeekType startType = GST_SEEK_TYPE_NONE;
  gint64 start = 0;
  GstSeekType stopType = GST_SEEK_TYPE_NONE;
  gint64 stop = 0;
};

SeekFields ParseSeek(GstEvent* seek) {
  SeekFields f;
  gst_event_parse_seek(seek, &f.rate, &f.format, &f.flags, &f.startType, &f.start, &f.stopType, &f.stop);
  return f;
}

// A seek with a stop: the stop in the demuxer's times (see DemuxerStop). Null when
// nothing changes.
GstEvent* SeekStopByFrames(GstVuroDec* self, GstEvent* seek) {
  const auto [rate, format, flags, startType, start, stopType, stop] = ParseSeek(seek);
  if (format != GST_FORMAT_TIME || rate <= 0 || stopType != GST_SEEK_TYPE_SET || stop < 0) return nullptr;
  const std::shared_ptr<const StreamMap> map = CurrentMap(self);
  if (!map || !map->AnyPaletteChange()) return nullptr;
  const gint64 demuxerStop = DemuxerStop(*map, stop);
  if (demuxerStop == stop) return nullptr;
  GST_DEBUG_OBJECT(self, "seek stop %" GST_TIME_FORMAT " is %" GST_TIME_FORMAT " in the demuxer's times",
                   GST_TIME_ARGS(stop), GST_TIME_ARGS(demuxerStop));
  GstEvent* out = gst_event_new_seek(rate, format, flags, startType, start, stopType, demuxerStop);
  gst_event_set_seqnum(out, gst_event_get_seqnum(seek));
  return out;
}

GstEvent* KeyUnitSeekByFrames(GstVuroDec* self, GstEvent* seek) {
  const auto [rate, format, flags, startType, start, stopType, stop] = ParseSeek(seek);
  if (format != GST_FORMAT_TIME || (flags & GST_SEEK_FLAG_KEY_UNIT) == 0 || rate <= 0 ||
      startType != GST_SEEK_TYPE_SET || start < 0)
    return nullptr;
  const std::shared_ptr<const StreamMap> map = CurrentMap(self);
  if (!map || map->frames() == 0) return nullptr;
  const uint64_t period = uint64_t{map->video().scale} * GST_SECOND;
  const auto time = [&](uint64_t n) { return gst_util_uint64_scale(n, period, map->video().rate); };
  const uint64_t n = std::min<uint64_t>(gst_util_uint64_scale(static_cast<guint64>(start), map->video().rate, period),
                                        map->frames() - 1);
  uint64_t before = 0, after = 0;
  const bool hasBefore = map->KeyFrameAtOrBefore(n, &before);
  const bool hasAfter = map->KeyFrameAtOrAfter(n, &after);
  if (!hasBefore && !hasAfter) return nullptr;
  uint64_t key = hasBefore ? before : after;
  const uint64_t target = static_cast<uint64_t>(start);
  if (hasAfter && (flags & GST_SEEK_FLAG_SNAP_AFTER) != 0 && (flags & GST_SEEK_FLAG_SNAP_BEFORE) == 0) key = after;
  if (hasAfter && hasBefore && (flags & GST_SEEK_FLAG_SNAP_NEAREST) == GST_SEEK_FLAG_SNAP_NEAREST &&
      time(after) - target < target - time(before))
    key = after;
  const GstSeekFlags exact = static_cast<GstSeekFlags>(
      (flags & ~(GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_NEAREST)) | GST_SEEK_FLAG_ACCURATE);
  GST_DEBUG_OBJECT(self, "key-unit seek to %" GST_TIME_FORMAT ": key frame %" G_GUINT64_FORMAT " at %" GST_TIME_FORMAT,
                   GST_TIME_ARGS(target), key, GST_TIME_ARGS(time(key)));
  GstEvent* out = gst_event_new_seek(rate, format, exact, GST_SEEK_TYPE_SET, static_cast<gint64>(time(key)),
                                     stopType, stop);
  gst_event_set_seqnum(out, gst_event_get_seqnum(seek));
  return out;
}

gboolean SrcEvent(GstVideoDecoder* dec, GstEvent* event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
    if (GstEvent* byFrames = KeyUnitSeekByFrames(Self(dec), event)) {
      gst_event_unref(event);
      event = byFrames;
    }
    if (GstEvent* stopped = SeekStopByFrames(Self(dec), event)) {
      gst_event_unref(event);
      event = stopped;
    }
  }
  return GST_VIDEO_DECODER_CLASS(gst_vuro_dec_parent_class)->src_event(dec, event);
}

// The stream's length in the frames' own times: the demuxer's counts a slot for every
// palette change as well.
bool MapDuration(GstVuroDec* self, GstClockTime* duration) {
  const std::shared_ptr<const StreamMap> map = CurrentMap(self);
  if (!map || !map->AnyPaletteChange()) return false;
  *duration = gst_util_uint64_scale(map->frames(), uint64_t{map->video().scale} * GST_SECOND, map->video().rate);
  return true;
}

gboolean SrcQuery(GstVideoDecoder* dec, GstQuery* query) {
  if (GST_QUERY_TYPE(query) == GST_QUERY_DURATION) {
    GstFormat format = GST_FORMAT_UNDEFINED;
    gst_query_parse_duration(query, &format, nullptr);
    GstClockTime duration = GST_CLOCK_TIME_NONE;
    if (format == GST_FORMAT_TIME && MapDuration(Self(dec), &duration)) {
      gst_query_set_duration(query, GST_FORMAT_TIME, static_cast<gint64>(duration));
      return TRUE;
    }
  }
  return GST_VIDEO_DECODER_CLASS(gst_vuro_dec_parent_class)->src_query(dec, query);
}

// A segment stop of the demuxer's as a frame time: the pictures go out at their frames'
// times, so a stop left in the demuxer's would let a frame past it through for every
// palette change before it. Undoes DemuxerStop.
guint64 FrameStop(const StreamMap& map, guint64 stop) {
  const uint64_t period = uint64_t{map.video().scale} * GST_SECOND;
  const uint64_t rate = map.video().rate;
  uint64_t e = gst_util_uint64_scale(stop, rate, period);
  if (gst_util_uint64_scale(e, period, rate) < stop) ++e;  // the first entry at or after the stop
  const uint64_t changes = e - map.FramesBefore(e);
  const uint64_t shift = gst_util_uint64_scale(changes, period, rate);
  if (changes == 0 || stop + 1 <= shift) return stop;
  return stop + 1 - shift;
}

gboolean SinkEvent(GstVideoDecoder* dec, GstEvent* event) {
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT && MapDuration(Self(dec), &duration)) {
    const GstSegment* in = nullptr;
    gst_event_parse_segment(event, &in);
    const std::shared_ptr<const StreamMap> map = CurrentMap(Self(dec));
    const guint64 stop = in->format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID(in->stop) && map
                             ? FrameStop(*map, in->stop)
                             : in->stop;
    if (in->format == GST_FORMAT_TIME && (in->duration != duration || stop != in->stop)) {
      GstSegment segment;
      gst_segment_copy_into(in, &segment);
      segment.duration = duration;
      segment.stop = stop;
      GstEvent* out = gst_event_new_segment(&segment);
      gst_event_set_seqnum(out, gst_event_get_seqnum(event));
      gst_event_unref(event);
      event = out;
    }
  }
  return GST_VIDEO_DECODER_CLASS(gst_vuro_dec_parent_class)->sink_event(dec, event);
}

gboolean Flush(GstVideoDecoder* dec) {
  // The instance and the picture stay: the demuxer resumes at a key frame, which codes
  // every pixel. The colours are set again from the file at the next buffer.
  Self(dec)->st->changesSeen = 0;
  return TRUE;
}

void gst_vuro_dec_class_init(GstVuroDecClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->set_property = SetProperty;
  object->get_property = GetProperty;
  object->finalize = Finalize;
  g_object_class_install_property(
      object, PROP_MODULE_PATH,
      g_param_spec_string(
          "module-path", "Module path",
          "Folders (':' separated) searched for the codec module; unset: VURO_MODULE_PATH, "
          "else the module folder beside the plug-in",
          nullptr,
          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                   GST_PARAM_MUTABLE_READY)));
  g_object_class_install_property(
      object, PROP_SLOT_WAIT,
      g_param_spec_uint("slot-wait", "Slot wait",
                        "How long to wait for a free instance when every one is in use (ms)", 0,
                        G_MAXUINT, kDefaultSlotWaitMs,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                 GST_PARAM_MUTABLE_READY)));
  GstVideoDecoderClass* video = GST_VIDEO_DECODER_CLASS(klass);
  video->start = Start;
  video->stop = Stop;
  video->set_format = SetFormat;
  video->negotiate = Negotiate;
  video->handle_frame = HandleFrame;
  video->flush = Flush;
  video->src_event = SrcEvent;
  video->src_query = SrcQuery;
  video->sink_event = SinkEvent;
  video->getcaps = SinkCaps;
  video->decide_allocation = DecideAllocation;
  gst_type_mark_as_plugin_api(gst_vuro_dec_get_type(), static_cast<GstPluginAPIFlags>(0));
}

void gst_vuro_dec_init(GstVuroDec* self) {
  self->st = new DecState;
  GstVideoDecoder* dec = GST_VIDEO_DECODER(self);
  // Each input buffer is declared to be one whole frame, so the base class does no parsing and no
  // parse function is needed.
  gst_video_decoder_set_packetized(dec, TRUE);
  // Makes the base class refuse data that arrives before caps, so SetFormat runs before the first
  // HandleFrame.
  gst_video_decoder_set_needs_format(dec, TRUE);
}

// Runs once for each concrete type, after the base's class init, with the table row that
// vuro_dec_register passed as class_data.
void CodecClassInit(gpointer klass, gpointer data) {
  const CodecDesc* d = static_cast<const CodecDesc*>(data);
  reinterpret_cast<GstVuroDecClass*>(klass)->desc = d;
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  GstCaps* sink = gst_caps_from_string(d->sinkCaps);
  GstCaps* src = gst_caps_from_string(d->srcCaps);
  gst_element_class_add_pad_template(element,
                                     gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sink));
  gst_element_class_add_pad_template(element,
                                     gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, src));
  // The pad templates hold references of their own, so the ones from parsing the strings are
  // dropped here.
  gst_caps_unref(sink);
  gst_caps_unref(src);
  gst_element_class_set_static_metadata(element, d->longName, "Codec/Decoder/Video",
                                        d->description, "The vuro developers");
}

}  // namespace

gboolean vuro_dec_register(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(vuro_dec_debug, "vurodec", 0, "vuro codec module decoders");
  // Iterates by reference on purpose: the address of the row is stored in the type below, and a
  // loop copy would be gone by the time the class is initialised.
  for (const CodecDesc& d : kCodecs) {
    GType type = g_type_from_name(d.typeName);
    // A type name can be registered only once per process, so a type left by an earlier call is
    // reused and only the element is registered again.
    if (type == 0) {
      // Zeroed, so there is no instance init of its own: GObject still runs the base's
      // gst_vuro_dec_init for each element, and the instance size is the base's.
      GTypeInfo info{};
      info.class_size = sizeof(GstVuroDecClass);
      info.class_init = CodecClassInit;
      info.class_data = &d;
      info.instance_size = sizeof(GstVuroDec);
      type = g_type_register_static(gst_vuro_dec_get_type(), d.typeName, &info,
                                    static_cast<GTypeFlags>(0));
    }
    // Primary rank lets automatic pipeline building choose these decoders. The first failure ends
    // the loop and is reported as a failed plug-in init.
    if (!gst_element_register(plugin, d.element, GST_RANK_PRIMARY, type)) return FALSE;
  }
  return TRUE;
}
