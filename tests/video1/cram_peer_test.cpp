// VUROMSVC across processes: its palettes and attach count are one for the whole system.
// What it does alike with RLE8 (handles, slots and the lock across processes) is in
// tests/modules/shared_table_test.cpp.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cram_module.h"
#include "module_fixture.h"
#include "test_support.h"
#include "vuro_platform.h"

namespace {

using testsupport::Answer;
using testsupport::ParseAnswer;

class CramPeerTest : public testsupport::ModuleTest {
 protected:
  CramPeerTest() : ModuleTest("VUROMSVC") {}
  LONG OpenHere(ULONG* h) { return OpenTracked(h, 8, 8, 8, nullptr); }
};

constexpr ULONG kDstBytes = 8 * 8 * 2;

// What a zeroed 8x8 destination holds after a fill of block 0 (rows 7-4, columns 0-3)
// with the colour given.
std::vector<BYTE> AfterFill(USHORT colour) {
  std::vector<BYTE> dst(kDstBytes, 0);
  for (size_t row = 4; row < 8; ++row)
    for (size_t col = 0; col < 4; ++col) memcpy(&dst[2 * (row * 8 + col)], &colour, 2);
  return dst;
}

// The palette lives in the shared slot: a change made by one process colours the frames
// that another decodes.
TEST_F(CramPeerTest, PaletteChangedElsewhereAppliesHere) {
  testsupport::Peer peer("VUROMSVC");
  ULONG h = 0;
  ASSERT_EQ(OpenHere(&h), CODEC_OK);
  const std::vector<BYTE> record = {0x00, 0x01,          // n = 1
                                    0x00, 0xFF, 0x00,    // entry 0: blue 0xFF, green 0
                                    0xFF, 0x00};         // red 0xFF, unused byte
  const Answer changed = ParseAnswer(peer.Ask("decompress " + std::to_string(h) + " 4 8 " + testsupport::HexOf(record)));
  EXPECT_EQ(changed.rc, CODEC_OK);
  const std::vector<BYTE> frame = {0x00, 0x80};  // fill, index 0
  std::vector<BYTE> dst(kDstBytes, 0);
  EXPECT_EQ(testsupport::Decompress(mod_.entry(), &h, frame.data(), static_cast<ULONG>(frame.size()),
                                    dst.data(), kDstBytes),
            CODEC_OK);
  EXPECT_EQ(dst, AfterFill(0x7C1F));
}

// The shared area as every process sees it.
CRAMSHARED Peek() {
  CRAMSHARED area{};
  EXPECT_EQ(PlatPeekSharedData("VUROMSVC", &area, sizeof area), sizeof area);
  return area;
}

TEST_F(CramPeerTest, AttachCountFollowsProcessesAndSlotsAreSharedState) {
  EXPECT_EQ(Peek().lAttachCount, 1);
  {
    testsupport::Peer peer("VUROMSVC");
    EXPECT_EQ(peer.Ask("open 12 8 16"), "0 1");
    const CRAMSHARED area = Peek();
    EXPECT_EQ(area.lAttachCount, 2);
    EXPECT_EQ(area.aInstances[0].ulInUse, 1u);
    EXPECT_EQ(area.aInstances[0].ulSrcWidth, 12u);
    EXPECT_EQ(area.aInstances[0].ulSrcHeight, 8u);
    EXPECT_EQ(area.aInstances[0].fSrc16Bit, 1u);
    EXPECT_EQ(peer.Ask("exit"), "bye");
    peer.Kill();
  }
  EXPECT_EQ(Peek().lAttachCount, 1);
  EXPECT_EQ(Close(1), CODEC_OK);
  // Close leaves the rest of the slot as it was.
  const CRAMSHARED area = Peek();
  EXPECT_EQ(area.aInstances[0].ulInUse, 0u);
  EXPECT_EQ(area.aInstances[0].ulSrcWidth, 12u);
}

}  // namespace
