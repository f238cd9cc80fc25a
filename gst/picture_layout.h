// How each module lays its picture out in the buffer the host keeps, and how a picture is
// copied from there into a GStreamer frame of any plane layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frame.h"

namespace vurogst {

enum class PictureFormat {
  kYvu420,  // Cinepak: Y, then V and U at half width and height (converted, never sent as is)
  kRgb555,  // Video 1: 16-bit words, width per row
  kRgb565,  // RLE8: 16-bit words, width rounded up to even per row
};

struct PlaneLayout {
  uint32_t offset = 0;    // in the module's buffer
  uint32_t stride = 0;    // bytes from one row to the next
  uint32_t rows = 0;      // rows the module writes (Cinepak's chroma: height / 2)
  uint32_t rowBytes = 0;  // visible bytes of a row
  uint32_t outRows = 0;   // rows of the plane in a GStreamer frame (chroma: (height + 1) / 2)
};

struct PictureLayout {
  PictureFormat format = PictureFormat::kYvu420;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t planes = 0;
  PlaneLayout plane[3];
  uint32_t bufferBytes = 0;  // the module's whole output frame
};

// Largest picture side and buffer accepted from caps: the vuro command's limits, anything
// bigger being a damaged or hostile header.
inline constexpr uint32_t kMaxSide = vuro::kMaxSide;
inline constexpr uint64_t kMaxBufferBytes = vuro::kMaxFrameBytes;

// False when a side is 0 or above kMaxSide, or the buffer would exceed kMaxBufferBytes.
bool MakePictureLayout(PictureFormat format, uint32_t width, uint32_t height, PictureLayout* out);

// Offsets of the planes of a GStreamer frame that keeps the module's strides but has the
// row counts GStreamer expects (an odd-height Cinepak picture gets one more chroma row
// than the module writes). Returns the frame's size in bytes.
size_t MetaPlaneOffsets(const PictureLayout& layout, size_t offsets[3]);

// Copies the module's picture into a frame whose planes start at dst[p], dstStride[p]
// bytes per row, layout.plane[p].outRows rows each. Rows the module does not write repeat
// its last row; a plane of which it writes none (Cinepak's chroma at height 1) is neutral.
void CopyPicture(const PictureLayout& layout, const uint8_t* src, uint8_t* const dst[3],
                 const size_t dstStride[3]);

}  // namespace vurogst
