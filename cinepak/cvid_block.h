// The two block writers and the codebook entry stores that both decoder builds share.
// Tables hold entries in the form the writers store directly: chroma offset by 128 and
// in V, U order, V1 luma doubled. So a block is only whole-element stores, and the cost
// of converting an entry is paid once, when it is loaded.
#pragma once

#include <stddef.h>
#include <string.h>

#include "codec_contract.h"

#if defined(__GNUC__)
#define CVID_INLINE inline __attribute__((always_inline))
#else
#define CVID_INLINE inline
#endif

// Byte offsets of the V1 table's four sub-tables.
inline constexpr ULONG kCvidV1Upper = 0;
inline constexpr ULONG kCvidV1Lower = 1024;
inline constexpr ULONG kCvidV1VPairs = 2048;
inline constexpr ULONG kCvidV1UPairs = 2560;
inline constexpr ULONG kCvidV4EntryBytes = 6;

// A 4x4 block from one V1 entry: four 4-byte rows of luma, two 2-byte rows per chroma plane.
CVID_INLINE void CvidWriteV1Block(BYTE* pbY, BYTE* pbV, BYTE* pbU, ULONG ulStrideY,
                                  ULONG ulStrideUV, ULONG ulIndex, const BYTE* pbV1Table) {
  // The four units are loaded once, before the first store: the stores go through byte
  // pointers, which could alias the table, and would otherwise load each unit twice.
  BYTE upper[4], lower[4], vv[2], uu[2];
  // Indexes are widened to the pointer's size before they are scaled: an address is then
  // one scaled add, where a 32-bit product would first have to wrap and be widened.
  const size_t i = ulIndex;
  memcpy(upper, pbV1Table + kCvidV1Upper + 4 * i, 4);
  memcpy(lower, pbV1Table + kCvidV1Lower + 4 * i, 4);
  memcpy(vv, pbV1Table + kCvidV1VPairs + 2 * i, 2);
  memcpy(uu, pbV1Table + kCvidV1UPairs + 2 * i, 2);
  BYTE* y = pbY;
  memcpy(y, upper, 4);
  y += ulStrideY;
  memcpy(y, upper, 4);
  y += ulStrideY;
  memcpy(y, lower, 4);
  y += ulStrideY;
  memcpy(y, lower, 4);
  memcpy(pbV, vv, 2);
  memcpy(pbV + ulStrideUV, vv, 2);
  memcpy(pbU, uu, 2);
  memcpy(pbU + ulStrideUV, uu, 2);
}

// Half a V4 block: two luma rows from the entries left and right side by side, and their
// chroma row. Each row is put together from the two entries' units and stored before the
// next is loaded: a block's worth of loaded units would not fit in the registers.
CVID_INLINE BYTE* CvidWriteV4Half(BYTE* pbY, BYTE* pbV, BYTE* pbU, ULONG ulStrideYLess2,
                                  const BYTE* left, const BYTE* right) {
  BYTE row[4];
  BYTE pair[2];
  memcpy(row, left, 2);
  memcpy(row + 2, right, 2);
  memcpy(pbY, row, 4);
  pbY += 2 + ulStrideYLess2;
  memcpy(row, left + 2, 2);
  memcpy(row + 2, right + 2, 2);
  memcpy(pbY, row, 4);
  pair[0] = left[4];
  pair[1] = right[4];
  memcpy(pbV, pair, 2);
  pair[0] = left[5];
  pair[1] = right[5];
  memcpy(pbU, pair, 2);
  return pbY + 2 + ulStrideYLess2;
}

// A 4x4 block from four V4 entries (top left, top right, bottom left, bottom right): each
// entry gives a 2x2 luma patch as two 2-byte rows and one V and one U sample. The units of
// two side-by-side entries are put together into whole rows first, so the block is four
// 4-byte luma stores and four 2-byte chroma stores; the top half goes first.
CVID_INLINE void CvidWriteV4Block(BYTE* pbY, BYTE* pbV, BYTE* pbU, ULONG ulStrideYLess2,
                                  ULONG ulStrideUVLess1, ULONG ulTopLeft, ULONG ulTopRight,
                                  ULONG ulBottomLeft, ULONG ulBottomRight,
                                  const BYTE* pbV4Codebook) {
  // Widened before they are scaled, as in the V1 writer.
  const BYTE* a = pbV4Codebook + size_t{kCvidV4EntryBytes} * ulTopLeft;
  const BYTE* b = pbV4Codebook + size_t{kCvidV4EntryBytes} * ulTopRight;
  const BYTE* c = pbV4Codebook + size_t{kCvidV4EntryBytes} * ulBottomLeft;
  const BYTE* d = pbV4Codebook + size_t{kCvidV4EntryBytes} * ulBottomRight;
  BYTE* y = CvidWriteV4Half(pbY, pbV, pbU, ulStrideYLess2, a, b);
  CvidWriteV4Half(y, pbV + 1 + ulStrideUVLess1, pbU + 1 + ulStrideUVLess1, ulStrideYLess2, c, d);
}

// Stream entries are Y0 Y1 Y2 Y3 [U V], chroma signed; the tables keep it offset by 128.
// A luma-only entry gets no colour (0x80).
template <ULONG kEntryBytes>
CVID_INLINE void CvidStoreV4Entry(BYTE* pbV4Codebook, ULONG ulIndex, const BYTE* pbEntry) {
  BYTE* e = pbV4Codebook + kCvidV4EntryBytes * ulIndex;
  memcpy(e, pbEntry, 4);
  if constexpr (kEntryBytes == 6) {
    e[4] = static_cast<BYTE>(pbEntry[5] ^ 0x80);
    e[5] = static_cast<BYTE>(pbEntry[4] ^ 0x80);
  } else {
    e[4] = 0x80;
    e[5] = 0x80;
  }
}

template <ULONG kEntryBytes>
CVID_INLINE void CvidStoreV1Entry(BYTE* pbV1Table, ULONG ulIndex, const BYTE* pbEntry) {
  const BYTE upper[4] = {pbEntry[0], pbEntry[0], pbEntry[1], pbEntry[1]};
  const BYTE lower[4] = {pbEntry[2], pbEntry[2], pbEntry[3], pbEntry[3]};
  BYTE v = 0x80;
  BYTE u = 0x80;
  if constexpr (kEntryBytes == 6) {
    u = static_cast<BYTE>(pbEntry[4] ^ 0x80);
    v = static_cast<BYTE>(pbEntry[5] ^ 0x80);
  }
  const BYTE vv[2] = {v, v};
  const BYTE uu[2] = {u, u};
  memcpy(pbV1Table + kCvidV1Upper + 4 * ulIndex, upper, 4);
  memcpy(pbV1Table + kCvidV1Lower + 4 * ulIndex, lower, 4);
  memcpy(pbV1Table + kCvidV1VPairs + 2 * ulIndex, vv, 2);
  memcpy(pbV1Table + kCvidV1UPairs + 2 * ulIndex, uu, 2);
}
