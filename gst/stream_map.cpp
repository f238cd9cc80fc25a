#include "stream_map.h"

#include <string.h>

#include <algorithm>

#include "codec_driver.h"

namespace vurogst {

bool StreamMap::Load(const std::string& path, std::string* error) {
  *this = StreamMap{};
  std::unique_ptr<vuro::MovieReader> reader = vuro::OpenMovie(path, error);
  if (!reader) return false;
  if (strcmp(reader->containerName(), "AVI") != 0) {
    *error = path + ": not an AVI file";
    return false;
  }
  video_ = reader->video();
  initial_ = vuro::FormatOf(video_).palette;
  std::array<RGB2, 256> palette = initial_;
  vuro::MovieChunk chunk;
  std::vector<uint8_t> record;
  std::vector<vuro::Rgb> entries;
  while (reader->Next(&chunk)) {
    sizes_.push_back(chunk.size);
    if (chunk.kind == vuro::MovieChunk::kFrame) {
      if (chunk.keyframe && chunk.size != 0) keys_.push_back(sizes_.size() - 1 - changes_.size());
      continue;
    }
    changes_.push_back(sizes_.size() - 1);
    if ((after_.size() + 1) * sizeof palette > kHistoryBytes) continue;
    uint32_t first = 0;
    // A record that says nothing sound changes no colour, as in the vuro command's salvage.
    if (reader->Read(chunk, &record) && vuro::ParsePaletteChange(record.data(), record.size(), &first, &entries))
      vuro::ApplyPaletteChange(&palette, first, entries.data(), static_cast<uint32_t>(entries.size()));
    after_.push_back(palette);
  }
  if (!reader->error().empty()) {
    *error = reader->error();
    *this = StreamMap{};
    return false;
  }
  if (reader->keyMarks() != vuro::MovieReader::KeyMarks::kAll) keys_.clear();
  return true;
}

bool StreamMap::KeyFrameAtOrBefore(uint64_t n, uint64_t* key) const {
  const auto after = std::upper_bound(keys_.begin(), keys_.end(), n);
  if (after == keys_.begin()) return false;
  *key = *(after - 1);
  return true;
}

bool StreamMap::KeyFrameAtOrAfter(uint64_t n, uint64_t* key) const {
  const auto at = std::lower_bound(keys_.begin(), keys_.end(), n);
  if (at == keys_.end()) return false;
  *key = *at;
  return true;
}

uint64_t StreamMap::NextFrameWithData(uint64_t e) const {
  uint64_t next = e + 1;
  while (next < sizes_.size() && sizes_[next] == 0 && !IsPaletteChange(next)) ++next;
  return FramesBefore(next);
}

bool StreamMap::IsPaletteChange(uint64_t e) const {
  return std::binary_search(changes_.begin(), changes_.end(), e);
}

uint64_t StreamMap::FramesBefore(uint64_t e) const {
  const uint64_t changes = static_cast<uint64_t>(std::lower_bound(changes_.begin(), changes_.end(), e) - changes_.begin());
  return e - changes;
}

uint64_t StreamMap::EntryOfFrame(uint64_t n) const {
  uint64_t changes = 0;
  while (changes < changes_.size() && changes_[changes] <= n + changes) ++changes;
  return n + changes;
}

bool StreamMap::PaletteAt(uint64_t e, std::array<RGB2, 256>* palette) const {
  const size_t changes = static_cast<size_t>(std::lower_bound(changes_.begin(), changes_.end(), e) - changes_.begin());
  if (changes == 0) {
    *palette = initial_;
    return true;
  }
  if (changes > after_.size()) return false;
  *palette = after_[changes - 1];
  return true;
}

}  // namespace vurogst
