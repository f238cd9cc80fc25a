#include "bench_support.h"

#include <memory>

#include "avi_reader.h"
#include "cvid_geometry.h"
#include "platform_setup.h"

namespace bench {

const char* ModuleName(Codec codec) {
  switch (codec) {
    case Codec::kCinepak:
      return "VUROCVID";
    case Codec::kVideo1:
      return "VUROMSVC";
    case Codec::kRle8:
      return "VURORLE";
  }
  return "";
}

size_t OutputBytes(Codec codec, uint32_t cx, uint32_t cy) {
  switch (codec) {
    case Codec::kCinepak: {
      CVIDGEOMETRY g{};
      return CvidGeometryFor(cx, cy, &g) ? g.ulImageBytes : 0;
    }
    case Codec::kVideo1:
      return size_t{cx} * cy * 2;
    case Codec::kRle8:
      return (size_t{cx} + (cx & 1)) * cy * 2;
  }
  return 0;
}

// A Video 1 palette change sounds 800 ms; the platform set up here does not wait for it,
// which would time the tone.
void SetUpPlatform() { testkit::UseOwnPlatform("bench"); }

bool Instance::Open(PFNCODECENTRY entry, uint32_t cx, uint32_t cy, uint16_t bitCount,
                    const RGB2* palette256, std::string* error) {
  // An earlier instance must go first, while entry_ still names the procedure that opened it.
  Close();
  const LONG rc = codecclient::OpenInstance(entry, &handle_, cx, cy, bitCount, palette256);
  if (rc != CODEC_OK) {
    *error = "open failed with result " + std::to_string(rc);
    handle_ = 0;
    return false;
  }
  entry_ = entry;
  return true;
}

void Instance::Close() {
  if (handle_ != 0 && entry_ != nullptr) entry_(&handle_, MMIOM_CODEC_CLOSE, 0, 0);
  // Zero marks the instance as closed, so the destructor can follow an explicit Close without
  // sending a second close request.
  handle_ = 0;
}

bool CodecForStream(uint32_t compression, uint16_t bitCount, Codec* codec) {
  using vuro::MakeFourCC;
  if (compression == MakeFourCC("cvid")) {
    *codec = Codec::kCinepak;
    return true;
  }
  if (compression == MakeFourCC("CRAM") || compression == MakeFourCC("MSVC") ||
      compression == MakeFourCC("msvc") || compression == MakeFourCC("WHAM")) {
    *codec = Codec::kVideo1;
    // The codec is already written here even when the depth is refused, so callers must go by the
    // result.
    return bitCount == 8 || bitCount == 16;
  }
  if (compression == 1 || compression == MakeFourCC("mrle") || compression == MakeFourCC("RLE8")) {
    *codec = Codec::kRle8;
    return bitCount == 8;
  }
  return false;
}

bool LoadMovie(const std::string& path, Movie* movie, std::string* error) {
  std::unique_ptr<vuro::AviReader> reader = vuro::AviReader::Open(path, error);
  if (reader == nullptr) return false;
  const vuro::VideoStreamInfo& v = reader->video();
  // Built locally and moved out last, so a failed load leaves *movie as it was.
  Movie m;
  const size_t slash = path.find_last_of('/');
  m.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (const size_t dot = m.name.find_last_of('.'); dot != std::string::npos && dot > 0) m.name.erase(dot);
  if (!CodecForStream(v.compression, v.bitCount, &m.codec)) {
    *error = path + ": not a stream that our modules decode";
    return false;
  }
  if (v.width <= 0 || v.height == 0) {
    *error = path + ": bad frame size";
    return false;
  }
  m.width = static_cast<uint32_t>(v.width);
  // A height of -240 becomes 240; it is widened first so that negating the lowest 32-bit value
  // cannot overflow.
  m.height = static_cast<uint32_t>(v.height < 0 ? -static_cast<int64_t>(v.height) : v.height);
  m.bitCount = v.bitCount;
  m.palette.assign(256, RGB2{0, 0, 0, 0});
  for (size_t i = 0; i < v.palette.size() && i < 256; ++i)
    m.palette[i] = RGB2{v.palette[i].blue, v.palette[i].green, v.palette[i].red, 0};
  vuro::MovieChunk chunk;
  while (reader->Next(&chunk)) {
    if (chunk.kind == vuro::MovieChunk::kPaletteChange) {
      ++m.paletteChanges;
      continue;
    }
    if (chunk.size == 0) continue;
    Frame f;
    f.key = chunk.keyframe;
    if (!reader->Read(chunk, &f.data)) break;
    m.sourceBytes += f.data.size();
    m.frames.push_back(std::move(f));
  }
  if (!reader->error().empty()) {
    *error = path + ": " + reader->error();
    return false;
  }
  if (m.frames.empty()) {
    *error = path + ": no frames";
    return false;
  }
  *movie = std::move(m);
  return true;
}

}  // namespace bench
