// One movie from file to writer: reading the stream, choosing and driving the codec,
// handing the selected frames on. Also the facts that `vuro info` shows.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec_driver.h"
#include "movie_reader.h"
#include "status.h"
#include "writers.h"

namespace vuro {

// Frames first to last of the stream, inclusive; last is clipped to the stream's end.
struct FrameRange {
  uint32_t first = 0;
  uint32_t last = UINT32_MAX;
};

// A decimal number of at most 10 digits and no sign, spaces or other characters, that
// fits 32 bits: how the command line and frame ranges spell numbers.
bool ParseDecimal(const std::string& text, uint32_t* value);

// Seconds as ParseDecimal spells them, with a fraction if wanted ("30", "0.25"; digits
// after the third decimal are dropped), up to maxSeconds: *ms in milliseconds.
bool ParseSeconds(const std::string& text, uint32_t maxSeconds, uint32_t* ms);

// "A:B", "A:", ":B", "A" (one frame); false when it is none of these or B < A.
bool ParseFrameRange(const std::string& text, FrameRange* range);

struct StreamFacts {
  VideoStreamInfo video;
  const CodecInfo* codec = nullptr;  // null when no module takes the stream
  Status codecStatus;                // why not
  uint32_t frames = 0;
  uint32_t keyFrames = 0;  // of the frames whose index marks them (keyMarks)
  MovieReader::KeyMarks keyMarks = MovieReader::KeyMarks::kAll;
  uint32_t emptyFrames = 0;
  uint32_t paletteChanges = 0;
  uint64_t fileSize = 0;
  std::string container;  // "AVI"
  std::string index;      // how the reader found the frames
  // With salvage: what the walk stepped over, one line each without the path, as a
  // decode of the file would warn; the counts above are of what is there.
  std::vector<std::string> warnings;
  MovieDamage damage;  // the same, as the reader gave it
};

// Opens the movie and walks its index once. Input faults name the file. With salvage a
// damaged file is described as far as it can be read (StreamFacts::warnings).
Status OpenInput(const std::string& path, std::unique_ptr<MovieReader>* reader, bool salvage = false);
Status ReadStreamFacts(const std::string& path, StreamFacts* facts, bool salvage = false);

// The warnings for what a salvaging read stepped over, without the path: of a stream whose
// header declares `declared` frames and that gave `frames`.
std::vector<std::string> DamageWarnings(const MovieDamage& damage, uint32_t declared, uint32_t frames);

// One frame of the stream as the decoding pass met it (vuro check's per-frame report).
struct FrameNote {
  uint32_t index = 0;
  uint64_t offset = 0;  // of the chunk's data in the file
  uint32_t size = 0;    // 0: an empty frame, which repeats the previous picture
  bool keyframe = false;  // as the index marks it (MovieReader::keyMarks says how far that holds)
  bool unrecognised = false;  // the module signalled data it did not recognise
};

struct DecodeOptions {
  FrameRange range;
  DriverOptions driver;
  // Called after each frame of the stream is decoded, with the number decoded so far and
  // the number that will be decoded in all; from the decoding thread.
  std::function<void(uint32_t done, uint32_t total)> progress;
  // Damaged files give what is wholly in them (MovieDamage), with warnings, instead of
  // being refused; frames whose data the module did not recognise are counted.
  bool salvage = false;
  // Called after each frame is decoded, from the decoding thread.
  std::function<void(const FrameNote&)> frameNote;
};

struct DecodeReport {
  const CodecInfo* codec = nullptr;
  FrameLayout layout;
  uint32_t first = 0, last = 0;  // the frames given to the writer
  uint32_t start = 0;            // the first frame decoded: the key frame seeked to
  uint32_t framesDecoded = 0;
  uint32_t framesWritten = 0;
  bool outputBegun = false;  // the writer's Begin() succeeded: its output was started
  uint32_t paletteChanges = 0;
  uint32_t reopens = 0;
  uint32_t paletteRecords = 0;
  double moduleSeconds = 0;  // inside the module's decompress requests
  double loopSeconds = 0;    // the frame loop: reading, decoding, writing
  // Frames during which the module gave its bad-data tone (see CodecInfo::badData).
  uint32_t badFrames = 0;
  uint32_t firstBadFrame = 0;
  // Palette-change records that could not be read, stepped over when salvaging.
  uint32_t badPaletteChanges = 0;
  uint64_t firstBadPaletteChange = 0;  // its offset in the file
  MovieDamage damage;  // what a salvaging read stepped over
  MovieReader::KeyMarks keyMarks = MovieReader::KeyMarks::kAll;
  uint32_t frames = 0;    // in the stream (as far as a salvaging read found them)
  uint32_t declared = 0;  // as the header declares
  // One line each for the damage and the bad frames, without the path; a run with any
  // was decoded with damage.
  std::vector<std::string> warnings;
};

// Decodes the movie's frames from the last key frame at or before the range (the reader's
// DecodeStartFor) to its end and gives those in the range to the writer. On failure, or
// when a signal interrupts the run (Interrupted()), the writer is aborted: a single-file
// output keeps no final name, a PNG sequence keeps the frames it completed (Writer::kept).
// Without salvage, the whole stream is checked before the writer begins, so a damaged file
// is refused with nothing written.
Status DecodeMovie(ModuleSet& modules, const std::string& path, Writer& writer,
                   const DecodeOptions& options, DecodeReport* report);

}  // namespace vuro
