// Driving one codec instance for one video stream: which module, opening it with the
// stream's format, decoding chunks into the one buffer kept for the stream, palette
// changes, and closing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "codec_contract.h"
#include "doscalls.h"
#include "frame.h"
#include "movie_reader.h"
#include "status.h"

namespace vuro {

enum class CodecKind { kCinepak, kVideo1, kRle8 };

struct Tone {
  uint32_t hz = 0, ms = 0;
  bool operator==(const Tone&) const = default;
};

struct CodecInfo {
  CodecKind kind;
  const char* name;    // for people: "Cinepak", "Video 1", "RLE8"
  const char* module;  // module name for the loader
  const char* entry;   // the module's codec procedure
  PixelFormat output;  // what the module writes
  Tone badData;        // the tone it gives for data it does not recognise; 0 Hz: none
};

// The modules' tones reach the host through the platform's tone sink, in the thread that
// made the request; the sink calls this so that the driver can tell which frames gave the
// module's bad-data tone.
void HeardTone(uint32_t hz, uint32_t ms);

const CodecInfo& CodecFor(CodecKind kind);

// The layout of the codec's output for the stream's picture (rows in either order). False
// when a side is 0 or negative, or the picture is beyond kMaxSide or kMaxFrameBytes.
bool StreamLayout(const CodecInfo& codec, const VideoStreamInfo& video, FrameLayout* layout);

// The codec for a stream, chosen by its compression. An unknown compression, or RLE8 or
// Video 1 at a bit depth they do not take, is an input fault naming it.
Status ChooseCodec(const VideoStreamInfo& video, const CodecInfo** codec);
// The same for a movie of the given container (MovieReader::containerName()): QuickTime
// movies are played only when they hold Cinepak; other sample formats are refused so.
Status ChooseCodec(const VideoStreamInfo& video, const std::string& container, const CodecInfo** codec);

// Modules loaded through the loader, each once per process, freed with the set.
class ModuleSet {
 public:
  ModuleSet() = default;
  ~ModuleSet();
  ModuleSet(const ModuleSet&) = delete;
  ModuleSet& operator=(const ModuleSet&) = delete;

  // The codec procedure of the codec's module. Safe to call from several threads.
  Status Entry(const CodecInfo& codec, PFNCODECENTRY* entry);

 private:
  struct Loaded {
    std::string module;
    HMODULE hmod;
    PFNCODECENTRY entry;
  };
  std::mutex mutex_;
  std::vector<Loaded> loaded_;
};

// Closes the slots of the codec's module whose recorded opener is gone (system-wide
// tables only), loading the module through modules; *closed gets their handles.
Status ReclaimSlots(ModuleSet& modules, const CodecInfo& codec, std::vector<uint32_t>* closed);

struct DriverOptions {
  // How long an open waits for a free slot when every one of the CODEC_MAX_INSTANCES is taken, in milliseconds.
  uint32_t slotWaitMs = 30000;
  // Whether to time the module's decompress requests (moduleSeconds); two clock reads per
  // frame are a share worth saving on frames that take a microsecond or two.
  bool timeModule = true;
  // Asked during a wait for a free slot: true gives up the wait. Unset: the program's
  // interruption (Interrupted()).
  std::function<bool()> stop;
};

// What an instance is opened for, whoever read the stream: the picture's size in pixels
// and rows, the stream's bits per pixel and its colour table (entries past the stream's
// own colours black).
struct StreamFormat {
  int64_t width = 0;
  int64_t height = 0;
  uint16_t bitCount = 0;
  std::array<RGB2, 256> palette{};
};

// The format of a movie's video stream (rows whatever their order).
StreamFormat FormatOf(const VideoStreamInfo& video);

// Whether the codec can be opened for the format's geometry, and its output's layout: an
// input fault saying what is wrong when a side is not positive or the picture is beyond
// kMaxSide or kMaxFrameBytes. Open checks the same.
Status CheckFormat(const CodecInfo& codec, const StreamFormat& format, FrameLayout* layout);

// What a palette change needs from the module.
enum class PaletteAction {
  kNone,    // the stream's pictures do not use the palette
  kRecord,  // a palette-change request with the module's own record
  kReopen,  // close and reopen the instance with the new palette
};

// Video 1's record carries entries 0 to n - 1 with a one-byte n, so a change that reaches
// entry 255 cannot be sent as a record.
PaletteAction PlanPaletteChange(CodecKind kind, uint16_t bitCount, uint32_t first, uint32_t count);

// Video 1's palette-change record for entries 0 to last (last at most 254), taken from
// the current palette: byte 1 holds the count, entries from byte 3, blue, green, red, 0.
void BuildPaletteRecord(const RGB2* palette, uint32_t last, std::vector<uint8_t>* record);
// Sets entries first to first + count - 1 of *palette (as far as entry 255) from a palette
// change's colours. The count set.
uint32_t ApplyPaletteChange(std::array<RGB2, 256>* palette, uint32_t first, const Rgb* entries, uint32_t count);

class CodecDriver {
 public:
  CodecDriver() = default;
  ~CodecDriver() { Close(); }
  CodecDriver(const CodecDriver&) = delete;
  CodecDriver& operator=(const CodecDriver&) = delete;

