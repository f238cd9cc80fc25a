// Decoder speed through the exported codec procedures, as the host calls them: one
// decompress request per frame into a destination kept from frame to frame.
//
//   decode/<decoder>/<workload>/<key|inter>   frames of a sample, or synthetic frames
//   memset/<decoder>/<workload>/<key|inter>   memset of the same bytes into the same buffer
//   wholefile/<movie>                         every frame of a movie, in order, per iteration
//   convert/<movie>/<format>[/avx2|/plain]    one decoded Cinepak picture to a standard
//                                             format (i420, rgb, bgrx): the best path the
//                                             processor has, AVX2, or the plain code
//
// Options besides Google Benchmark's: --samples=DIR (movies for decode/..., default the
// repository's samples), --no-samples, --no-synthetic, --whole=FILE (repeatable),
// --iterations=N (exactly N frames per decode/ and memset/ line, for instruction counts).
//
// decode/ lines report coded_units: the coded blocks (Cinepak) or codes (RLE8) of an
// average timed frame, counted from the stream (bench/stream_stats.h).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "convert.h"
#include "frame_gen.h"
#include "stream_stats.h"

namespace {

using bench::Codec;

std::string DecoderName(Codec codec, uint16_t bitCount) {
  switch (codec) {
    case Codec::kCinepak:
      return "cinepak";
    case Codec::kVideo1:
      return bitCount == 16 ? "video1-16" : "video1-8";
    case Codec::kRle8:
      return "rle8";
  }
  return "";
}

std::map<Codec, std::unique_ptr<bench::Module>>& Modules() {
  static std::map<Codec, std::unique_ptr<bench::Module>> modules;
  return modules;
}

PFNCODECENTRY EntryFor(Codec codec) {
  auto& modules = Modules();
  auto it = modules.find(codec);
  if (it == modules.end()) it = modules.emplace(codec, std::make_unique<bench::Module>(codec)).first;
  return it->second->ok() ? it->second->entry() : nullptr;
}

// One timed set of frames and the destination that the host would keep for the stream.
struct Workload {
  std::shared_ptr<const bench::Movie> movie;
  std::vector<const bench::Frame*> timed;  // decoded in turn, round and round
  std::vector<uint8_t> dst;                // shared by the decoder and its memset line
};

bool OpenAndPrime(const Workload& w, bench::Instance* inst, std::vector<uint8_t>* dst,
                  benchmark::State& state) {
  const bench::Movie& m = *w.movie;
  PFNCODECENTRY entry = EntryFor(m.codec);
  if (entry == nullptr) {
    state.SkipWithError(Modules()[m.codec]->error().c_str());
    return false;
  }
  std::string error;
  if (!inst->Open(entry, m.width, m.height, m.bitCount, m.palette.data(), &error)) {
    state.SkipWithError(error.c_str());
    return false;
  }
  // Every frame once, in stream order, so that the codebooks and the picture are what
  // they would be in playback when a timed frame comes.
  std::fill(dst->begin(), dst->end(), 0);
  const uint32_t dstLen = static_cast<uint32_t>(dst->size());
  for (const bench::Frame& f : m.frames)
    inst->Decode(f.data.data(), static_cast<uint32_t>(f.data.size()), dst->data(), dstLen);
  return true;
}

void SetRates(benchmark::State& state, size_t outBytes, size_t srcBytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * outBytes));
  state.counters["dst_bytes"] = static_cast<double>(outBytes);
  state.counters["src_bytes"] = static_cast<double>(srcBytes);
}

