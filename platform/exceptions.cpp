// Per-thread exception handler chains. The processor's illegal-instruction signal is
// delivered to the calling thread's chain while any registration exists.
#include <signal.h>
#include <string.h>

#include <mutex>

#include "platform_internal.h"

namespace {

thread_local PEXCEPTIONREGISTRATIONRECORD t_chain = nullptr;
std::mutex g_installMutex;
int g_registrations = 0;
struct sigaction g_previous;

void OnIllegalInstruction(int, siginfo_t* info, void* context) {
  EXCEPTIONREPORTRECORD report;
  memset(&report, 0, sizeof report);
  report.ExceptionNum = XCPT_ILLEGAL_INSTRUCTION;
  report.ExceptionAddress = info != nullptr ? info->si_addr : nullptr;
  for (PEXCEPTIONREGISTRATIONRECORD r = t_chain; r != nullptr; r = r->prev_structure) {
    if (r->ExceptionHandler(&report, r, context, nullptr) == XCPT_CONTINUE_EXECUTION) return;
  }
  // Nobody took it: let the previous disposition have it when the instruction re-runs.
  sigaction(SIGILL, &g_previous, nullptr);
}

}  // namespace

DOSAPI APIRET DosSetExceptionHandler(PEXCEPTIONREGISTRATIONRECORD reg) {
  if (reg == nullptr) return ERROR_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(g_installMutex);
    if (g_registrations++ == 0) {
      struct sigaction sa;
      memset(&sa, 0, sizeof sa);
      sa.sa_sigaction = OnIllegalInstruction;
      sa.sa_flags = SA_SIGINFO;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGILL, &sa, &g_previous);
    }
  }
  reg->prev_structure = t_chain;
  t_chain = reg;
  return NO_ERROR;
}

DOSAPI APIRET DosUnsetExceptionHandler(PEXCEPTIONREGISTRATIONRECORD reg) {
  // Handlers registered after reg go with it, as when a frame is unwound.
  PEXCEPTIONREGISTRATIONRECORD r = t_chain;
  while (r != nullptr && r != reg) r = r->prev_structure;
  if (r == nullptr) return ERROR_INVALID_HANDLE;
  int removed = 0;
  while (t_chain != reg) {
    t_chain = t_chain->prev_structure;
    ++removed;
  }
  t_chain = reg->prev_structure;
  ++removed;
  std::lock_guard<std::mutex> lock(g_installMutex);
  g_registrations -= removed;
  if (g_registrations == 0) sigaction(SIGILL, &g_previous, nullptr);
  return NO_ERROR;
}
