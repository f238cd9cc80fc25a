// Records of who opened the instances of modules whose handles are system-wide, and what
// an inspection tool may ask about holders. The modules know nothing of this: hosts record
// their opens here, so that a slot whose opener is gone can be told from one in use.
#include <errno.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform_internal.h"
#include "vuro_platform.h"

namespace {

bool ValidModule(const char* s) { return plat::ValidName(s, 15, "_"); }

// This process's start time, read once per process: a child forked without exec is
// another process, with a start time of its own.
uint64_t MyStartTime() {
  static std::mutex mutex;
  static pid_t pid = 0;
  static uint64_t start = 0;
  std::lock_guard<std::mutex> lock(mutex);
  if (pid != getpid()) {
    pid = getpid();
    start = plat::ProcessStartTime(pid);
  }
  return start;
}

plat::OpenerRecord* Find(plat::ControlData* c, const char* module, ULONG handle) {
  for (plat::OpenerRecord& r : c->openers)
    if (r.module[0] != '\0' && r.handle == handle && strcmp(r.module, module) == 0) return &r;
  return nullptr;
}

}  // namespace

// Set when a wait for the records' lock ran out: a holder that does not let go (stopped)
// would hold up every later open and close of this process as long again, so until the
// lock is had once more each try waits only a moment (and the open goes unrecorded).
namespace {
std::atomic<bool> g_openersHeldUp{false};
constexpr ULONG kHeldUpTryMs = 50;
}  // namespace

