// One GstVideoDecoder per codec module. Each element is a host of its module: it loads the
// module through the platform's loader, opens an instance from the caps, decodes every
// frame into a picture buffer of its own that it keeps from frame to frame (the modules
// leave uncoded pixels as they were), and copies each picture into an output buffer.
#include "gstvurodec.h"

#include <gst/video/gstvideodecoder.h>
#include <gst/video/gstvideometa.h>
#include <gst/video/video.h>
#include <string.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "codec_client.h"
#include "codec_driver.h"
#include "codec_contract.h"
#include "module_host.h"
#include "palette_change.h"
#include "picture_layout.h"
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

// Everything that sets one element apart from the others. The class structures keep pointers to
// these rows, so a row must live as long as the registered types do.
struct CodecDesc {
  Codec codec;
  const char* element;
  const char* typeName;
  const char* module;
  const char* longName;
  const char* description;
  const char* sinkCaps;
  const char* srcCaps;
  GstVideoFormat format;
  PictureFormat picture;
  USHORT bits;  // bit count passed at open unless the caps say otherwise
  // Where instances live, for the full-table message: Cinepak keeps its table per process.
  const char* tableScope;
};

// The format is joined to its neighbours by string literal concatenation, so fmt has to be a
// literal and not a variable.
#define VURO_RAW_CAPS(fmt)                                                          \
  "video/x-raw, format=(string)" fmt ", width=(int)[ 1, 16384 ], height=(int)[ 1, 16384 ], " \
  "framerate=(fraction)[ 0/1, 2147483647/1 ]"

// vuro_dec_register walks this table, so a new row becomes a new element. Type names must be
// unique in the process, because registration looks each one up by name.
const CodecDesc kCodecs[] = {
    {Codec::kCinepak, "vurocviddec", "GstVuroCvidDec", "VUROCVID", "Cinepak video decoder (vuro)",
     "Decodes Cinepak video through the VUROCVID codec module", "video/x-cinepak",
     VURO_RAW_CAPS("YV12"), GST_VIDEO_FORMAT_YV12, PictureFormat::kYvu420, 24, "in this process"},
    {Codec::kVideo1, "vuromsvcdec", "GstVuroMsvcDec", "VUROMSVC", "Video 1 video decoder (vuro)",
     "Decodes Video 1 video, 8-bit palette or 16-bit colours, through the VUROMSVC codec module",
     "video/x-msvideocodec, msvideoversion=(int)1, bpp=(int){ 8, 16 }", VURO_RAW_CAPS("RGB15"),
     GST_VIDEO_FORMAT_RGB15, PictureFormat::kRgb555, 8, "on this system"},
    {Codec::kRle8, "vurorledec", "GstVuroRleDec", "VURORLE", "RLE8 video decoder (vuro)",
     "Decodes 8-bit run-length (RLE8) video through the VURORLE codec module",
     "video/x-rle, layout=(string)microsoft, depth=(int)8", VURO_RAW_CAPS("RGB16"),
     GST_VIDEO_FORMAT_RGB16, PictureFormat::kRgb565, 8, "on this system"},
};

constexpr guint kDefaultSlotWaitMs = 10000;

// Everything with constructors lives here, created in instance init and deleted in finalize.
struct DecState {
  // Properties, under the object lock.
  std::string modulePath;
  // Read again at each open, including the reopening that a palette change can cause.
  guint slotWaitMs = kDefaultSlotWaitMs;

