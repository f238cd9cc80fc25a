// Where the Cinepak module puts its planar picture in the host's buffer, derived from the
// source size: the strides and plane offsets the module computes at open, which the host
// (to read the planes) and the tests (to build and check frames) need alike.
#pragma once

#include <stdint.h>

#include "codec_contract.h"

typedef struct _CVIDGEOMETRY {
  ULONG ulStrideY;        // the source width rounded up to a multiple of 4
  ULONG ulPlaneHeight;    // the source height, not rounded
  ULONG ulRowLimit;       // the height rounded down to a multiple of 4: rows blocks may reach
  ULONG ulStrideUV;       // ulStrideY / 2
  ULONG ulStrideY3;       // 3 and 4 luma rows: moving to the next block row
  ULONG ulStrideY4;
  ULONG ulStrideUVLess1;  // inside a block: second sample of a row to the first of the next
  ULONG ulStrideYLess2;
  ULONG ulOffsetV;        // the V plane, then the U plane, right after the Y plane
  ULONG ulOffsetU;
  ULONG ulImageBytes;     // Y plane and both chroma planes of (height / 2) rows
} CVIDGEOMETRY;

// The geometry for a cx x cy source. False (and *g untouched) when cx is 0 or the image
// would not fit 32-bit byte counts.
constexpr bool CvidGeometryFor(ULONG cx, ULONG cy, CVIDGEOMETRY* g) {
  const uint64_t strideY = cx % 4 == 0 ? uint64_t{cx} : uint64_t{cx} + 4 - cx % 4;
  const uint64_t image = strideY * cy + 2 * (uint64_t{cy} / 2) * (strideY / 2);
  // Four luma rows (a block row) must fit too, however few rows the image has.
  if (strideY == 0 || image > UINT32_MAX || 4 * strideY > UINT32_MAX) return false;
  CVIDGEOMETRY r{};
  r.ulStrideY = static_cast<ULONG>(strideY);
  r.ulPlaneHeight = cy;
  r.ulRowLimit = cy - cy % 4;
  r.ulStrideUV = r.ulStrideY / 2;
  r.ulStrideY3 = 3 * r.ulStrideY;
  r.ulStrideY4 = 4 * r.ulStrideY;
  r.ulStrideUVLess1 = r.ulStrideUV - 1;
  r.ulStrideYLess2 = r.ulStrideY - 2;
  r.ulOffsetV = r.ulPlaneHeight * r.ulStrideY;
  r.ulOffsetU = r.ulOffsetV + (r.ulPlaneHeight / 2) * r.ulStrideUV;
  r.ulImageBytes = static_cast<ULONG>(image);
  *g = r;
  return true;
}

static_assert([] {
  CVIDGEOMETRY g{};
  return CvidGeometryFor(318, 243, &g) && g.ulStrideY == 320 && g.ulRowLimit == 240 &&
         g.ulOffsetV == 243 * 320 && g.ulOffsetU == 243 * 320 + 121 * 160 &&
         g.ulImageBytes == 243 * 320 + 2 * 121 * 160;
}());
// A row of four blocks' height must fit 32 bits even where the image itself does.
static_assert([] {
  CVIDGEOMETRY g{};
  return CvidGeometryFor(0x3FFFFFFC, 1, &g) && g.ulStrideY4 == 0xFFFFFFF0u && !CvidGeometryFor(0x3FFFFFFD, 2, &g) &&
         !CvidGeometryFor(0, 4, &g);
}());
