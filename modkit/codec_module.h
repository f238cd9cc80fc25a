// What the three modules do alike: handle checks, the slot claim and release under the
// module lock, the name queries and the shape of the message dispatch. Compiled into
// each module; no module links another.
#pragma once

#include <string.h>

#include "codec_contract.h"
#include "doscalls.h"

#if defined(__GNUC__)
#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define MODULE_EXPORT extern "C"
#endif

namespace modkit {

// Lock waits, as long for every module.
inline constexpr ULONG kOpenWaitMs = 5000;
inline constexpr ULONG kCloseWaitMs = 10000;

// Slot index named by a handle word, or -1 when the pointer is null or the word is not
// 1 to 16. Says nothing about whether the slot is in use.
inline int SlotIndex(const ULONG* phCodec) {
  if (phCodec == nullptr) return -1;
  const ULONG h = *phCodec;
  if (h == 0 || h > CODEC_MAX_INSTANCES) return -1;
  return static_cast<int>(h - 1);
}

// The in-use word is read without the lock by decompress requests on other threads or
// processes, so it is always accessed atomically.
inline ULONG LoadInUse(const ULONG& w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }
inline void StoreInUse(ULONG& w, ULONG v) { __atomic_store_n(&w, v, __ATOMIC_RELEASE); }

// The slot of an open instance for a decompress request, or null (result 6505).
template <typename Slot>
Slot* InstanceForRequest(PULONG phCodec, Slot* table) {
  const int i = SlotIndex(phCodec);
  if (i < 0) return nullptr;
  Slot* s = &table[i];
  return LoadInUse(s->ulInUse) ? s : nullptr;
}

// Open: claims the lowest free slot under the lock, zeroes it and lets fill() set it up.
// fill(slot) returns false to refuse the open; it must then leave nothing allocated.
template <typename Slot, typename Fill>
LONG OpenInstance(PULONG phCodec, Slot* table, HMTX hmtxLock, Fill fill) {
  if (phCodec == nullptr || *phCodec != 0) return CODEC_ERR_FAILED;
  if (DosRequestMutexSem(hmtxLock, kOpenWaitMs) != NO_ERROR) return CODEC_ERR_FAILED;
  ULONG i = 0;
  while (i < CODEC_MAX_INSTANCES && LoadInUse(table[i].ulInUse) != 0) ++i;
  if (i == CODEC_MAX_INSTANCES) {
    DosReleaseMutexSem(hmtxLock);
    return CODEC_ERR_NO_SLOT;
  }
  Slot* s = &table[i];
  memset(static_cast<void*>(s), 0, sizeof *s);
  if (!fill(*s)) {
    memset(static_cast<void*>(s), 0, sizeof *s);
    DosReleaseMutexSem(hmtxLock);
    return CODEC_ERR_FAILED;
  }
  StoreInUse(s->ulInUse, 1);
  *phCodec = i + 1;
  DosReleaseMutexSem(hmtxLock);
  return CODEC_OK;
}

// Close: frees the slot under the lock; release(slot) runs after the in-use word is
// cleared, still under the lock.
template <typename Slot, typename Release>
LONG CloseInstance(PULONG phCodec, Slot* table, HMTX hmtxLock, Release release) {
  const int i = SlotIndex(phCodec);
  if (i < 0) return CODEC_ERR_INVALID_HANDLE;
  if (DosRequestMutexSem(hmtxLock, kCloseWaitMs) != NO_ERROR) return CODEC_ERR_FAILED;
  Slot* s = &table[i];
  if (LoadInUse(s->ulInUse) == 0) {
    DosReleaseMutexSem(hmtxLock);
    return CODEC_ERR_INVALID_HANDLE;
  }
  StoreInUse(s->ulInUse, 0);
  release(*s);
  *phCodec = 0;
  DosReleaseMutexSem(hmtxLock);
  return CODEC_OK;
}

// A display name and its length without the terminating zero, fixed at compile time.
struct DisplayName {
  const char* text;
  ULONG length;
};
template <size_t N>
constexpr DisplayName MakeName(const char (&s)[N]) {
  return DisplayName{s, static_cast<ULONG>(N - 1)};
}

// MMIOM_CODEC_QUERYNAME: the buffer's size is the caller's affair, as the host contract says.
inline LONG QueryName(const DisplayName& name, CODECPARAM lParam1, CODECPARAM lParam2) {
  char* buf = reinterpret_cast<char*>(lParam1);
  if (buf != nullptr) memcpy(buf, name.text, name.length + 1);
  *reinterpret_cast<ULONG*>(lParam2) = name.length;
  return CODEC_OK;
}

inline LONG QueryNameLength(const DisplayName& name, CODECPARAM lParam1) {
  *reinterpret_cast<ULONG*>(lParam1) = name.length;
  return CODEC_OK;
}

// The dispatch every module's codec procedure has. Module provides Open, Close,
// Decompress (each taking the handle pointer and param1) and kName.
template <typename Module>
LONG Dispatch(PULONG phCodec, ULONG ulMsg, CODECPARAM lParam1, CODECPARAM lParam2) {
  switch (ulMsg) {
    case MMIOM_CODEC_CLOSE:
      return Module::Close(phCodec);
    case MMIOM_CODEC_OPEN:
      return Module::Open(phCodec, reinterpret_cast<const CODECOPEN*>(lParam1));
    case MMIOM_CODEC_QUERYNAME:
      return QueryName(Module::kName, lParam1, lParam2);
    case MMIOM_CODEC_QUERYNAMELENGTH:
      return QueryNameLength(Module::kName, lParam1);
    case MMIOM_CODEC_DECOMPRESS:
      return Module::Decompress(phCodec, reinterpret_cast<MMDECOMPRESS*>(lParam1));
    default:
      return CODEC_ERR_UNSUPPORTED;
  }
}

// Marks a request's source consumed, as the host relies on after every accepted request.
inline void ConsumeSource(MMDECOMPRESS* req) {
  req->pSrcBuf = nullptr;
  req->ulSrcBufLen = 0;
}

}  // namespace modkit

namespace modkit {

// Attach and detach of a module whose instance table, lock and attach count lie in the
// data area shared by every process that has the module loaded. Shared must have the
// members hmtxLock and lAttachCount. The loader runs these routines one process at a
// time, so the count is never changed by two processes at once.
template <typename Shared>
ULONG SharedInitTerm(HMODULE hmod, ULONG ulFlag, Shared*& shared) {
  if (ulFlag == 0) {
    PVOID pv = nullptr;
    if (DosAttachSharedData(hmod, sizeof(Shared), &pv) != NO_ERROR) return 0;
    Shared* s = static_cast<Shared*>(pv);
    s->lAttachCount += 1;
    // The first process creates the one lock for all; later ones open it for themselves.
    const APIRET rc = s->lAttachCount == 1
                          ? DosCreateMutexSem(nullptr, &s->hmtxLock, DC_SEM_SHARED, 0)
                          : DosOpenMutexSem(nullptr, &s->hmtxLock);
    if (rc != NO_ERROR) {
      s->lAttachCount -= 1;
      DosDetachSharedData(hmod);
      return 0;
    }
    shared = s;
    return 1;
  }
  Shared* s = shared;
  if (s == nullptr) return 1;
  s->lAttachCount -= 1;
  // Each process gives up its own use of the lock; the lock ends with its last user.
  DosCloseMutexSem(s->hmtxLock);
  shared = nullptr;
  DosDetachSharedData(hmod);
  return 1;
}

}  // namespace modkit
