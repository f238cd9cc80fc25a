// The Video 1 module's own helpers, exposed for white-box tests. Its state, the instance
// table in the data area shared by every process that has the module loaded, is a record
// of the contract (CRAMSHARED).
#pragma once

#include "codec_contract.h"
#include "doscalls.h"
#include "shared_tables.h"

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
