// What the container targets share: the input as a file the readers can open (they take a
// path: an anonymous memory file named through /proc/self/fd) and a play of that file
// through the whole host path, as vuro decode does, into a writer that keeps nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "pipeline.h"
#include "writers.h"

namespace fuzzhost {

class MemoryFile {
 public:
  MemoryFile(const char* name, const uint8_t* data, size_t size) {
    fd_ = memfd_create(name, MFD_CLOEXEC);
    if (fd_ < 0) abort();
    size_t done = 0;
    while (done < size) {
      const ssize_t w = write(fd_, data + done, size - done);
      if (w <= 0) abort();
      done += static_cast<size_t>(w);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The codec is chosen, opened and given every frame and palette change. Refusals are fine;
// what matters is that nothing crashes or reads out of bounds.
inline void PlayThroughHost(vuro::ModuleSet& modules, const std::string& path, bool salvage) {
  std::unique_ptr<vuro::Writer> sink = vuro::MakeWriter(vuro::OutputFormat::kNull, "");
  vuro::DecodeOptions options;
  options.driver.slotWaitMs = 0;
  options.salvage = salvage;
  vuro::DecodeReport report;
  const vuro::Status st = vuro::DecodeMovie(modules, path, *sink, options, &report);
  if (getenv("VURO_FUZZ_VERBOSE") != nullptr) fprintf(stderr, "%u frames: %s\n", report.framesDecoded, st.message.c_str());
}

}  // namespace fuzzhost
