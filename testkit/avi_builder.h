// A small AVI writer for tests and benchmarks: one video stream (and optionally a PCM audio
// stream), indexed by idx1 (offsets relative to 'movi' or absolute), by OpenDML indx/ix##
// with RIFF 'AVIX' continuation parts, or not at all; chunks may be grouped in 'rec ' lists.
// Chunk data goes to disk as it comes, so files of several GB can be made; only the index
// entries (16 bytes per chunk of the first RIFF, 8 per video chunk of the current part) are
// held until they are written.
//
//   avibuilder::Options o;
//   o.index = avibuilder::Index::kOpenDml;
//   avibuilder::AviWriter w(path, o);
//   w.AddFrame(data, size, /*key=*/true);
//   if (!w.Finish()) ... w.error() ...
#pragma once

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "avi_reader.h"
#include "buffered_file.h"

namespace avibuilder {

using vuro::Rgb;
using vuro::FourCC;
using vuro::MakeFourCC;

enum class Index { kNone, kIdx1Relative, kIdx1Absolute, kOpenDml };

struct Options {
  FourCC handler = MakeFourCC("mrle");  // strh fccHandler
  FourCC compression = 1;               // strf biCompression (1: RLE8)
  int32_t width = 16, height = 16;
  uint16_t bitCount = 8;
  std::vector<Rgb> palette;  // strf colour table; biClrUsed is its length
  uint32_t rate = 15, scale = 1;
  Index index = Index::kIdx1Relative;
  bool audio = false;       // add a PCM stream ('auds', chunks "##wb")
  bool audioFirst = false;  // the audio stream is stream 0 and the video stream 1
  bool indexRecLists = true;  // idx1 gets an entry for each 'rec ' list (flag AVIIF_LIST)
  // OpenDML: a new RIFF 'AVIX' starts once a movi list holds this many bytes.
  uint64_t segmentBytes = 1000ull * 1000 * 1000;
  uint32_t superIndexCapacity = 64;  // entries reserved for the super index (one per part)
  bool legacyIdx1 = true;            // OpenDML: idx1 for the first RIFF as well
};

// The options that write a stream like this one (codec, geometry, palette, rate); the
// container's layout stays at its defaults.
inline Options OptionsFor(const vuro::VideoStreamInfo& v) {
  Options o;
  o.handler = v.handler;
  o.compression = v.compression;
  o.width = v.width;
  o.height = v.height;
  o.bitCount = v.bitCount;
  o.palette = v.palette;
  o.rate = v.rate;
  o.scale = v.scale;
  return o;
}

constexpr uint32_t kAviifList = 0x01;
constexpr uint32_t kAviifKeyframe = 0x10;
constexpr uint32_t kAviifNoTime = 0x100;

class AviWriter {
 public:
  AviWriter(const std::string& path, const Options& options) : o_(options) {
    if (!file_.Open(path)) return;
    video_ = o_.audio && o_.audioFirst ? 1 : 0;
    audio_ = o_.audio ? 1 - video_ : -1;
    WriteHeaders();
  }
  ~AviWriter() {
    if (!finished_) Finish();
  }
  AviWriter(const AviWriter&) = delete;
  AviWriter& operator=(const AviWriter&) = delete;

  // Chunk id of the given kind ("dc", "db", "pc", "wb") for the video or audio stream.
  FourCC VideoId(const char (&kind)[3]) const { return StreamId(video_, kind); }
  FourCC AudioId() const { return StreamId(audio_ < 0 ? 99 : audio_, "wb"); }
  uint32_t videoStream() const { return static_cast<uint32_t>(video_); }

  // Each returns the file offset of the chunk's 8-byte header.
  uint64_t AddFrame(const void* data, uint32_t size, bool key = true) {
    return AddChunk(VideoId("dc"), data, size, key ? kAviifKeyframe : 0);
  }
  uint64_t AddPaletteChange(uint8_t first, const std::vector<Rgb>& entries) {
    std::vector<uint8_t> rec = {first, static_cast<uint8_t>(entries.size()), 0, 0};
    for (const Rgb& e : entries) rec.insert(rec.end(), {e.red, e.green, e.blue, 0});
    return AddChunk(VideoId("pc"), rec.data(), static_cast<uint32_t>(rec.size()), kAviifNoTime);
  }
  uint64_t AddAudio(const void* data, uint32_t size) { return AddChunk(AudioId(), data, size, kAviifKeyframe); }

