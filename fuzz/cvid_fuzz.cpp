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

#include <memory>

#include "codec_client.h"
#include "codec_contract.h"
#include "cvid_frame_builder.h"
#include "exact_copy.h"
#include "platform_setup.h"

#if __has_include("cvid_decode.h")
#include "cvid_decode.h"
#define CVID_FUZZ_DIFFERENTIAL 1
#else
#define CVID_FUZZ_DIFFERENTIAL 0
#endif

namespace {

codecclient::LoadedModule* g_module;

constexpr ULONG kMaxSide = 512;
constexpr int kMaxFrames = 16;
constexpr BYTE kOld = 0x5A;  // what the destination held before the first frame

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
  // Unrecognised chunks sound a 100 ms tone each; the platform set up here takes them
  // without waiting, which keeps the fuzzer fast.
  testkit::UseOwnPlatform("fuzz-cvid-");
  g_module = new codecclient::LoadedModule("VUROCVID");
  if (!g_module->ok()) {
    fprintf(stderr, "cannot load VUROCVID: %s\n", g_module->error().c_str());
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_module == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  if (size < 4) return 0;
  const PFNCODECENTRY entry = g_module->entry();
  const ULONG cx = 1 + Be16(data) % kMaxSide;
  const ULONG cy = 1 + Be16(data + 2) % kMaxSide;
  const cvidtest::Geometry g = cvidtest::GeometryFor(cx, cy);

  ULONG handle = 0;
  if (codecclient::OpenInstance(entry, &handle, cx, cy, 24, nullptr) != CODEC_OK) abort();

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
    testkit::ExactCopy src(data + pos, len);
    pos += len;

    MMDECOMPRESS req = codecclient::MakeRequest(src.data(), static_cast<ULONG>(len), dst.get(),
                                                g.ulImageBytes);
    if (codecclient::Send(entry, &handle, &req) != CODEC_OK) abort();
    if (req.pSrcBuf != nullptr || req.ulSrcBufLen != 0) abort();

#if CVID_FUZZ_DIFFERENTIAL
    CvidDecodeFramePlain(src.data(), static_cast<ULONG>(len), plain.get(), g.ulStrideY, g.ulRowLimit,
                         g.ulStrideUV, g.ulStrideY3, g.ulStrideY4, g.ulStrideUVLess1, g.ulStrideYLess2,
                         g.ulOffsetV, g.ulOffsetU, tables.apV4, tables.apV1);
    if (memcmp(dst.get(), plain.get(), g.ulImageBytes) != 0) {
      fprintf(stderr, "frame %d: the module's image and the plain build's differ\n", frame);
      abort();
    }
#endif
  }

  if (codecclient::CloseInstance(entry, &handle) != CODEC_OK || handle != 0) abort();
  return 0;
}
