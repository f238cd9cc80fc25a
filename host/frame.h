// How a module's output frame lies in the host's buffer.
#pragma once

#include <stdint.h>

namespace vuro {

enum class PixelFormat {
  kYvuPlanar,  // Y plane, then V and U at half width and half height
  kRgb555,     // 16-bit 5-5-5 words, width per row
  kRgb565,     // 16-bit 5-6-5 words, width rounded up to even per row
};
// In every format the row at the lowest address is the picture's top row: the Video 1
// and RLE8 streams code the picture's bottom row first and their modules fill the buffer
// from its last row up, which leaves the picture upright.

struct FrameLayout {
  PixelFormat format = PixelFormat::kYvuPlanar;
  uint32_t width = 0;   // visible picture
  uint32_t height = 0;
  uint32_t rowBytes = 0;  // bytes per row of the buffer (the Y plane when planar)
  // Planar only: the chroma planes.
  uint32_t chromaRowBytes = 0;
  uint32_t chromaRows = 0;
  uint32_t offsetV = 0;
  uint32_t offsetU = 0;
  uint32_t bufferBytes = 0;  // the whole output frame
};

// Largest picture side and frame buffer the host accepts: anything bigger is a damaged or
// hostile header, and is refused before any buffer is allocated.
inline constexpr uint32_t kMaxSide = 16384;
inline constexpr uint64_t kMaxFrameBytes = uint64_t{256} << 20;

// Fills *layout for a width x height picture in the given format. False when a side is 0
// or above kMaxSide, or the buffer would exceed kMaxFrameBytes.
bool MakeLayout(PixelFormat format, uint32_t width, uint32_t height, FrameLayout* layout);

}  // namespace vuro