void DecodeFrames(benchmark::State& state, Workload* w) {
  bench::Instance inst;
  if (!OpenAndPrime(*w, &inst, &w->dst, state)) return;
  uint8_t* dst = w->dst.data();
  const uint32_t dstLen = static_cast<uint32_t>(w->dst.size());
  const size_t n = w->timed.size();
  size_t i = 0, srcBytes = 0, units = 0;
  for (const bench::Frame* f : w->timed) {
    srcBytes += f->data.size();
    units += bench::CodedUnits(w->movie->codec, w->movie->width, w->movie->height, f->data.data(),
                               f->data.size());
  }
  for (auto _ : state) {
    const bench::Frame& f = *w->timed[i];
    const LONG rc = inst.Decode(f.data.data(), static_cast<uint32_t>(f.data.size()), dst, dstLen);
    if (rc != CODEC_OK) {
      state.SkipWithError("decompress refused");
      break;
    }
    benchmark::ClobberMemory();
    if (++i == n) i = 0;
  }
  SetRates(state, w->dst.size(), srcBytes / n);
  state.counters["coded_units"] = static_cast<double>(units) / static_cast<double>(n);
}

// The limit line: the same number of output bytes written by memset into the same buffer.
void MemsetFrames(benchmark::State& state, Workload* w) {
  uint8_t* dst = w->dst.data();
  const size_t bytes = w->dst.size();
  int value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dst);
    memset(dst, value, bytes);
    benchmark::ClobberMemory();
    value = (value + 1) & 0xFF;
  }
  SetRates(state, bytes, 0);
}

// A whole movie per iteration, on a fresh instance and a cleared buffer, as a host run
// of the same file decodes it; only the decompress requests are timed.
void DecodeWholeMovie(benchmark::State& state, std::shared_ptr<const bench::Movie> movie) {
  PFNCODECENTRY entry = EntryFor(movie->codec);
  if (entry == nullptr) {
    state.SkipWithError(Modules()[movie->codec]->error().c_str());
    return;
  }
  std::vector<uint8_t> dst(movie->outputBytes(), 0);
  const uint32_t dstLen = static_cast<uint32_t>(dst.size());
  for (auto _ : state) {
    state.PauseTiming();
    bench::Instance inst;
    std::string error;
    if (!inst.Open(entry, movie->width, movie->height, movie->bitCount, movie->palette.data(), &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    std::fill(dst.begin(), dst.end(), 0);
    state.ResumeTiming();
    for (const bench::Frame& f : movie->frames)
      inst.Decode(f.data.data(), static_cast<uint32_t>(f.data.size()), dst.data(), dstLen);
    benchmark::ClobberMemory();
    state.PauseTiming();
    inst.Close();
    state.ResumeTiming();
  }
  const size_t frames = movie->frames.size();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * dst.size()));
  state.counters["frames"] = static_cast<double>(frames);
}

// One decoded Cinepak picture (the movie's last, every frame decoded in turn) converted to a
// standard format per iteration, as each host converts every picture it sends on.
struct Conversion {
  vuro::FrameLayout layout;
  std::vector<uint8_t> picture, out;
  std::string format;
  vuro::ConvertPath path;
};

void ConvertPicture(benchmark::State& state, Conversion* c) {
  const vuro::FrameLayout& l = c->layout;
  uint8_t* out = c->out.data();
  const size_t luma = size_t{l.width} * l.height, cw = (l.width + 1) / 2;
  const vuro::Yuv420Planes planes{out, l.width, out + luma, cw, out + luma + cw * ((l.height + 1) / 2), cw};
  for (auto _ : state) {
    if (c->format == "i420")
      vuro::CinepakPictureToYuv420(l, c->picture.data(), planes, c->path);
    else if (c->format == "rgb")
      vuro::CinepakPictureToRgb(l, c->picture.data(), vuro::RgbLayout::kRgb, out, size_t{l.width} * 3, c->path);
    else
      vuro::CinepakPictureToRgb(l, c->picture.data(), vuro::RgbLayout::kBgrx, out, size_t{l.width} * 4, c->path);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->out.size()));
  state.counters["dst_bytes"] = static_cast<double>(c->out.size());
  const vuro::ConvertPath p = c->path != vuro::ConvertPath::kBest                  ? c->path
                              : vuro::ConvertPathAvailable(vuro::ConvertPath::kAvx512) ? vuro::ConvertPath::kAvx512
                              : vuro::ConvertPathAvailable(vuro::ConvertPath::kAvx2)   ? vuro::ConvertPath::kAvx2
                                                                                       : vuro::ConvertPath::kPlain;
  state.SetLabel(p == vuro::ConvertPath::kAvx512 ? "avx512" : p == vuro::ConvertPath::kAvx2 ? "avx2" : "plain");
}

