// Reading movies: the video stream's description and an ordered walk over its frames and
// palette changes, with every read bounded by the file. One interface for every container;
// OpenMovie picks the reader by the file's first bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "fourcc.h"

namespace vuro {

class FileSource;

// A palette entry as the file gives it.
struct Rgb {
  uint8_t red, green, blue;
};

// A stream of the file other than the video stream that is read.
struct OtherStreamInfo {
  uint32_t streamIndex = 0;  // its number in the file
  std::string kind;          // "audio", "video", "text", "midi", or the container's own tag
  FourCC handler = 0;        // the stream header's handler code (AVI strh fccHandler)
  FourCC format = 0;         // video: compression; audio: the format tag (1 = PCM)
  uint16_t channels = 0;     // audio only
  uint32_t sampleRate = 0;   // audio only, samples per second
};

struct VideoStreamInfo {
  uint32_t streamIndex = 0;   // its number in the file (the "00" of AVI's "00dc")
  FourCC handler = 0;         // the stream header's handler code (AVI strh fccHandler)
  FourCC compression = 0;     // the codec: a four-character code, or a small number (1 = RLE8)
  int32_t width = 0;
  int32_t height = 0;         // negative = top-down rows
  uint16_t bitCount = 0;
  std::vector<Rgb> palette;   // the stream's colour table, as many entries as given (<= 256)
  uint32_t rate = 0, scale = 0;  // frames per second = rate / scale
  bool variableFrameDurations = false;  // frames do not all last the same; rate / scale is the mean
  uint32_t declaredFrames = 0;   // the frame count the header claims
  uint32_t suggestedBufferSize = 0;
  std::vector<OtherStreamInfo> otherStreams;  // in file order
};

// |height|: the picture's rows whatever their order, in 64 bits so that INT32_MIN is safe.
inline int64_t AbsHeight(const VideoStreamInfo& video) {
  return video.height < 0 ? -int64_t{video.height} : int64_t{video.height};
}

// One chunk of the video stream, in stream order.
struct MovieChunk {
  enum Kind { kFrame, kPaletteChange };
  Kind kind = kFrame;
  uint64_t offset = 0;   // file offset of the chunk's data
  uint32_t size = 0;     // bytes of data; 0 = an empty frame (repeat the previous picture)
  bool keyframe = false;
};

// Salvage: a reader opened with MovieOpenOptions::salvage keeps every chunk that is wholly
// in a damaged file. Where a strict reader refuses the file or fails its walk (the file's
// header, a list or a chunk claiming more bytes than the file holds; an index entry outside
// the file or not at a chunk of the stream), a salvaging reader
//   - ends the walk quietly before the first chunk that is not all there (a cut), or
//   - when its index fails, goes on by scanning the chunks themselves after the last one
//     the index gave (a broken index).
// error() stays empty for such damage and damage() says what was stepped over. A file with
// nothing readable (no headers, no stream) is still refused. Rewind() resets damage() to
// what the open found; a walk adds what it meets. Every chunk Next() hands out is wholly
// in the file, as with a strict reader. A reader for another container implements the
// same: accept the option at open, fill damage().
struct MovieDamage {
  struct Event {
    bool happened = false;
    uint64_t offset = 0;        // file offset where the damage starts
    uint32_t framesBefore = 0;  // frames the walk handed out before it
    std::string what;           // what a strict reader would have said, without the path
  };
  Event cut;          // nothing after offset could be read; framesBefore = all frames read
  Event brokenIndex;  // the index failed at offset; the frames after were found by a scan

  bool any() const { return cut.happened || brokenIndex.happened; }
};

struct MovieOpenOptions {
  bool salvage = false;
};

class MovieReader {
 public:
  virtual ~MovieReader() = default;

  // A short name of the container, for messages: "AVI".
  virtual const char* containerName() const = 0;
  // How the reader finds the frames, for verbose output: "idx1", "OpenDML", ...
  virtual std::string indexName() const = 0;

