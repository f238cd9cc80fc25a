// Movies for the whole-file benchmarks, written with testkit's AVI writer:
//
//   vuro_benchgen long --frames N --out DIR SAMPLE...
//       DIR/<sample>_long.avi: the sample's chunks (frames and palette changes) repeated
//       until at least N frames, indexed by idx1.
//   vuro_benchgen synthetic --codec C --size WxH (--frames N | --bytes N) [--opendml] --out FILE
//       synthetic key frames (C: cinepak, video1-8, video1-16, rle8); with --bytes, frames
//       are added until the file holds at least N bytes. --opendml indexes by indx/ix##
//       with RIFF 'AVIX' continuation parts, as files beyond 1 GB must be. --quicktime
//       writes a QuickTime movie instead (Cinepak only: one sample per chunk, 64-bit chunk
//       offsets, 'moov' after 'mdat').
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "avi_builder.h"
#include "avi_reader.h"
#include "frame_gen.h"
#include "qt_builder.h"

namespace {

using vuro::MakeFourCC;

int Fail(const std::string& message) {
  fprintf(stderr, "vuro_benchgen: %s\n", message.c_str());
  return 1;
}

// The whole text must be a decimal number: an empty one fails because nothing is consumed, "12x"
// because end stops at the x. A leading minus is refused since strtoull would wrap it to a huge
// value. *v is written on success only.
bool ParseU64(const char* text, uint64_t* v) {
  char* end = nullptr;
  const unsigned long long n = strtoull(text, &end, 10);
  if (end == text || *end != 0 || text[0] == '-') return false;
  *v = n;
  return true;
}

// The last dot counts only past the first character: "in/clip.v2.avi" gives "clip.v2", while
// ".avi" stays whole.
std::string Stem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (const size_t dot = base.find_last_of('.'); dot != std::string::npos && dot > 0) base.erase(dot);
  return base;
}

// One chunk of the sample with its own copy of the bytes, so that it can be written again in each
// loop after the reader has moved on.
struct Chunk {
  vuro::MovieChunk::Kind kind;
  bool key;
  std::vector<uint8_t> data;
};

int MakeLong(uint64_t minFrames, const std::string& outDir, const std::string& path) {
  std::string error;
  std::unique_ptr<vuro::AviReader> reader = vuro::AviReader::Open(path, &error);
  if (reader == nullptr) return Fail(path + ": " + error);
  const vuro::VideoStreamInfo& v = reader->video();
  std::vector<Chunk> chunks;
  uint64_t frames = 0;
  vuro::MovieChunk c;
  while (reader->Next(&c)) {
    Chunk k{c.kind, c.keyframe, {}};
    if (!reader->Read(c, &k.data)) break;
    if (c.kind == vuro::MovieChunk::kFrame) ++frames;
    chunks.push_back(std::move(k));
  }
  if (!reader->error().empty()) return Fail(path + ": " + reader->error());
  if (frames == 0) return Fail(path + ": no frames");

  avibuilder::Options o = avibuilder::OptionsFor(v);
  o.index = avibuilder::Index::kIdx1Relative;
  const std::string out = outDir + "/" + Stem(path) + "_long.avi";
  avibuilder::AviWriter w(out, o);
  // Whole loops only, so that every loop starts again at the sample's first (key) frame.
  const uint64_t loops = (minFrames + frames - 1) / frames;
  for (uint64_t loop = 0; loop < loops; ++loop) {
    for (const Chunk& k : chunks) {
      if (k.kind == vuro::MovieChunk::kFrame) {
        w.AddFrame(k.data.data(), static_cast<uint32_t>(k.data.size()), k.key);
        continue;
      }
      uint32_t first = 0;
      std::vector<vuro::Rgb> entries;
      if (!vuro::ParsePaletteChange(k.data.data(), k.data.size(), &first, &entries))
        return Fail(path + ": bad palette change");
      w.AddPaletteChange(static_cast<uint8_t>(first), entries);
    }
  }
  if (!w.Finish()) return Fail(out + ": " + w.error());
  printf("%s %llu\n", out.c_str(), static_cast<unsigned long long>(w.frames()));
  return 0;
}

// Four distinct key frames, repeated up to the frame count or the file size asked for:
// enough variety that no cache holds a frame, and the same for every container.
template <class Writer, class Options>
int WriteRepeated(const Options& o, std::vector<uint8_t> (*make)(uint32_t, uint32_t, uint64_t),
                  const std::string& codec, uint32_t width, uint32_t height, uint64_t frames,
                  uint64_t bytes, const std::string& out) {
  std::vector<std::vector<uint8_t>> distinct;
  // The frames are made before the writer exists, so a size that the generator answers with an
  // empty frame fails before any output is started.
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    distinct.push_back(make(width, height, seed));
    if (distinct.back().empty()) return Fail("no frame of that size for " + codec);
  }
  Writer w(out, o);
  // A byte target wins over a frame count when both are given. The size is tested before each
  // frame, so the loop passes the target by less than one frame adds: with 1000 wanted, a step
  // from 900 to 1300 is the last.
  for (uint64_t i = 0; bytes != 0 ? w.size() < bytes : i < frames; ++i) {
    // With ten frames the seeds run 1 2 3 4 1 2 3 4 1 2. Each is a key frame, so going from the
    // fourth back to the first needs no earlier picture.
    const std::vector<uint8_t>& f = distinct[i % distinct.size()];
    w.AddFrame(f.data(), static_cast<uint32_t>(f.size()), true);
  }
  if (!w.Finish()) return Fail(out + ": " + w.error());
  printf("%s %llu %llu\n", out.c_str(), static_cast<unsigned long long>(w.frames()),
         static_cast<unsigned long long>(w.size()));
  return 0;
}

