// No usable index: the movi lists walked chunk by chunk.
#include "avi_internal.h"

namespace vuro::avi {

void ScanWalker::Enter(const Chunk& movi) {
  cur_.depth = 1;
  cur_.lists[0] = ChildWalk(RiffFile::ChildrenOf(movi));
}

// Moves the scan to the next movi list: first the one of RIFF 'AVI ', then those of the
// RIFF 'AVIX' chunks that follow it. False at the end (no error) or on error.
bool ScanWalker::NextSegment() {
  if (!cur_.started) {
    cur_.started = true;
    cur_.nextTop = riffEnd_;
    Enter(movi_);
    return true;
  }
  const uint64_t size = file_.size();
  while (size - cur_.nextTop >= 12) {
    uint8_t h[12];
    if (!file_.HeaderAt(cur_.nextTop, h, sizeof h)) return false;
    // Whatever trails the last RIFF is not part of the movie.
    if (Le32(h) != kRiff || Le32(h + 8) != kAvix) return false;
    Chunk riff;
    if (!file_.ReadChild(cur_.nextTop, file_.WholeFile(), &riff)) return false;
    cur_.nextTop = RiffFile::After(riff, size);
    Chunk movi;
    bool found = false;
    if (!file_.FindChild(riff, kList, kMovi, &movi, &found)) return false;
    if (!found) continue;
    Enter(movi);
    return true;
  }
  return false;
}

bool ScanWalker::Next(MovieChunk* chunk) {
  for (;;) {
    if (cur_.depth == 0) {
      if (!NextSegment()) return false;
      continue;
    }
    ChildWalk& list = cur_.lists[cur_.depth - 1];
    Chunk c;
    if (!list.Next(file_, &c)) {
      if (list.failed()) return false;
      --cur_.depth;  // this list is done; a few stray bytes at its end are ignored
      continue;
    }
    if (c.IsList(kRec)) {
      if (cur_.depth > kMaxRecDepth) {
        return file_.Fail("'rec ' lists nested more than " + Num(kMaxRecDepth) + " deep at offset " + Num(c.at));
      }
      cur_.lists[cur_.depth++] = ChildWalk(RiffFile::ChildrenOf(c));
      continue;
    }
    MovieChunk::Kind kind;
    if (c.id == kList || c.id == kRiff || !chunks_.Kind(c.id, &kind)) continue;
    chunk->kind = kind;
    chunk->offset = c.data();
    chunk->size = c.size;
    chunk->keyframe = true;
    return true;
  }
}

}  // namespace vuro::avi
