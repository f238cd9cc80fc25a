#include "frame_gen.h"

#include <algorithm>

namespace bench {

namespace {

void PutBe16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

void PatchBe16(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  (*out)[at] = static_cast<uint8_t>(v >> 8);
  (*out)[at + 1] = static_cast<uint8_t>(v);
}

void PutLe16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

// Cinepak sizes count their own headers. They are 24-bit after the strip id or chunk kind
// byte; this generator keeps strips under 64 KiB, so that byte is 0 and 16 bits serve.
constexpr uint32_t kStripHeader = 12;
constexpr uint32_t kChunkHeader = 4;
constexpr uint32_t kCodebookChunk = kChunkHeader + 256 * 6;
constexpr uint32_t kMaxStrips = 16;

// A full codebook chunk of 256 six-byte entries: Y0 Y1 Y2 Y3 U V.
void PutCodebook(std::vector<uint8_t>* out, uint8_t kind, Rng& rng) {
  out->push_back(kind);
  out->push_back(0);
  PutBe16(out, kCodebookChunk);
  for (int i = 0; i < 256 * 6; ++i) out->push_back(rng.Byte());
}

}  // namespace

std::vector<uint8_t> MakeCinepakKeyFrame(uint32_t width, uint32_t height, uint64_t seed) {
  Rng rng(seed);
  const uint32_t blocksPerRow = width / 4;
  const uint32_t blockRows = height / 4;
  // The worst case of a block row: every block V4 (4 index bytes) plus its flag words.
  const uint32_t worstRow = blocksPerRow * 4 + (blocksPerRow + 31) / 32 * 4;
  const uint32_t room = 0xFFFF - kStripHeader - 2 * kCodebookChunk - kChunkHeader;
  const uint32_t rowsPerStrip = worstRow == 0 ? 1 : room / worstRow;
  if (rowsPerStrip == 0) return {};
  const uint32_t strips = std::max<uint32_t>(1, (blockRows + rowsPerStrip - 1) / rowsPerStrip);
  if (strips > kMaxStrips) return {};

  std::vector<uint8_t> f;
  f.push_back(0x00);  // flags: separate-tables bit clear, each strip starts from the last one's tables
  f.insert(f.end(), {0, 0, 0});  // frame length, 24-bit, patched below
  PutBe16(&f, width);
  PutBe16(&f, height);
  PutBe16(&f, strips);
  for (uint32_t s = 0; s < strips; ++s) {
    const uint32_t rows = blockRows / strips + (s < blockRows % strips ? 1 : 0);
    const size_t stripAt = f.size();
    PutBe16(&f, 0x1000);  // strip id of a key strip
    PutBe16(&f, 0);       // strip size, patched below
    PutBe16(&f, 0);       // top
    PutBe16(&f, 0);       // left
    PutBe16(&f, rows * 4);  // strip height: rows added to the end row
    PutBe16(&f, width);     // right
    PutCodebook(&f, 0x20, rng);  // V4 codebook, full update
    PutCodebook(&f, 0x22, rng);  // V1 table, full update
    const size_t chunkAt = f.size();
    f.insert(f.end(), {0x30, 0x00, 0, 0});  // every block coded; size patched below
    uint32_t blocks = rows * blocksPerRow;
    while (blocks > 0) {
      const uint32_t flags = static_cast<uint32_t>(rng.Next());
      for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(flags >> shift));
      // Index bytes only for blocks that exist: the decoder stops at the strip's end row.
      for (uint32_t bit = 0; bit < 32 && blocks > 0; ++bit, --blocks) {
        const int indexes = (flags >> (31 - bit) & 1) != 0 ? 4 : 1;
        for (int i = 0; i < indexes; ++i) f.push_back(rng.Byte());
      }
    }
    PatchBe16(&f, chunkAt + 2, static_cast<uint32_t>(f.size() - chunkAt));
    PatchBe16(&f, stripAt + 2, static_cast<uint32_t>(f.size() - stripAt));
  }
  const size_t length = f.size();
  f[1] = static_cast<uint8_t>(length >> 16);
  f[2] = static_cast<uint8_t>(length >> 8);
  f[3] = static_cast<uint8_t>(length);
  return f;
}

