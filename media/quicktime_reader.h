// Reading QuickTime movies: the first video track's sample description and its samples in
// order. The sample tables are walked in place through small bounded windows, so memory
// does not grow with the number of samples or the file's length.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "movie_reader.h"

namespace vuro {

// The played track's timing, from its media header and time-to-sample table.
struct QtTiming {
  uint32_t timescale = 0;
  uint64_t totalDuration = 0;  // sum of the sample durations, in timescale units
  uint32_t minDuration = 0, maxDuration = 0;
  bool variable = false;  // not every sample lasts the same
};

// salvage: accept a file cut short: the top-level atom that runs past the end is clipped
// to it, Next() ends before the first sample whose data is not wholly inside the file, and
// damage().cut says where. Without it such a file is refused. The same options as every reader's.
using QtOpenOptions = MovieOpenOptions;

// QuickTime movies ('ftyp' optional, 'moov' before or after 'mdat'). The first track whose
// handler is 'vide' is played: each of its samples is a frame (kFrame); the other tracks
// are listed in video().otherStreams. Edit lists are not applied: every sample is played
// once, in table order.
class QuickTimeReader : public MovieReader {
 public:
  // True when the file's first bytes look like a QuickTime atom.
  static bool Sniff(const uint8_t* head, size_t n);

  // Reads the movie header and checks the played track's tables (their sizes, and the
  // entries of the first sample). Returns null with *error set to "PATH: ..." naming the
  // atom and its offset.
  static std::unique_ptr<QuickTimeReader> Open(std::unique_ptr<FileSource> file, std::string* error,
                                               const QtOpenOptions& options = {});
  static std::unique_ptr<QuickTimeReader> Open(const std::string& path, std::string* error,
                                               const QtOpenOptions& options = {});

  const char* containerName() const override { return "QuickTime"; }

  virtual const QtTiming& timing() const = 0;
};

}  // namespace vuro
