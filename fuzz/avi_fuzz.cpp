// Feeds arbitrary bytes to the host as a file: the AVI reader opens it, walks every chunk
// of the video stream and reads each, rewinds and walks again; then the whole host path
// plays it. Each strictly and then salvaging a damaged file.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "avi_reader.h"
#include "host_path.h"
#include "platform_setup.h"

namespace {

void Walk(vuro::AviReader* reader, bool salvage) {
  vuro::MovieChunk chunk;
  std::vector<uint8_t> data;
  // Every chunk takes at least its 8-byte header, so more than this would mean a loop; a
  // salvaging walk may give the chunks of a broken index and then those of a scan.
  const uint64_t bound = (reader->fileSize() / 8 + 2) * (salvage ? 2 : 1);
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
  // Damage is stepped over, never an error; a strict reader meets none.
  if (salvage ? !reader->error().empty() : reader->damage().any()) abort();
}

vuro::ModuleSet* g_modules;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testkit::UseOwnPlatform("fz");
  g_modules = new vuro::ModuleSet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzhost::MemoryFile file("avi_fuzz", data, size);
  const std::string& path = file.path();
  // Strictly, then salvaging what is there.
  for (const bool salvage : {false, true}) {
    std::string error;
    auto reader = vuro::AviReader::Open(path, &error, vuro::MovieOpenOptions{salvage});
    if (reader == nullptr) {
      if (error.empty()) abort();
      continue;
    }
    Walk(reader.get(), salvage);
    reader->Rewind();
    Walk(reader.get(), salvage);
    reader.reset();
    fuzzhost::PlayThroughHost(*g_modules, path, salvage);
  }
  return 0;
}