std::vector<uint8_t> MakeVideo1Frame8(uint32_t width, uint32_t height, uint64_t seed) {
  Rng rng(seed);
  std::vector<uint8_t> f;
  const uint64_t blocks = uint64_t{width / 4} * (height / 4);
  for (uint64_t b = 0; b < blocks; ++b) {
    switch (rng.Below(3)) {
      case 0:  // fill: L is the colour, H 0x80 to 0x83
        f.push_back(rng.Byte());
        f.push_back(static_cast<uint8_t>(0x80 + rng.Below(4)));
        break;
      case 1: {  // two colours: flags with H below 0x80 (never 0, which could read as the end)
        const uint32_t flags = 1 + rng.Below(0x7FFF);
        PutLe16(&f, flags);
        f.push_back(rng.Byte());
        f.push_back(rng.Byte());
        break;
      }
      default: {  // eight colours: H 0x90 to 0xFF
        PutLe16(&f, 0x9000 + rng.Below(0x7000));
        for (int i = 0; i < 8; ++i) f.push_back(rng.Byte());
        break;
      }
    }
  }
  PutLe16(&f, 0x0000);  // end marker
  return f;
}

std::vector<uint8_t> MakeVideo1Frame16(uint32_t width, uint32_t height, uint64_t seed) {
  Rng rng(seed);
  std::vector<uint8_t> f;
  const uint64_t blocks = uint64_t{width / 4} * (height / 4);
  for (uint64_t b = 0; b < blocks; ++b) {
    switch (rng.Below(3)) {
      case 0: {  // fill: the code word is the colour, bit 15 set, H outside the skips
        uint32_t colour = 0x8000 | rng.Below(0x8000);
        if ((colour >> 8) >= 0x84 && (colour >> 8) <= 0x87) colour ^= 0x0800;
        PutLe16(&f, colour);
        break;
      }
      case 1:  // two colours: first colour word with bit 15 clear
        PutLe16(&f, 1 + rng.Below(0x7FFF));
        PutLe16(&f, rng.Below(0x8000));
        PutLe16(&f, rng.Below(0x8000));
        break;
      default:  // eight colours: first colour word with bit 15 set
        PutLe16(&f, 1 + rng.Below(0x7FFF));
        PutLe16(&f, 0x8000 | rng.Below(0x8000));
        for (int i = 0; i < 7; ++i) PutLe16(&f, rng.Below(0x8000));
        break;
    }
  }
  PutLe16(&f, 0x0000);  // end marker
  return f;
}

std::vector<uint8_t> MakeRle8Frame(uint32_t width, uint32_t height, uint64_t seed) {
  Rng rng(seed);
  std::vector<uint8_t> f;
  for (uint32_t line = 0; line < height; ++line) {
    uint32_t left = width;
    while (left > 0) {
      const uint32_t want = 1 + rng.Below(64);
      if (rng.Below(2) == 0 && left >= 3) {
        const uint32_t n = std::min(left, std::max<uint32_t>(3, want));
        f.push_back(0);  // absolute run of n indexes
        f.push_back(static_cast<uint8_t>(n));
        for (uint32_t i = 0; i < n; ++i) f.push_back(rng.Byte());
        if (n & 1) f.push_back(0);  // pad to an even length
        left -= n;
      } else {
        const uint32_t n = std::min(left, want);
        f.push_back(static_cast<uint8_t>(n));  // encoded run: n pixels of one colour
        f.push_back(rng.Byte());
        left -= n;
      }
    }
    f.push_back(0);
    f.push_back(line + 1 < height ? 0 : 1);  // end of line, or end of picture after the last
  }
  return f;
}

std::vector<RGB2> MakePalette(uint64_t seed) {
  Rng rng(seed);
  std::vector<RGB2> p(256);
  for (RGB2& c : p) c = RGB2{rng.Byte(), rng.Byte(), rng.Byte(), 0};
  return p;
}

}  // namespace bench