  virtual const VideoStreamInfo& video() const = 0;

  // Which of the chunks Next() hands out carry real key-frame marks: all, none (a file
  // walked without an index, whose chunks say nothing of it) or those before a broken
  // index (a salvaging walk scans on after it). Valid after a whole walk.
  enum class KeyMarks { kAll, kNone, kBeforeBreak };
  virtual KeyMarks keyMarks() const { return KeyMarks::kAll; }

  // The next chunk of the video stream (frames and palette changes), or false at the end
  // or on error (then error() is non-empty). Rewind() starts again from the first chunk.
  virtual bool Next(MovieChunk* chunk) = 0;
  virtual void Rewind() = 0;

  // Reads a chunk's data into *out (resized to chunk.size); false with error() set when
  // the data lies outside the file.
  virtual bool Read(const MovieChunk& chunk, std::vector<uint8_t>* out) = 0;
  // The same data without a copy: *data points at chunk.size bytes that stay valid until
  // the next call on the reader. Reads ahead, so that a run of small chunks and their
  // headers costs one read of the file rather than two per chunk.
  virtual bool View(const MovieChunk& chunk, const uint8_t** data) = 0;

  // The number of frames, when the index names each chunk's kind so that it can be
  // counted without reading the chunks; false when it cannot or on error (then error() is
  // non-empty). Next() still checks every chunk against the file: the count holds for a
  // file whose walk ends without error.
  virtual bool IndexedFrameCount(uint32_t* frames) = 0;

  // Seeking, as players do: the frame to start decoding at to show frame `frame` (and
  // every later one) exactly as a decode from the start would: the last key frame at or
  // before it that has data, by the key-frame flags of the file's index. The default, 0,
  // always is right; a reader whose index marks key frames overrides it, usually with
  // KeyFrameByFlags (the AVI reader with idx1 or OpenDML, not a scan, which knows no
  // flags; the QuickTime reader from stss). The caller still walks the chunks from the
  // start (palette changes before the key frame matter) but decodes none before it.
  // Rewinds; false with error() set on a damaged index.
  virtual bool DecodeStartFor(uint32_t frame, uint32_t* start) {
    (void)frame;
    *start = 0;
    Rewind();
    return true;
  }

  // "PATH: what was wrong", or empty.
  virtual const std::string& error() const = 0;
  virtual uint64_t fileSize() const = 0;

  // The damage this walk stepped over; always none for a reader opened strictly.
  virtual const MovieDamage& damage() const = 0;

 protected:
  // DecodeStartFor from the chunks' keyframe flags, walking from the first chunk to frame.
  bool KeyFrameByFlags(uint32_t frame, uint32_t* start);
};

// A container the host reads: its name, whether a file's first bytes are of it, and how to
// open it. A new container is a new row of ContainerFormats().
struct ContainerFormat {
  const char* name;
  bool (*sniff)(const uint8_t* head, size_t n);  // n <= kSniffBytes: fewer for a short file
  std::unique_ptr<MovieReader> (*open)(std::unique_ptr<FileSource> file, const MovieOpenOptions& options,
                                       std::string* error);
};
inline constexpr size_t kSniffBytes = 64;
const std::vector<ContainerFormat>& ContainerFormats();

// Opens the movie with the reader its first bytes call for, checks its headers and finds
// its index. A file no row recognises goes to the first row's reader, whose refusal says
// what it expected. Null with *error set to "PATH: what was wrong" otherwise.
std::unique_ptr<MovieReader> OpenMovie(const std::string& path, std::string* error,
                                       const MovieOpenOptions& options = {});

// Parses a palette-change record (the data of a kPaletteChange chunk): first entry (byte),
// number of entries (byte, 0 meaning 256), flags (16-bit), then red, green, blue, flags per
// entry. False for records shorter than they claim or running past entry 255.
bool ParsePaletteChange(const uint8_t* p, size_t n, uint32_t* first, std::vector<Rgb>* entries);

}  // namespace vuro
