// Feeds arbitrary bytes to the host as a file: the AVI reader opens it, walks every chunk
// of the video stream and reads each, rewinds and walks again; then the whole host path
// plays it: the codec is chosen, opened and given every frame and palette change. The
// reader takes a path, so the input goes into an anonymous memory file named through
// /proc/self/fd.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "avi_reader.h"
#include "pipeline.h"
#include "platform_setup.h"
#include "writers.h"

namespace {

void Walk(vuro::AviReader* reader) {
  vuro::MovieChunk chunk;
  std::vector<uint8_t> data;
  // Every chunk takes at least its 8-byte header, so more than this would mean a loop.
  const uint64_t bound = reader->fileSize() / 8 + 2;
  uint64_t n = 0;
  while (reader->Next(&chunk)) {
    if (!reader->Read(chunk, &data) || data.size() != chunk.size) abort();
    if (chunk.kind == vuro::MovieChunk::kPaletteChange) {
      uint32_t first = 0;
      std::vector<vuro::Rgb> entries;
      if (vuro::ParsePaletteChange(data.data(), data.size(), &first, &entries) &&
          (entries.empty() || first + entries.size() > 256)) {
        abort();
      }
    }
    if (++n > bound) abort();
  }
}

vuro::ModuleSet* g_modules;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testkit::UseOwnPlatform("fz");
  g_modules = new vuro::ModuleSet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("avi_fuzz", MFD_CLOEXEC);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) abort();
    done += static_cast<size_t>(w);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::string error;
  auto reader = vuro::AviReader::Open(path, &error);
  if (reader == nullptr) {
    if (error.empty()) abort();
  } else {
    Walk(reader.get());
    reader->Rewind();
    Walk(reader.get());
    reader.reset();
    // Refusals are fine; what matters is that nothing crashes or reads out of bounds.
    std::unique_ptr<vuro::Writer> sink = vuro::MakeWriter(vuro::OutputFormat::kNull, "");
    vuro::DecodeOptions options;
    options.driver.slotWaitMs = 0;
    vuro::DecodeReport report;
    const vuro::Status st = vuro::DecodeMovie(*g_modules, path, *sink, options, &report);
    if (getenv("VURO_FUZZ_VERBOSE") != nullptr) fprintf(stderr, "%u frames: %s\n", report.framesDecoded, st.message.c_str());
  }
  close(fd);
  return 0;
}