  // Any chunk in the current movi list. Video-stream chunks also go into the ix## index;
  // indexed=false leaves a chunk out of every index.
  uint64_t AddChunk(FourCC id, const void* data, uint32_t size, uint32_t idx1Flags, bool indexed = true) {
    MaybeNewSegment();
    const uint64_t at = file_.pos();
    Put32(id);
    Put32(size);
    Put(data, size);
    if (size & 1) Put8(0);
    if (indexed) {
      if (firstRiff_ && o_.index != Index::kNone) idx1_.push_back({id, idx1Flags, Idx1Offset(at), size});
      if (IsVideo(id)) {
        if (o_.index == Index::kOpenDml) {
          ix_.push_back({static_cast<uint32_t>(at + 8 - moviAt_), size | ((idx1Flags & kAviifKeyframe) != 0 ? 0 : 0x80000000u)});
        }
      }
    }
    if (id == VideoId("dc") || id == VideoId("db")) {
      ++frames_;
      if (firstRiff_) ++firstRiffFrames_;
      ++segmentFrames_;
    }
    maxChunk_ = std::max(maxChunk_, size);
    return at;
  }

  // 'rec ' lists; they may nest.
  uint64_t BeginRecord() {
    MaybeNewSegment();
    const uint64_t at = file_.pos();
    if (firstRiff_ && o_.index != Index::kNone && o_.indexRecLists) {
      idx1_.push_back({MakeFourCC("rec "), kAviifList, Idx1Offset(at), 0});
      recIdx_.push_back(idx1_.size() - 1);
    } else {
      recIdx_.push_back(SIZE_MAX);
    }
    Put32(MakeFourCC("LIST"));
    Put32(0);
    Put32(MakeFourCC("rec "));
    recAt_.push_back(at);
    ++recDepth_;
    return at;
  }
  void EndRecord() {
    if (recDepth_ == 0) return;
    --recDepth_;
    const uint64_t at = recAt_.back();
    recAt_.pop_back();
    const uint32_t size = static_cast<uint32_t>(file_.pos() - at - 8);
    Patch32(at + 4, size);
    if (recIdx_.back() != SIZE_MAX) idx1_[recIdx_.back()].size = size;
    recIdx_.pop_back();
  }

  // Raw bytes at the current position (for damaged files).
  void AddRaw(const void* data, size_t size) { Put(data, size); }

  // Writes the indexes and sizes; the file is complete after it.
  bool Finish() {
    if (finished_) return error_.empty();
    finished_ = true;
    if (!file_.isOpen()) return false;
    while (recDepth_ > 0) EndRecord();
    CloseSegment();
    if (o_.index != Index::kOpenDml && file_.pos() > 0xFFFFFFFFu) error_ = "over 4 GB needs Index::kOpenDml";
    const uint32_t length = static_cast<uint32_t>(frames_);
    Patch32(avihAt_ + 8 + 16, static_cast<uint32_t>(o_.index == Index::kOpenDml ? firstRiffFrames_ : frames_));
    Patch32(avihAt_ + 8 + 28, maxChunk_);
    Patch32(strhAt_ + 8 + 32, length);
    Patch32(strhAt_ + 8 + 36, maxChunk_);
    if (dmlhAt_ != 0) Patch32(dmlhAt_ + 8, length);
    if (indxAt_ != 0) {
      if (superCount_ > o_.superIndexCapacity) error_ = "more RIFF parts than superIndexCapacity";
      Patch32(indxAt_ + 8 + 4, std::min(superCount_, o_.superIndexCapacity));
    }
    return file_.Close();
  }
  const std::string& error() const { return error_; }

  // Layout, for tests that damage files (offsets of chunk headers; 0 = not written).
  uint64_t avihOffset() const { return avihAt_; }
  uint64_t videoStrlOffset() const { return strlAt_; }
  uint64_t strhOffset() const { return strhAt_; }
  uint64_t strfOffset() const { return strfAt_; }
  uint64_t indxOffset() const { return indxAt_; }
  uint64_t firstMoviOffset() const { return firstMoviAt_; }
  uint64_t idx1Offset() const { return idx1At_; }
  uint64_t size() const { return file_.pos(); }
  uint64_t frames() const { return frames_; }

 private:
  struct Idx1Entry {
    FourCC id;
    uint32_t flags, offset, size;
  };
  struct IxEntry {
    uint32_t offset, size;
  };

  static FourCC StreamId(int stream, const char (&kind)[3]) {
    const char digits[] = "0123456789abcdef";
    return static_cast<FourCC>(static_cast<uint8_t>(digits[(stream >> 4) & 15])) |
           static_cast<FourCC>(static_cast<uint8_t>(digits[stream & 15])) << 8 |
           static_cast<FourCC>(static_cast<uint8_t>(kind[0])) << 16 |
           static_cast<FourCC>(static_cast<uint8_t>(kind[1])) << 24;
  }
  bool IsVideo(FourCC id) const { return id == VideoId("dc") || id == VideoId("db") || id == VideoId("pc"); }
  uint32_t Idx1Offset(uint64_t at) const {
    return static_cast<uint32_t>(o_.index == Index::kIdx1Absolute ? at : at - (firstMoviAt_ + 8));
  }