  // Checks the geometry, allocates the frame buffer (filled black) and opens an instance.
  Status Open(PFNCODECENTRY entry, const CodecInfo& codec, const StreamFormat& format,
              const DriverOptions& options = {});
  Status Open(PFNCODECENTRY entry, const CodecInfo& codec, const VideoStreamInfo& video,
              const DriverOptions& options = {}) {
    return Open(entry, codec, FormatOf(video), options);
  }
  // Whether an open instance serves this format as it stands, so that only the palette
  // would need to change: the same size and bits per pixel.
  bool SameGeometry(const StreamFormat& format) const;
  // Decodes one frame chunk into the kept buffer. An empty chunk sends nothing: the
  // previous picture stays, as the stream means. *badData (if given) tells whether the
  // module gave its bad-data tone while it decoded the frame.
  Status DecodeFrame(const uint8_t* data, size_t size, bool* badData = nullptr);
  // Entries first .. first + count - 1 of the palette get new colours.
  Status ChangePalette(uint32_t first, const Rgb* entries, uint32_t count);
  // The whole palette becomes this one, as one change of the entries that differ; the
  // picture is kept. Nothing is sent when it is the palette in force.
  Status SetPalette(const std::array<RGB2, 256>& palette);
  // Closes the instance, if open; the buffer stays readable.
  Status Close();
  // Opens an instance again for the format and palette in force, keeping the picture:
  // after a reopen for a palette change that found no slot, or whose wait was given up.
  // Nothing to do when one is open; an input fault when no format was ever opened.
  Status Reopen();

  bool isOpen() const { return handle_ != 0; }
  // Whether an open was made (an instance may since have been lost to a failed reopen).
  bool hasFormat() const { return codec_ != nullptr; }
  // The module's last answer to an open (CODEC_ERR_NO_SLOT: the wait for a slot ran out).
  LONG openResult() const { return openResult_; }
  const CodecInfo* codec() const { return codec_; }
  const FrameLayout& layout() const { return layout_; }
  uint16_t bitCount() const { return header_.cBitCount; }
  // The kept picture: what the module left in the buffer, from frame to frame.
  const uint8_t* frame() const { return buffer_.data(); }
  const RGB2* palette() const { return palette_.data(); }
  // How often the instance was reopened for a palette change, and how many palette
  // records were sent; for verbose output.
  uint32_t reopens() const { return reopens_; }
  uint32_t paletteRecords() const { return paletteRecords_; }
  // Time spent inside the module's decompress requests, to tell the host's share; 0 unless
  // timeModule is set.
  double moduleSeconds() const { return moduleNs_ * 1e-9; }

 private:
  Status OpenInstance();
  Status Decompress(const void* src, uint32_t size, ULONG flags);

  PFNCODECENTRY entry_ = nullptr;
  const CodecInfo* codec_ = nullptr;
  DriverOptions options_;
  ULONG handle_ = 0;
  LONG openResult_ = CODEC_OK;
  CODECVIDEOHEADER header_{};
  std::array<RGB2, 256> palette_{};
  FrameLayout layout_;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> record_;
  int runTime_ = 0;  // what pRunTimeInfo points to; the modules only test it for null
  uint32_t reopens_ = 0;
  uint32_t paletteRecords_ = 0;
  int64_t moduleNs_ = 0;
};

}  // namespace vuro
