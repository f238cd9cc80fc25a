// The module lock of Video 1 and RLE8 is one lock for every process: while another
// process holds it, an open here waits its full time, then gives up with -1 and takes no
// slot; once the lock is free again, open works.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

class SharedModuleLock : public testing::TestWithParam<const char*> {};

TEST_P(SharedModuleLock, HeldInAnotherProcessFailsOpenAfterItsWait) {
  testsupport::LoadedModule mod(GetParam());
  ASSERT_TRUE(mod.ok()) << mod.error();
  testsupport::Peer peer(GetParam());
  ASSERT_EQ(peer.Ask("lock"), "locked");
  ULONG h = 0;
  EXPECT_EQ(testsupport::OpenInstance(mod.entry(), &h, 16, 8, 8, nullptr), CODEC_ERR_FAILED);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(peer.Ask("unlock"), "unlocked");
  EXPECT_EQ(testsupport::OpenInstance(mod.entry(), &h, 16, 8, 8, nullptr), CODEC_OK);
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(mod(&h, MMIOM_CODEC_CLOSE), CODEC_OK);
}

INSTANTIATE_TEST_SUITE_P(Modules, SharedModuleLock, testing::Values("VUROMSVC", "VURORLE"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param);
                         });

}  // namespace
