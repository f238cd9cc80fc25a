// The RLE8 module's own helpers, exposed for white-box tests. Its state, the instance
// table in the data area shared by every process that has the module loaded (so handles
// and the limit of 16 instances are system-wide), is a record of the contract (RLESHARED).
#pragma once

#include "codec_contract.h"
#include "doscalls.h"
#include "rle_decode.h"
#include "shared_tables.h"

namespace rle {

// The decoder build this process runs, chosen at its first attach.
extern PFNRLEDECODE g_pfnDecode;

// The processor probe for the wide build: 1 when every extension it is compiled for runs
// here, 0 otherwise (and always 0 where there is no wide build).
ULONG ProbeWide(void);

// The build for this process: the wide one where the probe finds what it needs. (A
// build configured without it, VURO_WIDE_BUILDS off, tests the baseline anywhere.)
PFNRLEDECODE ChooseBuild(void);

// A source palette entry as an output pixel: red and blue keep 5 bits, green 6.
constexpr USHORT PixelFromRgb(BYTE bRed, BYTE bGreen, BYTE bBlue) {
  return static_cast<USHORT>(((bRed >> 3) << 11) | ((bGreen >> 2) << 5) | (bBlue >> 3));
}

// Bytes of the whole image of an instance, in 64 bits so that no geometry wraps.
constexpr unsigned long long ImageBytes(ULONG ulWidth, ULONG ulHeight) {
  return 2ull * ulWidth * ulHeight;
}

}  // namespace rle
