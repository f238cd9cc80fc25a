// The Cinepak module: load and unload routine with the processor probe, the instance
// table, and the five messages up to the call of the frame decoder.
#include "cvid_module.h"

#include <stdint.h>
#include <stdlib.h>

#include "codec_module.h"
#include "probe.h"
#include "cvid_geometry.h"

CVIDINSTANCE cvid::g_aInstances[CODEC_MAX_INSTANCES];
PFNCVIDDECODE cvid::g_pfnDecode = CvidDecodeFramePlain;

namespace {

HMTX g_hmtxLock;
LONG g_lAttachCount;

constexpr modkit::DisplayName kName = modkit::MakeName("VuroCVID by Talumek");

void TryByteSwap() {
  volatile ULONG scratch = 0x11223344u;
  ULONG v = scratch;
#if defined(__i386__) || defined(__x86_64__)
  __asm__ volatile("bswap %0\n\tbswap %0" : "+r"(v));
#else
  v = __builtin_bswap32(__builtin_bswap32(v));
#endif
  scratch = v;
}

void FreeTables(CVIDINSTANCE& s) {
  for (ULONG i = 0; i < kCvidStrips; ++i) {
    free(s.apV4Codebook[i]);
    free(s.apV1Table[i]);
  }
}

// Derives the geometry from the source size. A size whose image would not fit 32-bit
// byte counts keeps zero geometry, so that no request decodes into it.
void SetGeometry(CVIDINSTANCE& s, ULONG cx, ULONG cy) {
  s.ulSrcWidth = cx;
  s.ulSrcHeight = cy;
  CVIDGEOMETRY g{};
  if (!CvidGeometryFor(cx, cy, &g)) return;
  s.ulStrideY = g.ulStrideY;
  s.ulPlaneHeight = g.ulPlaneHeight;
  s.ulRowLimit = g.ulRowLimit;
  s.ulStrideUV = g.ulStrideUV;
  s.ulStrideY3 = g.ulStrideY3;
  s.ulStrideY4 = g.ulStrideY4;
  s.ulStrideUVLess1 = g.ulStrideUVLess1;
  s.ulStrideYLess2 = g.ulStrideYLess2;
  s.ulOffsetV = g.ulOffsetV;
  s.ulOffsetU = g.ulOffsetU;
}

bool FillInstance(CVIDINSTANCE& s, const CODECOPEN* pOpen) {
  if ((pOpen->ulFlags & CODECOPEN_SRCHDR) == 0) return true;
  const auto* hdr = static_cast<const CODECVIDEOHEADER*>(pOpen->pSrcHdr);
  SetGeometry(s, hdr->cx, hdr->cy);
  // Tables start cleared, so that a stream that uses entries it never loaded decodes
  // the same way every time.
  for (ULONG i = 0; i < kCvidStrips; ++i) {
    s.apV4Codebook[i] = static_cast<BYTE*>(calloc(1, kCvidV4Bytes));
    s.apV1Table[i] = static_cast<BYTE*>(calloc(1, kCvidV1Bytes));
    if (s.apV4Codebook[i] == nullptr || s.apV1Table[i] == nullptr) {
      FreeTables(s);
      return false;
    }
  }
  return true;
}

struct CvidModule {
  static constexpr modkit::DisplayName kName = ::kName;

  static LONG Open(PULONG phCodec, const CODECOPEN* pOpen) {
    return modkit::OpenInstance(phCodec, cvid::g_aInstances, g_hmtxLock,
                                [pOpen](CVIDINSTANCE& s) { return FillInstance(s, pOpen); });
  }

  static LONG Close(PULONG phCodec) {
    return modkit::CloseInstance(phCodec, cvid::g_aInstances, g_hmtxLock, FreeTables);
  }

  static LONG Decompress(PULONG phCodec, MMDECOMPRESS* req) {
    CVIDINSTANCE* s = modkit::InstanceForRequest(phCodec, cvid::g_aInstances);
    if (s == nullptr || req->pRunTimeInfo == nullptr) return CODEC_ERR_INVALID_HANDLE;
    // An instance without geometry or tables, or a destination too small for the whole
    // image, gets no pixel: the frame is consumed undecoded.
    const bool decodable = s->ulStrideY != 0 && s->apV4Codebook[0] != nullptr &&
                           req->ulDstBufLen >= cvid::ImageBytes(*s);
    if ((req->ulFlags & MMDECOMPRESS_NODECODE) == 0 && decodable) {
      cvid::g_pfnDecode(static_cast<const BYTE*>(req->pSrcBuf), req->ulSrcBufLen,
                        static_cast<BYTE*>(req->pDstBuf), s->ulStrideY, s->ulRowLimit,
                        s->ulStrideUV, s->ulStrideY3, s->ulStrideY4, s->ulStrideUVLess1,
                        s->ulStrideYLess2, s->ulOffsetV, s->ulOffsetU, s->apV4Codebook,
                        s->apV1Table);
    }
    modkit::ConsumeSource(req);
    return CODEC_OK;
  }
};

}  // namespace

ULONG cvid::ImageBytes(const CVIDINSTANCE& inst) {
  return inst.ulOffsetU + (inst.ulPlaneHeight / 2) * inst.ulStrideUV;
}

ULONG cvid::ProbeByteSwap() { return modkit::ProbeInstruction(TryByteSwap); }

MODULE_EXPORT LONG CvidCodecEntry(PULONG phCodec, ULONG ulMsg, CODECPARAM lParam1,
                                  CODECPARAM lParam2) {
  return modkit::Dispatch<CvidModule>(phCodec, ulMsg, lParam1, lParam2);
}

MODULE_EXPORT ULONG ModuleInitTerm(HMODULE, ULONG ulFlag) {
  if (ulFlag == 0) {
    g_lAttachCount += 1;
    if (g_lAttachCount == 1)
      cvid::g_pfnDecode = cvid::ProbeByteSwap() ? CvidDecodeFrameBswap : CvidDecodeFramePlain;
    if (DosCreateMutexSem(nullptr, &g_hmtxLock, DC_SEM_SHARED, 0) != NO_ERROR) {
      g_lAttachCount -= 1;
      return 0;
    }
    return 1;
  }
  g_lAttachCount -= 1;
  if (g_lAttachCount == 0) DosCloseMutexSem(g_hmtxLock);
  return 1;
}
