// The processor probe the modules run at attach to choose a build: an instruction the
// processor lacks raises the illegal-instruction exception, which the handler turns into
// a jump back. Compiled into each module; no module links another.
#pragma once

#include <setjmp.h>

#include "doscalls.h"

namespace modkit {

inline sigjmp_buf g_probeResume;

inline ULONG ProbeHandler(PEXCEPTIONREPORTRECORD report, PEXCEPTIONREGISTRATIONRECORD, PVOID, PVOID) {
  if (report->ExceptionNum == XCPT_ILLEGAL_INSTRUCTION) siglongjmp(g_probeResume, -1);
  return XCPT_CONTINUE_SEARCH;
}

// Runs pfnTry under an exception handler: 1 when it completes, 0 when it raises the
// illegal-instruction exception.
inline ULONG ProbeInstruction(void (*pfnTry)(void)) {
  EXCEPTIONREGISTRATIONRECORD reg{nullptr, ProbeHandler};
  DosSetExceptionHandler(&reg);
  volatile ULONG result = 0;
  if (sigsetjmp(g_probeResume, 1) == 0) {
    pfnTry();
    result = 1;
  }
  DosUnsetExceptionHandler(&reg);
  return result;
}

}  // namespace modkit
