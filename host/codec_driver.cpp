#include "codec_driver.h"

#include <string.h>

#include <chrono>

#include "codec_client.h"
#include "convert.h"
#include "output_file.h"

namespace vuro {

namespace {

// Cinepak sounds a short tone for each chunk of a frame it does not recognise.
constexpr CodecInfo kCodecs[] = {
    {CodecKind::kCinepak, "Cinepak", "VUROCVID", codecclient::EntryNameFor("VUROCVID"), PixelFormat::kYvuPlanar,
     Tone{1000, 100}},
    {CodecKind::kVideo1, "Video 1", "VUROMSVC", codecclient::EntryNameFor("VUROMSVC"), PixelFormat::kRgb555, Tone{}},
    {CodecKind::kRle8, "RLE8", "VURORLE", codecclient::EntryNameFor("VURORLE"), PixelFormat::kRgb565, Tone{}},
};

// Tones heard in this thread, and the last one.
thread_local uint64_t t_tones = 0;
thread_local Tone t_lastTone;

// The bitmap header's compression field may hold this plain number instead of four characters.
constexpr FourCC kBiRle8 = 1;

std::string Compression(FourCC c) { return "compression " + CompressionText(c); }

std::string ResultText(LONG rc) {
  switch (rc) {
    case CODEC_ERR_FAILED:
      // Not a bad handle word, which the host never passes; the set-up fails at open only.
      return "result -1: the module lock could not be had, or the instance set up";
    case CODEC_ERR_UNSUPPORTED:
      return "result -2: request not answered";
    case CODEC_ERR_NO_SLOT:
      return "result 5614: all " + std::to_string(CODEC_MAX_INSTANCES) + " instances in use";
    case CODEC_ERR_INVALID_HANDLE:
      return "result 6505: invalid instance";
    default:
      return "result " + std::to_string(rc);
  }
}

}  // namespace

// The enumerator's value is the index, so the rows of kCodecs must stay in the order of CodecKind.
const CodecInfo& CodecFor(CodecKind kind) { return kCodecs[static_cast<int>(kind)]; }

// Must run on the thread that is decoding: the counter is thread-local, so a tone reported on
// another thread would not be seen by DecodeFrame.
void HeardTone(uint32_t hz, uint32_t ms) {
  ++t_tones;
  t_lastTone = Tone{hz, ms};
}

bool StreamLayout(const CodecInfo& codec, const VideoStreamInfo& video, FrameLayout* layout) {
  const int64_t width = video.width;
  const int64_t height = AbsHeight(video);
  // The sides are compared in 64 bits, before they are narrowed to uint32_t for MakeLayout.
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
  return MakeLayout(codec.output, static_cast<uint32_t>(width), static_cast<uint32_t>(height), layout);
}

// *codec is written only on success. The depth is checked for Video 1 and RLE8 but not for
// Cinepak, which is accepted whatever bitCount says.
Status ChooseCodec(const VideoStreamInfo& video, const CodecInfo** codec) {
  const FourCC c = video.compression;
  if (c == MakeFourCC("cvid")) {
    *codec = &CodecFor(CodecKind::kCinepak);
    return Status::Ok();
  }
  if (c == MakeFourCC("CRAM") || c == MakeFourCC("MSVC") || c == MakeFourCC("msvc") ||
      c == MakeFourCC("WHAM")) {
    if (video.bitCount != 8 && video.bitCount != 16)
      return Status::Input("Video 1 (" + Compression(c) + ") with " +
                           std::to_string(video.bitCount) +
                           " bits per pixel is not supported (only 8 and 16)");
    *codec = &CodecFor(CodecKind::kVideo1);
    return Status::Ok();
  }
  if (c == kBiRle8 || c == MakeFourCC("mrle") || c == MakeFourCC("RLE8")) {
    if (video.bitCount != 8)
      return Status::Input("RLE8 (" + Compression(c) + ") with " +
                           std::to_string(video.bitCount) +
                           " bits per pixel is not supported (only 8)");
    *codec = &CodecFor(CodecKind::kRle8);
    return Status::Ok();
  }
  return Status::Input("unsupported " + Compression(c) +
                       " (supported: cvid; CRAM, MSVC, msvc, WHAM; RLE8)");
}

Status ChooseCodec(const VideoStreamInfo& video, const std::string& container, const CodecInfo** codec) {
  if (container == "QuickTime" && video.compression != MakeFourCC("cvid"))
    return Status::Input("unsupported " + Compression(video.compression) + " (supported in QuickTime movies: cvid)");
  return ChooseCodec(video, codec);
}

Status ReclaimSlots(ModuleSet& modules, const CodecInfo& codec, std::vector<uint32_t>* closed) {
  closed->clear();
  PFNCODECENTRY entry = nullptr;
  Status s = modules.Entry(codec, &entry);
  if (!s.ok()) return s;
  std::string error;
  for (const ULONG h : codecclient::ReclaimSlots(entry, &error)) closed->push_back(h);
  if (!error.empty()) return Status::Busy(std::string(codec.module) + ": " + error);
  return Status::Ok();
}

ModuleSet::~ModuleSet() {
  for (const Loaded& m : loaded_) {
    codecclient::ForgetLoaded(m.entry);
    DosFreeModule(m.hmod);
  }
}

Status ModuleSet::Entry(const CodecInfo& codec, PFNCODECENTRY* entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Loaded& m : loaded_) {
    if (m.module == codec.module) {
      *entry = m.entry;
      return Status::Ok();
    }
  }
  char err[1024] = {0};
  HMODULE hmod = 0;
  APIRET rc = DosLoadModule(err, sizeof err, codec.module, &hmod);
  if (rc == ERROR_TIMEOUT)  // held up by another process, not refused
    return Status::Busy("cannot load module " + std::string(codec.module) + ": " + err);
  if (rc != NO_ERROR)
    return Status::Input("cannot load module " + std::string(codec.module) + " (error " +
                         std::to_string(rc) + (err[0] != 0 ? std::string(": ") + err : "") + ")");
  PFN pfn = nullptr;
  rc = DosQueryProcAddr(hmod, 0, codec.entry, &pfn);
  if (rc != NO_ERROR) {
    DosFreeModule(hmod);
    return Status::Input("module " + std::string(codec.module) + " has no " + codec.entry +
                         " (error " + std::to_string(rc) + ")");
  }
  loaded_.push_back(Loaded{codec.module, hmod, reinterpret_cast<PFNCODECENTRY>(pfn)});
  codecclient::NoteLoaded(loaded_.back().entry, codec.module);
  *entry = loaded_.back().entry;
  return Status::Ok();
}

