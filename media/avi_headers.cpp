// The AVI headers: the stream lists of hdrl, the video stream's strh and strf (bitmap
// header and colour table), and what the other streams are.
#include <algorithm>

#include "avi_internal.h"

namespace vuro::avi {

namespace {

constexpr uint32_t kStrhNeeded = 40;  // up to dwSuggestedBufferSize
constexpr uint32_t kBitmapHeaderBytes = 40;

// Fills the picture format and palette from the video stream's 'strf'. On false the error is set
// in file, and info may be partly filled.
bool ParseStrf(RiffFile& file, const Chunk& strf, VideoStreamInfo* info) {
  const std::string where = "'strf' at offset " + Num(strf.at);
  if (strf.size < kBitmapHeaderBytes) {
    return file.Fail(where + " is too short for a bitmap header (" + Num(strf.size) + " bytes, needs 40)");
  }
  uint8_t b[kBitmapHeaderBytes];
  if (!file.ReadAt(strf.data(), b, sizeof b)) return false;
  const uint32_t headerSize = Le32(b);
  // The upper limit also keeps the unsigned strf.size - headerSize below from wrapping when the
  // colour table is measured.
  if (headerSize < kBitmapHeaderBytes || headerSize > strf.size) {
    return file.Fail(where + " gives a bitmap header size of " + Num(headerSize) + " in a chunk of " +
                     Num(strf.size) + " bytes");
  }
  // Both sizes are signed in a bitmap header, where a negative height means rows stored from the
  // top down; the sign is passed on unchanged.
  info->width = static_cast<int32_t>(Le32(b + 4));
  info->height = static_cast<int32_t>(Le32(b + 8));
  info->bitCount = Le16(b + 14);
  info->compression = Le32(b + 16);
  const uint32_t clrUsed = Le32(b + 32);
  // Only palette formats carry a colour table that matters for decoding.
  if (info->bitCount >= 1 && info->bitCount <= 8) {
    // A count of 0 means the full table, so 8 bits give 256 colours. The next two limits keep it
    // within the local table and within the chunk: a 100-byte chunk with a 40-byte header has room
    // for 15.
    uint32_t count = clrUsed != 0 ? clrUsed : 1u << info->bitCount;
    count = std::min<uint32_t>(count, 256);
    count = std::min<uint32_t>(count, (strf.size - headerSize) / 4);
    uint8_t table[256 * 4];
    if (!file.ReadAt(strf.data() + headerSize, table, 4 * static_cast<size_t>(count))) return false;
    info->palette.resize(count);
    // Entries are stored as blue, green, red and an unused byte, hence the reversed order.
    for (uint32_t i = 0; i < count; ++i) info->palette[i] = Rgb{table[4 * i + 2], table[4 * i + 1], table[4 * i]};
  }
  return true;
}

std::string KindOf(FourCC type) {
  if (type == MakeFourCC("auds")) return "audio";
  if (type == kVids) return "video";
  if (type == MakeFourCC("txts")) return "text";
  if (type == MakeFourCC("mids")) return "midi";
  return FourCCText(type);
}

// What a stream other than the video stream read is, as far as its headers say. Only
// informative: a fault in them leaves fields at 0 and does not fail the file, which is
// read for its video stream.
OtherStreamInfo DescribeOther(RiffFile& file, const Chunk& strl, const Chunk& strh, uint32_t number) {
  OtherStreamInfo o;
  o.streamIndex = number;
  // Reads go straight to the source, so a failed one does not set the file's error.
  FileSource& src = file.source();
  uint8_t h[8] = {};
  // The caller has made sure of 4 bytes. With fewer than 8, the zeroed buffer leaves the handler
  // at 0.
  if (!src.ReadAt(strh.data(), h, strh.size >= 8 ? 8 : 4)) return o;
  const FourCC type = Le32(h);
  o.kind = KindOf(type);
  o.handler = Le32(h + 4);
  Chunk strf;
  bool found = false;
  // FindChild reports through the file's error, which must be cleared here or this stream would
  // fail the whole file.
  if (!file.FindChild(strl, kStrf, 0, &strf, &found)) {
    file.ClearError();
    return o;
  }
  if (!found) return o;
  uint8_t f[20] = {};
  // The first 8 bytes of an audio format hold its tag, channel count and sample rate.
  if (type == MakeFourCC("auds") && strf.size >= 8 && src.ReadAt(strf.data(), f, 8)) {
    o.format = Le16(f);
    o.channels = Le16(f + 2);
    o.sampleRate = Le32(f + 4);
  } else if (type == kVids && strf.size >= 20 && src.ReadAt(strf.data(), f, 20)) {
    o.format = Le32(f + 16);
  }
  return o;
}

}  // namespace

bool ParseHeaders(RiffFile& file, const Chunk& hdrl, VideoStreamInfo* info, Chunk* indx, bool* haveIndx) {
  *haveIndx = false;
  uint32_t stream = 0;
  bool haveVideo = false;
  std::vector<OtherStreamInfo> others;
  ChildWalk walk(RiffFile::ChildrenOf(hdrl));
  Chunk strl;
  while (walk.Next(file, &strl)) {
    if (!strl.IsList(kStrl)) continue;
    const uint32_t number = stream++;
    Chunk strh;
    bool found = false;
    if (!file.FindChild(strl, kStrh, 0, &strh, &found)) {
      if (!haveVideo) return false;
      file.ClearError();
      break;
    }
    if (!found || strh.size < 4) continue;
    uint8_t h[kStrhNeeded];
    if (haveVideo) {
      others.push_back(DescribeOther(file, strl, strh, number));
      continue;
    }
    if (!file.ReadAt(strh.data(), h, 4)) return false;
    if (Le32(h) != kVids) {
      others.push_back(DescribeOther(file, strl, strh, number));
      continue;
    }
    if (number > 255) {
      return file.Fail("the video stream is stream " + Num(number) + ", beyond the 256 a chunk id can name");
    }
    if (strh.size < kStrhNeeded) {
      return file.Fail("'strh' at offset " + Num(strh.at) + " is too short (" + Num(strh.size) + " bytes, needs " +
                       Num(kStrhNeeded) + ")");
    }
    if (!file.ReadAt(strh.data(), h, sizeof h)) return false;
    info->streamIndex = number;
    info->handler = Le32(h + 4);
    info->scale = Le32(h + 20);
    info->rate = Le32(h + 24);
    info->declaredFrames = Le32(h + 32);
    info->suggestedBufferSize = Le32(h + 36);
    Chunk strf;
    if (!file.FindChild(strl, kStrf, 0, &strf, &found)) return false;
    if (!found) {
      return file.Fail("video stream " + Num(number) + " (list 'strl' at offset " + Num(strl.at) + ") has no 'strf'");
    }
    if (!ParseStrf(file, strf, info)) return false;
    if (!file.FindChild(strl, kIndx, 0, indx, haveIndx)) return false;
    haveVideo = true;
  }
  if (walk.failed()) {
    if (!haveVideo) return false;
    // The streams after the video stream only describe; the file is read without them.
    file.ClearError();
  }
  if (!haveVideo) {
    return file.Fail("no video stream (no 'strh' of type 'vids' in list 'hdrl' at offset " + Num(hdrl.at) + ")");
  }
  info->otherStreams = std::move(others);
  return true;
}

}  // namespace vuro::avi
