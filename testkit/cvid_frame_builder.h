// Builds Cinepak frames by hand for tests, fuzz seeds and benchmarks: frame and strip
// headers with their sizes filled in, codebook payloads, and vector payloads encoded from
// a list of blocks with the same bit logic the decoder reads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

#include "cvid_geometry.h"

namespace cvidtest {

using Bytes = std::vector<uint8_t>;

// The geometry the module derives from a source size, and the image size it implies
// (all zero for a size the module refuses).
using Geometry = CVIDGEOMETRY;

inline Geometry GeometryFor(uint32_t cx, uint32_t cy) {
  Geometry g{};
  CvidGeometryFor(cx, cy, &g);
  return g;
}

inline void PutBe16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

inline void PutBe24(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 16);
  PutBe16(b, at + 1, v);
}

inline void AppendBe32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// Chunk kinds.
enum : uint8_t {
  kV4Full6 = 0x20,
  kV4Sel6 = 0x21,
  kV1Full6 = 0x22,
  kV1Sel6 = 0x23,
  kV4Full4 = 0x24,
  kV4Sel4 = 0x25,
  kV1Full4 = 0x26,
  kV1Sel4 = 0x27,
  kAllCoded = 0x30,
  kSkipCoded = 0x31,
  kAllV1 = 0x32,
};

// A codebook entry as the stream carries it: Y0 Y1 Y2 Y3 U V, or luma only.
inline Bytes Entry6(uint8_t y0, uint8_t y1, uint8_t y2, uint8_t y3, uint8_t u, uint8_t v) {
  return {y0, y1, y2, y3, u, v};
}
inline Bytes Entry4(uint8_t y0, uint8_t y1, uint8_t y2, uint8_t y3) { return {y0, y1, y2, y3}; }

