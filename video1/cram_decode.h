// The Video 1 frame decoders: 4x4 blocks of two or eight colours, fills and skips, placed
// into 16-bit RGB 5-5-5 pixels from the last row of the destination up.
#pragma once

#include "codec_contract.h"

// Both decode one frame of ulSrcLen bytes into pusDst, which holds ulHeight rows of
// ulWidth pixels. They read no source byte at or beyond ulSrcLen and write no pixel
// outside the ulWidth x ulHeight image: blocks that reach past the right edge or above
// row 0 are clipped. A frame whose bytes run out stops there, keeping the blocks it has
// written; pixels that the frame does not reach keep their contents. Each returns how
// many source bytes it read, including the code word that ended the frame.

// Colours are indices into ausPalette, 256 pixels.
ULONG CramDecodeFrame8(const BYTE* pbSrc, ULONG ulSrcLen, USHORT* pusDst, ULONG ulWidth,
                       ULONG ulHeight, const USHORT* ausPalette);
// Colours are the stream's own 16-bit words, bit 15 included.
ULONG CramDecodeFrame16(const BYTE* pbSrc, ULONG ulSrcLen, USHORT* pusDst, ULONG ulWidth,
                        ULONG ulHeight);
