// Pieces of the platform stand-in that its parts share.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <string>

#include "doscalls.h"

namespace plat {

// True for 1 to maxLength characters, each a letter, a digit or one of punctuation: a
// name that cannot reach another path when it becomes part of one.
bool ValidName(const char* s, size_t maxLength, const char* punctuation);
inline constexpr size_t kNamespaceMax = 40;

// The current namespace, "vuro-<uid>" unless a host chose another.
std::string Namespace();
// Called when the first system-wide object is used: the namespace is fixed from then on.
void FreezeNamespace();

// The message of the last failed attach of a shared area on this thread (for the loader).
void SetLastAreaError(const std::string& message);
std::string TakeLastAreaError();

// A POSIX shared memory object of ours: header, then data. Opened with ownership, mode,
// size and format marker checked.
struct Area {
  int fd = -1;
  void* base = nullptr;  // the header
  size_t mappedBytes = 0;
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

// System-wide control area: the loader lock and the shared semaphore table.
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
  SemEntry sems[kSharedSems];
};
ControlData* Control(std::string* error);

// Takes a mutex, waiting at most timeoutMs (SEM_INDEFINITE_WAIT: for ever). A robust one
// whose holder died is repaired and taken: what it guarded is the caller's to check.
// Returns 0, ETIMEDOUT or another pthread error.
int LockRobust(pthread_mutex_t* m, ULONG timeoutMs = SEM_INDEFINITE_WAIT);
void InitRobust(pthread_mutex_t* m, bool recursive);

}  // namespace plat
