// What the benchmarks share: loading a module as the host does, an open instance with the
// destination buffer that the host keeps from frame to frame, and a movie's frames in
// memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "codec_client.h"
#include "codec_contract.h"
#include "doscalls.h"

namespace bench {

enum class Codec { kCinepak, kVideo1, kRle8 };

const char* ModuleName(Codec codec);

// Bytes of one decoded frame as the module writes it: the planar image for Cinepak,
// 16-bit pixels for Video 1, 16-bit pixels in rows rounded up to even for RLE8.
size_t OutputBytes(Codec codec, uint32_t cx, uint32_t cy);

// Namespace of our own, module path of this build (or $VURO_MODULE_PATH), tones not
// waited for. Call once, before the first module is loaded.
void SetUpPlatform();

// A codec module loaded through the loader for the life of the object.
class Module : public codecclient::LoadedModule {
 public:
  explicit Module(Codec codec) : LoadedModule(ModuleName(codec)) {}
};

// One open instance. The destination is not owned: the caller keeps it from frame to
// frame, as the host does, so that uncoded blocks keep the previous picture.
class Instance {
 public:
  Instance() = default;
  ~Instance() { Close(); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // palette256 may be null (all-zero palette). False with *error set on failure.
  bool Open(PFNCODECENTRY entry, uint32_t cx, uint32_t cy, uint16_t bitCount,
            const RGB2* palette256, std::string* error);
  void Close();

  // One decompress request, built the way the host builds it. Returns the module's result.
  LONG Decode(const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t dstLen) {
    return codecclient::Decompress(entry_, &handle_, src, srcLen, dst, dstLen);
  }

 private:
  PFNCODECENTRY entry_ = nullptr;
  ULONG handle_ = 0;
};

struct Frame {
  std::vector<uint8_t> data;
  bool key = false;
};

// The video stream of a movie, in memory.
struct Movie {
  std::string name;  // file name without folder and extension
  Codec codec = Codec::kCinepak;
  uint32_t width = 0, height = 0;
  uint16_t bitCount = 0;
  std::vector<RGB2> palette;  // 256 entries, zero past what the file gives
  std::vector<Frame> frames;  // palette changes left out: they cost nothing measurable
  uint32_t paletteChanges = 0;
  size_t sourceBytes = 0;  // all frames together

  size_t outputBytes() const { return OutputBytes(codec, width, height); }
};

// Reads the movie's video frames (empty chunks, which the host never sends, left out).
bool LoadMovie(const std::string& path, Movie* movie, std::string* error);

// The codec for an AVI stream's compression and depth; false when none of ours takes it.
bool CodecForStream(uint32_t compression, uint16_t bitCount, Codec* codec);

}  // namespace bench
