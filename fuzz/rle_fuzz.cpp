// VURORLE under arbitrary frames, through its codec procedure as a host calls it. The
// first three bytes choose the instance, the rest is one frame, decoded into a destination
// of exactly the image's size. A plain pixel-by-pixel decoder of the same stream rules
// says which pixels the module must have written, and each build of the decoder, called
// directly (the baseline build, and the wide build where the processor has it), must
// write the same.
//
// Input: byte 0 source width (0 to 255), byte 1 height (0 to 127, bit 7 ignored),
// byte 2 options: bit 0 a 16-bit source (all-zero palette), bit 1 no source header
// (no geometry), bits 2 and 7 passed on as request flags with bit 0.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "codec_client.h"
#include "codec_contract.h"
#include "exact_copy.h"
#include "platform_setup.h"
#include "rle_decode.h"
#include "rle_module.h"

namespace {

codecclient::LoadedModule* g_module;
RGB2 g_rgb[256];
USHORT g_pixels[256];  // g_rgb as the module converts it

constexpr USHORT kOld = 0xA55A;  // what the destination held before the frame
const USHORT kZeroPalette[256] = {};

// The stream rules written out one pixel at a time, for comparison only.
void ReferenceDecode(const BYTE* src, USHORT* dst, ULONG width, ULONG height, ULONG len,
                     const USHORT* pal) {
  if (width == 0 || height == 0) return;
  int64_t row = int64_t{height} - 1;
  uint64_t col = 0;
  ULONG pos = 0;
  auto fold = [&] {
    while (col >= width && row >= 0) {
      col -= width;
      row -= 1;
    }
    return row >= 0;
  };
  auto put = [&](USHORT px) {
    if (col == width) {
      col = 0;
      row -= 1;
    }
    if (row < 0) return false;
    dst[static_cast<size_t>(row) * width + col] = px;
    col += 1;
    return true;
  };
  while (row >= 0 && len - pos >= 2) {
    const BYTE a = src[pos], b = src[pos + 1];
    pos += 2;
    if (a != 0) {
      if (!fold()) return;
      for (ULONG i = 0; i < a; ++i)
        if (!put(pal[b])) return;
    } else if (b == 0) {
      while (col > width && row >= 0) {
        col -= width;
        row -= 1;
      }
      row -= 1;
      col = 0;
    } else if (b == 1) {
      return;
    } else if (b == 2) {
      if (len - pos < 2) return;
      col += src[pos];
      row -= src[pos + 1];
      pos += 2;
    } else {
      if (len - pos < b) return;  // a run cut off by the budget is dropped whole
      if (!fold()) return;
      for (ULONG i = 0; i < b; ++i)
        if (!put(pal[src[pos + i]])) return;
      pos += b;
      if (b & 1) {
        if (len - pos < 1) return;
        pos += 1;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testkit::UseOwnPlatform("fuzz-rle-");
  g_module = new codecclient::LoadedModule("VURORLE");
  if (!g_module->ok()) {
    fprintf(stderr, "cannot load VURORLE: %s\n", g_module->error().c_str());
    abort();
  }
  for (unsigned i = 0; i < 256; ++i) {
    g_rgb[i] = RGB2{static_cast<BYTE>(i), static_cast<BYTE>(255 - i), static_cast<BYTE>(i * 7), 0};
    g_pixels[i] = static_cast<USHORT>(((g_rgb[i].bRed >> 3) << 11) | ((g_rgb[i].bGreen >> 2) << 5) |
                                      (g_rgb[i].bBlue >> 3));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const ULONG cx = data[0];
  const ULONG cy = data[1] & 0x7F;
  const BYTE options = data[2];
  const bool src16 = (options & 1) != 0;
  const bool noHeader = (options & 2) != 0;

  const PFNCODECENTRY entry = g_module->entry();
  ULONG handle = 0;
  const LONG opened = noHeader ? codecclient::OpenWithoutHeader(entry, &handle)
                               : codecclient::OpenInstance(entry, &handle, cx, cy, src16 ? 16 : 8, g_rgb);
  if (opened != CODEC_OK) abort();

  const ULONG width = noHeader ? 0 : cx + (cx & 1);
  const ULONG height = noHeader ? 0 : cy;
  const size_t pixels = size_t{width} * height;
  const ULONG srcLen = static_cast<ULONG>(size - 3);
  // Exact sizes, so that the address sanitizer sees any access past either buffer.
  testkit::ExactCopy src(data + 3, srcLen);
  std::unique_ptr<USHORT[]> dst(new USHORT[pixels]);
  std::vector<USHORT> expected(pixels, kOld);
  for (size_t i = 0; i < pixels; ++i) dst[i] = kOld;

  MMDECOMPRESS req = codecclient::MakeRequest(src.data(), srcLen, dst.get(),
                                              static_cast<ULONG>(pixels * 2), options & 0x85u);
  if (codecclient::Send(entry, &handle, &req) != CODEC_OK) abort();
  if (req.pSrcBuf != nullptr || req.ulSrcBufLen != 0 || req.ulFlags != (options & 0x84u)) abort();

  ReferenceDecode(src.data(), expected.data(), width, height, srcLen, src16 ? kZeroPalette : g_pixels);
  if (pixels != 0 && memcmp(dst.get(), expected.data(), pixels * 2) != 0) abort();

  // Both builds on their own, whichever one the module chose.
  std::vector<PFNRLEDECODE> builds{RleDecodeFrame};
#if RLE_HAS_WIDE
  if (rle::ProbeWide()) builds.push_back(RleDecodeFrameWide);
#endif
  for (PFNRLEDECODE decode : builds) {
    std::unique_ptr<USHORT[]> own(new USHORT[pixels]);
    for (size_t i = 0; i < pixels; ++i) own[i] = kOld;
    decode(src.data(), srcLen, own.get(), width, height, src16 ? kZeroPalette : g_pixels);
    if (pixels != 0 && memcmp(own.get(), expected.data(), pixels * 2) != 0) abort();
  }

  if (codecclient::CloseInstance(entry, &handle) != CODEC_OK || handle != 0) abort();
  return 0;
}
