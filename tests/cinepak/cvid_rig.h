// Test rig for the frame decoder: an instance's worth of state (16 table pairs, a guarded
// destination) driven directly through either build, plus an oracle that paints the
// expected image from stream entries by the layout rules, independent of the block writers.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cvid_decode.h"
#include "cvid_frame_builder.h"
#include "vuro_platform.h"

namespace cvidtest {

struct DecoderBuild {
  const char* name;
  PFNCVIDDECODE decode;
};
inline const DecoderBuild kBuilds[] = {{"Bswap", CvidDecodeFrameBswap},
                                       {"Plain", CvidDecodeFramePlain}};

constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuardFill = 0xA5;
constexpr uint8_t kImageFill = 0xEE;

// Stream entries (6 bytes) that a test loaded, by table and index, for the oracle.
struct Codebook {
  std::vector<Bytes> v4 = std::vector<Bytes>(256, Bytes(6, 0));
  std::vector<Bytes> v1 = std::vector<Bytes>(256, Bytes(6, 0));
};

// A codebook whose entries differ from one another and between the two tables.
inline Codebook StandardCodebook() {
  Codebook cb;
  for (uint32_t i = 0; i < 256; ++i) {
    const auto b = [](uint32_t v) { return static_cast<uint8_t>(v); };
    cb.v4[i] = {b(i), b(i + 1), b(i + 2), b(i + 3), b(i * 5 + 1), b(i * 3 + 7)};
    cb.v1[i] = {b(255 - i), b((255 - i) ^ 0x0F), b(i ^ 0xF0), b(i + 128), b(i * 11 + 3),
                b(i * 13 + 5)};
  }
  return cb;
}

// A frame that loads a codebook into strip 0's tables with full updates; with the
// separate-tables bit clear, fifteen empty strips pass it on to every other pair.
inline Bytes LoadFrame(const Codebook& cb) {
  FrameBuilder f(0);
  f.Strip(0).Chunk(kV4Full6, FullUpdate(cb.v4)).Chunk(kV1Full6, FullUpdate(cb.v1));
  for (int s = 1; s < 16; ++s) f.Strip(0);
  return f.Build();
}

// The table forms, written from the layout: V4 entry Y0 Y1 Y2 Y3 V U; V1 elements
// Y0 Y0 Y1 Y1, Y2 Y2 Y3 Y3, V V, U U (chroma offset by 128, 0x80 for luma-only entries).
inline uint8_t StreamV(const Bytes& e) { return e.size() == 6 ? e[5] ^ 0x80 : 0x80; }
inline uint8_t StreamU(const Bytes& e) { return e.size() == 6 ? e[4] ^ 0x80 : 0x80; }
inline Bytes V4Form(const Bytes& e) { return {e[0], e[1], e[2], e[3], StreamV(e), StreamU(e)}; }
inline Bytes V1Form(const Bytes& e) {
  return {e[0], e[0], e[1], e[1], e[2], e[2], e[3], e[3],
          StreamV(e), StreamV(e), StreamU(e), StreamU(e)};
}

class Rig {
 public:
  Rig(uint32_t cx, uint32_t cy) : g_(GeometryFor(cx, cy)) {
    buf_.assign(kGuardBytes + g_.ulImageBytes + kGuardBytes, kGuardFill);
    std::fill(buf_.begin() + kGuardBytes, buf_.end() - kGuardBytes, kImageFill);
    // Each pair starts with its own filler, so that a copy between pairs shows.
    for (uint32_t p = 0; p < kCvidStrips; ++p) {
      v4_.emplace_back(kCvidV4Bytes, static_cast<uint8_t>(0xC0 + p));
      v1_.emplace_back(kCvidV1Bytes, static_cast<uint8_t>(0xD0 + p));
    }
  }

  // Decodes the first len bytes of frame from an exact-size heap copy, so that a read past
  // the end is caught; the table address arrays are exact-size too.
  ULONG Decode(const Bytes& frame, PFNCVIDDECODE decode, size_t len) {
    std::unique_ptr<BYTE[]> src(new BYTE[len]);
    if (len != 0) memcpy(src.get(), frame.data(), len);
    std::unique_ptr<BYTE*[]> v4(new BYTE*[kCvidStrips]);
    std::unique_ptr<BYTE*[]> v1(new BYTE*[kCvidStrips]);
    for (uint32_t p = 0; p < kCvidStrips; ++p) {
      v4[p] = v4_[p].data();
      v1[p] = v1_[p].data();
    }
    return decode(src.get(), static_cast<ULONG>(len), Image(), g_.ulStrideY, g_.ulRowLimit,
                  g_.ulStrideUV, g_.ulStrideY3, g_.ulStrideY4, g_.ulStrideUVLess1,
                  g_.ulStrideYLess2, g_.ulOffsetV, g_.ulOffsetU, v4.get(), v1.get());
  }
  ULONG Decode(const Bytes& frame, PFNCVIDDECODE decode) {
    return Decode(frame, decode, frame.size());
  }