DOSAPI APIRET PlatLockOpeners(char* pszErr, ULONG cbErr) {
  std::string error;
  plat::ControlData* c = plat::Control(&error);
  if (c == nullptr) {
    plat::CopyText(pszErr, cbErr, error);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const std::string what = "the opener records of namespace " + plat::Namespace();
  int rc;
  if (g_openersHeldUp.load(std::memory_order_relaxed)) {
    rc = plat::LockRobust(&c->openersLock, kHeldUpTryMs);
    if (rc != 0) error = what + " is still held (" + strerror(rc) + ")";
  } else {
    rc = plat::LockSystem(&c->openersLock, what, &error);
  }
  if (rc != 0) {
    if (rc == ETIMEDOUT) g_openersHeldUp.store(true, std::memory_order_relaxed);
    plat::CopyText(pszErr, cbErr, error);
    return ERROR_TIMEOUT;
  }
  g_openersHeldUp.store(false, std::memory_order_relaxed);
  return NO_ERROR;
}

DOSAPI void PlatUnlockOpeners(void) {
  std::string error;
  if (plat::ControlData* c = plat::Control(&error)) pthread_mutex_unlock(&c->openersLock);
}

namespace {

// This process's begun open of module, or null.
plat::OpenerRecord* MyBegunOpen(plat::ControlData* c, const char* module) {
  for (plat::OpenerRecord& r : c->openers)
    if (r.module[0] != '\0' && r.handle == 0 && r.pid == getpid() && strcmp(r.module, module) == 0) return &r;
  return nullptr;
}

APIRET Record(const char* module, ULONG handle, ULONG freeBefore, ULONG slotKey) {
  if (!ValidModule(module)) return ERROR_INVALID_PARAMETER;
  std::string error;
  plat::ControlData* c = plat::Control(&error);
  if (c == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // This process's begun open turns into its record; a record of a slot that was reopened
  // is stale whoever left it; then any free record, then one whose opener is gone.
  plat::OpenerRecord* r = MyBegunOpen(c, module);
  if (handle != 0) {
    plat::OpenerRecord* stale = Find(c, module, handle);
    if (r == nullptr) r = stale;
    else if (stale != nullptr) memset(stale, 0, sizeof *stale);
  }
  for (int pass = 0; r == nullptr && pass < 2; ++pass)
    for (plat::OpenerRecord& e : c->openers)
      if (e.module[0] == '\0' || (pass == 1 && !plat::ProcessAlive(e.pid, e.startTime))) {
        r = &e;
        break;
      }
  if (r == nullptr) return ERROR_TOO_MANY_SEMAPHORES;
  memset(r, 0, sizeof *r);
  strncpy(r->module, module, sizeof r->module - 1);
  r->handle = handle;
  r->pid = getpid();
  r->startTime = MyStartTime();
  r->areaStamp = plat::ModuleAreaStamp(module);
  r->freeBefore = freeBefore;
  r->slotKey = slotKey;
  r->unrecordedAtBegin = __atomic_load_n(&c->unrecordedOpens, __ATOMIC_ACQUIRE);
  return NO_ERROR;
}

}  // namespace

DOSAPI APIRET PlatSetOpener(const char* pszModName, ULONG ulHandle) {
  if (ulHandle == 0) return ERROR_INVALID_PARAMETER;
  return Record(pszModName, ulHandle, 0, 0);
}

DOSAPI APIRET PlatBeginOpen(const char* pszModName, ULONG ulFreeMask, ULONG ulSlotKey) {
  return Record(pszModName, 0, ulFreeMask, ulSlotKey);
}

DOSAPI void PlatNoteUnrecordedOpen(void) {
  std::string error;
  if (plat::ControlData* c = plat::Control(&error)) __atomic_add_fetch(&c->unrecordedOpens, 1, __ATOMIC_ACQ_REL);
}

DOSAPI void PlatEndOpen(const char* pszModName) {
  if (!ValidModule(pszModName)) return;
  std::string error;
  plat::ControlData* c = plat::Control(&error);
  if (c == nullptr) return;
  if (plat::OpenerRecord* r = MyBegunOpen(c, pszModName)) memset(r, 0, sizeof *r);
}

DOSAPI ULONG PlatSettleOpens(const char* pszModName, ULONG ulInUseMask, const ULONG* pulSlotKeys) {
  if (!ValidModule(pszModName)) return 0;
  std::string error;
  plat::ControlData* c = plat::Control(&error);
  if (c == nullptr) return 0;
  const uint64_t stamp = plat::ModuleAreaStamp(pszModName);
  uint32_t recorded = 0;
  for (const plat::OpenerRecord& r : c->openers)
    if (r.module[0] != '\0' && r.handle >= 1 && r.handle <= 32 && r.areaStamp == stamp &&
        strcmp(r.module, pszModName) == 0)
      recorded |= 1u << (r.handle - 1);
  const uint32_t unrecorded = __atomic_load_n(&c->unrecordedOpens, __ATOMIC_ACQUIRE);
  ULONG settled = 0;
  for (plat::OpenerRecord& r : c->openers) {
    if (r.module[0] == '\0' || r.handle != 0 || strcmp(r.module, pszModName) != 0 ||
        plat::ProcessAlive(r.pid, r.startTime))
      continue;
    uint32_t taken = ulInUseMask & r.freeBefore & ~recorded;
    if (pulSlotKeys != nullptr && r.slotKey != 0)
      for (uint32_t left = taken; left != 0; left &= left - 1) {
        const int i = __builtin_ctz(left);
        if (pulSlotKeys[i] != r.slotKey) taken &= ~(1u << i);
      }
    // A slot taken without the lock meanwhile may be the one left: then none is settled.
    if (r.areaStamp == stamp && r.unrecordedAtBegin == unrecorded && taken != 0 && (taken & (taken - 1)) == 0) {
      const uint32_t h = static_cast<uint32_t>(__builtin_ctz(taken)) + 1;  // the dead opener's slot
      // A record of the slot from an earlier life of the area would be found first.
      if (plat::OpenerRecord* stale = Find(c, pszModName, h)) memset(stale, 0, sizeof *stale);
      r.handle = h;
      recorded |= taken;
      ++settled;
    } else {
      memset(&r, 0, sizeof r);
    }
  }
  return settled;
}

DOSAPI void PlatClearOpener(const char* pszModName, ULONG ulHandle) {
  if (!ValidModule(pszModName)) return;
  std::string error;
  plat::ControlData* c = plat::Control(&error);
  if (c == nullptr) return;
  if (plat::OpenerRecord* r = Find(c, pszModName, ulHandle)) memset(r, 0, sizeof *r);
}

DOSAPI BOOL32 PlatQueryOpener(const char* pszModName, ULONG ulHandle, PLATOPENER* pOpener) {
  if (!ValidModule(pszModName) || pOpener == nullptr) return 0;
  std::string error;
  plat::ControlData* c = plat::Control(&error);
  if (c == nullptr) return 0;
  const plat::OpenerRecord* r = Find(c, pszModName, ulHandle);
  // Made in an earlier life of the module's area: whoever has that slot now is not its opener.
  if (r == nullptr || r->areaStamp != plat::ModuleAreaStamp(pszModName)) return 0;
  pOpener->ulPid = static_cast<ULONG>(r->pid);
  pOpener->fAlive = plat::ProcessAlive(r->pid, r->startTime) ? 1 : 0;
  return 1;
}

DOSAPI ULONG PlatDescribeProcess(ULONG ulPid, char* pszBuf, ULONG cb) {
  const std::string text = plat::DescribeProcess(static_cast<int32_t>(ulPid));
  plat::CopyText(pszBuf, cb, text);
  return static_cast<ULONG>(text.size());
}

DOSAPI ULONG PlatSemHolder(HMTX hmtx) {
  // Only shared semaphores: a private one is this process's own.
  if ((hmtx & 0x80000000u) == 0) return 0;
  std::string error;
  plat::SemEntry* e = plat::SharedSem(plat::Control(&error), hmtx);
  return e != nullptr ? static_cast<ULONG>(plat::MutexHolder(&e->mutex)) : 0;
}
