// The one way media/ walks nested chunks (RIFF lists, QuickTime atoms): the children of a
// parent, one after another, each checked against what the parent has left before the
// reader looks inside it. Code after a walk may rely on child.end <= parent.end.
#pragma once

#include <stdint.h>

#include "fourcc.h"

namespace vuro {

// A parent as its children's checks and messages see it.
struct ParentSpan {
  FourCC type = 0;     // its list or atom type; 0 for the file itself
  uint64_t at = 0;     // offset of its header
  uint64_t begin = 0;  // where its first child's header starts
  uint64_t end = 0;    // where it ends (begin <= end)
};

// Children are read with a Format's two calls:
//   bool ReadChild(uint64_t at, const ParentSpan& parent, Child* out)
//     reads the header at `at` (at least kChildHeaderBytes of the parent are left there)
//     and refuses, failing the reader, a child that claims more than the parent has left
//     (or, in salvage, cuts it to what is there); so every child lies inside its parent.
//   uint64_t After(const Child& child, uint64_t parentEnd)
//     where the next child's header starts, not past parentEnd.
class ChildWalk {
 public:
  // Every chunk or atom header is at least this long; fewer bytes at a parent's end are
  // stray bytes, not a child.
  static constexpr uint64_t kChildHeaderBytes = 8;

  ChildWalk() = default;
  explicit ChildWalk(const ParentSpan& parent) : parent_(parent), pos_(parent.begin) {}

  // The next child. False at the parent's end, or when ReadChild refused the child
  // (failed() then true, and pos() is where it starts; another Next reads it again).
  template <class Format, class Child>
  bool Next(Format& format, Child* child) {
    failed_ = false;
    if (parent_.end - pos_ < kChildHeaderBytes) return false;
    if (!format.ReadChild(pos_, parent_, child)) {
      failed_ = true;
      return false;
    }
    pos_ = format.After(*child, parent_.end);
    return true;
  }

  // The last Next stopped at a child ReadChild refused.
  bool failed() const { return failed_; }
  uint64_t pos() const { return pos_; }

 private:
  ParentSpan parent_;
  uint64_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace vuro
