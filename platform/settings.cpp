// Host-side settings: namespace, tone sink; and DosBeep.
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform_internal.h"
#include "vuro_platform.h"

namespace {

std::mutex g_settingsMutex;
std::string g_namespace;
bool g_frozen = false;
PLAT_TONESINK g_toneSink = nullptr;
void* g_toneCtx = nullptr;
thread_local std::string t_lastAreaError;
thread_local bool t_lastAreaBusy = false;

}  // namespace

bool plat::ValidName(const char* s, size_t maxLength, const char* punctuation) {
  if (s == nullptr) return false;
  size_t n = 0;
  for (; s[n] != '\0'; ++n) {
    const char c = s[n];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    strchr(punctuation, c) != nullptr;
    // With maxLength 40, the character at index 40 is refused, so the scan never runs further into
    // an overlong string.
    if (!ok || n >= maxLength) return false;
  }
  return n > 0;
}

std::string plat::Namespace() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  if (g_namespace.empty()) g_namespace = "vuro-" + std::to_string(geteuid());
  return g_namespace;
}

void plat::FreezeNamespace() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_frozen = true;
}

void plat::SetLastAreaError(const std::string& message, bool busy) {
  t_lastAreaError = message;
  t_lastAreaBusy = busy;
}

std::string plat::TakeLastAreaError(bool* busy) {
  std::string m;
  m.swap(t_lastAreaError);
  if (busy != nullptr) *busy = t_lastAreaBusy;
  t_lastAreaBusy = false;
  return m;
}

DOSAPI int PlatSetNamespace(const char* pszNamespace) {
  if (pszNamespace == nullptr || !plat::ValidName(pszNamespace, plat::kNamespaceMax, "_-")) return -1;
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  // Repeating the name already in force still succeeds after the freeze.
  if (g_frozen && g_namespace != pszNamespace) return -1;
  g_namespace = pszNamespace;
  return 0;
}

DOSAPI const char* PlatGetNamespace(void) {
  static thread_local std::string copy;
  // The per-thread copy keeps the returned pointer valid until this thread's next call.
  copy = plat::Namespace();
  return copy.c_str();
}

DOSAPI void PlatSetToneSink(PLAT_TONESINK pfnSink, void* pvCtx) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_toneSink = pfnSink;
  g_toneCtx = pvCtx;
}

DOSAPI APIRET DosBeep(ULONG ulFrequencyHz, ULONG ulDurationMs) {
  PLAT_TONESINK sink;
  void* ctx;
  {
    // Copied as a matching pair, then called unlocked, so a sink may itself change the settings
    // without deadlock.
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    sink = g_toneSink;
    ctx = g_toneCtx;
  }
  if (sink != nullptr) {
    sink(ulFrequencyHz, ulDurationMs, ctx);
    return NO_ERROR;
  }
  // No speaker here: the caller still waits as long as the tone lasts.
  timespec ts{static_cast<time_t>(ulDurationMs / 1000), static_cast<long>(ulDurationMs % 1000) * 1000000L};
  // An interrupted sleep leaves the remaining time in ts, so the loop waits only for the rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
  return NO_ERROR;
}
