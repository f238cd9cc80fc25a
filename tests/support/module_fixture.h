// A codec module loaded for one test, as a host drives it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"
#include "vuro_platform.h"

namespace testsupport {

// Tones a module sounds reach this instead of being waited for.
struct Tones {
  int count = 0;
  ULONG hz = 0, ms = 0;  // the last one
};
inline void CountTone(ULONG hz, ULONG ms, void* ctx) {
  auto* t = static_cast<Tones*>(ctx);
  ++t->count;
  t->hz = hz;
  t->ms = ms;
}

// The module is loaded for the test and its tones counted; every handle the test opened
// here is closed at the end, so the system-wide table is empty for the next test.
class ModuleTest : public testing::Test {
 protected:
  explicit ModuleTest(const char* module) : mod_(module) {}
  void SetUp() override {
    ASSERT_TRUE(mod_.ok()) << mod_.error();
    PlatSetToneSink(CountTone, &tones_);
  }
  void TearDown() override {
    for (ULONG h : opened_) {
      ULONG word = h;
      mod_(&word, MMIOM_CODEC_CLOSE);
    }
    PlatSetToneSink(nullptr, nullptr);
  }
  // Opens an instance with a source header and remembers it for clean-up; returns the
  // module's result, *h the handle (0 when none was given).
  LONG OpenTracked(ULONG* h, ULONG cx, ULONG cy, USHORT bits, const RGB2* palette) {
    *h = 0;
    const LONG rc = OpenInstance(mod_.entry(), h, cx, cy, bits, palette);
    if (*h != 0) opened_.push_back(*h);
    return rc;
  }
  // The same where the open must work; returns the handle.
  ULONG Open(ULONG cx, ULONG cy, USHORT bits = 8, const RGB2* palette = nullptr) {
    ULONG h = 0;
    EXPECT_EQ(OpenTracked(&h, cx, cy, bits, palette), CODEC_OK);
    return h;
  }
  LONG Close(ULONG h) {
    ULONG word = h;
    return mod_(&word, MMIOM_CODEC_CLOSE);
  }

  LoadedModule mod_;
  std::vector<ULONG> opened_;
  Tones tones_;
};

}  // namespace testsupport
