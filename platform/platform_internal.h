// Pieces of the platform stand-in that its parts share.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "doscalls.h"

namespace plat {

// True for 1 to maxLength characters, each a letter, a digit or one of punctuation: a
// name that cannot reach another path when it becomes part of one.
bool ValidName(const char* s, size_t maxLength, const char* punctuation);
inline constexpr size_t kNamespaceMax = 40;

// text into buf of cb bytes, cut to fit, always ended (nothing when there is no room).
inline void CopyText(char* buf, ULONG cb, const std::string& text) {
  if (buf == nullptr || cb == 0) return;
  const size_t n = text.size() < cb - 1 ? text.size() : cb - 1;
  memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

// The current namespace, "vuro-<uid>" unless a host chose another.
std::string Namespace();
// Called when the first system-wide object is used: the namespace is fixed from then on.
void FreezeNamespace();

// The message of the last failed attach of a shared area on this thread (for the loader).
// busy: it failed only because another process held something too long.
void SetLastAreaError(const std::string& message, bool busy = false);
std::string TakeLastAreaError(bool* busy = nullptr);

// A POSIX shared memory object of ours: header, then data. Opened with ownership, mode,
// size and format marker checked.
struct Area {
  int fd = -1;
  void* base = nullptr;  // the header
  size_t mappedBytes = 0;
  uint64_t stamp = 0;  // which life of the area this is: new each time it starts clean
  void* data() const;
  size_t dataBytes() const;
  std::string name;
};

// Opens the area named name (without the leading slash) for dataBytes of data, creating
// it or reusing a valid one, holding a shared lock on it while attached. An area that no
// live process holds starts clean: zeroed, then freshInit(data). Returns false with *error set.
bool OpenArea(const std::string& name, size_t dataBytes, void (*freshInit)(void* data), Area* area,
              std::string* error);
// Opens an existing area that a live process holds, read only, whatever its size.
bool PeekArea(const std::string& name, Area* area, std::string* error);
// Unmaps and closes; removes the name when no other live process has it open.
void CloseArea(Area* area);
// The stamp of a module's area: the one this process has attached, else the one a live
// process holds; 0 when there is none.
uint64_t ModuleAreaStamp(const char* module);

// Where the objects of the namespace live: a private folder ("$XDG_RUNTIME_DIR/vuro"),
// or "" for POSIX shared memory (/dev/shm), where anyone may create names.
std::string ObjectFolder();
// The path a person would remove, for messages.
std::string ObjectPath(const std::string& name);

// Who opened the instances of modules whose instance handles are system-wide (recorded by
// hosts through the client library, so that the slots of processes that are gone can be
// closed). Guarded by ControlData::openersLock.
struct OpenerRecord {
  char module[16];  // "" for a free record
  uint32_t handle;
  int32_t pid;
  uint64_t startTime;  // of pid, in clock ticks since boot: tells a reused pid apart
  // The module area's stamp when the open was made: a slot of an area that has since
  // started clean is not this record's, whoever holds it now.
  uint64_t areaStamp;
  // Handle 0: an open under way, made while these slots were free (bit h - 1 for handle
  // h); its opener holds the records' lock until the handle is recorded.
  uint32_t freeBefore;
  uint32_t slotKey;            // what that open leaves in its slot (0: unknown)
  uint32_t unrecordedAtBegin;  // ControlData::unrecordedOpens when it began
};
inline constexpr int kOpenerRecords = 64;

// System-wide control area: the loader lock, the shared semaphore table, opener records.
struct SemEntry {
  uint32_t inUse;
  uint32_t generation;
  pthread_mutex_t mutex;
  int32_t users[64];  // process ids that have the semaphore open
};
inline constexpr int kSharedSems = 128;
struct ControlData {
  pthread_mutex_t loaderLock;
  pthread_mutex_t tableLock;
  pthread_mutex_t openersLock;
  SemEntry sems[kSharedSems];
  OpenerRecord openers[kOpenerRecords];
  uint32_t unrecordedOpens;  // opens made without the records' lock, ever (atomic)
};
ControlData* Control(std::string* error);
// The shared semaphore entry a handle names (in use, of the handle's generation), or null.
SemEntry* SharedSem(ControlData* c, HMTX h);

// Takes a mutex, waiting at most timeoutMs (SEM_INDEFINITE_WAIT: for ever). A robust one
// whose holder died is repaired and taken: what it guarded is the caller's to check.
// Returns 0, ETIMEDOUT or another pthread error.
int LockRobust(pthread_mutex_t* m, ULONG timeoutMs = SEM_INDEFINITE_WAIT);
void InitRobust(pthread_mutex_t* m, bool recursive);

// Waits of the platform for its own system-wide locks end after this (PlatSetWaitLimit).
extern ULONG g_waitLimitMs;
ULONG WaitLimitMs();
// LockRobust with the wait limit; on a time-out *error says that what is held, by whom.
int LockSystem(pthread_mutex_t* m, const std::string& what, std::string* error);

// Other processes. Start time 0: unknown.
uint64_t ProcessStartTime(int32_t pid);
// Whether pid is still the process that started at startTime (0: any), and not ended.
bool ProcessAlive(int32_t pid, uint64_t startTime);
// "process 123 (vuro, stopped)".
std::string DescribeProcess(int32_t pid);
int32_t ProcessOfThread(int32_t tid);
// The process holding a robust mutex, or 0.
int32_t MutexHolder(pthread_mutex_t* m);
// The processes holding a flock on the file of fd, from /proc/locks.
struct FlockHolder {
  int32_t pid;
  bool exclusive;
};
std::vector<FlockHolder> FlockHolders(int fd);

}  // namespace plat