PaletteAction PlanPaletteChange(CodecKind kind, uint16_t bitCount, uint32_t first, uint32_t count) {
  // Must come first: with a count of 0, first + count - 1 below would name the entry before the
  // range, or wrap when first is 0 too.
  if (count == 0) return PaletteAction::kNone;
  switch (kind) {
    case CodecKind::kCinepak:
      return PaletteAction::kNone;
    case CodecKind::kVideo1:
      // 16-bit frames carry their colours; the module's table serves 8-bit frames only.
      if (bitCount == 16) return PaletteAction::kNone;
      // For example, first 250 with count 5 ends at 254 and goes as a record; count 6 ends at 255,
      // which would need n = 256, and reopens.
      return first + count - 1 >= 255 ? PaletteAction::kReopen : PaletteAction::kRecord;
    case CodecKind::kRle8:
      return PaletteAction::kReopen;
  }
  return PaletteAction::kNone;
}

// Writes 3 + 4 * n bytes. With last = 1, n is 2 and the record has 11 bytes: the count 2 in byte
// 1, and entries starting at bytes 3 and 7.
void BuildPaletteRecord(const RGB2* palette, uint32_t last, std::vector<uint8_t>* record) {
  const uint32_t n = last + 1;
  // Zero filling supplies the bytes that are not set below: 0, 2 and the fourth of each entry.
  record->assign(3 + 4 * size_t{n}, 0);
  uint8_t* r = record->data();
  r[1] = static_cast<uint8_t>(n);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* e = r + 3 + 4 * i;
    e[0] = palette[i].bBlue;
    e[1] = palette[i].bGreen;
    e[2] = palette[i].bRed;
  }
}

StreamFormat FormatOf(const VideoStreamInfo& video) {
  StreamFormat f;
  f.width = video.width;
  f.height = AbsHeight(video);
  f.bitCount = video.bitCount;
  const size_t colours = video.palette.size() < 256 ? video.palette.size() : 256;
  for (size_t i = 0; i < colours; ++i)
    f.palette[i] = RGB2{video.palette[i].blue, video.palette[i].green, video.palette[i].red, 0};
  return f;
}

