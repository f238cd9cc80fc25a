// A module whose writable data is shared system-wide, for testing the loader's areas.
#include <signal.h>
#include <stdlib.h>

#include "codec_module.h"

struct PlatTestShared {
  ULONG ulValue;
  LONG lAttachCount;
};

static PlatTestShared* g_shared;

MODULE_EXPORT ULONG ModuleInitTerm(HMODULE hmod, ULONG ulFlag) {
  if (ulFlag == 0) {
    // A process stopped while the loader runs this routine: it holds the loader lock.
    if (getenv("PLATTEST_STOP_IN_INIT") != nullptr) raise(SIGSTOP);
    PVOID pv = nullptr;
    if (DosAttachSharedData(hmod, sizeof(PlatTestShared), &pv) != NO_ERROR) return 0;
    g_shared = static_cast<PlatTestShared*>(pv);
    g_shared->lAttachCount += 1;
    return 1;
  }
  g_shared->lAttachCount -= 1;
  DosDetachSharedData(hmod);
  return 1;
}

MODULE_EXPORT PlatTestShared* PlatTestArea() { return g_shared; }
