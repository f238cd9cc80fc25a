// VURO_ASSERT: invariants the modules' code relies on (a position never past the source
// length, a cursor inside the picture), checked where faults are hunted and compiled out
// of the builds that ship. The sanitizer, fuzz and Debug builds define VURO_ASSERTS=1;
// elsewhere the condition is not even evaluated, so it must have no side effects, and a
// module carries neither the check nor its message.
#pragma once

#if defined(VURO_ASSERTS) && VURO_ASSERTS
#include <stdio.h>
#include <stdlib.h>

namespace modkit {

[[noreturn]] inline void InvariantBroken(const char* what, const char* file, int line) {
  fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  abort();
}

}  // namespace modkit

#define VURO_ASSERT(cond) ((cond) ? static_cast<void>(0) : modkit::InvariantBroken(#cond, __FILE__, __LINE__))
#else
#define VURO_ASSERT(cond) static_cast<void>(sizeof(!(cond)))
#endif
