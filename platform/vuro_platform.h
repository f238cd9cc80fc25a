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

// The platform's own waits for its system-wide locks (the loader lock, the semaphore
// table, the opener records, an area another process is setting up) end after this many
// milliseconds, at least 1000 (default 30000), with a message naming the holder: a
// stopped process must not stop every other. The modules' own lock waits are theirs.
DOSAPI void PlatSetWaitLimit(ULONG ulMs);

// Whether a module's area exists in this namespace; *pulLive gets the number of live
// processes attached, *pszNote why it cannot be used or that it is being set up (or "").
DOSAPI BOOL32 PlatQueryAreaUsers(const char* pszModName, ULONG* pulLive, char* pszNote, ULONG cbNote);

// The process holding a shared mutex semaphore, or 0 when it is free (or not shared).
DOSAPI ULONG PlatSemHolder(HMTX hmtx);
// "process 123 (vuro, stopped)" into pszBuf; returns the text's length.
DOSAPI ULONG PlatDescribeProcess(ULONG ulPid, char* pszBuf, ULONG cb);

// Opener records: who opened each instance of a module whose handles are system-wide, so
// that an instance whose opener is gone can be closed by another process. Hosts record
// through the client library; the modules know nothing of it. Take the lock around an
// open and its record, a close and its removal, and a search for instances to close; it
// waits at most the wait limit and then says who holds it.
typedef struct {
  ULONG ulPid;
  ULONG fAlive;  // still the process that opened it (same start time), not ended
} PLATOPENER;
DOSAPI APIRET PlatLockOpeners(char* pszErr, ULONG cbErr);
DOSAPI void PlatUnlockOpeners(void);
DOSAPI APIRET PlatSetOpener(const char* pszModName, ULONG ulHandle);  // this process
DOSAPI void PlatClearOpener(const char* pszModName, ULONG ulHandle);
// Around an open: PlatBeginOpen (the slots free now, bit h - 1 for handle h) before the
// module's open, then PlatSetOpener or, when the open failed, PlatEndOpen. An opener that
// dies in between leaves its begun open; the next holder of the lock calls PlatSettleOpens
// with the slots in use then, and a begun open of a dead opener becomes the record of the
// one slot taken since that no record names (none, or several: no record at all).
// ulSlotKey is what the open leaves in its slot's table entry (its picture size, say;
// 0: unknown), and pulSlotKeys (or null) the keys in the slots now, pulSlotKeys[h - 1]
// for each slot h in ulInUseMask: only slots of the begun open's key count. Opens made without the lock (PlatNoteUnrecordedOpen) can take a
// slot at any moment, so a begun open made before one of them is never settled.
DOSAPI APIRET PlatBeginOpen(const char* pszModName, ULONG ulFreeMask, ULONG ulSlotKey);
DOSAPI void PlatEndOpen(const char* pszModName);
DOSAPI ULONG PlatSettleOpens(const char* pszModName, ULONG ulInUseMask, const ULONG* pulSlotKeys);
DOSAPI void PlatNoteUnrecordedOpen(void);
// A record made before the module's area last started clean is none: that slot, if it
// is in use, was opened since by someone else.
DOSAPI BOOL32 PlatQueryOpener(const char* pszModName, ULONG ulHandle, PLATOPENER* pOpener);

#ifdef __cplusplus
}  // extern "C"
#endif