  const Geometry& geometry() const { return g_; }
  BYTE* Image() { return buf_.data() + kGuardBytes; }
  Bytes ImageBytes() const {
    return Bytes(buf_.begin() + kGuardBytes, buf_.end() - kGuardBytes);
  }
  Bytes& V4Table(uint32_t pair) { return v4_[pair]; }
  Bytes& V1Table(uint32_t pair) { return v1_[pair]; }
  const Bytes& V4Table(uint32_t pair) const { return v4_[pair]; }
  const Bytes& V1Table(uint32_t pair) const { return v1_[pair]; }
  Bytes V4Entry(uint32_t pair, uint32_t i) const {
    return Bytes(v4_[pair].begin() + 6 * i, v4_[pair].begin() + 6 * i + 6);
  }
  // The four elements of V1 entry i, in the order of V1Form.
  Bytes V1Entry(uint32_t pair, uint32_t i) const {
    const Bytes& t = v1_[pair];
    Bytes out(t.begin() + 4 * i, t.begin() + 4 * i + 4);
    out.insert(out.end(), t.begin() + 1024 + 4 * i, t.begin() + 1024 + 4 * i + 4);
    out.insert(out.end(), t.begin() + 2048 + 2 * i, t.begin() + 2048 + 2 * i + 2);
    out.insert(out.end(), t.begin() + 2560 + 2 * i, t.begin() + 2560 + 2 * i + 2);
    return out;
  }

  // As the module leaves its tables at open: cleared.
  void ClearTables() {
    for (Bytes& t : v4_) std::fill(t.begin(), t.end(), 0);
    for (Bytes& t : v1_) std::fill(t.begin(), t.end(), 0);
  }

  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuardBytes; ++i)
      if (buf_[i] != kGuardFill || buf_[buf_.size() - 1 - i] != kGuardFill) return false;
    return true;
  }

  bool SameStateAs(const Rig& o) const { return buf_ == o.buf_ && v4_ == o.v4_ && v1_ == o.v1_; }

 private:
  Geometry g_;
  Bytes buf_;
  std::vector<Bytes> v4_;
  std::vector<Bytes> v1_;
};

// The image expected after drawing blocks first, first + 1, ... (raster order of 4x4
// blocks) over base, each from the stream entries of cb. Skipped blocks keep base.
inline Bytes PaintBlocks(Bytes img, const Geometry& g, uint32_t first,
                         const std::vector<Block>& blocks, const Codebook& cb) {
  const uint32_t w = g.ulStrideY;
  const uint32_t c = g.ulStrideUV;
  const uint32_t perRow = w / 4;
  for (size_t k = 0; k < blocks.size(); ++k) {
    const Block& b = blocks[k];
    if (b.kind == Block::kSkip) continue;
    const uint32_t n = first + static_cast<uint32_t>(k);
    const uint32_t bx = n % perRow;
    const uint32_t by = n / perRow;
    for (uint32_t r = 0; r < 4; ++r) {
      for (uint32_t col = 0; col < 4; ++col) {
        uint8_t y;
        if (b.kind == Block::kV1) {
          y = cb.v1[b.idx[0]][(r / 2) * 2 + col / 2];
        } else {
          y = cb.v4[b.idx[(r / 2) * 2 + col / 2]][(r % 2) * 2 + col % 2];
        }
        img.at((by * 4 + r) * w + bx * 4 + col) = y;
      }
    }
    for (uint32_t r = 0; r < 2; ++r) {
      for (uint32_t col = 0; col < 2; ++col) {
        const Bytes& e = b.kind == Block::kV1 ? cb.v1[b.idx[0]] : cb.v4[b.idx[r * 2 + col]];
        const uint32_t at = (by * 2 + r) * c + bx * 2 + col;
        img.at(g.ulOffsetV + at) = StreamV(e);
        img.at(g.ulOffsetU + at) = StreamU(e);
      }
    }
  }
  return img;
}

// DosBeep's tones, counted instead of sounded.
struct ToneLog {
  int count = 0;
  ULONG frequency = 0;
  ULONG duration = 0;
};
inline void CountTone(ULONG hz, ULONG ms, void* ctx) {
  auto* log = static_cast<ToneLog*>(ctx);
  log->count += 1;
  log->frequency = hz;
  log->duration = ms;
}

class CvidFixture : public testing::Test {
 protected:
  void SetUp() override { PlatSetToneSink(CountTone, &tones_); }
  void TearDown() override { PlatSetToneSink(nullptr, nullptr); }
  ToneLog tones_;
};

}  // namespace cvidtest