std::vector<std::unique_ptr<Conversion>>& Conversions() {
  static std::vector<std::unique_ptr<Conversion>> all;
  return all;
}

void RegisterConversions(const bench::Movie& m, int64_t iterations) {
  if (m.codec != Codec::kCinepak) return;
  vuro::FrameLayout l;
  if (!vuro::MakeLayout(vuro::PixelFormat::kYvuPlanar, m.width, m.height, &l)) return;
  PFNCODECENTRY entry = EntryFor(m.codec);
  if (entry == nullptr) return;
  bench::Instance inst;
  std::string error;
  if (!inst.Open(entry, m.width, m.height, m.bitCount, m.palette.data(), &error)) return;
  std::vector<uint8_t> picture(l.bufferBytes, 0);
  for (const bench::Frame& f : m.frames)
    inst.Decode(f.data.data(), static_cast<uint32_t>(f.data.size()), picture.data(), l.bufferBytes);
  const size_t pixels = size_t{m.width} * m.height;
  const struct {
    const char* format;
    size_t bytes;
  } kFormats[] = {{"i420", pixels + 2 * (size_t{(m.width + 1) / 2} * ((m.height + 1) / 2))},
                  {"rgb", 3 * pixels},
                  {"bgrx", 4 * pixels}};
  for (const auto& f : kFormats) {
    for (const vuro::ConvertPath path : {vuro::ConvertPath::kBest, vuro::ConvertPath::kAvx2, vuro::ConvertPath::kPlain}) {
      if (!vuro::ConvertPathAvailable(path)) continue;
      auto c = std::make_unique<Conversion>();
      c->layout = l;
      c->picture = picture;
      c->out.assign(f.bytes, 0);
      c->format = f.format;
      c->path = path;
      const char* tail = path == vuro::ConvertPath::kPlain ? "/plain" : path == vuro::ConvertPath::kAvx2 ? "/avx2" : "";
      const std::string name = "convert/" + m.name + "/" + f.format + tail;
      auto* b = benchmark::RegisterBenchmark(name.c_str(), ConvertPicture, c.get());
      b->UseRealTime();
      if (iterations > 0) b->Iterations(iterations);
      Conversions().push_back(std::move(c));
    }
  }
}

// Frames per decode/ and memset/ line when fixed (--iterations), else 0: Google Benchmark
// chooses.
int64_t g_iterations = 0;

std::vector<std::unique_ptr<Workload>>& Workloads() {
  static std::vector<std::unique_ptr<Workload>> all;
  return all;
}

void RegisterPair(const std::shared_ptr<const bench::Movie>& movie, const std::string& workload,
                  bool key) {
  auto w = std::make_unique<Workload>();
  w->movie = movie;
  for (const bench::Frame& f : movie->frames)
    if (f.key == key) w->timed.push_back(&f);
  if (w->timed.empty()) return;
  w->dst.assign(movie->outputBytes(), 0);
  const std::string tail = DecoderName(movie->codec, movie->bitCount) + "/" + workload + "/" +
                           (key ? "key" : "inter");
  Workload* p = w.get();
  Workloads().push_back(std::move(w));
  auto* decode = benchmark::RegisterBenchmark(("decode/" + tail).c_str(), DecodeFrames, p);
  auto* limit = benchmark::RegisterBenchmark(("memset/" + tail).c_str(), MemsetFrames, p);
  for (auto* b : {decode, limit}) {
    b->UseRealTime();
    if (g_iterations > 0) b->Iterations(g_iterations);
  }
}

std::vector<std::string> AviFilesIn(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".avi") == 0) files.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

