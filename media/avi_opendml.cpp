// The OpenDML index: a super index in the stream header pointing at ix## chunks.
#include "avi_internal.h"

namespace vuro::avi {

namespace {
constexpr uint32_t kIxNotKeyframe = 0x80000000u;
constexpr uint8_t kIndexOfIndexes = 0;
constexpr uint8_t kIndexOfChunks = 1;
constexpr uint32_t kIndexHeaderBytes = 24;  // indx and ix## before their entries
}  // namespace

// An indx that is not a usable super index is ignored; so is one whose first index chunk
// is not an index (the reader tries the walk before it uses it).
bool OpenDmlWalker::SetSuperIndex(const Chunk& indx) {
  // The members are set before the checks, so after a false return they may describe a refused
  // index; only a true result makes them fit to walk.
  indx_ = indx;
  if (indx_.size < kIndexHeaderBytes) return false;
  uint8_t h[kIndexHeaderBytes];
  if (!file_.ReadAt(indx_.data(), h, sizeof h)) return false;
  const uint32_t longs = Le16(h);
  // Four longs are the 16 bytes LoadIx asks for per entry. A longer stride is accepted, and the
  // minimum also keeps the division below from dividing by zero.
  if (h[3] != kIndexOfIndexes || longs < 4) return false;
  superStride_ = longs * 4;
  superCount_ = Le32(h + 4);
  // Dividing the room avoids a product of count and stride that could overflow. With 4 longs the
  // stride is 16, so an indx of 56 bytes holds (56 - 24) / 16 = 2 entries and a count of 3 is
  // refused.
  if ((indx_.size - kIndexHeaderBytes) / superStride_ < superCount_) return false;
  return superCount_ > 0;
}

// Points cur_ at the entries of one index chunk so that Next can step through them. Unlike in
// SetSuperIndex, a bad value here sets an error.
bool OpenDmlWalker::LoadIx(uint32_t superEntry) {
  const uint64_t size = file_.size();
  const uint64_t first = indx_.data() + kIndexHeaderBytes;
  const uint8_t* e;
  if (!file_.IndexBytes(first + static_cast<uint64_t>(superEntry) * superStride_,
                        first + static_cast<uint64_t>(superCount_) * superStride_, 16, &e)) {
    return false;
  }
  const uint64_t at = Le64(e);
  const std::string what = "super index entry " + Num(superEntry);
  // Index chunks must come in rising, non-overlapping order, so two super index entries cannot
  // hand out the same index chunk twice.
  if (at < cur_.ixFloor) {
    return file_.Fail(what + " points back to offset " + Num(at) + ", before the end of the previous index chunk (" +
                      Num(cur_.ixFloor) + ")");
  }
  // Testing at > size first keeps the unsigned subtraction from wrapping, here and in the size
  // check further down.
  if (at > size || size - at < 8 + kIndexHeaderBytes) {
    return file_.Fail(what + " points to offset " + Num(at) + ", where the file (" + Num(size) +
                      " bytes) has no room for an index chunk");
  }
  uint8_t h[8 + kIndexHeaderBytes];
  if (!file_.HeaderAt(at, h, sizeof h)) return false;
  const FourCC id = Le32(h);
  const uint32_t chunkSize = Le32(h + 4);
  // h starts with the 8-byte chunk header, so the type byte is h[11] here but h[3] in
  // SetSuperIndex. At least 2 longs are needed because Next takes 8 bytes per entry.
  if (static_cast<char>(id) != 'i' || static_cast<char>(id >> 8) != 'x' || h[11] != kIndexOfChunks ||
      Le16(h + 8) < 2 || chunkSize < kIndexHeaderBytes) {
    return file_.Fail(what + " points to offset " + Num(at) + ", where there is " + FourCCQuoted(id) +
                      " instead of a standard index chunk 'ix##'");
  }
  if (size - (at + 8) < chunkSize) {
    return file_.Fail("index chunk " + FourCCQuoted(id) + " at offset " + Num(at) + " claims " + Num(chunkSize) +
                      " bytes, but the file has only " + Num(size - (at + 8)) + " after its header");
  }
  cur_.ixStride = Le16(h + 8) * 4u;
  cur_.ixCount = Le32(h + 12);
  if ((chunkSize - kIndexHeaderBytes) / cur_.ixStride < cur_.ixCount) {
    return file_.Fail("index chunk " + FourCCQuoted(id) + " at offset " + Num(at) + " claims " + Num(cur_.ixCount) +
                      " entries, more than its " + Num(chunkSize) + " bytes hold");
  }
  cur_.ixBase = Le64(h + 20);
  cur_.ixEntries = at + 8 + kIndexHeaderBytes;
  cur_.ixNext = 0;
  cur_.ixFloor = at + 8 + chunkSize;
  return true;
}

bool OpenDmlWalker::Next(MovieChunk* chunk) {
  for (;;) {
    if (cur_.ixNext < cur_.ixCount) {
      const uint64_t n = cur_.ixNext++;
      const uint8_t* e;
      if (!file_.IndexBytes(cur_.ixEntries + n * cur_.ixStride, cur_.ixEntries + cur_.ixCount * cur_.ixStride, 8,
                            &e)) {
        return false;
      }
      const uint64_t data = cur_.ixBase + Le32(e);
      const uint32_t sizeWord = Le32(e + 4);
      const auto what = [&] {
        return "standard index entry " + Num(n) + " of super index entry " + Num(cur_.superNext - 1);
      };
      // The first test catches a 64-bit sum that wrapped round; the second keeps data - 8, the
      // start of the chunk's header, from going below zero.
      if (data < cur_.ixBase || data < 8) return file_.Fail(what() + " gives an impossible offset " + Num(data));
      Chunk c;
      if (!chunks_.At(data - 8, 0, what, &c)) return false;
      chunks_.Kind(c.id, &chunk->kind);
      chunk->offset = c.data();
      chunk->size = c.size;
      // Only the top bit of the size word is used; the size handed out comes from the chunk
      // itself.
      chunk->keyframe = (sizeWord & kIxNotKeyframe) == 0;
      return true;
    }
    // Running out of super index entries returns false with no error set, which is how callers
    // tell the end from a failure.
    if (cur_.superNext >= superCount_) return false;
    if (!LoadIx(cur_.superNext++)) return false;
  }
}

}  // namespace vuro::avi
