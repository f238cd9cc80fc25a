// Writes the seed corpora of the decoder fuzz targets from the sample movies: each seed is
// a few real frames behind the option bytes that the target reads first. The QuickTime
// target's seeds are small movies of the frames of a Cinepak seed, in each layout the
// reader knows.
// Usage: make_corpus SAMPLES_DIR CORPUS_DIR
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "avi_reader.h"
#include "qt_builder.h"

namespace {

std::vector<std::vector<uint8_t>> Frames(const std::string& path, size_t most, bool withPalettes,
                                         std::vector<bool>* isPalette, vuro::VideoStreamInfo* info,
                                         size_t largest = 0xFFFF) {
  std::string error;
  std::vector<std::vector<uint8_t>> frames;
  auto reader = vuro::AviReader::Open(path, &error);
  if (reader == nullptr) {
    fprintf(stderr, "%s\n", error.c_str());
    return frames;
  }
  *info = reader->video();
  vuro::MovieChunk chunk;
  while (frames.size() < most && reader->Next(&chunk)) {
    if (chunk.kind == vuro::MovieChunk::kPaletteChange && !withPalettes) continue;
    std::vector<uint8_t> data;
    if (!reader->Read(chunk, &data) || data.size() > largest) continue;
    frames.push_back(data);
    if (isPalette != nullptr) isPalette->push_back(chunk.kind == vuro::MovieChunk::kPaletteChange);
  }
  return frames;
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  printf("%s (%zu bytes)\n", path.c_str(), bytes.size());
}

// Video 1 palette-change record from an AVIPALCHANGE chunk: entries 0 to the last changed.
std::vector<uint8_t> CramRecord(const std::vector<uint8_t>& change) {
  uint32_t first = 0;
  std::vector<vuro::Rgb> entries;
  std::vector<uint8_t> rec = {0, 0, 0};
  if (!vuro::ParsePaletteChange(change.data(), change.size(), &first, &entries)) return rec;
  const uint32_t n = first + static_cast<uint32_t>(entries.size()) > 255 ? 255 : first + static_cast<uint32_t>(entries.size());
  rec[1] = static_cast<uint8_t>(n);
  for (uint32_t i = 0; i < n; ++i) {
    const vuro::Rgb c = i >= first ? entries[i - first] : vuro::Rgb{0, 0, 0};
    rec.insert(rec.end(), {c.blue, c.green, c.red, 0});
  }
  return rec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: make_corpus SAMPLES_DIR CORPUS_DIR\n");
    return 1;
  }
  const std::string samples = argv[1], corpus = argv[2];
  for (const char* t : {"cvid", "cram", "rle", "qt"}) mkdir((corpus + "/" + t).c_str(), 0755);
  vuro::VideoStreamInfo info;

  for (const char* name : {"cinepak_320x240", "cinepak_gray_176x144", "cinepak_640x480",
                           "cinepak_bigstrip_1280x720"}) {
    // Width and height less one, big-endian; then frames, each behind its 16-bit length
    // (0xFFFF and a 24-bit length from 64 KiB - 1 on).
    auto frames = Frames(samples + "/" + name + ".avi", 3, false, nullptr, &info, 0xFFFFFF);
    std::vector<uint8_t> seed = {uint8_t((info.width - 1) >> 8), uint8_t(info.width - 1),
                                 uint8_t((info.height - 1) >> 8), uint8_t(info.height - 1)};
    for (const auto& f : frames) {
      if (f.size() >= 0xFFFF)
        seed.insert(seed.end(), {0xFF, 0xFF, uint8_t(f.size() >> 16), uint8_t(f.size() >> 8),
                                 uint8_t(f.size())});
      else
        seed.insert(seed.end(), {uint8_t(f.size() >> 8), uint8_t(f.size())});
      seed.insert(seed.end(), f.begin(), f.end());
    }
    Write(corpus + "/cvid/" + name, seed);
  }

