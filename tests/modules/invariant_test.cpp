// VURO_ASSERT: live in the sanitizer, fuzz and Debug builds, where a broken invariant must
// stop the process with a message that names it; compiled out elsewhere, where the
// condition must not even be evaluated.
#include <gtest/gtest.h>

#include "vuro_assert.h"

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VURO_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VURO_TEST_SANITIZED 1
#endif

#if defined(VURO_TEST_SANITIZED)
static_assert(VURO_ASSERTS, "a sanitizer build checks the invariants");
#endif

#if defined(VURO_ASSERTS) && VURO_ASSERTS
TEST(Invariants, ABrokenOneStopsTheProcessAndSaysWhich) {
  int rows = 3;
  EXPECT_DEATH(VURO_ASSERT(rows < 2), "invariant broken: rows < 2");
  VURO_ASSERT(rows == 3);  // a kept one costs nothing but the test
}
#else
TEST(Invariants, CompiledOutTheConditionIsNotEvaluated) {
  int evaluated = 0;
  VURO_ASSERT(++evaluated == 2);
  EXPECT_EQ(evaluated, 0);
}
#endif

}  // namespace
