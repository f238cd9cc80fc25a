#include "picture_layout.h"

#include <string.h>

namespace vurogst {

bool MakePictureLayout(PictureFormat format, uint32_t width, uint32_t height, PictureLayout* out) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
  PictureLayout l;
  l.format = format;
  l.width = width;
  l.height = height;
  uint64_t bytes = 0;
  switch (format) {
    case PictureFormat::kYvu420: {
      const uint32_t stride = (width + 3) / 4 * 4;
      const uint32_t chromaStride = stride / 2;
      const uint32_t chromaRows = height / 2;
      l.planes = 3;
      l.plane[0] = {0, stride, height, width, height};
      const uint64_t yBytes = uint64_t{stride} * height;
      const uint64_t cBytes = uint64_t{chromaStride} * chromaRows;
      l.plane[1] = {static_cast<uint32_t>(yBytes), chromaStride, chromaRows, (width + 1) / 2,
                    (height + 1) / 2};
      l.plane[2] = {static_cast<uint32_t>(yBytes + cBytes), chromaStride, chromaRows,
                    (width + 1) / 2, (height + 1) / 2};
      bytes = yBytes + 2 * cBytes;
      break;
    }
    case PictureFormat::kRgb555:
    case PictureFormat::kRgb565: {
      const uint32_t stride =
          format == PictureFormat::kRgb555 ? 2 * width : 2 * (width + (width & 1));
      l.planes = 1;
      l.plane[0] = {0, stride, height, 2 * width, height};
      bytes = uint64_t{stride} * height;
      break;
    }
  }
  if (bytes > kMaxBufferBytes) return false;
  l.bufferBytes = static_cast<uint32_t>(bytes);
  *out = l;
  return true;
}

size_t MetaPlaneOffsets(const PictureLayout& layout, size_t offsets[3]) {
  size_t at = 0;
  for (uint32_t p = 0; p < layout.planes; ++p) {
    offsets[p] = at;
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
      if (pl.rows == 0) {
        memset(to, 128, pl.rowBytes);
        continue;
      }
      const uint32_t from = r < pl.rows ? r : pl.rows - 1;
      memcpy(to, src + pl.offset + size_t{from} * pl.stride, pl.rowBytes);
    }
  }
}

}  // namespace vurogst
