// The AVI reader: RIFF 'AVI ' files with their OpenDML 'AVIX' parts. It reads the first
// video stream's format and hands out its chunks in stream order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "movie_reader.h"

namespace vuro {

// Where the reader finds the video stream's chunks.
enum class AviIndex {
  kIdx1Relative,  // idx1, offsets counted from the 'movi' list type
  kIdx1Absolute,  // idx1, offsets from the start of the file
  kOpenDml,       // indx super index in the stream header, pointing at ix## chunks
  kScan,          // no usable index: the movi lists are walked chunk by chunk
};

class AviReader : public MovieReader {
 public:
  // Opens and checks the file's headers and finds its index (or plans a scan of movi).
  // Returns null with *error set to a message naming what was wrong, and the byte
  // offset where that helps.
  static std::unique_ptr<AviReader> Open(const std::string& path, std::string* error,
                                         const MovieOpenOptions& options = {});
  static std::unique_ptr<AviReader> Open(std::unique_ptr<FileSource> file, std::string* error,
                                         const MovieOpenOptions& options = {});

  // Whether a file's first bytes are a RIFF header.
  static bool Sniff(const uint8_t* head, size_t n);

  const char* containerName() const override { return "AVI"; }
  std::string indexName() const override;
  virtual AviIndex index() const = 0;
};

}  // namespace vuro
