// The RLE8 frame decoder: byte-pair runs, literal runs, line ends and jumps, placed into
// 16-bit pixels from the last row of the destination up.
#pragma once

#include "codec_contract.h"

// Decodes one frame into pusDst, which holds ulHeight rows of ulWidth pixels; reads no
// source byte at or beyond ulSrcLen and writes no pixel outside the ulHeight x ulWidth
// image. Pixels that the stream does not reach keep their contents.
void RleDecodeFrame(const BYTE* pbSrc, USHORT* pusDst, ULONG ulWidth, ULONG ulHeight,
                    ULONG ulSrcLen, const USHORT* ausPalette);
