// The instance tables that the Video 1 (VUROMSVC) and RLE8 (VURORLE) modules keep in their
// shared data areas. Every process that has a module loaded, and any reader of the area
// (`vuro slots`, tests), sees the same bytes: these records are a cross-process ABI, the
// same in 32-bit and 64-bit processes, so every size and offset is fixed here.
#pragma once

#include <stddef.h>

#include "codec_contract.h"
#include "doscalls.h"

// Other processes find the lock handle at offset 0 of an area and the attach count at
// offset 4, so both tables begin with them; the instance for handle h is aInstances[h - 1].

typedef struct _CRAMINSTANCE {
  ULONG ulInUse;
  ULONG ulSrcWidth;
  ULONG ulSrcHeight;
  ULONG fSrc16Bit;
  USHORT ausPalette[256];  // colour index -> RGB 5-5-5 pixel
} CRAMINSTANCE;

typedef struct _CRAMSHARED {
  HMTX hmtxLock;
  LONG lAttachCount;
  CRAMINSTANCE aInstances[CODEC_MAX_INSTANCES];
} CRAMSHARED;

typedef struct _RLEINSTANCE {
  ULONG ulInUse;
  ULONG ulWidth;  // the source width rounded up to even: rows of a multiple of 4 bytes
  ULONG ulHeight;
  USHORT ausPalette[256];  // colour index -> RGB 5-6-5 pixel
} RLEINSTANCE;

typedef struct _RLESHARED {
  HMTX hmtxLock;
  LONG lAttachCount;
  RLEINSTANCE aInstances[CODEC_MAX_INSTANCES];
} RLESHARED;

#define SHARED_ASSERT_OFFSET(rec, field, off) \
  static_assert(offsetof(rec, field) == (off), #rec "." #field " must be at byte " #off)
SHARED_ASSERT_OFFSET(CRAMINSTANCE, ulInUse, 0);
SHARED_ASSERT_OFFSET(CRAMINSTANCE, ulSrcWidth, 4);
SHARED_ASSERT_OFFSET(CRAMINSTANCE, ulSrcHeight, 8);
SHARED_ASSERT_OFFSET(CRAMINSTANCE, fSrc16Bit, 12);
SHARED_ASSERT_OFFSET(CRAMINSTANCE, ausPalette, 16);
static_assert(sizeof(CRAMINSTANCE) == 4 * 4 + 256 * 2, "a Video 1 slot is four words and the palette");
SHARED_ASSERT_OFFSET(CRAMSHARED, hmtxLock, 0);
SHARED_ASSERT_OFFSET(CRAMSHARED, lAttachCount, 4);
SHARED_ASSERT_OFFSET(CRAMSHARED, aInstances, 8);
static_assert(sizeof(CRAMSHARED) == 8 + CODEC_MAX_INSTANCES * sizeof(CRAMINSTANCE), "no padding in the Video 1 table");

SHARED_ASSERT_OFFSET(RLEINSTANCE, ulInUse, 0);
SHARED_ASSERT_OFFSET(RLEINSTANCE, ulWidth, 4);
SHARED_ASSERT_OFFSET(RLEINSTANCE, ulHeight, 8);
SHARED_ASSERT_OFFSET(RLEINSTANCE, ausPalette, 12);
static_assert(sizeof(RLEINSTANCE) == 3 * 4 + 256 * 2, "an RLE8 slot is three words and the palette");
SHARED_ASSERT_OFFSET(RLESHARED, hmtxLock, 0);
SHARED_ASSERT_OFFSET(RLESHARED, lAttachCount, 4);
SHARED_ASSERT_OFFSET(RLESHARED, aInstances, 8);
static_assert(sizeof(RLESHARED) == 8 + CODEC_MAX_INSTANCES * sizeof(RLEINSTANCE), "no padding in the RLE8 table");
#undef SHARED_ASSERT_OFFSET
