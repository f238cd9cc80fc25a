// Reading QuickTime movies: the first video track's sample description and its samples in
// order. The sample tables are walked in place through small bounded windows, so memory
// does not grow with the number of samples or the file's length.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "avi_reader.h"

namespace vuro {

// A track that is not played.
struct QtOtherTrack {
  FourCC kind = 0;    // handler: 'soun', 'vide', 'text', 'tmcd', ... (0: none given)
  FourCC format = 0;  // first sample description's format (0: none)
  uint32_t channels = 0, sampleRate = 0;  // sound tracks
};

// The played track's timing, from its media header and time-to-sample table.
struct QtTiming {
  uint32_t timescale = 0;
  uint64_t totalDuration = 0;  // sum of the sample durations, in timescale units
  uint32_t minDuration = 0, maxDuration = 0;
  bool variable = false;  // not every sample lasts the same
};

// Where a file cut short ends the movie (only with QtOpenOptions::salvage).
struct QtCut {
  bool cut = false;
  uint32_t framesInside = 0;  // frames wholly inside the file, handed out before the cut
  uint32_t framesDeclared = 0;
  uint64_t offset = 0;  // file offset of the first frame's data that is not there
};

struct QtOpenOptions {
  // Accept a file cut short: the top-level atom that runs past the end is clipped to it,
  // Next() ends before the first sample whose data is not wholly inside the file, and
  // cut() says where. Without it such a file is refused.
  bool salvage = false;
};

class QuickTimeReader {
 public:
  // True when the file's first bytes look like a QuickTime atom.
  static bool Sniff(const uint8_t* head, size_t n);

  // Reads the movie header and checks the played track's tables (their sizes, not yet
  // every entry). Returns null with *error set to a message naming the atom and its offset.
  static std::unique_ptr<QuickTimeReader> Open(const std::string& path, std::string* error,
                                               const QtOpenOptions& options = {});
  virtual ~QuickTimeReader() = default;

  virtual const VideoStreamInfo& video() const = 0;
  virtual const QtTiming& timing() const = 0;
  virtual const std::vector<QtOtherTrack>& otherTracks() const = 0;

  // The next sample of the video track, every one a frame; false at the end or on error
  // (then error() is non-empty). Each entry is checked as it is reached. Rewind() starts
  // again from the first sample.
  virtual bool Next(AviChunk* chunk) = 0;
  virtual void Rewind() = 0;

  // Sample data, as AviReader's Read and View.
  virtual bool Read(const AviChunk& chunk, std::vector<uint8_t>* out) = 0;
  virtual bool View(const AviChunk& chunk, const uint8_t** data) = 0;

  // The sample count of the size table, known without walking the tables; Next() still
  // checks every entry.
  virtual bool IndexedFrameCount(uint32_t* frames) = 0;

  virtual const std::string& error() const = 0;
  virtual uint64_t fileSize() const = 0;
  // Valid after Next() has returned false with error() empty.
  virtual const QtCut& cut() const = 0;
};

}  // namespace vuro
