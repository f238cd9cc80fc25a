// Mutex semaphores. Private ones live in this process; shared ones (DC_SEM_SHARED) in the
// control area's table, robust, so a holder that dies does not keep the lock.
#include <errno.h>
#include <unistd.h>

#include <mutex>

#include "platform_internal.h"

namespace {

// Hands out recursive mutexes under two kinds of handle. A private handle is 1 to 64 and names a
// slot in a static table guarded by g_privateMutex; a shared one has the top bit set and names an
// entry of the control area, whose table changes under tableLock. Request and release turn the
// handle into a pthread mutex through Resolve. Create, open and close of shared entries also keep
// the entry's list of process ids, and the entry returns to the table once that list is empty.
constexpr HMTX kSharedBit = 0x80000000u;
constexpr int kPrivateSems = 64;

struct PrivateSem {
  bool inUse = false;
  pthread_mutex_t mutex;
};
std::mutex g_privateMutex;
PrivateSem g_private[kPrivateSems];

// Only the low 15 bits of the generation fit between the top bit and the 16-bit index: index 5 at
// generation 3 gives 0x80030005. Resolve must mask the same way.
HMTX SharedHandle(int index, uint32_t generation) {
  return kSharedBit | ((generation & 0x7FFFu) << 16) | static_cast<HMTX>(index);
}

// The table lock is held for a few instructions; a holder that stops must not stop us.
int LockTable(plat::ControlData* c) {
  std::string error;
  const int rc = plat::LockSystem(&c->tableLock, "the semaphore table of namespace " + plat::Namespace(), &error);
  if (rc != 0 && rc != ETIMEDOUT) plat::SetLastAreaError(error);  // a time-out is said already
  return rc;
}

// The semaphore a handle names, or null.
pthread_mutex_t* Resolve(HMTX h, plat::SemEntry** entry) {
  if (entry != nullptr) *entry = nullptr;
  if ((h & kSharedBit) == 0) {
    if (h == 0 || h > kPrivateSems) return nullptr;
    std::lock_guard<std::mutex> lock(g_privateMutex);
    PrivateSem& s = g_private[h - 1];
    return s.inUse ? &s.mutex : nullptr;
  }
  std::string error;
  plat::SemEntry* e = plat::SharedSem(plat::Control(&error), h);
  if (e == nullptr) return nullptr;
  if (entry != nullptr) *entry = e;
  return &e->mutex;
}

// Forgets the users of an entry that have died (ended ones not yet reaped too); returns
// whether any is left. Called with the table lock held.
bool DropDeadUsers(plat::SemEntry& e) {
  bool any = false;
  for (int32_t& u : e.users) {
    if (u != 0 && !plat::ProcessAlive(u, 0)) u = 0;
    any = any || u != 0;
  }
  return any;
}

// Callers hold the table lock. A process gets one place per create or open, so its id can appear
// several times; false means that all 64 places are taken.
bool AddUser(plat::SemEntry& e, int32_t pid) {
  for (int32_t& u : e.users)
    if (u == 0) {
      u = pid;
      return true;
    }
  return false;
}

// Gives an entry with no user left back to the table. A new generation makes the old
// handle name nothing, in every process.
void FreeEntry(plat::SemEntry& e) {
  pthread_mutex_destroy(&e.mutex);
  e.generation += 1;
  __atomic_store_n(&e.inUse, 0u, __ATOMIC_RELEASE);
}

// Frees entries whose users have all died. Called with the table lock held.
void Reap(plat::ControlData* c) {
  for (plat::SemEntry& e : c->sems) {
    if (e.inUse != 0 && !DropDeadUsers(e)) FreeEntry(e);
  }
}

APIRET CreateShared(HMTX* phmtx) {
  std::string error;
  plat::ControlData* c = plat::Control(&error);
  if (c == nullptr) {
    plat::SetLastAreaError(error);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (LockTable(c) != 0) return ERROR_INVALID_HANDLE;
  APIRET rc = ERROR_TOO_MANY_SEMAPHORES;
  for (int pass = 0; pass < 2 && rc != NO_ERROR; ++pass) {
    if (pass == 1) Reap(c);
    for (int i = 0; i < plat::kSharedSems; ++i) {
      plat::SemEntry& e = c->sems[i];
      if (e.inUse != 0) continue;
      plat::InitRobust(&e.mutex, true);
      for (int32_t& u : e.users) u = 0;
      AddUser(e, getpid());
      __atomic_store_n(&e.inUse, 1u, __ATOMIC_RELEASE);
      *phmtx = SharedHandle(i, e.generation);
      rc = NO_ERROR;
      break;
    }
  }
  pthread_mutex_unlock(&c->tableLock);
  return rc;
}

}  // namespace

plat::SemEntry* plat::SharedSem(ControlData* c, HMTX h) {
  const int index = static_cast<int>(h & 0xFFFFu);
  if (c == nullptr || (h & kSharedBit) == 0 || index >= kSharedSems) return nullptr;
  SemEntry& e = c->sems[index];
  if (__atomic_load_n(&e.inUse, __ATOMIC_ACQUIRE) == 0 || (e.generation & 0x7FFFu) != ((h >> 16) & 0x7FFFu))
    return nullptr;
  return &e;
}

DOSAPI APIRET DosCreateMutexSem(const char* pszName, HMTX* phmtx, ULONG flAttr, BOOL32 fState) {
  if (phmtx == nullptr || pszName != nullptr) return ERROR_INVALID_PARAMETER;
  APIRET rc = ERROR_TOO_MANY_SEMAPHORES;
  HMTX h = 0;
  if (flAttr & DC_SEM_SHARED) {
    rc = CreateShared(&h);
  } else {
    std::lock_guard<std::mutex> lock(g_privateMutex);
    for (int i = 0; i < kPrivateSems; ++i) {
      if (g_private[i].inUse) continue;
      pthread_mutexattr_t a;
      pthread_mutexattr_init(&a);
      // The owner may request again without blocking, and then owes one release per request.
      pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
      pthread_mutex_init(&g_private[i].mutex, &a);
      pthread_mutexattr_destroy(&a);
      g_private[i].inUse = true;
      h = static_cast<HMTX>(i + 1);
      rc = NO_ERROR;
      break;
    }
  }
  if (rc != NO_ERROR) return rc;
  *phmtx = h;
  if (fState) DosRequestMutexSem(h, SEM_INDEFINITE_WAIT);
  return NO_ERROR;
}

DOSAPI APIRET DosOpenMutexSem(const char* pszName, HMTX* phmtx) {
  if (phmtx == nullptr || pszName != nullptr) return ERROR_INVALID_PARAMETER;
  if ((*phmtx & kSharedBit) == 0) return Resolve(*phmtx, nullptr) ? NO_ERROR : ERROR_INVALID_HANDLE;
  std::string error;
  plat::ControlData* c = plat::Control(&error);
  if (c == nullptr) return ERROR_INVALID_HANDLE;
  if (LockTable(c) != 0) return ERROR_INVALID_HANDLE;
  plat::SemEntry* e = nullptr;
  APIRET rc = ERROR_INVALID_HANDLE;
  if (Resolve(*phmtx, &e) != nullptr) {
    // Processes that died with the semaphore open (killed decoders, say) leave their
    // place taken until someone looks: a long-lived semaphore would fill up with them.
    bool added = AddUser(*e, getpid());
    if (!added) {
      DropDeadUsers(*e);
      added = AddUser(*e, getpid());
    }
    rc = added ? NO_ERROR : ERROR_TOO_MANY_SEMAPHORES;
  }
  pthread_mutex_unlock(&c->tableLock);
  return rc;
}

DOSAPI APIRET DosRequestMutexSem(HMTX hmtx, ULONG ulTimeoutMs) {
  pthread_mutex_t* m = Resolve(hmtx, nullptr);
  if (m == nullptr) return ERROR_INVALID_HANDLE;
  const int rc = plat::LockRobust(m, ulTimeoutMs);
  if (rc == 0) return NO_ERROR;
  return rc == ETIMEDOUT ? ERROR_TIMEOUT : ERROR_INVALID_HANDLE;
}

DOSAPI APIRET DosReleaseMutexSem(HMTX hmtx) {
  pthread_mutex_t* m = Resolve(hmtx, nullptr);
  if (m == nullptr) return ERROR_INVALID_HANDLE;
  // Unlocking a recursive mutex that the calling thread does not hold fails, which is reported as
  // not being the owner.
  return pthread_mutex_unlock(m) == 0 ? NO_ERROR : ERROR_NOT_OWNER;
}

DOSAPI APIRET DosCloseMutexSem(HMTX hmtx) {
  if ((hmtx & kSharedBit) == 0) {
    if (hmtx == 0 || hmtx > kPrivateSems) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(g_privateMutex);
    PrivateSem& s = g_private[hmtx - 1];
    if (!s.inUse) return ERROR_INVALID_HANDLE;
    pthread_mutex_destroy(&s.mutex);
    s.inUse = false;
    return NO_ERROR;
  }
  std::string error;
  plat::ControlData* c = plat::Control(&error);
  if (c == nullptr) return ERROR_INVALID_HANDLE;
  if (LockTable(c) != 0) return ERROR_INVALID_HANDLE;
  plat::SemEntry* e = nullptr;
  APIRET rc = ERROR_INVALID_HANDLE;
  if (Resolve(hmtx, &e) != nullptr) {
    const int32_t me = getpid();
    bool any = false, removed = false;
    for (int32_t& u : e->users) {
      if (!removed && u == me) {
        u = 0;
        removed = true;
      }
      any = any || u != 0;
    }
    if (!any) FreeEntry(*e);
    rc = removed ? NO_ERROR : ERROR_INVALID_HANDLE;
  }
  pthread_mutex_unlock(&c->tableLock);
  return rc;
}
