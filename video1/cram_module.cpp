// The Video 1 module: load and unload routine, the system-wide instance table, the five
// messages, palettes at open and palette changes, and the call of the frame decoders.
#include "cram_module.h"

#include <stdint.h>

#include "codec_module.h"
#include "cram_decode.h"

namespace {

// This process's view of the shared area, set at attach.
CRAMSHARED* g_pShared;

constexpr modkit::DisplayName kName = modkit::MakeName("VuroMSVC by Talumek");

// Returns true on both paths, so it never refuses an open. Without CODECOPEN_SRCHDR the source
// header is not read and the slot's fields stay as they were.
bool FillInstance(CRAMINSTANCE& s, const CODECOPEN* pOpen) {
  if ((pOpen->ulFlags & CODECOPEN_SRCHDR) == 0) return true;
  const auto* hdr = static_cast<const CODECVIDEOHEADER*>(pOpen->pSrcHdr);
  s.ulSrcWidth = hdr->cx;
  s.ulSrcHeight = hdr->cy;
  s.fSrc16Bit = hdr->cBitCount == 16 ? 1 : 0;
  // Only 8-bit sources use the palette. All 256 entries are read whatever the header says of their
  // number; red 255, green 128, blue 0 becomes 0x7E00.
  if (hdr->cBitCount == 8) {
    const RGB2* e = hdr->genpal.prgb2Entries;
    for (ULONG i = 0; i < 256; ++i)
      s.ausPalette[i] = cram::Rgb555(e[i].bRed, e[i].bGreen, e[i].bBlue);
  }
  return true;
}

void DecodeFrame(const CRAMINSTANCE& s, const MMDECOMPRESS* req) {
  // The slot lies in memory that other processes can write: take the geometry once, and
  // decode only into a destination that holds all of it.
  const ULONG w = __atomic_load_n(&s.ulSrcWidth, __ATOMIC_RELAXED);
  const ULONG h = __atomic_load_n(&s.ulSrcHeight, __ATOMIC_RELAXED);
  // The product is taken in 64 bits so that a huge geometry cannot wrap to a small size and pass;
  // 320 x 240 needs 153600 bytes.
  if (uint64_t{w} * h * 2 > req->ulDstBufLen) return;
  const auto* src = static_cast<const BYTE*>(req->pSrcBuf);
  auto* dst = static_cast<USHORT*>(req->pDstBuf);
  if (__atomic_load_n(&s.fSrc16Bit, __ATOMIC_RELAXED) == 1)
    CramDecodeFrame16(src, req->ulSrcBufLen, dst, w, h);
  else
    CramDecodeFrame8(src, req->ulSrcBufLen, dst, w, h, s.ausPalette);
}

struct CramModule {
  // The :: is needed, as a plain kName here would name the member being declared.
  static constexpr modkit::DisplayName kName = ::kName;

  static LONG Open(PULONG phCodec, const CODECOPEN* pOpen) {
    if (g_pShared == nullptr) return CODEC_ERR_FAILED;
    return modkit::OpenInstance(phCodec, g_pShared->aInstances, g_pShared->hmtxLock,
                                [pOpen](CRAMINSTANCE& s) { return FillInstance(s, pOpen); });
  }

  static LONG Close(PULONG phCodec) {
    if (g_pShared == nullptr) return CODEC_ERR_FAILED;
    return modkit::CloseInstance(phCodec, g_pShared->aInstances, g_pShared->hmtxLock,
                                 [](CRAMINSTANCE&) {});
  }

  static LONG Decompress(PULONG phCodec, MMDECOMPRESS* req) {
    if (g_pShared == nullptr) return CODEC_ERR_INVALID_HANDLE;
    CRAMINSTANCE* s = modkit::InstanceForRequest(phCodec, g_pShared->aInstances);
    if (s == nullptr || req->pRunTimeInfo == nullptr) return CODEC_ERR_INVALID_HANDLE;
    req->ulFlags &= ~MMDECOMPRESS_FLAG_1;
    // Here the source buffer holds a palette record, not a frame: no pixels are written, and the
    // new colours show from the next 8-bit frame.
    if (req->ulFlags & MMDECOMPRESS_PALCHANGE) {
      DosBeep(cram::kPaletteToneHz, cram::kPaletteToneMs);
      cram::ApplyPaletteChange(s->ausPalette, static_cast<const BYTE*>(req->pSrcBuf),
                               req->ulSrcBufLen);
      // Cleared in the caller's own request, so the same block sent again is decoded as a frame.
      req->ulFlags &= ~MMDECOMPRESS_PALCHANGE;
    } else {
      DecodeFrame(*s, req);
    }
    modkit::ConsumeSource(req);
    return CODEC_OK;
  }
};

}  // namespace

void cram::ApplyPaletteChange(USHORT* ausPalette, const BYTE* pbRecord, ULONG ulLen) {
  // Also keeps ulLen - 3 below from wrapping.
  if (ulLen < 3) return;
  ULONG n = pbRecord[1];
  // A 13-byte record that claims 5 entries holds (13 - 3) / 4 = 2, so only entries 0 and 1 change.
  // The count is one byte, so the index stays below 255.
  const ULONG whole = (ulLen - 3) / 4;
  if (n > whole) n = whole;
  const BYTE* e = pbRecord + 3;
  for (ULONG i = 0; i < n; ++i, e += 4) ausPalette[i] = Rgb555(e[2], e[1], e[0]);
}

MODULE_EXPORT LONG CramCodecEntry(PULONG phCodec, ULONG ulMsg, CODECPARAM lParam1,
                                  CODECPARAM lParam2) {
  return modkit::Dispatch<CramModule>(phCodec, ulMsg, lParam1, lParam2);
}

// Until g_pShared is set, Open, Close and Decompress return an error without touching the table.
MODULE_EXPORT ULONG ModuleInitTerm(HMODULE hmod, ULONG ulFlag) {
  return modkit::SharedInitTerm(hmod, ulFlag, g_pShared);
}
