// Guarded 16-bit destinations for the decoders of 16-bit pixels and for their modules: every
// byte the decoder should not write holds a known value, so a stray write or a write past
// the end shows.
#pragma once

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "codec_contract.h"
#include "exact_copy.h"

namespace testkit {

inline constexpr USHORT kOld = 0x5A5A;    // what the destination held before the frame
inline constexpr USHORT kGuard = 0xC0DE;  // pixels just outside a Picture
inline constexpr size_t kGuardPixels = 16;
inline constexpr BYTE kGuardByte = 0xEE;  // bytes just past a Destination
inline constexpr size_t kGuardBytes = 16;

// Entry c of the test palette is 0xA000 + c, so every written pixel names its index.
constexpr USHORT P(unsigned c) { return static_cast<USHORT>(0xA000 | c); }
inline const USHORT* Palette() {
  static USHORT pal[256];
  for (unsigned c = 0; c < 256; ++c) pal[c] = P(c);
  return pal;
}

// h rows of w pixels holding kOld, between runs of guard pixels: what a decoder is handed.
class Picture {
 public:
  Picture(ULONG w, ULONG h) : w_(w), h_(h), buf_(2 * kGuardPixels + size_t{w} * h, kOld) {
    for (size_t i = 0; i < kGuardPixels; ++i) {
      buf_[i] = kGuard;
      buf_[buf_.size() - 1 - i] = kGuard;
    }
  }
  ULONG width() const { return w_; }
  ULONG height() const { return h_; }
  USHORT* pixels() { return buf_.data() + kGuardPixels; }
  USHORT At(ULONG row, ULONG col) const { return buf_[kGuardPixels + size_t{row} * w_ + col]; }
  std::vector<USHORT> Image() const {
    return std::vector<USHORT>(buf_.begin() + kGuardPixels, buf_.end() - kGuardPixels);
  }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuardPixels; ++i)
      if (buf_[i] != kGuard || buf_[buf_.size() - 1 - i] != kGuard) return false;
    return true;
  }
  // Row r as text: '.' for a pixel that kept its old value, the hex digit of the palette
  // index for entries 0 to 15, '?' for anything else.
  std::string Row(ULONG r) const {
    std::string s;
    for (ULONG c = 0; c < w_; ++c) {
      const USHORT v = At(r, c);
      s += v == kOld ? '.' : (v & 0xFFF0) == 0xA000 ? "0123456789abcdef"[v & 0xF] : '?';
    }
    return s;
  }
  // Rows from row 0 (the lowest address) up.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (ULONG r = 0; r < h_; ++r) rows.push_back(Row(r));
    return rows;
  }

 private:
  ULONG w_, h_;
  std::vector<USHORT> buf_;
};

// A destination of a given byte size holding kOld pixels, with guard bytes after it: what a
// module is handed in a decompress request.
struct Destination {
  explicit Destination(size_t bytes) : size(bytes), buf(bytes + kGuardBytes, kGuardByte) {
    for (size_t i = 0; i + 1 < bytes; i += 2) memcpy(&buf[i], &kOld, 2);
  }
  void* data() { return buf.data(); }
  USHORT Pixel(size_t i) const {
    USHORT v;
    memcpy(&v, &buf[2 * i], 2);
    return v;
  }
  bool GuardsIntact() const {
    for (size_t i = size; i < buf.size(); ++i)
      if (buf[i] != kGuardByte) return false;
    return true;
  }
  bool Untouched() const {
    for (size_t i = 0; i + 1 < size; i += 2)
      if (Pixel(i / 2) != kOld) return false;
    return GuardsIntact();
  }
  size_t size;
  std::vector<BYTE> buf;
};

// A decompress record whose source is an exact-size heap copy, so that any read past
// ulSrcBufLen is caught.
struct Request {
  Request(const std::vector<BYTE>& stream, Destination& dst, ULONG flags = 0) : src(stream) {
    rec.ulStructLen = sizeof rec;
    rec.ulFlags = flags;
    rec.ulSrcBufLen = static_cast<ULONG>(stream.size());
    rec.pSrcBuf = src.data();
    rec.ulDstBufLen = static_cast<ULONG>(dst.size);
    rec.pDstBuf = dst.data();
    rec.pRunTimeInfo = &runTimeInfo;
  }
  CODECPARAM param() { return reinterpret_cast<CODECPARAM>(&rec); }
  bool Consumed() const { return rec.pSrcBuf == nullptr && rec.ulSrcBufLen == 0; }
  ExactCopy src;
  MMDECOMPRESS rec{};
  static inline int runTimeInfo;  // only tested for null by the modules
};

}  // namespace testkit