Status CheckFormat(const CodecInfo& codec, const StreamFormat& format, FrameLayout* layout) {
  const int64_t width = format.width;
  const int64_t height = format.height;
  if (width <= 0 || height <= 0)
    return Status::Input("bad frame size " + std::to_string(width) + " x " + std::to_string(height));
  if (width > kMaxSide || height > kMaxSide ||
      !MakeLayout(codec.output, static_cast<uint32_t>(width), static_cast<uint32_t>(height), layout))
    return Status::Input("frame size " + std::to_string(width) + " x " + std::to_string(height) +
                         " is too large (limits: " + std::to_string(kMaxSide) +
                         " pixels per side, " + std::to_string(kMaxFrameBytes >> 20) +
                         " MiB per frame buffer)");
  return Status::Ok();
}

Status CodecDriver::Open(PFNCODECENTRY entry, const CodecInfo& codec, const StreamFormat& format,
                         const DriverOptions& options) {
  Close();
  codec_ = nullptr;  // no format to reopen until this one is checked
  openResult_ = CODEC_OK;
  FrameLayout layout;
  Status s = CheckFormat(codec, format, &layout);
  if (!s.ok()) return s;
  entry_ = entry;
  codec_ = &codec;
  options_ = options;
  layout_ = layout;
  palette_ = format.palette;
  header_ = CODECVIDEOHEADER{};
  header_.ulStructLen = sizeof header_;
  header_.cx = layout.width;
  header_.cy = layout.height;
  header_.cPlanes = 1;
  header_.cBitCount = format.bitCount;
  header_.genpal.ulStartIndex = 0;
  header_.genpal.ulNumColors = 256;
  header_.genpal.prgb2Entries = palette_.data();
  // Uncoded pixels keep what the buffer holds, so the first frames start from black.
  buffer_.resize(layout.bufferBytes);
  FillBlack(layout, buffer_.data());
  reopens_ = 0;
  paletteRecords_ = 0;
  moduleNs_ = 0;
  return OpenInstance();
}

bool CodecDriver::SameGeometry(const StreamFormat& format) const {
  return handle_ != 0 && format.width == int64_t{layout_.width} &&
         format.height == int64_t{layout_.height} && format.bitCount == header_.cBitCount;
}

Status CodecDriver::OpenInstance() {
  const std::function<bool()> stop =
      options_.stop ? options_.stop : std::function<bool()>([] { return Interrupted() != 0; });
  const LONG rc = codecclient::OpenWaiting(entry_, &handle_, header_, options_.slotWaitMs, stop);
  openResult_ = rc;
  if (rc == CODEC_OK && handle_ != 0) return Status::Ok();
  if (rc == CODEC_OK) return Status::Input(std::string(codec_->module) + " gave an invalid instance handle");
  if (stop()) return Status::Output("interrupted");
  std::string message = std::string(codec_->module) + " could not open an instance (" + ResultText(rc) + ")";
  if (rc == CODEC_ERR_NO_SLOT)
    return Status::Busy(message + "; waited " + std::to_string(options_.slotWaitMs) +
                        " ms for one to be freed (`vuro slots` shows who holds them)");
  if (rc == CODEC_ERR_FAILED) {
    // The module's lock, held by a process that does not let go (stopped, say); with no
    // holder to name it was the instance's set-up that failed.
    const std::string holder = codecclient::LockHolder(entry_);
    if (!holder.empty()) return Status::Busy(message + "; the module lock is held by " + holder);
  }
  return Status::Input(message);
}

// Carries both frames and palette records; only flags tells them apart. The source bytes are
// passed in place, and the destination is the kept buffer in both cases.
Status CodecDriver::Decompress(const void* src, uint32_t size, ULONG flags) {
  MMDECOMPRESS req{};
  req.ulStructLen = sizeof req;
  req.ulFlags = flags;
  req.ulSrcBufLen = size;
  req.pSrcBuf = const_cast<void*>(src);
  req.ulDstBufLen = layout_.bufferBytes;
  req.pDstBuf = buffer_.data();
  req.pRunTimeInfo = &runTime_;
  LONG rc;
  // Palette records pass through here as well, so their time is part of moduleSeconds too.
  if (options_.timeModule) {
    const auto start = std::chrono::steady_clock::now();
    rc = entry_(&handle_, MMIOM_CODEC_DECOMPRESS, reinterpret_cast<CODECPARAM>(&req), 0);
    moduleNs_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  } else {
    rc = entry_(&handle_, MMIOM_CODEC_DECOMPRESS, reinterpret_cast<CODECPARAM>(&req), 0);
  }
  if (rc != CODEC_OK)
    return Status::Input(std::string(codec_->module) + " refused a decompress request (" +
                         ResultText(rc) + ")");
  return Status::Ok();
}

