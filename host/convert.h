// Turning a module's output frame into upright pictures: 8-bit RGB, Y4M planes and the
// visible 16-bit words that per-frame checksums are taken over.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cinepak_colour.h"
#include "frame.h"

namespace vuro {

// 5- and 6-bit fields widened to 8 bits by repeating their top bits, so that 0 stays 0
// and the largest value becomes 255.
constexpr uint8_t Widen5(uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }
constexpr uint8_t Widen6(uint32_t v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

struct Rgb24 {
  uint8_t r, g, b;
  bool operator==(const Rgb24&) const = default;
};

Rgb24 Rgb555ToRgb(uint16_t word);  // bit 15 is ignored
Rgb24 Rgb565ToRgb(uint16_t word);
// Cinepak's own colour rule on stored samples (U and V offset by 128), one pixel; whole
// pictures convert through cinepak_colour.h.
Rgb24 CinepakToRgb(uint8_t y, uint8_t u, uint8_t v);

// Bytes of the converted pictures.
inline size_t RgbBytes(const FrameLayout& l) { return size_t{l.width} * l.height * 3; }
inline size_t VisibleWordBytes(const FrameLayout& l) { return size_t{l.width} * l.height * 2; }
size_t Y4mFrameBytes(const FrameLayout& l);
// Y4M colour space tag for this layout: Cinepak becomes 4:2:0 with centred chroma (its
// chroma covers 2 x 2 pixels), the 16-bit RGB formats 4:4:4 so that no colour is
// subsampled away. Both are BT.601 studio range, which Y4mColourTags() states.
const char* Y4mColourSpace(const FrameLayout& l);
const char* Y4mColourTags();  // "XCOLORRANGE=LIMITED XCOLORMATRIX=BT601"

// Black in the module's own terms, for a buffer that no frame has painted yet: zero for the
// 16-bit formats; for Cinepak, luma 0 and chroma 128 (a zeroed Cinepak buffer reads green).
void FillBlack(const FrameLayout& l, uint8_t* frame);

// width x height RGB triples, the picture's top row first.
void ToRgb(const FrameLayout& l, const uint8_t* frame, uint8_t* rgb);
// One Y4M frame's planes (Y, Cb, Cr) of width x height, without the FRAME line: BT.601
// studio range from the colours ToRgb gives. For Cinepak, CinepakPictureToYuv420 into
// planes laid end to end.
void ToY4m(const FrameLayout& l, const uint8_t* frame, uint8_t* out);
// The visible 16-bit words of an RGB frame, top row first, padding column dropped,
// little-endian. Only for the 16-bit formats.
void ToVisibleWords(const FrameLayout& l, const uint8_t* frame, uint8_t* out);
// The bytes a per-frame checksum covers: the visible words for the 16-bit formats; for
// Cinepak the module's own planes cropped to the picture, Y, then U and V at half size (an
// odd height repeats the last chroma row). Returns its size; out must hold ChecksumBytes(l).
size_t ChecksumBytes(const FrameLayout& l);
size_t ToChecksumBytes(const FrameLayout& l, const uint8_t* frame, uint8_t* out);

}  // namespace vuro
