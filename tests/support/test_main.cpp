// Every test binary runs in a namespace of its own, so test runs in parallel never share
// a system-wide table, and loads the modules of this build.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "test_support.h"
#include "vuro_platform.h"

int main(int argc, char** argv) {
  // Tests look for the areas in /dev/shm, their own namespace's: a runtime folder of the
  // session running them would put the areas elsewhere (a test sets one where it means to).
  unsetenv("XDG_RUNTIME_DIR");
  if (argc >= 2 && std::string(argv[1]) == "--peer") return testsupport::RunPeer(argc - 2, argv + 2);
  if (argc >= 3 && std::string(argv[1]) == "--child") return testsupport::RunChild(argc - 2, argv + 2);
  // The process id alone is not enough: a child of an earlier binary that had this id
  // may still hold that binary's areas. The clock's nanoseconds tell the two runs apart.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char ns[64];
  snprintf(ns, sizeof ns, "t%ld-%lx", static_cast<long>(getpid()), static_cast<unsigned long>(now.tv_nsec));
  PlatSetNamespace(ns);
  // What this run leaves would only fill /dev/shm.
  atexit([] { PlatRemoveAreas(1); });
  PlatSetModulePath(VURO_TEST_MODULE_DIR);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
