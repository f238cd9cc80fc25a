// Settings of the platform stand-in that hosts and tests choose; modules never call these.
#pragma once

#include "doscalls.h"

#ifdef __cplusplus
extern "C" {
#endif

// System-wide objects (shared data areas, shared semaphores) live in a namespace, so
// that independent hosts or test runs never share one table. Names are 1 to 40 of
// [A-Za-z0-9_-]. Must be set before the first module is loaded; returns 0 on success.
// Default: "vuro-<uid>".
DOSAPI int PlatSetNamespace(const char* pszNamespace);
DOSAPI const char* PlatGetNamespace(void);

// Directories searched by DosLoadModule for "<MODULE>.so", separated by ':'.
DOSAPI void PlatSetModulePath(const char* pszPath);

// Where DosBeep's tones go. The default sink waits for the tone's duration; an installed
// sink replaces that wait (it may wait itself). Null restores the default.
typedef void (*PLAT_TONESINK)(ULONG ulFrequencyHz, ULONG ulDurationMs, void* pvCtx);
DOSAPI void PlatSetToneSink(PLAT_TONESINK pfnSink, void* pvCtx);

// Copies the first cb bytes of a module's shared data area, if a live one exists.
// Returns the number of bytes copied (0 when there is no area). For inspection tools.
DOSAPI ULONG PlatPeekSharedData(const char* pszModName, void* pvBuf, ULONG cb);

// Removes the names of this namespace's shared data areas and returns how many it
// removed: those that no live process holds, whatever build made them, or with fHeldToo
// every one. For harnesses whose namespace carries their process id: at start, what the
// namespace holds was left by a dead process of the same id (and an area of a build of
// another word size would be refused rather than started clean); at exit, fHeldToo
// removes the names of its own areas, which stay mapped until they are closed.
DOSAPI ULONG PlatRemoveAreas(int fHeldToo);

#ifdef __cplusplus
}  // extern "C"
#endif