  for (const char* name : {"video1_8bit_160x120", "video1_8bit_pc_320x240", "video1_16bit_320x240"}) {
    // Options (bit 0 16-bit), width and height (the target caps them at 63), palette seed;
    // then records: flags (4 = palette change), 16-bit little-endian length, bytes.
    std::vector<bool> pal;
    const bool pc = std::string(name).find("_pc_") != std::string::npos;
    auto chunks = Frames(samples + "/" + name + ".avi", pc ? 10 : 3, pc, &pal, &info);
    std::vector<uint8_t> seed = {uint8_t(info.bitCount == 16 ? 1 : 0), 32, 32, 7};
    for (size_t i = 0; i < chunks.size(); ++i) {
      const std::vector<uint8_t> body = pal[i] ? CramRecord(chunks[i]) : chunks[i];
      seed.insert(seed.end(), {uint8_t(pal[i] ? 4 : 0), uint8_t(body.size()), uint8_t(body.size() >> 8)});
      seed.insert(seed.end(), body.begin(), body.end());
    }
    Write(corpus + "/cram/" + name, seed);
  }

  for (const char* name : {"rle8_160x120", "rle8_161x121", "rle8_pc_320x240"}) {
    // Width, height (0 to 127), options; then one frame (a key frame and a later one).
    auto frames = Frames(samples + "/" + name + ".avi", 6, false, nullptr, &info);
    for (size_t i : {size_t{0}, size_t{5}}) {
      if (i >= frames.size()) continue;
      std::vector<uint8_t> seed = {uint8_t(info.width > 255 ? 255 : info.width),
                                   uint8_t(info.height > 127 ? 127 : info.height), 0};
      seed.insert(seed.end(), frames[i].begin(), frames[i].end());
      Write(corpus + "/rle/" + name + "_" + std::to_string(i), seed);
    }
  }
  {
    // The Cinepak seed's frames: width and height less one, then each behind its length.
    std::ifstream in(corpus + "/cvid/cvid-30x22-0", std::ios::binary);
    const std::vector<uint8_t> seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 4; at + 2 <= seed.size() && frames.size() < 3;) {
      const size_t n = static_cast<size_t>(seed[at] << 8 | seed[at + 1]);
      if (seed.size() - at - 2 < n) break;
      frames.emplace_back(seed.begin() + static_cast<long>(at + 2), seed.begin() + static_cast<long>(at + 2 + n));
      at += 2 + n;
    }
    struct Layout {
      const char* name;
      void (*set)(qtbuilder::Options*);
    };
    const Layout layouts[] = {
        {"moov_last", [](qtbuilder::Options*) {}},
        {"moov_first", [](qtbuilder::Options* o) { o->moovFirst = true; }},
        {"co64_large_mdat", [](qtbuilder::Options* o) { o->co64 = true; o->mdatLargeSize = true; }},
        {"stsc_runs_no_stss", [](qtbuilder::Options* o) { o->chunkPattern = {2, 1}; o->stss = false; }},
        {"sound_track", [](qtbuilder::Options* o) { o->sound = true; o->soundFirst = true; }},
        {"size0_last_varied_durations", [](qtbuilder::Options* o) { o->lastAtomSizeZero = true; o->durations = {20, 40}; }},
    };
    for (const Layout& l : layouts) {
      qtbuilder::Options o;
      o.width = 30;
      o.height = 22;
      l.set(&o);
      const std::string path = corpus + "/qt/" + l.name;
      qtbuilder::QtWriter w(path, o);
      const uint8_t sound[8] = {};
      for (size_t i = 0; i < frames.size(); ++i) {
        if (o.sound) w.AddSound(sound, sizeof sound);
        w.AddFrame(frames[i].data(), static_cast<uint32_t>(frames[i].size()), i == 0);
      }
      if (!w.Finish()) fprintf(stderr, "%s: %s\n", path.c_str(), w.error().c_str());
      printf("%s (%llu bytes)\n", path.c_str(), static_cast<unsigned long long>(w.size()));
    }
    // Fixed sample sizes need frames of one size: the first frame three times.
    qtbuilder::Options o;
    o.width = 30;
    o.height = 22;
    o.fixedSize = true;
    const std::string path = corpus + "/qt/fixed_stsz";
    qtbuilder::QtWriter w(path, o);
    for (int i = 0; i < 3 && !frames.empty(); ++i)
      w.AddFrame(frames[0].data(), static_cast<uint32_t>(frames[0].size()), i == 0);
    if (!w.Finish()) fprintf(stderr, "%s: %s\n", path.c_str(), w.error().c_str());
    printf("%s (%llu bytes)\n", path.c_str(), static_cast<unsigned long long>(w.size()));
  }
  return 0;
}
