// A contact sheet: evenly spaced frames of a movie as thumbnails on one PNG picture,
// each labelled with its frame number.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "writers.h"

namespace vuro {

struct SheetOptions {
  uint32_t thumbnails = 12;
  uint32_t columns = 4;
  uint32_t thumbWidth = 160;  // at most the picture's own width
};

// count frames chosen evenly from first to last, inclusive, both ends included.
std::vector<uint32_t> SpacedFrames(uint32_t first, uint32_t last, uint32_t count);

// Draws the decimal digits of number with the built-in 3 x 5 font, each font pixel a
// scale x scale square, top-left at (x, y) of a width x height RGB picture; whatever
// falls outside is clipped. Returns the width drawn.
uint32_t DrawNumber(uint8_t* rgb, uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                    uint32_t number, uint32_t scale, const uint8_t colour[3]);

// A Writer that makes the sheet at target (a PNG file name).
std::unique_ptr<Writer> MakeSheetWriter(const std::string& target, const SheetOptions& options);

}  // namespace vuro
