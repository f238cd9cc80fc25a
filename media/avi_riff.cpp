// RIFF chunk headers, each checked against its parent, and the video stream's ids.
#include "avi_internal.h"

namespace vuro::avi {

namespace {

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stream number of a data chunk id such as "01dc", or -1.
int StreamOf(FourCC id) {
  // The id is little-endian, so its low byte is the first character. The digits are hexadecimal:
  // "1Fdc" gives 1 * 16 + 15 = 31.
  const int hi = HexValue(static_cast<uint8_t>(id));
  const int lo = HexValue(static_cast<uint8_t>(id >> 8));
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

bool RiffFile::ReadChild(uint64_t at, const ParentSpan& within, Chunk* out) {
  const uint64_t end = within.end;
  const auto parent = [&] {
    return within.type == 0 ? std::string("the file")
                            : (within.type == kAvi || within.type == kAvix ? "RIFF " : "list ") +
                                  FourCCQuoted(within.type) + " at offset " + Num(within.at);
  };
  uint8_t h[12];
  if (end - at < 8) return FailAt(at, "incomplete chunk header at offset " + Num(at) + " in " + parent());
  if (!HeaderAt(at, h, 8)) return false;
  out->at = at;
  out->id = Le32(h);
  out->size = Le32(h + 4);
  out->form = 0;
  out->clamped = false;
  const uint64_t room = end - (at + 8);
  if (room < out->size) {
    const std::string what = "chunk " + FourCCQuoted(out->id) + " at offset " + Num(at) + " claims " +
                             Num(out->size) + " bytes, but " + parent() + " has only " + Num(room) + " left";
    if (!salvage_ || (out->id != kList && out->id != kRiff)) return FailAt(at, what);
    // What a list holds up to its parent's end is still read, chunk by chunk.
    out->size = static_cast<uint32_t>(room);
    out->clamped = true;
    NoteCut(end, what);
  }
  if (out->id == kRiff || out->id == kList) {
    if (out->size < 4) {
      return Fail("list at offset " + Num(at) + " is too short to hold its type (" + Num(out->size) + " bytes)");
    }
    if (!HeaderAt(at + 8, h + 8, 4)) return false;
    out->form = Le32(h + 8);
  }
  return true;
}

bool RiffFile::FindChild(const Chunk& list, FourCC id, FourCC form, Chunk* out, bool* found) {
  *found = false;
  ChildWalk walk(ChildrenOf(list));
  Chunk c;
  while (walk.Next(*this, &c)) {
    if (c.id == id && (form == 0 || c.form == form)) {
      *out = c;
      *found = true;
      return true;
    }
  }
  return !walk.failed();
}

bool VideoChunks::Kind(FourCC id, MovieChunk::Kind* kind) const {
  // Ids that do not start with two hex digits give -1 and are turned away here; *kind is left
  // untouched whenever the result is false.
  if (StreamOf(id) != static_cast<int>(video_.streamIndex)) return false;
  const char a = static_cast<char>(id >> 16), b = static_cast<char>(id >> 24);
  if (a == 'd' && (b == 'c' || b == 'b')) {
    *kind = MovieChunk::kFrame;
    return true;
  }
  if (a == 'p' && b == 'c') {
    *kind = MovieChunk::kPaletteChange;
    return true;
  }
  return false;
}

}  // namespace vuro::avi
