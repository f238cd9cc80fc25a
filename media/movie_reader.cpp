/*
 * Picks a container reader for a movie file and holds helpers that work with any container.
 * OpenMovie reads the first bytes, offers them to each row of the format table in order and hands
 * the open file to the first row that accepts them. KeyFrameByFlags drives a reader through its
 * own Next, while ParsePaletteChange decodes one record without touching a reader.
 */
#include "movie_reader.h"

#include "avi_reader.h"
#include "file_source.h"
#include "quicktime_reader.h"

namespace vuro {

bool ParsePaletteChange(const uint8_t* p, size_t n, uint32_t* first, std::vector<Rgb>* entries) {
  if (p == nullptr || n < 4) return false;
  const uint32_t start = p[0];
  const uint32_t count = p[1] == 0 ? 256 : p[1];
  // From start 250 only 6 entries are left, so a count of 7 is refused. Both outputs stay
  // untouched on a refusal.
  if (256 - start < count) return false;
  if ((n - 4) / 4 < count) return false;
  *first = start;
  entries->resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 4 + 4 * static_cast<size_t>(i);
    (*entries)[i] = Rgb{e[0], e[1], e[2]};
  }
  return true;
}

bool MovieReader::KeyFrameByFlags(uint32_t frame, uint32_t* start) {
  *start = 0;
  Rewind();
  MovieChunk chunk;
  uint32_t n = 0;
  while (n <= frame && Next(&chunk)) {
    if (chunk.kind != MovieChunk::kFrame) continue;
    // An empty frame repeats the one before it, so it is no place to start.
    if (chunk.keyframe && chunk.size != 0) *start = n;
    ++n;
  }
  // Next also returns false at a normal end, so only error() tells the two apart; it is read
  // before Rewind, which may clear it.
  if (!error().empty()) return false;
  Rewind();
  return true;
}

namespace {

std::unique_ptr<MovieReader> OpenAvi(std::unique_ptr<FileSource> file, const MovieOpenOptions& options,
                                     std::string* error) {
  return AviReader::Open(std::move(file), error, options);
}

std::unique_ptr<MovieReader> OpenQuickTime(std::unique_ptr<FileSource> file, const MovieOpenOptions& options,
                                           std::string* error) {
  return QuickTimeReader::Open(std::move(file), error, options);
}

}  // namespace

const std::vector<ContainerFormat>& ContainerFormats() {
  static const std::vector<ContainerFormat> kFormats = {
      {"AVI", AviReader::Sniff, OpenAvi},
      {"QuickTime", QuickTimeReader::Sniff, OpenQuickTime},
  };
  return kFormats;
}

std::unique_ptr<MovieReader> OpenMovie(const std::string& path, std::string* error,
                                       const MovieOpenOptions& options) {
  std::unique_ptr<FileSource> file = FileSource::Open(path, error);
  if (file == nullptr) return nullptr;
  uint8_t head[kSniffBytes];
  const size_t n = file->size() < kSniffBytes ? static_cast<size_t>(file->size()) : kSniffBytes;
  if (!file->ReadAt(0, head, n)) {
    *error = path + ": " + file->error();
    return nullptr;
  }
  const std::vector<ContainerFormat>& formats = ContainerFormats();
  for (const ContainerFormat& f : formats) {
    // The first match wins, and the file moves into that reader, so no later row can be tried.
    if (f.sniff(head, n)) return f.open(std::move(file), options, error);
  }
  return formats.front().open(std::move(file), options, error);
}

}  // namespace vuro
