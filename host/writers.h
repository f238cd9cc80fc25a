// Where decoded frames go: PNG pictures, a Y4M movie, the module's raw output, per-frame
// MD5 lines (our own layout or the conventional framemd5 one), or nowhere. Every writer
// opens its outputs through OutputFile (output_file.h): a single-file output gets its final
// name only when the run is complete; each PNG frame of a sequence gets its own as soon as
// that frame is complete, so an interrupted run keeps the frames it finished.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "frame.h"
#include "output_file.h"
#include "status.h"

namespace vuro {

enum class OutputFormat { kPng, kY4m, kRaw, kMd5, kFrameMd5, kNull };

// "png", "y4m", "raw", "md5", "framemd5", "null".
bool ParseOutputFormat(const std::string& text, OutputFormat* format);
const char* OutputFormatName(OutputFormat format);

struct StreamDesc {
  std::string input;  // the movie's path, for messages and MD5 lines
  FrameLayout layout;
  uint32_t rate = 0, scale = 0;  // frames per second = rate / scale
  uint32_t frames = 0;           // frames in the stream
  uint32_t first = 0, last = 0;  // the frames that will be written, inclusive
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Begin(const StreamDesc& stream) = 0;
  // One decoded frame, in the module's own layout; frames come in increasing order.
  virtual Status Frame(uint32_t index, const uint8_t* frame) = 0;
  // Gives the output its final name.
  virtual Status Finish() = 0;
  // Removes whatever the writer has not completed: a single-file output leaves nothing
  // under its final name; a PNG sequence keeps the frames already under theirs (kept()).
  virtual void Abort() = 0;
  // Outputs not made because their files exist and are kept (Overwrite::kSkip).
  virtual uint32_t skipped() const { return 0; }
  // Frames under their final names so far, in this run (a PNG sequence; see Abort()).
  virtual uint32_t kept() const { return 0; }
  // Whether a failed run leaves nothing (one file) or the frames it finished (a sequence).
  virtual bool wholeOrNothing() const { return true; }
};

struct WriterOptions {
  // PNG: the zlib level, 0 (stored) to 9 (smallest). Up to kPngPlainRowsUpTo rows are
  // written unfiltered, which suits the codecs' blocky pictures and costs nothing; above
  // it libpng picks a filter per row, for smaller files at several times the time.
  int pngLevel = 1;
  // PNG and Y4M: worker threads that convert frames (and compress and write each PNG
  // frame) while later frames decode; 1 does it all in the decoding thread. Y4M uses them
  // only where its first frames show the conversion costing more than the decoding,
  // unless alwaysThreaded.
  unsigned threads = 1;
  bool alwaysThreaded = false;
  // MD5 for standard output: the lines are appended here at Finish(), for the caller to
  // print (in order, when it decodes several files at once). Must be set when the target
  // of kMd5 or kFrameMd5 is standard output; without it Begin() fails.
  std::string* md5Lines = nullptr;
};
inline constexpr int kPngPlainRowsUpTo = 3;

// target: for kPng a file name with one printf-style %d (e.g. "f_%04d.png") for the frame
// number, or a plain file name when one frame is written; for kY4m, kRaw a file name; for
// kMd5 and kFrameMd5 a file name, or "-" / "" for standard output (options.md5Lines);
// ignored for kNull.
std::unique_ptr<Writer> MakeWriter(OutputFormat format, const std::string& target,
                                   const WriterOptions& options = {});
std::unique_ptr<Writer> MakePngWriter(const std::string& target, const WriterOptions& options);

// Formats a frame-number pattern: exactly one %d conversion, with optional 0 flag and
// width; "%%" is a percent sign. False when the pattern has no or several conversions.
bool FormatFramePattern(const std::string& pattern, uint32_t number, std::string* out);
bool HasFramePattern(const std::string& pattern);
// A pattern with each "%%" made one percent sign, its conversion left as it is.
std::string UnescapePercents(const std::string& pattern);

// Writes width x height RGB triples as a PNG file into *file at the given zlib level (see
// WriterOptions). A failed write names the system's reason ("No space left on device").
Status WritePngRgb(OutputFile* file, const uint8_t* rgb, uint32_t width, uint32_t height,
                   int level);

}  // namespace vuro
