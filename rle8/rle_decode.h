// The RLE8 frame decoder: byte-pair runs, literal runs, line ends and jumps, placed into
// 16-bit pixels from the last row of the destination up.
#pragma once

#include "codec_contract.h"

// Decodes one frame of ulSrcLen bytes into pusDst, which holds ulHeight rows of ulWidth
// pixels; reads no source byte at or beyond ulSrcLen and writes no pixel outside the
// ulWidth x ulHeight image. Pixels that the stream does not reach keep their contents.
// Colours are indices into ausPalette, 256 pixels.
typedef void (*PFNRLEDECODE)(const BYTE* pbSrc, ULONG ulSrcLen, USHORT* pusDst, ULONG ulWidth,
                             ULONG ulHeight, const USHORT* ausPalette);

// The baseline build, for any processor.
void RleDecodeFrame(const BYTE* pbSrc, ULONG ulSrcLen, USHORT* pusDst, ULONG ulWidth,
                    ULONG ulHeight, const USHORT* ausPalette);

#if RLE_HAS_WIDE
// The same decoder for processors with AVX-512 F, BW and VL and BMI2: the same pixels for
// every stream. Only to be called where rle::ProbeWide() says they are there.
void RleDecodeFrameWide(const BYTE* pbSrc, ULONG ulSrcLen, USHORT* pusDst, ULONG ulWidth,
                        ULONG ulHeight, const USHORT* ausPalette);
#endif