  // Streaming state, under the decoder's stream lock.
  std::unique_ptr<codecclient::LoadedModule> module;
  // Zero means that no instance is open. SetFormat then treats any caps as new geometry, and
  // HandleFrame refuses frames.
  ULONG handle = 0;
  USHORT bits = 0;
  // The palette in force now: the one from the caps with every later palette change merged in. It
  // stays all zero for sources that are not 8-bit.
  std::array<RGB2, 256> palette{};
  PictureLayout layout;
  // The module's destination from frame to frame. It is cleared to zero only for new geometry, and
  // survives a reopening for a new palette.
  std::vector<uint8_t> picture;
  // Scratch space for palette-change requests, kept here so that its memory can be reused.
  std::vector<uint8_t> record;
  bool layoutIsDefault = true;  // the module's layout is GStreamer's default one
  bool useMeta = false;         // own buffers with a GstVideoMeta of the module's layout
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

void ToneToLog(ULONG frequencyHz, ULONG durationMs, void*) {
  // A player has no use for the module's tones; waiting for them would stall the stream.
  GST_INFO("module tone: %u Hz for %u ms", static_cast<unsigned>(frequencyHz),
           static_cast<unsigned>(durationMs));
}

// May be called when nothing is open. The handle is zeroed even when the module reports a failure,
// so the next open starts from an empty handle word.
void CloseInstance(GstVuroDec* self) {
  DecState* st = self->st;
  if (st->handle == 0 || !st->module) return;
  const LONG rc = (*st->module)(&st->handle, MMIOM_CODEC_CLOSE);
  if (rc != CODEC_OK) GST_WARNING_OBJECT(self, "closing the instance gave result %d", rc);
  st->handle = 0;
}

// Takes size, bit count and palette from the state, so callers must store the new values there
// first. On failure it has already posted the element error, and the caller only has to return.
bool OpenInstance(GstVuroDec* self) {
  DecState* st = self->st;
  const CodecDesc& d = Desc(self);
  const CODECVIDEOHEADER header =
      codecclient::SourceHeader(st->layout.width, st->layout.height, st->bits, st->palette.data());
  // The lock is held just long enough to copy the value. The open below can wait for seconds, and
  // the property functions need the same lock.
  GST_OBJECT_LOCK(self);
  const guint waitMs = st->slotWaitMs;
  GST_OBJECT_UNLOCK(self);
  GstPad* sink = GST_VIDEO_DECODER_SINK_PAD(self);
  // The lambda tells the wait whether the sink pad is flushing, so that a seek or a shutdown need
  // not sit out the whole slot-wait time.
  LONG rc = codecclient::OpenWaiting(st->module->entry(), &st->handle, header, waitMs,
                                     [sink] { return GST_PAD_IS_FLUSHING(sink) != 0; });
  // Success with a zero handle counts as failure, since zero stands for no instance everywhere
  // else in this element.
  if (rc == CODEC_OK && st->handle != 0) return true;
  if (rc == CODEC_OK) rc = CODEC_ERR_INVALID_HANDLE;  // a handle outside the table
  // A full table is reported as a busy resource and not as a library fault, because the slots may
  // be held by other users and a later try can succeed.
  if (rc == CODEC_ERR_NO_SLOT) {
    GST_ELEMENT_ERROR(self, RESOURCE, BUSY,
                      ("All 16 %s instances are in use %s.", d.module, d.tableScope),
                      ("waited up to %u ms (slot-wait) for one to be freed", waitMs));
  } else {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT,
                      ("The %s codec module could not open an instance for %u x %u at %u bits.",
                       d.module, static_cast<unsigned>(header.cx), static_cast<unsigned>(header.cy),
                       static_cast<unsigned>(header.cBitCount)),
                      ("open request gave result %d", rc));
  }
  return false;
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

// Chaining up comes last because the parent's finalize ends the object's life, and the state has
// to be deleted while self can still be read.
void Finalize(GObject* object) {
  delete Self(object)->st;
  Self(object)->st = nullptr;
  G_OBJECT_CLASS(gst_vuro_dec_parent_class)->finalize(object);
}

// -- decoder ----------------------------------------------------------------------------------

gboolean Start(GstVideoDecoder* dec) {
  GstVuroDec* self = Self(dec);
  DecState* st = self->st;
  const CodecDesc& d = Desc(dec);
  // The path is copied out so that the object lock is not held while the module loads.
  GST_OBJECT_LOCK(dec);
  std::string path = st->modulePath;
  GST_OBJECT_UNLOCK(dec);
  if (path.empty()) path = DefaultModulePath(d.module);
  static gsize toneSinkSet = 0;
  // The tone sink is set once per process, by whichever element starts first, and before that
  // element loads its module. It gets no element pointer, since it outlives any single element.
  if (g_once_init_enter(&toneSinkSet)) {
    PlatSetToneSink(ToneToLog, nullptr);
    g_once_init_leave(&toneSinkSet, 1);
  }
  std::string error;
  st->module = LoadModule(d.module, path, &error);
  if (!st->module) {
    GST_ELEMENT_ERROR(dec, LIBRARY, INIT, ("Could not load the %s codec module: %s", d.module,
                                           error.c_str()),
                      ("module folders: %s", path.c_str()));
    return FALSE;
  }
  GST_DEBUG_OBJECT(dec, "loaded %s from %s", d.module, path.c_str());
  return TRUE;
}

// The order matters: CloseInstance calls into the module and does nothing once the module pointer
// is gone, so the module is dropped after it. The zero handle left behind makes the next SetFormat
// build a fresh picture.
gboolean Stop(GstVideoDecoder* dec) {
  GstVuroDec* self = Self(dec);
  CloseInstance(self);
  self->st->module.reset();
  self->st->picture.clear();
  self->st->useMeta = false;
  return TRUE;
}

// Reads palette_data: 256 (or fewer) 32-bit entries in native byte order, 0x00RRGGBB.
bool ReadCapsPalette(GstVuroDec* self, const GstStructure* s, std::array<RGB2, 256>* palette) {
  const CodecDesc& d = Desc(self);
  const GValue* v = gst_structure_get_value(s, "palette_data");
  // An 8-bit source cannot be shown without its colours, so a missing palette fails the
  // negotiation instead of falling back to a default one.
  if (v == nullptr || !GST_VALUE_HOLDS_BUFFER(v)) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                      ("8-bit %s video needs palette_data in its caps.", d.module),
                      ("caps: %" GST_PTR_FORMAT, s));
    return false;
  }
  GstBuffer* buffer = gst_value_get_buffer(v);
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Unreadable palette_data in the caps."), (nullptr));
    return false;
  }
  // The size is copied because the map must not be read after the unmap, and the error message
  // below still needs it.
  const size_t size = map.size;
  // For example, 64 bytes give 16 colours and 1024 give all 256, while 6 or 1028 bytes are
  // refused. Entries past the end of a short palette stay black.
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
    // Copied with memcpy because the mapped bytes need not be aligned for a 32-bit read. An entry
    // of 0x00FF8040 gives the bytes 0x40, 0x80, 0xFF, that is blue, green, red.
    memcpy(&e, map.data + 4 * i, 4);
    (*palette)[i] = RGB2{static_cast<BYTE>(e), static_cast<BYTE>(e >> 8),
                         static_cast<BYTE>(e >> 16), 0};
  }
  gst_buffer_unmap(buffer, &map);
  return true;
}

