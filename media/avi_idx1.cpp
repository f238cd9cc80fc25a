// The idx1 index of the first RIFF part.
#include "avi_internal.h"

namespace vuro::avi {

namespace {
constexpr uint32_t kAviifKeyframe = 0x10;
constexpr uint32_t kIdx1EntryBytes = 16;
}  // namespace

bool Idx1Walker::Next(MovieChunk* chunk) {
  // The division drops an incomplete last entry: 100 bytes hold 6 entries.
  const uint64_t count = idx1_.size / kIdx1EntryBytes;
  const uint64_t first = idx1_.data();
  while (entry_ < count) {
    // Advances before the entry is checked, so the next call goes on with the one after it.
    const uint64_t n = entry_++;
    const uint8_t* e;
    if (!file_.IndexBytes(first + n * kIdx1EntryBytes, first + count * kIdx1EntryBytes, kIdx1EntryBytes, &e)) {
      return false;
    }
    const FourCC id = Le32(e);
    MovieChunk::Kind kind;
    if (!chunks_.Kind(id, &kind)) continue;
    Chunk c;
    const auto what = [&] { return "'idx1' entry " + Num(n) + " (" + FourCCQuoted(id) + ")"; };
    // The entry's offset leads to the chunk's header. The size given out comes from that header,
    // not from the entry.
    if (!chunks_.At(base_ + Le32(e + 8), id, what, &c)) return false;
    chunk->kind = kind;
    chunk->offset = c.data();
    chunk->size = c.size;
    chunk->keyframe = (Le32(e + 4) & kAviifKeyframe) != 0;
    return true;
  }
  // Reached at the end of the index without failing the file, which is how callers tell it from an
  // error.
  return false;
}

// Uses its own counter, so a walk in progress through Next() keeps its place. Palette changes are
// not counted.
bool Idx1Walker::CountFrames(uint32_t* frames) {
  const uint64_t count = idx1_.size / kIdx1EntryBytes;
  const uint64_t first = idx1_.data();
  uint32_t n = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e;
    if (!file_.IndexBytes(first + i * kIdx1EntryBytes, first + count * kIdx1EntryBytes, kIdx1EntryBytes, &e)) {
      return false;
    }
    MovieChunk::Kind kind;
    if (chunks_.Kind(Le32(e), &kind) && kind == MovieChunk::kFrame) ++n;
  }
  *frames = n;
  return true;
}

}  // namespace vuro::avi
