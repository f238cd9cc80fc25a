// Module state of the Video 1 module, which lies in the data area shared by every process
// that has the module loaded. Exposed for white-box tests.
#pragma once

#include <stddef.h>

#include "codec_contract.h"
#include "doscalls.h"

struct CRAMINSTANCE {
  ULONG ulInUse;
  ULONG ulSrcWidth;
  ULONG ulSrcHeight;
  ULONG fSrc16Bit;
  USHORT ausPalette[256];
};

// Peers find the lock handle at offset 0 of the shared area, so the lock comes first.
struct CRAMSHARED {
  HMTX hmtxLock;
  LONG lAttachCount;
  CRAMINSTANCE aInstances[CODEC_MAX_INSTANCES];
};
static_assert(sizeof(CRAMINSTANCE) == 4 * 4 + 256 * 2, "a slot is four words and the palette");
static_assert(offsetof(CRAMSHARED, hmtxLock) == 0 && offsetof(CRAMSHARED, lAttachCount) == 4 &&
                  offsetof(CRAMSHARED, aInstances) == 8,
              "other processes find the lock, the count and the table at fixed offsets");

namespace cram {

// The output pixel of an 8-bit colour: the top five bits of each channel, RGB 5-5-5.
constexpr USHORT Rgb555(BYTE bRed, BYTE bGreen, BYTE bBlue) {
  return static_cast<USHORT>((bRed >> 3) << 10 | (bGreen >> 3) << 5 | (bBlue >> 3));
}

// Applies a palette-change record of ulLen bytes: byte 1 counts the entries, entry i is
// blue, green, red at byte 3 + 4i. Only entries that lie whole within the record change.
void ApplyPaletteChange(USHORT* ausPalette, const BYTE* pbRecord, ULONG ulLen);

// The tone of every palette change.
inline constexpr ULONG kPaletteToneHz = 1000;
inline constexpr ULONG kPaletteToneMs = 800;

}  // namespace cram