// All checks on the caps work on local values, so caps refused there leave the open instance and
// its picture untouched. Only after them is the state replaced and, if needed, the instance
// reopened.
gboolean SetFormat(GstVideoDecoder* dec, GstVideoCodecState* state) {
  GstVuroDec* self = Self(dec);
  DecState* st = self->st;
  const CodecDesc& d = Desc(dec);
  const GstStructure* s = gst_caps_get_structure(state->caps, 0);
  // A field missing from the caps leaves its zero here, which the range check below refuses.
  gint width = 0, height = 0;
  gst_structure_get_int(s, "width", &width);
  gst_structure_get_int(s, "height", &height);
  USHORT bits = d.bits;
  if (d.codec == Codec::kVideo1) {
    gint bpp = 0;
    if (!gst_structure_get_int(s, "bpp", &bpp) || (bpp != 8 && bpp != 16)) {
      GST_ELEMENT_ERROR(dec, CORE, NEGOTIATION,
                        ("Video 1 takes 8 or 16 bits per pixel; the caps give %d.", bpp),
                        ("caps: %" GST_PTR_FORMAT, state->caps));
      return FALSE;
    }
    bits = static_cast<USHORT>(bpp);
  }
  if (width <= 0 || height <= 0 || static_cast<guint>(width) > kMaxSide ||
      static_cast<guint>(height) > kMaxSide) {
    GST_ELEMENT_ERROR(dec, CORE, NEGOTIATION,
                      ("Frame size %d x %d is out of range (1 to %u pixels per side).", width,
                       height, kMaxSide),
                      ("caps: %" GST_PTR_FORMAT, state->caps));
    return FALSE;
  }
  PictureLayout layout;
  if (!MakePictureLayout(d.picture, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                         &layout)) {
    GST_ELEMENT_ERROR(dec, CORE, NEGOTIATION,
                      ("Frame size %d x %d needs a picture buffer above %u MiB.", width, height,
                       static_cast<unsigned>(kMaxBufferBytes >> 20)),
                      (nullptr));
    return FALSE;
  }
  // Stays all zero unless the source is 8-bit, so the palette comparison never forces a reopening
  // between two 16-bit or two Cinepak formats of the same geometry.
  std::array<RGB2, 256> palette{};
  if (bits == 8 && !ReadCapsPalette(self, s, &palette)) return FALSE;

  // Repeated caps with nothing new keep the running instance. The same size with other colours
  // reopens it but keeps the picture; a new size or bit count also starts a new picture.
  const bool sameGeometry = st->handle != 0 && layout.width == st->layout.width &&
                            layout.height == st->layout.height && bits == st->bits;
  // Compared with the palette in force, not with that of the last caps: if a palette change came
  // in between, the original caps sent again count as a new palette.
  const bool samePalette =
      memcmp(palette.data(), st->palette.data(), sizeof(RGB2) * palette.size()) == 0;
  if (!sameGeometry || !samePalette) {
    GST_DEBUG_OBJECT(dec, "opening an instance for %d x %d at %u bits (%s)", width, height,
                     static_cast<unsigned>(bits),
                     sameGeometry ? "new palette, picture kept" : "new geometry");
    // Closing before opening gives the slot back first, so a format change never needs two slots
    // of the limited table at once.
    CloseInstance(self);
    // Uncoded pixels keep what the buffer holds, so a new picture starts from black.
    if (!sameGeometry) st->picture.assign(layout.bufferBytes, 0);
    st->layout = layout;
    st->bits = bits;
    st->palette = palette;
    // On failure the handle stays zero, so HandleFrame refuses frames until a later SetFormat
    // succeeds.
    if (!OpenInstance(self)) return FALSE;
  }

  GstVideoCodecState* out =
      gst_video_decoder_set_output_state(dec, d.format, static_cast<guint>(width),
                                         static_cast<guint>(height), state);
  // The copy relies on GStreamer's plane rows being the layout's; compare once here.
  size_t offsets[3];
  // The size and plane offsets that the module's layout has when it goes out as a buffer of its
  // own. PushPicture computes the same values when it builds such a buffer.
  const size_t metaSize = MetaPlaneOffsets(layout, offsets);
  bool sameAsDefault = GST_VIDEO_INFO_N_PLANES(&out->info) == layout.planes &&
                       GST_VIDEO_INFO_SIZE(&out->info) == metaSize;
  // Two separate questions: rowsAgree is a requirement, while sameAsDefault only decides whether a
  // video meta is worth using. A default stride wider than the module's passes the first and fails
  // the second.
  bool rowsAgree = GST_VIDEO_INFO_N_PLANES(&out->info) == layout.planes;
  for (guint p = 0; rowsAgree && p < layout.planes; ++p) {
    const PlaneLayout& pl = layout.plane[p];
    gint comp[GST_VIDEO_MAX_COMPONENTS];
    // GStreamer gives heights by component, not by plane, so the plane's component is looked up.
    // In YV12 plane 1 holds V, which is component 2.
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
  // Must be set before the negotiate call, which runs DecideAllocation, and that reads it.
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

// A palette change as the stream means it: Video 1 gets its palette-change request,
// RLE8 (and a Video 1 change reaching entry 255) a new instance with the new palette.
bool ChangePalette(GstVuroDec* self, const PaletteChange& change) {
  DecState* st = self->st;
  const CodecDesc& d = Desc(self);
  // Merged before the choice below, because both ways need the complete palette: the record is
  // built from it and a new instance is opened with it.
  ApplyPaletteChange(change, st->palette.data());
  // Inclusive: a change of 5 entries from entry 10 ends at 14. The count must be at least 1 for
  // this to hold.
  const uint32_t last = change.first + change.count - 1;
  GST_DEBUG_OBJECT(self, "palette change: entries %u to %u", change.first, last);
  if (vuro::PlanPaletteChange(d.codec, st->bits, change.first, change.count) ==
      vuro::PaletteAction::kRecord) {
    vuro::BuildPaletteRecord(st->palette.data(), last, &st->record);
    const LONG rc = codecclient::Decompress(st->module->entry(), &st->handle, st->record.data(),
                                            static_cast<ULONG>(st->record.size()),
                                            st->picture.data(), st->layout.bufferBytes,
                                            MMDECOMPRESS_PALCHANGE);
    if (rc == CODEC_OK) return true;
    GST_ELEMENT_ERROR(self, LIBRARY, FAILED, ("%s refused a palette change.", d.module),
                      ("result %d", rc));
    return false;
  }
  // The picture stays: the frames after a change code only the pixels that changed.
  CloseInstance(self);
  // This is a full open, so it can wait for a slot, and fail, like the one in SetFormat.
  return OpenInstance(self);
}

// Takes over the frame: each way out either finishes it or releases it, so the caller must not
// touch it afterwards.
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
    // Hands back a reference to the allocator, or null for the default one, so the reference is
    // dropped once the buffer exists.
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
    // Without this meta, the map below and downstream would assume the default strides and
    // offsets, and read the rows from the wrong places.
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, d.format, l.width, l.height,
                                   l.planes, offset, stride);
    // The frame now owns the buffer, so releasing the frame on a later error frees the buffer too.
    frame->output_buffer = buffer;
  } else {
    const GstFlowReturn ret = gst_video_decoder_allocate_output_frame(dec, frame);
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
  // The strides are those of the buffer's own video meta when it has one (a downstream
  // pool's), so every row the copy writes is checked against the mapped frame itself.
  uint8_t* dst[3] = {};
  size_t dstStride[3] = {};
  bool fits = GST_VIDEO_FRAME_N_PLANES(&vf) == l.planes;
  // Stops at the first plane that does not fit, and then nothing is copied, so pointers left unset
  // are never used.
  for (guint p = 0; fits && p < l.planes; ++p) {
    const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(&vf, p);
    gint comp[GST_VIDEO_MAX_COMPONENTS];
    gst_video_format_info_component(vf.info.finfo, p, comp);
    // The sign is tested before the cast, since a negative stride would turn into a huge unsigned
    // number and pass the width test.
    fits = stride >= 0 && static_cast<guint>(stride) >= l.plane[p].rowBytes &&
           static_cast<guint>(GST_VIDEO_FRAME_COMP_HEIGHT(&vf, comp[0])) == l.plane[p].outRows;
    dst[p] = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, p));
    dstStride[p] = static_cast<size_t>(stride);
  }
  if (!fits) {
    gst_video_frame_unmap(&vf);
    GST_ELEMENT_ERROR(self, CORE, FAILED, ("An output buffer is smaller than the picture."),
                      (nullptr));
    gst_video_decoder_release_frame(dec, frame);
    return GST_FLOW_ERROR;
  }
  CopyPicture(l, st->picture.data(), dst, dstStride);
  // Unmapped before finishing, because finish_frame sends the buffer downstream and this
  // function's write access must have ended by then.
  gst_video_frame_unmap(&vf);
  return gst_video_decoder_finish_frame(dec, frame);
}

