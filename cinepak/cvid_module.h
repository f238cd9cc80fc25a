// Module state of the Cinepak module, private to each process. Exposed for white-box tests.
#pragma once

#include "codec_contract.h"
#include "cvid_decode.h"
#include "doscalls.h"

struct CVIDINSTANCE {
  ULONG ulInUse;
  ULONG ulSrcWidth;
  ULONG ulSrcHeight;
  ULONG ulStrideY;
  ULONG ulPlaneHeight;
  ULONG ulRowLimit;
  ULONG ulStrideUV;
  ULONG ulStrideY3;
  ULONG ulStrideY4;
  ULONG ulStrideUVLess1;
  ULONG ulStrideYLess2;
  ULONG ulOffsetV;
  ULONG ulOffsetU;
  BYTE* apV4Codebook[kCvidStrips];
  BYTE* apV1Table[kCvidStrips];
};
#if defined(__i386__)
static_assert(sizeof(CVIDINSTANCE) == 45 * 4, "a slot is 45 32-bit words");
#endif

namespace cvid {

extern CVIDINSTANCE g_aInstances[CODEC_MAX_INSTANCES];
extern PFNCVIDDECODE g_pfnDecode;  // the build chosen at the first attach

// Bytes of the planar image an instance writes (Y plane, then V and U planes).
ULONG ImageBytes(const CVIDINSTANCE& inst);

// The processor probe (modkit/probe.h) on the byte-swap instruction.
ULONG ProbeByteSwap(void);

}  // namespace cvid


