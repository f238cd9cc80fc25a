// VUROMSVC across processes: its instance table, palettes and lock are one for the whole
// system, and a process that dies holding the lock does not keep it.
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
using testsupport::HashText;
using testsupport::ParseAnswer;

class CramPeerTest : public testsupport::ModuleTest {
 protected:
  CramPeerTest() : ModuleTest("VUROMSVC") {}
  LONG OpenHere(ULONG* h, USHORT bits = 8) { return OpenTracked(h, 8, 8, bits, nullptr); }
};

// An 8x8 frame: block 0 (rows 7-4, columns 0-3) filled, in 16 bits with 0x8123.
const std::vector<BYTE> kFill = {0x23, 0x81};  // fill; then the source ends
constexpr ULONG kDstBytes = 8 * 8 * 2;

// What a zeroed 8x8 destination holds after kFill with the colour given.
std::vector<BYTE> AfterFill(USHORT colour) {
  std::vector<BYTE> dst(kDstBytes, 0);
  for (size_t row = 4; row < 8; ++row)
    for (size_t col = 0; col < 4; ++col) memcpy(&dst[2 * (row * 8 + col)], &colour, 2);
  return dst;
}

TEST_F(CramPeerTest, HandleOpenedElsewhereDecodesHereAndClosesInAThird) {
  testsupport::Peer opener("VUROMSVC");
  testsupport::Peer closer("VUROMSVC");
  const Answer opened = ParseAnswer(opener.Ask("open 8 8 16"));
  ASSERT_EQ(opened.rc, CODEC_OK);
  ULONG h = std::stoul(opened.value);
  ASSERT_EQ(h, 1u);

  std::vector<BYTE> dst(kDstBytes, 0);
  EXPECT_EQ(testsupport::Decompress(mod_.entry(), &h, kFill.data(), static_cast<ULONG>(kFill.size()),
                                    dst.data(), kDstBytes),
            CODEC_OK);
  EXPECT_EQ(dst, AfterFill(0x8123));

  const Answer there = ParseAnswer(closer.Ask("decompress 1 0 " + std::to_string(kDstBytes) + " " + testsupport::HexOf(kFill)));
  EXPECT_EQ(there.rc, CODEC_OK);
  EXPECT_EQ(there.value, HashText(AfterFill(0x8123)));
  EXPECT_EQ(closer.Ask("close 1"), "0");
  EXPECT_EQ(opener.Ask("close 1"), "6505");
  EXPECT_EQ(testsupport::Decompress(mod_.entry(), &h, kFill.data(), static_cast<ULONG>(kFill.size()),
                                    dst.data(), kDstBytes),
            CODEC_ERR_INVALID_HANDLE);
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

TEST_F(CramPeerTest, SixteenInstancesHeldByTwoProcessesFillTheTable) {
  testsupport::Peer peer("VUROMSVC");
  for (ULONG i = 1; i <= 10; ++i) EXPECT_EQ(peer.Ask("open 8 8 8"), "0 " + std::to_string(i));
  for (ULONG i = 11; i <= 16; ++i) {
    ULONG h = 0;
    EXPECT_EQ(OpenHere(&h), CODEC_OK);
    EXPECT_EQ(h, i);
  }
  ULONG h = 0;
  EXPECT_EQ(OpenHere(&h), CODEC_ERR_NO_SLOT);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(peer.Ask("open 8 8 8"), "5614 0");
  EXPECT_EQ(peer.Ask("close 3"), "0");
  EXPECT_EQ(OpenHere(&h), CODEC_OK);
  EXPECT_EQ(h, 3u);
}

TEST_F(CramPeerTest, InstancesOutliveTheProcessThatOpenedThem) {
  testsupport::Peer peer("VUROMSVC");
  for (ULONG i = 1; i <= 16; ++i) ASSERT_EQ(peer.Ask("open 8 8 8"), "0 " + std::to_string(i));
  EXPECT_EQ(peer.Ask("exit"), "bye");
  peer.Kill();  // reaps it
  ULONG h = 0;
  EXPECT_EQ(OpenHere(&h), CODEC_ERR_NO_SLOT);
  EXPECT_EQ(Close(5), CODEC_OK);
  EXPECT_EQ(OpenHere(&h), CODEC_OK);
  EXPECT_EQ(h, 5u);
  for (ULONG i = 1; i <= 16; ++i) EXPECT_EQ(Close(i), CODEC_OK) << "handle " << i;
  opened_.clear();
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

TEST_F(CramPeerTest, HolderKilledWithTheLockDoesNotBlockNextOpen) {
  testsupport::Peer peer("VUROMSVC");
  ASSERT_EQ(peer.Ask("lock"), "locked");
  peer.Kill();
  ULONG h = 0;
  EXPECT_EQ(OpenHere(&h), CODEC_OK);
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(Close(h), CODEC_OK);
  opened_.clear();
}

}  // namespace
