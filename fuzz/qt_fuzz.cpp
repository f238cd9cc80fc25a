// Feeds arbitrary bytes to the host as a file: the QuickTime reader opens it, walks every
// sample of the video track and reads each, rewinds and walks again, and does the same
// with salvage (a file cut short gives the samples wholly inside it); then the whole host
// path plays it, strictly and salvaging.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "host_path.h"
#include "platform_setup.h"
#include "quicktime_reader.h"

namespace {

// The samples handed out, or -1 when the walk ended with an error.
int64_t Walk(vuro::QuickTimeReader* reader) {
  vuro::MovieChunk chunk;
  std::vector<uint8_t> data;
  // Every sample takes at least its entry of 'stsz' (or of 'stco' when sizes are fixed),
  // so more than one per byte of the file would mean a loop.
  const uint64_t bound = reader->fileSize() + 2;
  uint64_t n = 0;
  while (reader->Next(&chunk)) {
    if (!reader->Read(chunk, &data) || data.size() != chunk.size) abort();
    if (chunk.offset + chunk.size > reader->fileSize()) abort();
    if (++n > bound) abort();
  }
  // A cut counts the samples handed out before it, never more than the table holds.
  const vuro::MovieDamage::Event& cut = reader->damage().cut;
  if (cut.happened && (!reader->error().empty() || cut.framesBefore != n || n > reader->video().declaredFrames))
    abort();
  return reader->error().empty() ? static_cast<int64_t>(n) : -1;
}

vuro::ModuleSet* g_modules;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testkit::UseOwnPlatform("fz");
  g_modules = new vuro::ModuleSet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzhost::MemoryFile file("qt_fuzz", data, size);
  const std::string& path = file.path();
  // Salvage only ever accepts more: what opens and walks cleanly without it gives the same
  // samples with it.
  bool opened = false;
  int64_t strictSamples = -1;
  for (bool salvage : {false, true}) {
    vuro::QtOpenOptions options;
    options.salvage = salvage;
    std::string error;
    auto reader = vuro::QuickTimeReader::Open(path, &error, options);
    if (reader == nullptr) {
      if (error.empty() || (salvage && opened)) abort();
      continue;
    }
    const int64_t first = Walk(reader.get());
    reader->Rewind();
    if (Walk(reader.get()) != first) abort();
    if (!salvage) {
      opened = true;
      strictSamples = first;
    } else if (strictSamples >= 0 && first != strictSamples) {
      abort();
    }
  }
  for (bool salvage : {false, true}) fuzzhost::PlayThroughHost(*g_modules, path, salvage);
  return 0;
}
