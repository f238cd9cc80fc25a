// Module state of the RLE8 module. It lies in the data area shared by every process that
// has the module loaded, so handles and the limit of 16 instances are system-wide.
// Exposed for white-box tests.
#pragma once

#include "codec_contract.h"
#include "doscalls.h"

struct RLEINSTANCE {
  ULONG ulInUse;
  ULONG ulWidth;   // the source width rounded up to even: rows of a multiple of 4 bytes
  ULONG ulHeight;
  USHORT ausPalette[256];  // colour index -> RGB 5-6-5 pixel
};

// Other processes find the lock at the very start of the area, the attach count next.
struct RLESHARED {
  HMTX hmtxLock;
  LONG lAttachCount;
  RLEINSTANCE aInstances[CODEC_MAX_INSTANCES];
};
static_assert(sizeof(RLEINSTANCE) == 3 * 4 + 256 * 2, "a slot is 3 words and 256 pixels");

namespace rle {

// A source palette entry as an output pixel: red and blue keep 5 bits, green 6.
constexpr USHORT PixelFromRgb(BYTE bRed, BYTE bGreen, BYTE bBlue) {
  return static_cast<USHORT>(((bRed >> 3) << 11) | ((bGreen >> 2) << 5) | (bBlue >> 3));
}

// Bytes of the whole image of an instance, in 64 bits so that no geometry wraps.
constexpr unsigned long long ImageBytes(ULONG ulWidth, ULONG ulHeight) {
  return 2ull * ulWidth * ulHeight;
}

}  // namespace rle