Status CodecDriver::DecodeFrame(const uint8_t* data, size_t size, bool* badData) {
  // Cleared before any return, so the caller can read it after an early exit as well.
  if (badData != nullptr) *badData = false;
  if (handle_ == 0) return Status::Input("no open codec instance");
  if (size == 0) return Status::Ok();
  // The request holds its source length in 32 bits.
  if (size > UINT32_MAX) return Status::Input("frame chunk too large");
  // The last tone alone would not do: after a bad frame it stays in t_lastTone, and a good frame
  // following it would look bad too. An unchanged count shows that this frame made no sound.
  const uint64_t before = t_tones;
  Status s = Decompress(data, static_cast<uint32_t>(size), 0);
  // The module's only tone for a frame is its bad-data one, so the last tone tells.
  if (badData != nullptr && t_tones != before && codec_->badData.hz != 0 && t_lastTone == codec_->badData)
    *badData = true;
  return s;
}

uint32_t ApplyPaletteChange(std::array<RGB2, 256>* palette, uint32_t first, const Rgb* entries, uint32_t count) {
  if (first >= 256) return 0;
  if (count > 256 - first) count = 256 - first;
  for (uint32_t i = 0; i < count; ++i) (*palette)[first + i] = RGB2{entries[i].blue, entries[i].green, entries[i].red, 0};
  return count;
}

Status CodecDriver::ChangePalette(uint32_t first, const Rgb* entries, uint32_t count) {
  if (handle_ == 0) return Status::Input("no open codec instance");
  if (first >= 256) return Status::Ok();
  count = ApplyPaletteChange(&palette_, first, entries, count);
  switch (PlanPaletteChange(codec_->kind, header_.cBitCount, first, count)) {
    case PaletteAction::kNone:
      return Status::Ok();
    case PaletteAction::kRecord:
      BuildPaletteRecord(palette_.data(), first + count - 1, &record_);
      ++paletteRecords_;
      return Decompress(record_.data(), static_cast<uint32_t>(record_.size()),
                        MMDECOMPRESS_PALCHANGE);
    case PaletteAction::kReopen: {
      // The buffer stays: the frames after a change code only the pixels that changed.
      Status s = Close();
      if (!s.ok()) return s;
      ++reopens_;
      return OpenInstance();
    }
  }
  return Status::Ok();
}

Status CodecDriver::SetPalette(const std::array<RGB2, 256>& palette) {
  if (handle_ == 0) return Status::Input("no open codec instance");
  const auto same = [&](uint32_t i) {
    return palette[i].bRed == palette_[i].bRed && palette[i].bGreen == palette_[i].bGreen &&
           palette[i].bBlue == palette_[i].bBlue;
  };
  uint32_t first = 0;
  while (first < 256 && same(first)) ++first;
  if (first == 256) return Status::Ok();
  uint32_t end = 256;
  while (same(end - 1)) --end;
  std::array<Rgb, 256> entries;
  for (uint32_t i = first; i < end; ++i) entries[i] = Rgb{palette[i].bRed, palette[i].bGreen, palette[i].bBlue};
  return ChangePalette(first, entries.data() + first, end - first);
}

Status CodecDriver::Reopen() {
  if (handle_ != 0) return Status::Ok();
  if (codec_ == nullptr) return Status::Input("no stream format to open an instance for");
  ++reopens_;
  return OpenInstance();
}

Status CodecDriver::Close() {
  if (handle_ == 0) return Status::Ok();
  const LONG rc = codecclient::CloseInstance(entry_, &handle_);
  handle_ = 0;
  if (rc != CODEC_OK)
    return Status::Input(std::string(codec_->module) + " could not close its instance (" +
                         ResultText(rc) + ")");
  return Status::Ok();
}

}  // namespace vuro
