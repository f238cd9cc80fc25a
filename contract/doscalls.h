// The control-program services the modules call. The platform library implements them;
// a real OS/2 build would take them from the system instead.
#pragma once

#include "codec_contract.h"

#if defined(DOSCALLS_BUILD)
#define DOSAPI __attribute__((visibility("default")))
#else
#define DOSAPI
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef ULONG APIRET;
typedef ULONG HMTX;
typedef ULONG HMODULE;
typedef ULONG BOOL32;
typedef void (*PFN)(void);  // any procedure; cast to its real type

#define NO_ERROR 0u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_TOO_MANY_SEMAPHORES 100u
#define ERROR_NOT_OWNER 288u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_TIMEOUT 640u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_INIT_ROUTINE_FAILED 295u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_SHARED_AREA 303u  // a shared data area could not be attached

#define DC_SEM_SHARED 0x1u
#define SEM_INDEFINITE_WAIT 0xFFFFFFFFu

// Mutex semaphores. With DC_SEM_SHARED the handle is valid in every process of the
// system, and a holder that dies does not keep the lock.
DOSAPI APIRET DosCreateMutexSem(const char* pszName, HMTX* phmtx, ULONG flAttr, BOOL32 fState);
// Adds the calling process as a user of an existing shared semaphore.
DOSAPI APIRET DosOpenMutexSem(const char* pszName, HMTX* phmtx);
DOSAPI APIRET DosRequestMutexSem(HMTX hmtx, ULONG ulTimeoutMs);
DOSAPI APIRET DosReleaseMutexSem(HMTX hmtx);
DOSAPI APIRET DosCloseMutexSem(HMTX hmtx);

// Exceptions: a per-thread chain of registration records that live in the caller's frame.
#define XCPT_CONTINUE_SEARCH 0x00000000
#define XCPT_CONTINUE_EXECUTION 0xFFFFFFFF
#define XCPT_ILLEGAL_INSTRUCTION 0xC000001Cu

typedef struct _EXCEPTIONREPORTRECORD {
  ULONG ExceptionNum;
  ULONG fHandlerFlags;
  struct _EXCEPTIONREPORTRECORD* NestedExceptionReportRecord;
  PVOID ExceptionAddress;
  ULONG cParameters;
  ULONG ExceptionInfo[4];
} EXCEPTIONREPORTRECORD, *PEXCEPTIONREPORTRECORD;

struct _EXCEPTIONREGISTRATIONRECORD;
typedef ULONG (*ERR)(PEXCEPTIONREPORTRECORD report, struct _EXCEPTIONREGISTRATIONRECORD* reg,
                     PVOID context, PVOID dispatcherContext);

typedef struct _EXCEPTIONREGISTRATIONRECORD {
  struct _EXCEPTIONREGISTRATIONRECORD* prev_structure;
  ERR ExceptionHandler;
} EXCEPTIONREGISTRATIONRECORD, *PEXCEPTIONREGISTRATIONRECORD;

DOSAPI APIRET DosSetExceptionHandler(PEXCEPTIONREGISTRATIONRECORD reg);
DOSAPI APIRET DosUnsetExceptionHandler(PEXCEPTIONREGISTRATIONRECORD reg);

// Sounds a tone and returns when it has ended.
DOSAPI APIRET DosBeep(ULONG ulFrequencyHz, ULONG ulDurationMs);

// The data area that a module shares with every process that has it loaded. A module
// attaches it first thing in its attach routine and detaches it last in its detach
// routine. The area starts zeroed when no live process has it attached.
DOSAPI APIRET DosAttachSharedData(HMODULE hmod, ULONG cb, PVOID* ppv);
DOSAPI APIRET DosDetachSharedData(HMODULE hmod);

// Module loading, as the system does it for hosts.
DOSAPI APIRET DosLoadModule(char* pszErr, ULONG cbErr, const char* pszModName, HMODULE* phmod);
DOSAPI APIRET DosQueryProcAddr(HMODULE hmod, ULONG ordinal, const char* pszName, PFN* ppfn);
DOSAPI APIRET DosFreeModule(HMODULE hmod);

#ifdef __cplusplus
}  // extern "C"
#endif

// What every module exports besides its codec procedure: the load and unload routine,
// called with flag 0 at a process's attach and any other value at its detach.
#define MODULE_INITTERM_NAME "ModuleInitTerm"
typedef ULONG (*PFNINITTERM)(HMODULE hmod, ULONG ulFlag);
