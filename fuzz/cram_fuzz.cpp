// libFuzzer target for VUROMSVC, driven through the loader as a host drives it.
//
// Input: byte 0 options (bit 0: 16-bit source; bit 1: open without a source header;
// bit 2: a destination one byte short of the picture), byte 1 width and byte 2 height
// (0 to 63 each), byte 3 seeds the palette given at open. Then records, each a flags
// byte (bit 0 and bit 2 go into the request's flags; bit 2 makes it a palette change),
// a 16-bit little-endian length and that many bytes (fewer when the input ends), sent
// one by one to the same instance and destination. Every source is an exact-size heap
// copy and the destination exactly as long as announced, so any access past either is
// caught by the sanitizers.
//
// Checked besides memory safety: every request returns 0, consumes its source and
// clears bits 0 and 2 of its flags; a destination too small for the picture is never
// written; open and close succeed and close zeroes the handle word.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "codec_client.h"
#include "codec_contract.h"
#include "exact_copy.h"
#include "platform_setup.h"

namespace {

codecclient::LoadedModule* g_module;

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "cram_fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testkit::UseOwnPlatform("fz");
  g_module = new codecclient::LoadedModule("VUROMSVC");
  Check(g_module->ok(), g_module->error().c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const PFNCODECENTRY entry = g_module->entry();
  const uint8_t options = data[0];
  const ULONG width = data[1] % 64;
  const ULONG height = data[2] % 64;

  RGB2 palette[256];
  for (unsigned i = 0; i < 256; ++i) {
    const unsigned v = (i * 37u + data[3] * 101u) & 0xFFFFFFu;
    palette[i] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), 0};
  }
  ULONG handle = 0;
  const LONG opened = (options & 2) != 0
                          ? codecclient::OpenWithoutHeader(entry, &handle)
                          : codecclient::OpenInstance(entry, &handle, width, height,
                                                      (options & 1) ? 16 : 8, palette);
  Check(opened == CODEC_OK, "open failed");

  const size_t picture = size_t{width} * height * 2;
  const bool shortDst = (options & 4) != 0 && picture != 0;
  const size_t dstLen = shortDst ? picture - 1 : picture;
  std::unique_ptr<BYTE[]> dst(new BYTE[dstLen]);
  memset(dst.get(), 0x5A, dstLen);

  size_t pos = 4;
  while (size - pos >= 3) {
    const uint8_t recFlags = data[pos];
    size_t len = data[pos + 1] | size_t{data[pos + 2]} << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    testkit::ExactCopy src(data + pos, len);
    pos += len;

    MMDECOMPRESS req = codecclient::MakeRequest(src.data(), static_cast<ULONG>(len), dst.get(),
                                                static_cast<ULONG>(dstLen),
                                                recFlags & (MMDECOMPRESS_FLAG_1 | MMDECOMPRESS_PALCHANGE));
    Check(codecclient::Send(entry, &handle, &req) == CODEC_OK, "decompress refused");
    Check(req.pSrcBuf == nullptr && req.ulSrcBufLen == 0, "source not consumed");
    Check((req.ulFlags & (MMDECOMPRESS_FLAG_1 | MMDECOMPRESS_PALCHANGE)) == 0, "flags not cleared");
  }
  // A destination short of the picture gets nothing.
  if (shortDst)
    for (size_t i = 0; i < dstLen; ++i) Check(dst[i] == 0x5A, "wrote into a short destination");

  Check(codecclient::CloseInstance(entry, &handle) == CODEC_OK && handle == 0, "close failed");
  return 0;
}
