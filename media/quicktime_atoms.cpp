// The atom walk: the file's top-level atoms, and each atom's header checked against its
// parent.
#include "quicktime_internal.h"

namespace vuro::qt {

bool Reader::ReadChild(uint64_t at, const ParentSpan& parent, Atom* out) {
  uint8_t h[16];
  if (!ReadAt(at, h, 8)) return false;
  Atom a;
  a.at = at;
  a.type = FourCCAt(h + 4);
  const uint32_t size32 = Be32(h);
  const uint64_t room = parent.end - at;
  const std::string where = parent.type == 0 ? std::string("the file") : "its parent " + FourCCQuoted(parent.type) +
                                                                             " at offset " + Num(parent.at);
  if (size32 == 1) {
    if (room < 16) return Fail("atom " + a.Name() + " has a 64-bit size, but " + where + " ends before it");
    if (!ReadAt(at + 8, h + 8, 8)) return false;
    a.size = Be64(h + 8);
    a.header = 16;
  } else if (size32 == 0) {
    a.size = room;  // to the end of the enclosing atom (of the file, at the top)
  } else {
    a.size = size32;
  }
  if (a.size < a.header) {
    return Fail("atom " + a.Name() + " gives a size of " + Num(a.size) + " bytes, less than its own " +
                Num(a.header) + "-byte header");
  }
  if (a.size > room) {
    if (parent.type != 0) {
      return Fail("atom " + a.Name() + " claims " + Num(a.size) + " bytes, more than " + where + " holds (" +
                  Num(room) + " from there)");
    }
    // A cut movie header cannot be trusted for anything; cut media data can.
    if (!options_.salvage || a.type == kMoov) {
      return Fail("atom " + a.Name() + " claims " + Num(a.size) + " bytes, but the file has only " + Num(room) +
                  " from there (cut short?)");
    }
    if (!openDamage_.cut.happened) {
      openDamage_.cut = MovieDamage::Event{true, a.at + room, 0,
                                           "atom " + a.Name() + " claims " + Num(a.size) +
                                               " bytes, but the file has only " + Num(room) + " from there"};
      damage_ = openDamage_;
    }
    a.size = room;
    if (a.size < a.header) return Fail("atom " + a.Name() + " is cut short inside its header");
  }
  *out = a;
  return true;
}

bool Reader::FindChild(const Atom& parent, FourCC type, Atom* out, bool* found) {
  *found = false;
  ChildWalk walk(ChildrenOf(parent));
  Atom c;
  while (walk.Next(*this, &c)) {
    if (!*found && c.type == type) {
      *out = c;
      *found = true;
    }
  }
  return !walk.failed();
}

bool Reader::Init() {
  if (size_ == 0) return Fail("empty file");
  Atom moov;
  bool haveMoov = false;
  ChildWalk top(ParentSpan{0, 0, 0, size_});
  Atom a;
  while (top.Next(*this, &a)) {
    if (!haveMoov && a.type == kMoov) {
      moov = a;
      haveMoov = true;
    }
  }
  if (top.failed()) return false;
  if (!haveMoov) return Fail("no movie header: the file has no 'moov' atom");
  if (!ParseMoov(moov)) return false;
  // The first sample is checked now, so that a movie whose tables point nowhere is refused
  // when it is opened.
  MovieChunk first;
  if (!Next(&first) && failed_) return false;
  Rewind();
  return true;
}

}  // namespace vuro::qt
