// VUROCVID under arbitrary frames, through its codec procedure as a host calls it: one
// instance per input, its frames decoded in order into one destination of exactly the
// image's size (so the tables and the picture carry over from frame to frame, as in a
// movie). Each frame's source is an exact-size heap copy.
//
// Input: width and height as 16-bit big-endian numbers (each taken modulo 512, plus 1),
// then up to 16 frames, each a 16-bit big-endian length and that many bytes (the last
// takes what is left when the length runs past the end). A length of 0xFFFF is followed by
// the real length in 24 bits, for frames of 64 KiB and more.
//
// When the decoder's own objects are linked in as well (VUROCVID_core), every frame is
// also decoded by the plain build into a second destination with tables of its own, and
// the two images must match after each frame: the module runs the byte-swap build on any
// processor that has the instruction.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "codec_contract.h"
#include "cvid_frame_builder.h"
#include "doscalls.h"
#include "vuro_platform.h"

#if __has_include("cvid_decode.h")
#include "cvid_decode.h"
#define CVID_FUZZ_DIFFERENTIAL 1
#else
#define CVID_FUZZ_DIFFERENTIAL 0
#endif

namespace {

PFNCODECENTRY g_entry;
int g_runTimeInfo;

constexpr ULONG kMaxSide = 512;
constexpr int kMaxFrames = 16;
constexpr BYTE kOld = 0x5A;  // what the destination held before the first frame

void SilentTone(ULONG, ULONG, void*) {}

ULONG Be16(const uint8_t* p) { return (ULONG{p[0]} << 8) | p[1]; }
ULONG Be24(const uint8_t* p) { return (ULONG{p[0]} << 16) | Be16(p + 1); }

#if CVID_FUZZ_DIFFERENTIAL
// Tables for the plain build, cleared as the module clears its own at open.
struct PlainTables {
  std::unique_ptr<BYTE[]> v4[kCvidStrips];
  std::unique_ptr<BYTE[]> v1[kCvidStrips];
  BYTE* apV4[kCvidStrips];
  BYTE* apV1[kCvidStrips];
  PlainTables() {
    for (ULONG i = 0; i < kCvidStrips; ++i) {
      v4[i].reset(new BYTE[kCvidV4Bytes]());
      v1[i].reset(new BYTE[kCvidV1Bytes]());
      apV4[i] = v4[i].get();
      apV1[i] = v1[i].get();
    }
  }
};
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char ns[64];
  snprintf(ns, sizeof ns, "fuzz-cvid-%ld", static_cast<long>(getpid()));
  PlatSetNamespace(ns);
#ifdef VURO_FUZZ_MODULE_DIR
  PlatSetModulePath(VURO_FUZZ_MODULE_DIR);
#endif
  // Unrecognised chunks sound a 100 ms tone each; silence keeps the fuzzer fast.
  PlatSetToneSink(SilentTone, nullptr);
  char err[256] = {0};
  HMODULE hmod = 0;
  PFN pfn = nullptr;
  if (DosLoadModule(err, sizeof err, "VUROCVID", &hmod) != NO_ERROR ||
      DosQueryProcAddr(hmod, 0, "CvidCodecEntry", &pfn) != NO_ERROR) {
    fprintf(stderr, "cannot load VUROCVID: %s\n", err);
    abort();
  }
  g_entry = reinterpret_cast<PFNCODECENTRY>(pfn);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_entry == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  if (size < 4) return 0;
  const ULONG cx = 1 + Be16(data) % kMaxSide;
  const ULONG cy = 1 + Be16(data + 2) % kMaxSide;
  const cvidtest::Geometry g = cvidtest::GeometryFor(cx, cy);

  CODECVIDEOHEADER hdr{};
  hdr.ulStructLen = sizeof hdr;
  hdr.cx = cx;
  hdr.cy = cy;
  hdr.cPlanes = 1;
  hdr.cBitCount = 24;
  CODECOPEN open{};
  open.ulFlags = CODECOPEN_SRCHDR;
  open.pSrcHdr = &hdr;
  ULONG handle = 0;
  if (g_entry(&handle, MMIOM_CODEC_OPEN, reinterpret_cast<CODECPARAM>(&open), 0) != CODEC_OK)
    abort();

  std::unique_ptr<BYTE[]> dst(new BYTE[g.ulImageBytes]);
  memset(dst.get(), kOld, g.ulImageBytes);
#if CVID_FUZZ_DIFFERENTIAL
  PlainTables tables;
  std::unique_ptr<BYTE[]> plain(new BYTE[g.ulImageBytes]);
  memset(plain.get(), kOld, g.ulImageBytes);
#endif

  size_t pos = 4;
  for (int frame = 0; frame < kMaxFrames && size - pos >= 2; ++frame) {
    size_t len = Be16(data + pos);
    pos += 2;
    if (len == 0xFFFF && size - pos >= 3) {
      len = Be24(data + pos);
      pos += 3;
    }
    if (len > size - pos) len = size - pos;
    std::unique_ptr<BYTE[]> src(new BYTE[len]);
    if (len != 0) memcpy(src.get(), data + pos, len);
    pos += len;

    MMDECOMPRESS req{};
    req.ulStructLen = sizeof req;
    req.ulSrcBufLen = static_cast<ULONG>(len);
    req.pSrcBuf = src.get();
    req.ulDstBufLen = g.ulImageBytes;
    req.pDstBuf = dst.get();
    req.pRunTimeInfo = &g_runTimeInfo;
    if (g_entry(&handle, MMIOM_CODEC_DECOMPRESS, reinterpret_cast<CODECPARAM>(&req), 0) !=
        CODEC_OK)
      abort();
    if (req.pSrcBuf != nullptr || req.ulSrcBufLen != 0) abort();

#if CVID_FUZZ_DIFFERENTIAL
    CvidDecodeFramePlain(src.get(), static_cast<ULONG>(len), plain.get(), g.ulStrideY, g.ulRowLimit,
                         g.ulStrideUV, g.ulStrideY3, g.ulStrideY4, g.ulStrideUVLess1, g.ulStrideYLess2,
                         g.ulOffsetV, g.ulOffsetU, tables.apV4, tables.apV1);
    if (memcmp(dst.get(), plain.get(), g.ulImageBytes) != 0) {
      fprintf(stderr, "frame %d: the module's image and the plain build's differ\n", frame);
      abort();
    }
#endif
  }

  if (g_entry(&handle, MMIOM_CODEC_CLOSE, 0, 0) != CODEC_OK || handle != 0) abort();
  return 0;
}
