// Driving a codec module as a host does, without the host library: load it through the
// loader, open an instance with a source header, send decompress requests.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>

#include "codec_contract.h"
#include "doscalls.h"

namespace codecclient {

// The codec modules and the names of their codec procedures: the one table every caller
// that loads a module by name uses.
struct CodecModule {
  const char* module;
  const char* entry;
};
inline constexpr CodecModule kCodecModules[] = {
    {"VUROCVID", "CvidCodecEntry"},
    {"VUROMSVC", "CramCodecEntry"},
    {"VURORLE", "RLECodecEntry"},
};

// The codec procedure's exported name for a module name; "" for a module of no codec.
constexpr const char* EntryNameFor(std::string_view module) {
  for (const CodecModule& m : kCodecModules) {
    if (module == m.module) return m.entry;
  }
  return "";
}

// A module loaded through the loader for the life of the object.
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

// Closes an instance; the module zeroes *ph when it accepts.
LONG CloseInstance(PFNCODECENTRY entry, PULONG ph);

}  // namespace codecclient