  void Put(const void* data, size_t n) { file_.Put(data, n); }
  void Put8(uint8_t v) { Put(&v, 1); }
  void Put16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    Put(b, 2);
  }
  void Put32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    Put(b, 4);
  }
  void Put64(uint64_t v) {
    Put32(static_cast<uint32_t>(v));
    Put32(static_cast<uint32_t>(v >> 32));
  }
  void Zeros(size_t n) {
    static const uint8_t kZero[256] = {};
    while (n > 0) {
      const size_t k = std::min(n, sizeof kZero);
      Put(kZero, k);
      n -= k;
    }
  }
  void Patch32(uint64_t at, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    file_.Patch(at, b, 4);
  }
  void Patch64(uint64_t at, uint64_t v) {
    Patch32(at, static_cast<uint32_t>(v));
    Patch32(at + 4, static_cast<uint32_t>(v >> 32));
  }
  uint64_t BeginList(FourCC id, FourCC form) {
    const uint64_t at = file_.pos();
    Put32(id);
    Put32(0);
    Put32(form);
    return at;
  }
  void EndList(uint64_t at) {
    if (file_.pos() & 1) Put8(0);
    Patch32(at + 4, static_cast<uint32_t>(file_.pos() - at - 8));
  }
  void Chunk(FourCC id, uint32_t size) {
    Put32(id);
    Put32(size);
  }

  void WriteHeaders() {
    riffAt_ = BeginList(MakeFourCC("RIFF"), MakeFourCC("AVI "));
    const uint64_t hdrl = BeginList(MakeFourCC("LIST"), MakeFourCC("hdrl"));
    avihAt_ = file_.pos();
    Chunk(MakeFourCC("avih"), 56);
    Put32(o_.rate != 0 ? static_cast<uint32_t>(1000000ull * o_.scale / o_.rate) : 0);
    Put32(0);
    Put32(0);
    Put32(o_.index == Index::kNone ? 0 : 0x10);  // AVIF_HASINDEX
    Put32(0);                                    // dwTotalFrames, patched
    Put32(0);
    Put32(o_.audio ? 2 : 1);
    Put32(0);  // dwSuggestedBufferSize, patched
    Put32(static_cast<uint32_t>(o_.width));
    Put32(static_cast<uint32_t>(o_.height));
    Zeros(16);
    if (audio_ == 0) WriteAudioStrl();
    WriteVideoStrl();
    if (audio_ == 1) WriteAudioStrl();
    if (o_.index == Index::kOpenDml) {
      const uint64_t odml = BeginList(MakeFourCC("LIST"), MakeFourCC("odml"));
      dmlhAt_ = file_.pos();
      Chunk(MakeFourCC("dmlh"), 248);
      Zeros(248);
      EndList(odml);
    }
    EndList(hdrl);
    moviAt_ = firstMoviAt_ = BeginList(MakeFourCC("LIST"), MakeFourCC("movi"));
  }
  void WriteVideoStrl() {
    strlAt_ = BeginList(MakeFourCC("LIST"), MakeFourCC("strl"));
    strhAt_ = file_.pos();
    Chunk(MakeFourCC("strh"), 56);
    Put32(MakeFourCC("vids"));
    Put32(o_.handler);
    Put32(0);
    Put32(0);  // wPriority, wLanguage
    Put32(0);
    Put32(o_.scale);
    Put32(o_.rate);
    Put32(0);
    Put32(0);  // dwLength, patched
    Put32(0);  // dwSuggestedBufferSize, patched
    Put32(0xFFFFFFFFu);
    Put32(0);
    Put16(0);
    Put16(0);
    Put16(static_cast<uint16_t>(o_.width));
    Put16(static_cast<uint16_t>(o_.height));
    strfAt_ = file_.pos();
    Chunk(MakeFourCC("strf"), static_cast<uint32_t>(40 + 4 * o_.palette.size()));
    Put32(40);
    Put32(static_cast<uint32_t>(o_.width));
    Put32(static_cast<uint32_t>(o_.height));
    Put16(1);
    Put16(o_.bitCount);
    Put32(o_.compression);
    Put32(0);
    Put32(0);
    Put32(0);
    Put32(static_cast<uint32_t>(o_.palette.size()));
    Put32(0);
    for (const Rgb& c : o_.palette) {
      const uint8_t q[4] = {c.blue, c.green, c.red, 0};
      Put(q, 4);
    }
    if (o_.index == Index::kOpenDml) {
      indxAt_ = file_.pos();
      Chunk(MakeFourCC("indx"), 24 + 16 * o_.superIndexCapacity);
      Put16(4);  // wLongsPerEntry
      Put8(0);   // bIndexSubType
      Put8(0);   // bIndexType: index of indexes
      Put32(0);  // nEntriesInUse, patched
      Put32(VideoId("dc"));
      Zeros(12);
      Zeros(16 * static_cast<size_t>(o_.superIndexCapacity));
    }
    EndList(strlAt_);
  }
  void WriteAudioStrl() {
    const uint64_t strl = BeginList(MakeFourCC("LIST"), MakeFourCC("strl"));
    Chunk(MakeFourCC("strh"), 56);
    Put32(MakeFourCC("auds"));
    Put32(0);
    Zeros(12);
    Put32(1);     // dwScale
    Put32(8000);  // dwRate
    Zeros(16);
    Put32(1);  // dwSampleSize
    Zeros(8);
    Chunk(MakeFourCC("strf"), 18);
    Put16(1);  // PCM
    Put16(1);
    Put32(8000);
    Put32(8000);
    Put16(1);
    Put16(8);
    Put16(0);
    EndList(strl);
  }

  void WriteIx() {
    if (o_.index != Index::kOpenDml) return;
    const uint64_t at = file_.pos();
    const uint32_t size = static_cast<uint32_t>(24 + 8 * ix_.size());
    const FourCC digits = StreamId(video_, "ix") & 0xFFFF;  // "ix##": the number goes last
    Chunk(MakeFourCC("ix\0\0") | digits << 16, size);
    Put16(2);  // wLongsPerEntry
    Put8(0);
    Put8(1);  // bIndexType: index of chunks
    Put32(static_cast<uint32_t>(ix_.size()));
    Put32(VideoId("dc"));
    Put64(moviAt_);  // qwBaseOffset
    Put32(0);
    for (const IxEntry& e : ix_) {
      Put32(e.offset);
      Put32(e.size);
    }
    if (superCount_ < o_.superIndexCapacity) {
      const uint64_t entry = indxAt_ + 8 + 24 + 16 * static_cast<uint64_t>(superCount_);
      Patch64(entry, at);
      Patch32(entry + 8, size + 8);
      Patch32(entry + 12, static_cast<uint32_t>(segmentFrames_));
    }
    ++superCount_;
    ix_.clear();
  }
  void CloseSegment() {
    WriteIx();
    EndList(moviAt_);
    if (firstRiff_) {
      if (o_.index == Index::kIdx1Relative || o_.index == Index::kIdx1Absolute ||
          (o_.index == Index::kOpenDml && o_.legacyIdx1)) {
        idx1At_ = file_.pos();
        Chunk(MakeFourCC("idx1"), static_cast<uint32_t>(16 * idx1_.size()));
        for (const Idx1Entry& e : idx1_) {
          Put32(e.id);
          Put32(e.flags);
          Put32(e.offset);
          Put32(e.size);
        }
      }
      idx1_.clear();
      idx1_.shrink_to_fit();
    }
    EndList(riffAt_);
    firstRiff_ = false;
    segmentFrames_ = 0;
  }
  // A 'rec ' list stays within one RIFF part.
  void MaybeNewSegment() {
    if (o_.index == Index::kOpenDml && recDepth_ == 0 && file_.pos() - moviAt_ - 12 >= o_.segmentBytes) NewSegment();
  }
  void NewSegment() {
    CloseSegment();
    riffAt_ = BeginList(MakeFourCC("RIFF"), MakeFourCC("AVIX"));
    moviAt_ = BeginList(MakeFourCC("LIST"), MakeFourCC("movi"));
  }

  Options o_;
  std::string error_;
  testkit::BufferedFile file_{&error_};
  bool finished_ = false;
  int video_ = 0, audio_ = -1;
  uint64_t riffAt_ = 0, moviAt_ = 0, firstMoviAt_ = 0, idx1At_ = 0;
  uint64_t avihAt_ = 0, strlAt_ = 0, strhAt_ = 0, strfAt_ = 0, indxAt_ = 0, dmlhAt_ = 0;
  bool firstRiff_ = true;
  std::vector<Idx1Entry> idx1_;
  std::vector<IxEntry> ix_;
  std::vector<uint64_t> recAt_;
  std::vector<size_t> recIdx_;
  int recDepth_ = 0;
  uint64_t frames_ = 0, firstRiffFrames_ = 0, segmentFrames_ = 0;
  uint32_t maxChunk_ = 0;
  uint32_t superCount_ = 0;
};

}  // namespace avibuilder