// Sorts each input buffer into one of three cases: a palette change, an empty frame or a coded
// frame. The last two both end in PushPicture, so an empty frame still gives an output picture.
GstFlowReturn HandleFrame(GstVideoDecoder* dec, GstVideoCodecFrame* frame) {
  GstVuroDec* self = Self(dec);
  DecState* st = self->st;
  const CodecDesc& d = Desc(dec);
  if (st->handle == 0) {
    GST_ELEMENT_ERROR(dec, CORE, NEGOTIATION, ("No codec instance is open."), (nullptr));
    gst_video_decoder_release_frame(dec, frame);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  GstMapInfo in;
  if (!gst_buffer_map(frame->input_buffer, &in, GST_MAP_READ)) {
    GST_ELEMENT_ERROR(dec, STREAM, DECODE, ("Could not read an input buffer."), (nullptr));
    gst_video_decoder_release_frame(dec, frame);
    return GST_FLOW_ERROR;
  }
  PaletteChange change;
  // The conditions are tested in order, so Cinepak and 16-bit data are never examined for a
  // palette change, and a frame that merely resembles one is decoded as usual.
  if (st->bits == 8 && d.codec != Codec::kCinepak && ParsePaletteChange(in.data, in.size, &change)) {
    // A palette change holds no picture; the slot the demuxer gave it stays empty.
    const bool ok = ChangePalette(self, change);
    gst_buffer_unmap(frame->input_buffer, &in);
    gst_video_decoder_release_frame(dec, frame);
    return ok ? GST_FLOW_OK : GST_FLOW_ERROR;
  }
  LONG rc = CODEC_OK;
  // An empty frame repeats the previous picture; nothing is sent to the module.
  if (in.size > 0 && in.size <= G_MAXUINT32)
    rc = codecclient::Decompress(st->module->entry(), &st->handle, in.data,
                                 static_cast<ULONG>(in.size), st->picture.data(),
                                 st->layout.bufferBytes);
  // Kept for the check and the message below, which come after the unmap.
  const gsize size = in.size;
  gst_buffer_unmap(frame->input_buffer, &in);
  // A frame too long for the module's 32-bit length was never sent and still has rc at CODEC_OK,
  // so the size is tested here as well.
  if (size > G_MAXUINT32 || rc != CODEC_OK) {
    GST_ELEMENT_ERROR(dec, STREAM, DECODE, ("%s refused a frame of %" G_GSIZE_FORMAT " bytes.",
                                            d.module, size),
                      ("decompress request gave result %d", rc));
    gst_video_decoder_release_frame(dec, frame);
    return GST_FLOW_ERROR;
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

gboolean Flush(GstVideoDecoder*) {
  // The instance and the picture stay: the demuxer resumes at a key frame, which codes
  // every pixel.
  return TRUE;
}

// Runs for the abstract base. The three concrete classes start as copies of it, so they inherit
// these functions and properties without setting them again.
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
                        "How long to wait for a free instance when all 16 are in use (ms)", 0,
                        G_MAXUINT, kDefaultSlotWaitMs,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                 GST_PARAM_MUTABLE_READY)));
  GstVideoDecoderClass* video = GST_VIDEO_DECODER_CLASS(klass);
  video->start = Start;
  video->stop = Stop;
  video->set_format = SetFormat;
  video->handle_frame = HandleFrame;
  video->flush = Flush;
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
