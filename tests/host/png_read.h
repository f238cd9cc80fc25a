// Reading back the PNG files vuro writes (and the source frames, and PNGs a pipeline
// encodes), with libpng of the test's own.
#pragma once

#include <png.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace vurotest {

struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // 8-bit RGB, or grey with ReadPng(..., true)
  bool operator==(const Picture&) const = default;
};

// A PNG file, or (path empty) one in memory.
inline bool ReadPng(const std::string& path, Picture* pic, bool gray = false, const void* data = nullptr,
                    size_t size = 0) {
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  const int begun = path.empty() ? png_image_begin_read_from_memory(&image, data, size)
                                 : png_image_begin_read_from_file(&image, path.c_str());
  if (begun == 0) return false;
  image.format = gray ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  pic->width = image.width;
  pic->height = image.height;
  pic->pixels.resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, pic->pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

}  // namespace vurotest
