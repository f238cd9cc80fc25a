// VURORLE across processes: its instance table and lock are one for the whole system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_fixture.h"
#include "test_support.h"

namespace {

using testsupport::Answer;
using testsupport::ParseAnswer;

class RlePeerTest : public testsupport::ModuleTest {
 protected:
  RlePeerTest() : ModuleTest("VURORLE") {}
  LONG OpenHere(ULONG* h) { return OpenTracked(h, 4, 2, 8, nullptr); }
};

// Two rows of 4: row 1 gets entry 0 in columns 0 and 1 (black: the palette is all zero).
const std::vector<BYTE> kFrame = {0x02, 0x00,   // run: 2 x entry 0
                                  0x00, 0x01};  // end of picture
constexpr ULONG kFrameDstBytes = 4 * 2 * 2;

TEST_F(RlePeerTest, HandleOpenedElsewhereDecodesAndClosesHere) {
  testsupport::Peer peer("VURORLE");
  const Answer opened = ParseAnswer(peer.Ask("open 4 2 8"));
  ASSERT_EQ(opened.rc, CODEC_OK);
  ULONG h = std::stoul(opened.value);
  ASSERT_EQ(h, 1u);
  std::vector<BYTE> dst(kFrameDstBytes, 0xAB);
  EXPECT_EQ(testsupport::Decompress(mod_.entry(), &h, kFrame.data(), static_cast<ULONG>(kFrame.size()),
                                    dst.data(), kFrameDstBytes),
            CODEC_OK);
  EXPECT_EQ(dst[8], 0);   // row 1, column 0
  EXPECT_EQ(dst[12], 0xAB);  // row 1, column 2: untouched
  EXPECT_EQ(mod_(&h, MMIOM_CODEC_CLOSE), CODEC_OK);
  EXPECT_EQ(peer.Ask("close 1"), "6505");
}

TEST_F(RlePeerTest, HandleOpenedHereDecodesAndClosesElsewhere) {
  ULONG h = 0;
  ASSERT_EQ(OpenHere(&h), CODEC_OK);
  std::vector<BYTE> expected(kFrameDstBytes, 0);  // the peer decodes into a zeroed buffer
  ASSERT_EQ(testsupport::Decompress(mod_.entry(), &h, kFrame.data(), static_cast<ULONG>(kFrame.size()),
                                    expected.data(), kFrameDstBytes),
            CODEC_OK);
  testsupport::Peer peer("VURORLE");
  const std::string handle = std::to_string(h);
  const Answer decoded = ParseAnswer(
      peer.Ask("decompress " + handle + " 0 " + std::to_string(kFrameDstBytes) + " " + testsupport::HexOf(kFrame)));
  EXPECT_EQ(decoded.rc, CODEC_OK);
  EXPECT_EQ(decoded.value, testsupport::HashText(expected));
  EXPECT_EQ(peer.Ask("close " + handle), "0");
  ULONG word = h;
  EXPECT_EQ(mod_(&word, MMIOM_CODEC_CLOSE), CODEC_ERR_INVALID_HANDLE);
}

TEST_F(RlePeerTest, SixteenInstancesAcrossAllProcesses) {
  testsupport::Peer peer("VURORLE");
  std::vector<std::string> peerHandles;
  for (int i = 0; i < 10; ++i) {
    ULONG h = 0;
    ASSERT_EQ(OpenHere(&h), CODEC_OK);
  }
  for (int i = 0; i < 6; ++i) {
    const Answer a = ParseAnswer(peer.Ask("open 4 2 8"));
    ASSERT_EQ(a.rc, CODEC_OK);
    peerHandles.push_back(a.value);
  }
  EXPECT_EQ(ParseAnswer(peer.Ask("open 4 2 8")).rc, CODEC_ERR_NO_SLOT);
  ULONG h = 0;
  EXPECT_EQ(OpenHere(&h), CODEC_ERR_NO_SLOT);
  EXPECT_EQ(h, 0u);
  // A slot the peer frees is the one the next open here takes.
  EXPECT_EQ(peer.Ask("close " + peerHandles[2]), "0");
  ASSERT_EQ(OpenHere(&h), CODEC_OK);
  EXPECT_EQ(std::to_string(h), peerHandles[2]);
  for (size_t i = 0; i < peerHandles.size(); ++i) {
    if (i == 2) continue;
    EXPECT_EQ(peer.Ask("close " + peerHandles[i]), "0");
  }
}

TEST_F(RlePeerTest, LockHolderKilledDoesNotBlockOpen) {
  {
    testsupport::Peer peer("VURORLE");
    ASSERT_EQ(peer.Ask("lock"), "locked");
    peer.Kill();
  }
  ULONG h = 0;
  EXPECT_EQ(OpenHere(&h), CODEC_OK);
  EXPECT_NE(h, 0u);
}

}  // namespace
