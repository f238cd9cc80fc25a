// The RLE8 module: load and unload routine, the shared instance table, and the five
// messages up to the call of the frame decoder.
#include "rle_module.h"

#include "codec_module.h"
#include "probe.h"
#include "rle_decode.h"

PFNRLEDECODE rle::g_pfnDecode = RleDecodeFrame;

namespace {

// This process's view of the shared area; set at attach, cleared at detach.
RLESHARED* g_pShared;
#if RLE_HAS_WIDE
// One instruction of each extension the wide build is compiled for: AVX-512 F and BW on
// 512-bit vectors, VL on 256-bit ones, and BMI2. An extension the processor lacks, or
// whose vector state the system has not enabled, raises the illegal-instruction exception.
__attribute__((target("avx512f,avx512bw,avx512vl,bmi2"))) void TryWide() {
  __asm__ volatile(
      "vpxord %%zmm0, %%zmm0, %%zmm0\n\t"
      "vpermt2w %%zmm0, %%zmm0, %%zmm0\n\t"
      "vpermt2w %%ymm0, %%ymm0, %%ymm0\n\t"
      "xorl %%eax, %%eax\n\t"
      "bzhil %%eax, %%eax, %%eax\n\t"
      "vzeroupper"
      :
      :
      : "xmm0", "eax", "cc");
}
#endif


void FillInstance(RLEINSTANCE& s, const CODECOPEN* pOpen) {
  if ((pOpen->ulFlags & CODECOPEN_SRCHDR) == 0) return;
  const auto* hdr = static_cast<const CODECVIDEOHEADER*>(pOpen->pSrcHdr);
  s.ulWidth = hdr->cx + (hdr->cx & 1);
  s.ulHeight = hdr->cy;
  // Other depths keep the zeroed palette; the instance opens all the same.
  if (hdr->cBitCount != 8) return;
  const RGB2* rgb = hdr->genpal.prgb2Entries;
  for (ULONG i = 0; i < 256; ++i)
    s.ausPalette[i] = rle::PixelFromRgb(rgb[i].bRed, rgb[i].bGreen, rgb[i].bBlue);
}

struct RleModule {
  static constexpr modkit::DisplayName kName = modkit::MakeName("VuroRLE by Talumek");

  static LONG Open(PULONG phCodec, const CODECOPEN* pOpen) {
    if (g_pShared == nullptr) return CODEC_ERR_FAILED;  // no lock without an attach
    return modkit::OpenInstance(phCodec, g_pShared->aInstances, g_pShared->hmtxLock,
                                [pOpen](RLEINSTANCE& s) {
                                  FillInstance(s, pOpen);
                                  return true;
                                });
  }

  static LONG Close(PULONG phCodec) {
    if (modkit::SlotIndex(phCodec) < 0) return CODEC_ERR_INVALID_HANDLE;
    if (g_pShared == nullptr) return CODEC_ERR_FAILED;
    return modkit::CloseInstance(phCodec, g_pShared->aInstances, g_pShared->hmtxLock,
                                 [](RLEINSTANCE&) {});
  }

  static LONG Decompress(PULONG phCodec, MMDECOMPRESS* req) {
    if (g_pShared == nullptr) return CODEC_ERR_INVALID_HANDLE;
    const RLEINSTANCE* s = modkit::InstanceForRequest(phCodec, g_pShared->aInstances);
    if (s == nullptr || req->pRunTimeInfo == nullptr) return CODEC_ERR_INVALID_HANDLE;
    req->ulFlags &= ~MMDECOMPRESS_FLAG_1;
    // A destination too small for the whole image gets no pixel: rows are placed from
    // the end of the image, so no part of the frame would land where it belongs. The slot
    // lies in memory that other processes can write: the geometry checked is the one used.
    const ULONG w = __atomic_load_n(&s->ulWidth, __ATOMIC_RELAXED);
    const ULONG h = __atomic_load_n(&s->ulHeight, __ATOMIC_RELAXED);
    if (rle::ImageBytes(w, h) <= req->ulDstBufLen)
      rle::g_pfnDecode(static_cast<const BYTE*>(req->pSrcBuf), req->ulSrcBufLen,
                       static_cast<USHORT*>(req->pDstBuf), w, h, s->ausPalette);
    modkit::ConsumeSource(req);
    return CODEC_OK;
  }
};

}  // namespace

MODULE_EXPORT LONG RLECodecEntry(PULONG phCodec, ULONG ulMsg, CODECPARAM lParam1,
                                 CODECPARAM lParam2) {
  return modkit::Dispatch<RleModule>(phCodec, ulMsg, lParam1, lParam2);
}

ULONG rle::ProbeWide() {
#if RLE_HAS_WIDE
  return modkit::ProbeInstruction(TryWide);
#else
  return 0;
#endif
}

PFNRLEDECODE rle::ChooseBuild() {
#if RLE_HAS_WIDE
  if (ProbeWide()) return RleDecodeFrameWide;
#endif
  return RleDecodeFrame;
}

MODULE_EXPORT ULONG ModuleInitTerm(HMODULE hmod, ULONG ulFlag) {
  // The module's own data is private to each process, so the choice is too.
  if (ulFlag == 0) rle::g_pfnDecode = rle::ChooseBuild();
  return modkit::SharedInitTerm(hmod, ulFlag, g_pShared);
}
