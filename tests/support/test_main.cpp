// Every test binary runs in a namespace of its own, so test runs in parallel never share
// a system-wide table, and loads the modules of this build.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "test_support.h"
#include "vuro_platform.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--peer") return testsupport::RunPeer(argc - 2, argv + 2);
  if (argc >= 3 && std::string(argv[1]) == "--child") return testsupport::RunChild(argc - 2, argv + 2);
  char ns[64];
  snprintf(ns, sizeof ns, "t%ld", static_cast<long>(getpid()));
  PlatSetNamespace(ns);
  PlatSetModulePath(VURO_TEST_MODULE_DIR);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
