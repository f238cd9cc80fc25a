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
#include <unistd.h>

#include <memory>
#include <vector>

#include "codec_contract.h"
#include "doscalls.h"
#include "vuro_platform.h"

#ifndef VURO_FUZZ_MODULE_DIR
#define VURO_FUZZ_MODULE_DIR "modules"
#endif

namespace {

PFNCODECENTRY g_entry;

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "cram_fuzz: %s\n", what);
    abort();
  }
}

void NoWait(ULONG, ULONG, void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char ns[40];
  snprintf(ns, sizeof ns, "fz%ld", static_cast<long>(getpid()));
  PlatSetNamespace(ns);
  const char* dir = getenv("VURO_MODULE_PATH");
  PlatSetModulePath(dir != nullptr ? dir : VURO_FUZZ_MODULE_DIR);
  PlatSetToneSink(NoWait, nullptr);
  char err[256] = {0};
  HMODULE hmod = 0;
  PFN pfn = nullptr;
  Check(DosLoadModule(err, sizeof err, "VUROMSVC", &hmod) == NO_ERROR, err);
  Check(DosQueryProcAddr(hmod, 0, "CramCodecEntry", &pfn) == NO_ERROR, "no CramCodecEntry");
  g_entry = reinterpret_cast<PFNCODECENTRY>(pfn);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t options = data[0];
  const ULONG width = data[1] % 64;
  const ULONG height = data[2] % 64;

  RGB2 palette[256];
  for (unsigned i = 0; i < 256; ++i) {
    const unsigned v = (i * 37u + data[3] * 101u) & 0xFFFFFFu;
    palette[i] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), 0};
  }
  CODECVIDEOHEADER hdr{};
  hdr.ulStructLen = sizeof hdr;
  hdr.cx = width;
  hdr.cy = height;
  hdr.cPlanes = 1;
  hdr.cBitCount = (options & 1) ? 16 : 8;
  hdr.genpal.ulNumColors = 256;
  hdr.genpal.prgb2Entries = palette;
  CODECOPEN open{};
  open.ulFlags = (options & 2) ? 0 : CODECOPEN_SRCHDR;
  open.pSrcHdr = &hdr;
  ULONG handle = 0;
  Check(g_entry(&handle, MMIOM_CODEC_OPEN, reinterpret_cast<CODECPARAM>(&open), 0) == CODEC_OK,
        "open failed");

  const size_t picture = size_t{width} * height * 2;
  const bool shortDst = (options & 4) != 0 && picture != 0;
  const size_t dstLen = shortDst ? picture - 1 : picture;
  std::unique_ptr<BYTE[]> dst(new BYTE[dstLen]);
  memset(dst.get(), 0x5A, dstLen);

  size_t pos = 4;
  static int runTimeInfo;
  while (size - pos >= 3) {
    const uint8_t recFlags = data[pos];
    size_t len = data[pos + 1] | size_t{data[pos + 2]} << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    std::unique_ptr<BYTE[]> src(new BYTE[len]);
    if (len != 0) memcpy(src.get(), data + pos, len);
    pos += len;

    MMDECOMPRESS req{};
    req.ulStructLen = sizeof req;
    req.ulFlags = recFlags & (MMDECOMPRESS_FLAG_1 | MMDECOMPRESS_PALCHANGE);
    req.ulSrcBufLen = static_cast<ULONG>(len);
    req.pSrcBuf = src.get();
    req.ulDstBufLen = static_cast<ULONG>(dstLen);
    req.pDstBuf = dst.get();
    req.pRunTimeInfo = &runTimeInfo;
    Check(g_entry(&handle, MMIOM_CODEC_DECOMPRESS, reinterpret_cast<CODECPARAM>(&req), 0) == CODEC_OK,
          "decompress refused");
    Check(req.pSrcBuf == nullptr && req.ulSrcBufLen == 0, "source not consumed");
    Check((req.ulFlags & (MMDECOMPRESS_FLAG_1 | MMDECOMPRESS_PALCHANGE)) == 0, "flags not cleared");
  }
  // A destination short of the picture gets nothing.
  if (shortDst)
    for (size_t i = 0; i < dstLen; ++i) Check(dst[i] == 0x5A, "wrote into a short destination");

  Check(g_entry(&handle, MMIOM_CODEC_CLOSE, 0, 0) == CODEC_OK && handle == 0, "close failed");
  return 0;
}