void RegisterSamples(const std::string& dir) {
  for (const std::string& path : AviFilesIn(dir)) {
    auto movie = std::make_shared<bench::Movie>();
    std::string error;
    if (!bench::LoadMovie(path, movie.get(), &error)) {
      fprintf(stderr, "vuro_bench: skipping %s\n", error.c_str());
      continue;
    }
    const std::shared_ptr<const bench::Movie> m = movie;
    RegisterPair(m, m->name, true);
    RegisterPair(m, m->name, false);
    // The conversions' speed targets are set against this movie's inter frames.
    if (m->name == "cinepak_640x480") RegisterConversions(*m, g_iterations);
  }
}

void RegisterSynthetic() {
  struct Kind {
    Codec codec;
    uint16_t bitCount;
    std::vector<uint8_t> (*make)(uint32_t, uint32_t, uint64_t);
  };
  const Kind kinds[] = {
      {Codec::kCinepak, 24, bench::MakeCinepakKeyFrame},
      {Codec::kVideo1, 8, bench::MakeVideo1Frame8},
      {Codec::kVideo1, 16, bench::MakeVideo1Frame16},
      {Codec::kRle8, 8, bench::MakeRle8Frame},
  };
  const uint32_t sizes[][2] = {{1280, 720}, {1920, 1080}};
  for (const Kind& k : kinds) {
    for (const auto& size : sizes) {
      auto movie = std::make_shared<bench::Movie>();
      movie->codec = k.codec;
      movie->width = size[0];
      movie->height = size[1];
      movie->bitCount = k.bitCount;
      movie->palette = bench::MakePalette(7);
      // A few different frames, so that no single frame's branches are learnt.
      for (uint64_t seed = 1; seed <= 4; ++seed) {
        bench::Frame f;
        f.data = k.make(size[0], size[1], seed);
        f.key = true;
        if (f.data.empty()) {
          fprintf(stderr, "vuro_bench: no synthetic frame for %ux%u\n", size[0], size[1]);
          return;
        }
        movie->sourceBytes += f.data.size();
        movie->frames.push_back(std::move(f));
      }
      movie->name = "synthetic_" + std::to_string(size[0]) + "x" + std::to_string(size[1]);
      RegisterPair(movie, movie->name, true);
    }
  }
}

void RegisterWhole(const std::string& path) {
  auto movie = std::make_shared<bench::Movie>();
  std::string error;
  if (!bench::LoadMovie(path, movie.get(), &error)) {
    fprintf(stderr, "vuro_bench: %s\n", error.c_str());
    return;
  }
  const std::shared_ptr<const bench::Movie> m = movie;
  benchmark::RegisterBenchmark(("wholefile/" + m->name).c_str(), DecodeWholeMovie, m)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string samples = VURO_BENCH_SAMPLES_DIR;
  bool withSamples = true, withSynthetic = true;
  std::vector<std::string> whole;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--samples=", 0) == 0) {
      samples = arg.substr(10);
    } else if (arg == "--no-samples") {
      withSamples = false;
    } else if (arg == "--no-synthetic") {
      withSynthetic = false;
    } else if (arg.rfind("--whole=", 0) == 0) {
      whole.push_back(arg.substr(8));
    } else if (arg.rfind("--iterations=", 0) == 0) {
      g_iterations = atoll(arg.c_str() + 13);
      if (g_iterations <= 0) {
        fprintf(stderr, "vuro_bench: --iterations needs a positive count\n");
        return 1;
      }
    } else {
      fprintf(stderr,
              "vuro_bench: unknown argument %s\n"
              "usage: vuro_bench [--samples=DIR] [--no-samples] [--no-synthetic] [--whole=FILE]...\n"
              "                  [--iterations=N]\n"
              "                  [Google Benchmark options]\n",
              arg.c_str());
      return 1;
    }
  }
  bench::SetUpPlatform();
  if (withSamples) RegisterSamples(samples);
  if (withSynthetic) RegisterSynthetic();
  for (const std::string& path : whole) RegisterWhole(path);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Workloads().clear();
  Conversions().clear();
  Modules().clear();
  return 0;
}