int MakeQuickTime(const std::string& codec, uint32_t width, uint32_t height, uint64_t frames, uint64_t bytes,
                  const std::string& out) {
  if (codec != "cinepak") return Fail("QuickTime movies are made with --codec cinepak only");
  qtbuilder::Options o;
  // main caps both sides at 8192, so they fit in 16 bits.
  o.width = static_cast<uint16_t>(width);
  o.height = static_cast<uint16_t>(height);
  // 600 units per second and 24 units per frame make 25 frames per second.
  o.timescale = 600;
  o.duration = 24;
  o.co64 = true;
  o.mdatLargeSize = true;
  return WriteRepeated<qtbuilder::QtWriter>(o, bench::MakeCinepakKeyFrame, codec, width, height, frames, bytes, out);
}

// Each codec name sets the stream's tags, depth and frame maker together. An unknown name returns
// before make is used, so it is never null at the call. The compression and depth pairs are ones
// that bench::CodecForStream accepts.
int MakeSynthetic(const std::string& codec, uint32_t width, uint32_t height, uint64_t frames,
                  uint64_t bytes, bool openDml, const std::string& out) {
  avibuilder::Options o;
  std::vector<uint8_t> (*make)(uint32_t, uint32_t, uint64_t) = nullptr;
  const std::vector<RGB2> palette = bench::MakePalette(7);
  bool usesPalette = false;
  if (codec == "cinepak") {
    o.handler = o.compression = MakeFourCC("cvid");
    o.bitCount = 24;
    make = bench::MakeCinepakKeyFrame;
  } else if (codec == "video1-8") {
    o.handler = o.compression = MakeFourCC("CRAM");
    o.bitCount = 8;
    usesPalette = true;
    make = bench::MakeVideo1Frame8;
  } else if (codec == "video1-16") {
    o.handler = o.compression = MakeFourCC("MSVC");
    o.bitCount = 16;
    make = bench::MakeVideo1Frame16;
  } else if (codec == "rle8") {
    o.handler = MakeFourCC("mrle");
    o.compression = 1;
    o.bitCount = 8;
    usesPalette = true;
    make = bench::MakeRle8Frame;
  } else {
    return Fail("unknown codec " + codec + " (cinepak, video1-8, video1-16, rle8)");
  }
  // The 8-bit formats store palette indexes, so their files must carry the colours.
  if (usesPalette)
    for (const RGB2& c : palette) o.palette.push_back(vuro::Rgb{c.bRed, c.bGreen, c.bBlue});
  o.width = static_cast<int32_t>(width);
  o.height = static_cast<int32_t>(height);
  o.rate = 25;
  o.index = openDml ? avibuilder::Index::kOpenDml : avibuilder::Index::kIdx1Relative;
  // Enough parts for files far beyond 1 GB.
  o.superIndexCapacity = 256;

  return WriteRepeated<avibuilder::AviWriter>(o, make, codec, width, height, frames, bytes, out);
}

const char kUsage[] =
    "usage: vuro_benchgen long --frames N --out DIR SAMPLE...\n"
    "       vuro_benchgen synthetic --codec C --size WxH (--frames N | --bytes N) [--opendml | --quicktime]\n"
    "                     --out FILE\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail(std::string("no command\n") + kUsage);
  const std::string command = argv[1];
  uint64_t frames = 0, bytes = 0;
  uint32_t width = 0, height = 0;
  bool openDml = false, quickTime = false;
  std::string out, codec;
  std::vector<std::string> inputs;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last matches none of the value branches and ends up
    // reported as unknown.
    const bool hasValue = i + 1 < argc;
    if (arg == "--frames" && hasValue) {
      if (!ParseU64(argv[++i], &frames)) return Fail("--frames takes a number");
    } else if (arg == "--bytes" && hasValue) {
      if (!ParseU64(argv[++i], &bytes)) return Fail("--bytes takes a number");
    } else if (arg == "--out" && hasValue) {
      out = argv[++i];
    } else if (arg == "--codec" && hasValue) {
      codec = argv[++i];
    } else if (arg == "--size" && hasValue) {
      unsigned w = 0, h = 0;
      if (sscanf(argv[++i], "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w > 8192 || h > 8192)
        return Fail("--size takes WxH");
      width = w;
      height = h;
    } else if (arg == "--opendml") {
      openDml = true;
    } else if (arg == "--quicktime") {
      quickTime = true;
    } else if (arg.rfind("--", 0) == 0) {
      return Fail("unknown option " + arg + "\n" + kUsage);
    } else {
      inputs.push_back(arg);
    }
  }
  if (out.empty()) return Fail(std::string("--out is needed\n") + kUsage);
  if (command == "long") {
    if (frames == 0 || inputs.empty()) return Fail(kUsage);
    // Samples are handled in turn, and the first failure ends the run with the later ones not
    // started.
    for (const std::string& path : inputs)
      if (const int rc = MakeLong(frames, out, path); rc != 0) return rc;
    return 0;
  }
  if (command == "synthetic") {
    // A zero width stands for a missing --size, since width and height are set together and
    // neither is accepted as zero.
    if (codec.empty() || width == 0 || (frames == 0 && bytes == 0) || !inputs.empty()) return Fail(kUsage);
    if (quickTime) {
      if (openDml) return Fail("--opendml and --quicktime exclude each other");
      return MakeQuickTime(codec, width, height, frames, bytes, out);
    }
    return MakeSynthetic(codec, width, height, frames, bytes, openDml, out);
  }
  return Fail("unknown command " + command + "\n" + kUsage);
}