// Payload of a full update: the entries one after another.
inline Bytes FullUpdate(const std::vector<Bytes>& entries) {
  Bytes out;
  for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// Payload of a selective update: a flag word per 32 indexes up to the highest index given,
// each followed by the entries of its set bits.
inline Bytes SelectiveUpdate(const std::map<uint32_t, Bytes>& entries) {
  Bytes out;
  if (entries.empty()) return out;
  const uint32_t words = entries.rbegin()->first / 32 + 1;
  for (uint32_t w = 0; w < words; ++w) {
    uint32_t flags = 0;
    Bytes data;
    for (uint32_t bit = 0; bit < 32; ++bit) {
      auto it = entries.find(w * 32 + bit);
      if (it == entries.end()) continue;
      flags |= 0x80000000u >> bit;
      data.insert(data.end(), it->second.begin(), it->second.end());
    }
    AppendBe32(out, flags);
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// One 4x4 block of a vector chunk.
struct Block {
  enum Kind : uint8_t { kSkip, kV1, kV4 } kind;
  uint8_t idx[4];
};
inline Block Skip() { return {Block::kSkip, {0, 0, 0, 0}}; }
inline Block V1(uint8_t i) { return {Block::kV1, {i, 0, 0, 0}}; }
inline Block V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {Block::kV4, {a, b, c, d}}; }

// Writes bits into flag words placed where the decoder will read them: a new word goes in
// at the current end of the payload when the previous one is full and a bit is needed.
class FlagWriter {
 public:
  explicit FlagWriter(Bytes& out) : out_(out) {}
  void Bit(bool set) {
    if (used_ == 32) {
      word_ = out_.size();
      out_.insert(out_.end(), 4, 0);
      used_ = 0;
    }
    if (set) out_[word_ + used_ / 8] |= static_cast<uint8_t>(0x80u >> (used_ % 8));
    ++used_;
  }

 private:
  Bytes& out_;
  size_t word_ = 0;
  uint32_t used_ = 32;
};

inline void AppendIndexes(Bytes& out, const Block& b) {
  out.insert(out.end(), b.idx, b.idx + (b.kind == Block::kV4 ? 4 : 1));
}

// Chunk 0x30: one bit per block, 1 = V4, 0 = V1. The decoder takes all 32 blocks of the
// last word unless the end row stops it first, so give whole words or rely on the end row.
inline Bytes AllCoded(const std::vector<Block>& blocks) {
  Bytes out;
  FlagWriter flags(out);
  for (const Block& b : blocks) {
    flags.Bit(b.kind == Block::kV4);
    AppendIndexes(out, b);
  }
  return out;
}

// Chunk 0x31: 0 = skip; 1 then 1 = V4, 1 then 0 = V1. Unused bits of the last word are
// skips, which still move the block cursor on.
inline Bytes SkipCoded(const std::vector<Block>& blocks) {
  Bytes out;
  FlagWriter flags(out);
  for (const Block& b : blocks) {
    flags.Bit(b.kind != Block::kSkip);
    if (b.kind == Block::kSkip) continue;
    flags.Bit(b.kind == Block::kV4);
    AppendIndexes(out, b);
  }
  return out;
}

// Chunk 0x32: one index byte per block.
inline Bytes AllV1(const std::vector<uint8_t>& indexes) { return indexes; }

// A frame: header, strips, chunks. Sizes are filled in by Build(); the offsets of every
// size field are kept so that tests can damage them.
class FrameBuilder {
 public:
  explicit FrameBuilder(uint8_t flags = 0, uint16_t width = 0, uint16_t height = 0)
      : flags_(flags), width_(width), height_(height) {}

  FrameBuilder& Strip(uint16_t height) {
    strips_.push_back({height, {}});
    return *this;
  }
  // Adds a chunk to the last strip (starting one of height 0 if there is none).
  FrameBuilder& Chunk(uint8_t kind, const Bytes& payload) {
    if (strips_.empty()) Strip(0);
    strips_.back().chunks.push_back({kind, payload});
    return *this;
  }

  Bytes Build() const {
    Bytes out(10, 0);
    out[0] = flags_;
    PutBe16(out, 4, width_);
    PutBe16(out, 6, height_);
    PutBe16(out, 8, static_cast<uint32_t>(strips_.size()));
    stripSizeFields_.clear();
    chunkSizeFields_.clear();
    uint32_t top = 0;
    for (size_t s = 0; s < strips_.size(); ++s) {
      const size_t start = out.size();
      out.resize(start + 12, 0);
      out[start] = s == 0 ? 0x10 : 0x11;  // strip id
      PutBe16(out, start + 4, top);
      PutBe16(out, start + 8, strips_[s].height);
      PutBe16(out, start + 10, width_);
      top += strips_[s].height;
      for (const ChunkPlan& c : strips_[s].chunks) {
        const size_t at = out.size();
        out.push_back(c.kind);
        out.insert(out.end(), 3, 0);
        out.insert(out.end(), c.payload.begin(), c.payload.end());
        PutBe24(out, at + 1, static_cast<uint32_t>(out.size() - at));
        chunkSizeFields_.push_back(at + 1);
      }
      PutBe24(out, start + 1, static_cast<uint32_t>(out.size() - start));
      stripSizeFields_.push_back(start + 1);
    }
    const size_t total = out.size();
    out[1] = static_cast<uint8_t>(total >> 16);
    out[2] = static_cast<uint8_t>(total >> 8);
    out[3] = static_cast<uint8_t>(total);
    return out;
  }

  // Offsets of the 24-bit size fields in the bytes of the last Build().
  const std::vector<size_t>& StripSizeFields() const { return stripSizeFields_; }
  const std::vector<size_t>& ChunkSizeFields() const { return chunkSizeFields_; }

 private:
  struct ChunkPlan {
    uint8_t kind;
    Bytes payload;
  };
  struct StripPlan {
    uint16_t height;
    std::vector<ChunkPlan> chunks;
  };
  uint8_t flags_;
  uint16_t width_;
  uint16_t height_;
  std::vector<StripPlan> strips_;
  mutable std::vector<size_t> stripSizeFields_;
  mutable std::vector<size_t> chunkSizeFields_;
};

// A small deterministic generator (xorshift32), the same on every platform.
class Prng {
 public:
  explicit Prng(uint32_t seed) : s_(seed * 2654435761u + 1) {}
  uint32_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 17;
    s_ ^= s_ << 5;
    return s_;
  }
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : Next() % n; }
  uint8_t Byte() { return static_cast<uint8_t>(Next() >> 24); }
  Bytes Fill(size_t n) {
    Bytes b(n);
    for (uint8_t& x : b) x = Byte();
    return b;
  }

 private:
  uint32_t s_;
};

inline std::vector<Bytes> RandomEntries(Prng& r, uint32_t n, size_t size) {
  std::vector<Bytes> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(r.Fill(size));
  return out;
}

