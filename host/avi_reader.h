// Reading AVI files: the first video stream's format and its chunks in stream order.
// The file is read piece by piece (pread); memory does not grow with the file's length.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace vuro {

struct AviRgb {
  uint8_t red, green, blue;
};

// Four-character code as stored in the file, e.g. "cvid"; bytes that are not printable
// are shown as \xNN by FourCCText.
using FourCC = uint32_t;
std::string FourCCText(FourCC code);
constexpr FourCC MakeFourCC(const char (&s)[5]) {
  return static_cast<FourCC>(static_cast<uint8_t>(s[0])) |
         static_cast<FourCC>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<FourCC>(static_cast<uint8_t>(s[2])) << 16 |
         static_cast<FourCC>(static_cast<uint8_t>(s[3])) << 24;
}

struct VideoStreamInfo {
  uint32_t streamIndex = 0;   // its number in the file (the "00" of "00dc")
  FourCC handler = 0;         // strh fccHandler
  FourCC compression = 0;     // strf biCompression (0 = uncompressed, 1 = RLE8, ...)
  int32_t width = 0;          // strf biWidth
  int32_t height = 0;         // strf biHeight (negative = top-down)
  uint16_t bitCount = 0;      // strf biBitCount
  std::vector<AviRgb> palette;  // strf colour table, as many entries as the file gives (<= 256)
  uint32_t rate = 0, scale = 0;  // strh: frames per second = rate / scale
  uint32_t declaredFrames = 0;   // strh dwLength
  uint32_t suggestedBufferSize = 0;
  bool openDml = false;          // frames indexed by indx/ix## (files beyond 1 GB)
};

// One chunk of the video stream, in stream order.
struct AviChunk {
  enum Kind { kFrame, kPaletteChange };
  Kind kind = kFrame;
  uint64_t offset = 0;   // file offset of the chunk's data (after the 8-byte header)
  uint32_t size = 0;     // bytes of data; 0 = an empty frame (repeat the previous picture)
  bool keyframe = false;
};

// Where the reader finds the video stream's chunks.
enum class AviIndex {
  kIdx1Relative,  // idx1, offsets counted from the 'movi' list type
  kIdx1Absolute,  // idx1, offsets from the start of the file
  kOpenDml,       // indx super index in the stream header, pointing at ix## chunks
  kScan,          // no usable index: the movi lists are walked chunk by chunk
};

class AviReader {
 public:
  // Opens and checks the file's headers and finds its index (or plans a scan of movi).
  // Returns null with *error set to a message naming what was wrong, and the byte
  // offset where that helps.
  static std::unique_ptr<AviReader> Open(const std::string& path, std::string* error);
  virtual ~AviReader() = default;

  virtual const VideoStreamInfo& video() const = 0;

  // The next chunk of the video stream (frames and palette changes), or false at the end
  // or on error (then error() is non-empty). Rewind() starts again from the first chunk.
  virtual bool Next(AviChunk* chunk) = 0;
  virtual void Rewind() = 0;

  // Reads a chunk's data into *out (resized to chunk.size); false with error() set when
  // the data lies outside the file.
  virtual bool Read(const AviChunk& chunk, std::vector<uint8_t>* out) = 0;
  // The same data without a copy: *data points at chunk.size bytes that stay valid until
  // the next call on the reader. Reads ahead, so that a run of small chunks and their
  // headers costs one read of the file rather than two per chunk.
  virtual bool View(const AviChunk& chunk, const uint8_t** data) = 0;

  // The number of frames, when the index names each chunk's kind (idx1) so that it can be
  // counted without reading the chunks; false when it cannot (OpenDML, scan) or on error
  // (then error() is non-empty). Next() still checks every chunk against the file: the
  // count holds for a file whose walk ends without error.
  virtual bool IndexedFrameCount(uint32_t* frames) = 0;

  virtual const std::string& error() const = 0;
  virtual uint64_t fileSize() const = 0;
  virtual AviIndex index() const = 0;
};

// Parses an AVIPALCHANGE record (the data of a kPaletteChange chunk): first entry (byte),
// number of entries (byte, 0 meaning 256), flags (16-bit), then red, green, blue, flags per
// entry. False for records shorter than they claim or running past entry 255.
bool ParsePaletteChange(const uint8_t* p, size_t n, uint32_t* first,
                        std::vector<AviRgb>* entries);

}  // namespace vuro
