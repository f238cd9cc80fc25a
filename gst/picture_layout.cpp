/*
 * Describes where each plane of a picture lies in the module's buffer and copies it out from
 * there. MakePictureLayout fills the layout that the other two functions walk, each plane carrying
 * both its source row count and the count the destination needs.
 */
#include "picture_layout.h"

#include <string.h>

#include "convert.h"

namespace vurogst {

bool MakePictureLayout(PictureFormat format, uint32_t width, uint32_t height, PictureLayout* out) {
  // The module's buffer is the host's frame layout; only the planes are told apart here.
  const vuro::PixelFormat pixels = format == PictureFormat::kYvu420   ? vuro::PixelFormat::kYvuPlanar
                                   : format == PictureFormat::kRgb555 ? vuro::PixelFormat::kRgb555
                                                                      : vuro::PixelFormat::kRgb565;
  vuro::FrameLayout f;
  if (!vuro::MakeLayout(pixels, width, height, &f)) return false;
  PictureLayout l;
  l.format = format;
  l.width = width;
  l.height = height;
  if (format == PictureFormat::kYvu420) {
    // Rounds up so an odd edge keeps its chroma sample: 5 by 5 gives 3 by 3.
    const uint32_t chromaWidth = (width + 1) / 2, chromaOutRows = (height + 1) / 2;
    l.planes = 3;
    l.plane[0] = {0, f.rowBytes, height, width, height};
    l.plane[1] = {f.offsetV, f.chromaRowBytes, f.chromaRows, chromaWidth, chromaOutRows};
    l.plane[2] = {f.offsetU, f.chromaRowBytes, f.chromaRows, chromaWidth, chromaOutRows};
  } else {
    l.planes = 1;
    l.plane[0] = {0, f.rowBytes, height, 2 * width, height};
  }
  l.bufferBytes = f.bufferBytes;
  *out = l;
  return true;
}

size_t MetaPlaneOffsets(const PictureLayout& layout, size_t offsets[3]) {
  size_t at = 0;
  for (uint32_t p = 0; p < layout.planes; ++p) {
    offsets[p] = at;
    // Advances by outRows, not rows, leaving room for a chroma row the module doesn't write.
    at += size_t{layout.plane[p].stride} * layout.plane[p].outRows;
  }
  return at;
}

void CopyPicture(const PictureLayout& layout, const uint8_t* src, uint8_t* const dst[3],
                 const size_t dstStride[3]) {
  for (uint32_t p = 0; p < layout.planes; ++p) {
    const PlaneLayout& pl = layout.plane[p];
    for (uint32_t r = 0; r < pl.outRows; ++r) {
      uint8_t* to = dst[p] + r * dstStride[p];
      // Must come before the clamp below, where rows - 1 would wrap around at 0; 128 is the chroma
      // midpoint, so no tint.
      if (pl.rows == 0) {
        memset(to, 128, pl.rowBytes);
        continue;
      }
      // With 2 source rows and 3 output rows, output row 2 reads row 1 again.
      const uint32_t from = r < pl.rows ? r : pl.rows - 1;
      memcpy(to, src + pl.offset + size_t{from} * pl.stride, pl.rowBytes);
    }
  }
}

}  // namespace vurogst