inline std::vector<Block> RandomBlocks(Prng& r, uint32_t n, bool skips) {
  std::vector<Block> out;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t k = r.Below(skips ? 3 : 2);
    if (k == 2) {
      out.push_back(Skip());
    } else if (k == 1) {
      out.push_back(V4(r.Byte(), r.Byte(), r.Byte(), r.Byte()));
    } else {
      out.push_back(V1(r.Byte()));
    }
  }
  return out;
}

// A key frame of the usual shape: per strip a full update of both tables with 256 entries
// and a 0x30 chunk coding every block of the strip, mostly V4.
inline Bytes KeyFrame(uint32_t cx, uint32_t cy, uint32_t strips, uint32_t seed) {
  Prng r(seed);
  const Geometry g = GeometryFor(cx, cy);
  FrameBuilder f(0, static_cast<uint16_t>(cx), static_cast<uint16_t>(cy));
  const uint32_t perRow = g.ulStrideY / 4;
  const uint32_t blockRows = g.ulRowLimit / 4;
  uint32_t done = 0;
  for (uint32_t s = 0; s < strips; ++s) {
    const uint32_t rows = (blockRows - done) / (strips - s);
    f.Strip(static_cast<uint16_t>(rows * 4));
    f.Chunk(kV4Full6, FullUpdate(RandomEntries(r, 256, 6)));
    f.Chunk(kV1Full6, FullUpdate(RandomEntries(r, 256, 6)));
    std::vector<Block> blocks;
    for (uint32_t i = 0; i < rows * perRow; ++i) {
      if (r.Below(4) == 0)
        blocks.push_back(V1(r.Byte()));
      else
        blocks.push_back(V4(r.Byte(), r.Byte(), r.Byte(), r.Byte()));
    }
    f.Chunk(kAllCoded, AllCoded(blocks));
    done += rows;
  }
  return f.Build();
}

// A frame of every chunk kind in a random mix: codebook updates of all eight kinds, the
// three vector kinds, now and then an unrecognised chunk. Vector chunks cover about the
// strip's blocks, sometimes fewer, sometimes more.
inline Bytes MixedFrame(uint32_t cx, uint32_t cy, uint32_t seed, FrameBuilder* out = nullptr) {
  Prng r(seed);
  const Geometry g = GeometryFor(cx, cy);
  FrameBuilder f(static_cast<uint8_t>(r.Below(2)), static_cast<uint16_t>(cx),
                 static_cast<uint16_t>(cy));
  const uint32_t strips = 1 + r.Below(4);
  const uint32_t perRow = g.ulStrideY / 4;
  for (uint32_t s = 0; s < strips; ++s) {
    const uint32_t height = 4 * (1 + r.Below(g.ulRowLimit / 4 / strips + 1)) - r.Below(3);
    f.Strip(static_cast<uint16_t>(height));
    const uint32_t chunks = 1 + r.Below(5);
    for (uint32_t c = 0; c < chunks; ++c) {
      const uint32_t blocks = perRow * (height / 4 + 1) + 4 - r.Below(8) % (perRow + 4);
      switch (r.Below(6)) {
        case 0: {
          const uint8_t kind = static_cast<uint8_t>(0x20 + r.Below(8));
          const size_t esize = (kind & 4) ? 4 : 6;
          if (kind & 1) {
            std::map<uint32_t, Bytes> e;
            const uint32_t n = r.Below(40);
            for (uint32_t i = 0; i < n; ++i) e[r.Below(256)] = r.Fill(esize);
            f.Chunk(kind, SelectiveUpdate(e));
          } else {
            f.Chunk(kind, FullUpdate(RandomEntries(r, r.Below(257), esize)));
          }
          break;
        }
        case 1:
          f.Chunk(kAllCoded, AllCoded(RandomBlocks(r, blocks, false)));
          break;
        case 2:
        case 3:
          f.Chunk(kSkipCoded, SkipCoded(RandomBlocks(r, blocks, true)));
          break;
        case 4:
          f.Chunk(kAllV1, r.Fill(blocks));
          break;
        default:
          if (r.Below(3) == 0) {
            f.Chunk(static_cast<uint8_t>(0x28 + r.Below(8)), r.Fill(r.Below(12)));
          } else {
            f.Chunk(kSkipCoded, r.Fill(r.Below(64)));
          }
          break;
      }
    }
  }
  Bytes frame = f.Build();
  if (out != nullptr) *out = f;
  return frame;
}

}  // namespace cvidtest
