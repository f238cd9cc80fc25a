// Driving a codec module as a host does, without the host library: load it through the
// loader, open an instance with a source header, send decompress requests.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codec_contract.h"
#include "doscalls.h"

namespace codecclient {

// The codec modules and the names of their codec procedures: the one table every caller
// that loads a module by name uses.
struct CodecModule {
  const char* module;
  const char* entry;
  bool systemWide;  // its instance table is one for every process (handles are system-wide)
};
inline constexpr CodecModule kCodecModules[] = {
    {"VUROCVID", "CvidCodecEntry", false},
    {"VUROMSVC", "CramCodecEntry", true},
    {"VURORLE", "RLECodecEntry", true},
};

// The codec procedure's exported name for a module name; "" for a module of no codec.
constexpr const char* EntryNameFor(std::string_view module) {
  for (const CodecModule& m : kCodecModules) {
    if (module == m.module) return m.entry;
  }
  return "";
}

// Whether a module's instance handles are system-wide.
constexpr bool SystemWide(std::string_view module) {
  for (const CodecModule& m : kCodecModules) {
    if (module == m.module) return m.systemWide;
  }
  return false;
}

// A module loaded through the loader for the life of the object. While one is loaded, the
// opens and closes below through its codec procedure are recorded with their opener when
// its handles are system-wide (see OpenWaiting).
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& module);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  bool ok() const { return entry_ != nullptr; }
  const std::string& error() const { return error_; }
  PFNCODECENTRY entry() const { return entry_; }
  LONG operator()(PULONG ph, ULONG msg, CODECPARAM p1 = 0, CODECPARAM p2 = 0) const {
    return entry_(ph, msg, p1, p2);
  }

 private:
  HMODULE hmod_ = 0;
  PFNCODECENTRY entry_ = nullptr;
  std::string error_;
};

// A source header of the given geometry; palette may be null (all-zero palette). It points
// at the palette, which must outlive its use.
CODECVIDEOHEADER SourceHeader(ULONG cx, ULONG cy, USHORT bits, const RGB2* palette256);

// Opens an instance with a source header of the given geometry; palette may be null
// (all-zero palette). Returns the result; *ph gets the handle.
LONG OpenInstance(PFNCODECENTRY entry, PULONG ph, ULONG cx, ULONG cy, USHORT bits,
                  const RGB2* palette256);

// Opens an instance with the source header, and while every slot is taken
// (CODEC_ERR_NO_SLOT) asks again, after pauses of 10 ms growing to 200 ms, until waitMs
// have passed or stop() says to give up: the slots of some modules are shared by every
// process, so another player may free one soon. Returns the module's last result. *ph is
// the handle when the open succeeded with a handle of 1 to 16, else 0 (so CODEC_OK with
// *ph 0 means the module gave a handle outside the table).
//
// For a module with system-wide handles loaded through LoadedModule, the open is recorded
// with this process as its opener (the platform's opener records), and CloseInstance
// removes the record. When the table is full, the instances whose recorded opener is gone
// are closed first (ReclaimSlots) and the open is tried again at once. Instances opened
// by callers that do not record are never closed here.
LONG OpenWaiting(PFNCODECENTRY entry, PULONG ph, const CODECVIDEOHEADER& header, uint32_t waitMs,
                 const std::function<bool()>& stop = {});

// Sends one decompress request. dst must hold dstLen bytes.
LONG Decompress(PFNCODECENTRY entry, PULONG ph, const void* src, ULONG srcLen, void* dst,
                ULONG dstLen, ULONG flags = 0);

// Opens an instance without a source header: the module learns no geometry.
LONG OpenWithoutHeader(PFNCODECENTRY entry, PULONG ph);

// The record Decompress sends, for callers that check what the module leaves in it.
MMDECOMPRESS MakeRequest(const void* src, ULONG srcLen, void* dst, ULONG dstLen, ULONG flags = 0);
LONG Send(PFNCODECENTRY entry, PULONG ph, MMDECOMPRESS* req);

// Closes an instance; the module zeroes *ph when it accepts. Removes the open's record.
LONG CloseInstance(PFNCODECENTRY entry, PULONG ph);

// Hosts that load modules themselves say which module a codec procedure is of, so that
// its opens are recorded too; LoadedModule does this itself. Counted: each Note has its Forget.
void NoteLoaded(PFNCODECENTRY entry, const std::string& module);
void ForgetLoaded(PFNCODECENTRY entry);

// The module name of a codec procedure of a module loaded through LoadedModule, or "".
std::string ModuleOf(PFNCODECENTRY entry);

// The process holding the module lock of entry's module (system-wide handles only), as
// "process 123 (vuro, stopped)", or "".
std::string LockHolder(PFNCODECENTRY entry);

// Closes, through the module's own close message, every instance of entry's module whose
// recorded opener is gone, and removes those records. Returns the handles closed; *error
// (when not null) says why nothing could be looked at (the records' lock held by a stopped
// process, say), or why the walk stopped at a slot it could not close (the module's lock
// held).
std::vector<ULONG> ReclaimSlots(PFNCODECENTRY entry, std::string* error = nullptr);

}  // namespace codecclient
