// The Cinepak frame decoder, in its two builds of one source: the byte-swap build uses the
// processor's 32-bit byte-swap instruction, the plain build reaches the same values without
// it. Both give identical output for every input.
#pragma once

#include "codec_contract.h"

inline constexpr ULONG kCvidStrips = 16;
inline constexpr ULONG kCvidV4Bytes = 1536;  // 256 entries: Y0 Y1 Y2 Y3 V U
inline constexpr ULONG kCvidV1Bytes = 3072;  // upper rows, lower rows, V pairs, U pairs

// Decodes one frame of ulSrcLen bytes into the planar Y, V, U image at pbDst; reads no
// source byte at or beyond ulSrcLen, whatever the frame's sizes claim, and stops where
// the data ends, keeping what it has written. The caller has checked that the destination
// holds the whole image. Returns the frame's strip count (0 when the source is shorter
// than a frame header).
typedef ULONG (*PFNCVIDDECODE)(const BYTE* pbSrc, ULONG ulSrcLen, BYTE* pbDst, ULONG ulStrideY,
                               ULONG ulRowLimit, ULONG ulStrideUV, ULONG ulStrideY3,
                               ULONG ulStrideY4, ULONG ulStrideUVLess1, ULONG ulStrideYLess2,
                               ULONG ulOffsetV, ULONG ulOffsetU, BYTE* const* apV4Codebook,
                               BYTE* const* apV1Table);

ULONG CvidDecodeFrameBswap(const BYTE* pbSrc, ULONG ulSrcLen, BYTE* pbDst, ULONG ulStrideY,
                           ULONG ulRowLimit, ULONG ulStrideUV, ULONG ulStrideY3, ULONG ulStrideY4,
                           ULONG ulStrideUVLess1, ULONG ulStrideYLess2, ULONG ulOffsetV,
                           ULONG ulOffsetU, BYTE* const* apV4Codebook, BYTE* const* apV1Table);
ULONG CvidDecodeFramePlain(const BYTE* pbSrc, ULONG ulSrcLen, BYTE* pbDst, ULONG ulStrideY,
                           ULONG ulRowLimit, ULONG ulStrideUV, ULONG ulStrideY3, ULONG ulStrideY4,
                           ULONG ulStrideUVLess1, ULONG ulStrideYLess2, ULONG ulOffsetV,
                           ULONG ulOffsetU, BYTE* const* apV4Codebook, BYTE* const* apV1Table);
