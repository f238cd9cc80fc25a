// Writes a seed corpus for the Cinepak fuzz target: made-up key frames followed by mixed
// frames, at a few geometries. Usage: cvid_fuzz_seeds <directory>.
//
// Input layout the fuzz target reads: width and height (16-bit big-endian each, taken
// modulo 512, plus 1), then frames, each a 16-bit big-endian length and its bytes (0xFFFF
// and a 24-bit length for frames of 64 KiB - 1 and more).
#include <stdio.h>

#include <string>
#include <vector>

#include "cvid_frame_builder.h"

using cvidtest::Bytes;

namespace {

void AppendFrame(Bytes& input, const Bytes& frame) {
  const size_t n = frame.size() < 0xFFFFFF ? frame.size() : 0xFFFFFF;
  if (n >= 0xFFFF) {
    input.insert(input.end(), {0xFF, 0xFF, static_cast<uint8_t>(n >> 16)});
  }
  input.push_back(static_cast<uint8_t>(n >> 8));
  input.push_back(static_cast<uint8_t>(n));
  input.insert(input.end(), frame.begin(), frame.begin() + static_cast<long>(n));
}

bool WriteFile(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const uint32_t sizes[][2] = {{64, 48}, {30, 22}, {132, 9}, {160, 120}, {8, 243}, {4, 4}};
  uint32_t seed = 1;
  int written = 0;
  for (const auto& sz : sizes) {
    for (int variant = 0; variant < 3; ++variant, ++seed) {
      Bytes input;
      const uint32_t w = sz[0] - 1;
      const uint32_t h = sz[1] - 1;
      input = {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w), static_cast<uint8_t>(h >> 8),
               static_cast<uint8_t>(h)};
      AppendFrame(input, cvidtest::KeyFrame(sz[0], sz[1], 1 + variant, seed));
      for (int i = 0; i < variant + 1; ++i)
        AppendFrame(input, cvidtest::MixedFrame(sz[0], sz[1], seed * 100 + i));
      const std::string path = std::string(argv[1]) + "/cvid-" + std::to_string(sz[0]) + "x" +
                               std::to_string(sz[1]) + "-" + std::to_string(variant);
      if (!WriteFile(path, input)) {
        perror(path.c_str());
        return 1;
      }
      ++written;
    }
  }
  printf("%d seeds written to %s\n", written, argv[1]);
  return 0;
}
