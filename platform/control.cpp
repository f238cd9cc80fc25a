// The system-wide control area of a namespace: the loader lock and the table of shared
// semaphores. A process attaches it at first use and keeps it until it exits.
#include <errno.h>
#include <time.h>

#include <mutex>

#include "platform_internal.h"

namespace {

// Initializer that Control() hands to OpenArea. The loader lock is recursive because a module's
// load routine, run with it held, may itself load another module on the same thread.
void FreshControl(void* data) {
  auto* c = static_cast<plat::ControlData*>(data);
  plat::InitRobust(&c->loaderLock, true);
  plat::InitRobust(&c->tableLock, false);
}

struct ControlHolder {
  std::mutex mutex;
  plat::Area area;
  bool open = false;
  ~ControlHolder() {
    if (open) plat::CloseArea(&area);
  }
};

ControlHolder& Holder() {
  static ControlHolder holder;
  return holder;
}

}  // namespace

// The mutex lies in memory that several processes attach, hence process-shared; robust, so that a
// holder's death is reported to the next locker instead of blocking it forever.
void plat::InitRobust(pthread_mutex_t* m, bool recursive) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&a, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

int plat::LockRobust(pthread_mutex_t* m, ULONG timeoutMs) {
  int rc;
  if (timeoutMs == SEM_INDEFINITE_WAIT) {
    rc = pthread_mutex_lock(m);
  } else {
    // pthread_mutex_timedlock takes an absolute time, so the wait is added to the clock. With 1500
    // ms at 10.7 s, the nanoseconds reach 1200000000 and carry, giving 12.2 s.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    ts.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
      ts.tv_sec += 1;
      ts.tv_nsec -= 1000000000L;
    }
    rc = pthread_mutex_timedlock(m, &ts);
  }
  if (rc == EOWNERDEAD) {
    // The lock is already ours here; unlocking without this call would leave the mutex permanently
    // unusable.
    pthread_mutex_consistent(m);
    rc = 0;
  }
  return rc;
}

plat::ControlData* plat::Control(std::string* error) {
  ControlHolder& h = Holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (!h.open) {
    FreezeNamespace();
    if (!OpenArea(Namespace() + ".DOSCALLS", sizeof(ControlData), FreshControl,
                  &h.area, error))
      return nullptr;
    // Set only after success, so a failed open is tried again at the next call.
    h.open = true;
  }
  return static_cast<ControlData*>(h.area.data());
}
