// AVI palette changes as avidemux hands them on, told by their structure alone: what the
// elements fall back to when the movie file's chunk list cannot be read.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "codec_contract.h"

namespace vurogst {

struct PaletteChange {
  uint32_t first = 0;
  uint32_t count = 0;              // 1 to 256
  const uint8_t* entries = nullptr;  // count entries of red, green, blue, flags
};

// True when the buffer is exactly a palette change: byte 0 the first entry, byte 1 the
// count (0 meaning 256), a reserved 16-bit word of 0, then exactly 4 bytes per entry, and
// first + count <= 256.
bool ParsePaletteChange(const uint8_t* data, size_t size, PaletteChange* change);

}  // namespace vurogst
