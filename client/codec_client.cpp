/*
 * Wraps a codec module's single entry procedure in typed calls. LoadedModule finds the procedure;
 * the open functions build a CODECOPEN, and the decompress functions an MMDECOMPRESS, and pass its
 * address as the first parameter of the matching message. The handle word belongs to the caller,
 * who passes the same one to open, decompress and close. Instances should be closed before their
 * LoadedModule is destroyed, as that frees the module.
 */
#include "codec_client.h"

#include <chrono>
#include <thread>

namespace codecclient {

// Failure is not thrown: entry_ stays null, ok() returns false and error_ says which step failed.
// If only the procedure lookup fails, hmod_ is kept and the destructor frees the module.
LoadedModule::LoadedModule(const std::string& module) {
  char err[256] = {0};
  APIRET rc = DosLoadModule(err, sizeof err, module.c_str(), &hmod_);
  if (rc != NO_ERROR) {
    error_ = "DosLoadModule " + module + " failed (" + std::to_string(rc) + "): " + err;
    hmod_ = 0;
    return;
  }
  const char* name = EntryNameFor(module);
  PFN pfn = nullptr;
  rc = DosQueryProcAddr(hmod_, 0, name, &pfn);
  if (rc != NO_ERROR) {
    error_ = std::string("DosQueryProcAddr ") + name + " failed (" + std::to_string(rc) + ")";
    return;
  }
  entry_ = reinterpret_cast<PFNCODECENTRY>(pfn);
}

LoadedModule::~LoadedModule() {
  if (hmod_ != 0) DosFreeModule(hmod_);
}

CODECVIDEOHEADER SourceHeader(ULONG cx, ULONG cy, USHORT bits, const RGB2* palette256) {
  // Static, because the returned header keeps a pointer to it after this function has ended.
  static const RGB2 kZero[256] = {};
  CODECVIDEOHEADER hdr{};
  hdr.ulStructLen = sizeof hdr;
  hdr.cx = cx;
  hdr.cy = cy;
  hdr.cPlanes = 1;
  hdr.cBitCount = bits;
  hdr.genpal.ulNumColors = 256;
  hdr.genpal.prgb2Entries = const_cast<RGB2*>(palette256 != nullptr ? palette256 : kZero);
  return hdr;
}

namespace {

LONG OpenWithHeader(PFNCODECENTRY entry, PULONG ph, const CODECVIDEOHEADER& header) {
  CODECOPEN open{};
  open.ulFlags = CODECOPEN_SRCHDR;
  open.pSrcHdr = const_cast<CODECVIDEOHEADER*>(&header);  // the modules only read it
  return entry(ph, MMIOM_CODEC_OPEN, reinterpret_cast<CODECPARAM>(&open), 0);
}

}  // namespace

LONG OpenInstance(PFNCODECENTRY entry, PULONG ph, ULONG cx, ULONG cy, USHORT bits,
                  const RGB2* palette256) {
  return OpenWithHeader(entry, ph, SourceHeader(cx, cy, bits, palette256));
}

LONG OpenWaiting(PFNCODECENTRY entry, PULONG ph, const CODECVIDEOHEADER& header, uint32_t waitMs,
                 const std::function<bool()>& stop) {
  const auto start = std::chrono::steady_clock::now();
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    *ph = 0;
    const LONG rc = OpenWithHeader(entry, ph, header);
    // A result of CODEC_OK with a handle outside 1 to 16 fails this test; the handle is then
    // zeroed and the result returned below without another try.
    if (rc == CODEC_OK && *ph >= 1 && *ph <= CODEC_MAX_INSTANCES) return rc;
    *ph = 0;
    if (rc != CODEC_ERR_NO_SLOT) return rc;
    // The time is checked only after an attempt, so a waitMs of 0 still tries once.
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(waitMs)) return rc;
    if (stop && stop()) return rc;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(200)) pause *= 2;
  }
}

LONG Decompress(PFNCODECENTRY entry, PULONG ph, const void* src, ULONG srcLen, void* dst,
                ULONG dstLen, ULONG flags) {
  // The record is local, so anything the module writes into it is lost; callers who want it use
  // MakeRequest and Send.
  MMDECOMPRESS d = MakeRequest(src, srcLen, dst, dstLen, flags);
  return Send(entry, ph, &d);
}

LONG OpenWithoutHeader(PFNCODECENTRY entry, PULONG ph) {
  // Zeroed flags leave CODECOPEN_SRCHDR clear, which tells the module that pSrcHdr holds no
  // header.
  CODECOPEN open{};
  return entry(ph, MMIOM_CODEC_OPEN, reinterpret_cast<CODECPARAM>(&open), 0);
}

// The record only points at both buffers, so they must stay alive until Send has returned.
MMDECOMPRESS MakeRequest(const void* src, ULONG srcLen, void* dst, ULONG dstLen, ULONG flags) {
  static int runtime;  // only tested for null by the modules
  MMDECOMPRESS d{};
  d.ulStructLen = sizeof d;
  d.ulFlags = flags;
  d.ulSrcBufLen = srcLen;
  d.pSrcBuf = const_cast<void*>(src);
  d.ulDstBufLen = dstLen;
  d.pDstBuf = dst;
  d.pRunTimeInfo = &runtime;
  return d;
}

LONG Send(PFNCODECENTRY entry, PULONG ph, MMDECOMPRESS* req) {
  return entry(ph, MMIOM_CODEC_DECOMPRESS, reinterpret_cast<CODECPARAM>(req), 0);
}

LONG CloseInstance(PFNCODECENTRY entry, PULONG ph) { return entry(ph, MMIOM_CODEC_CLOSE, 0, 0); }

}  // namespace codecclient
