// A small QuickTime writer for tests and benchmarks: a video track and optionally a sound
// track, their samples grouped in chunks by a repeating pattern, with 32- or 64-bit chunk
// offsets, fixed or per-sample sizes, key frames listed or not, the movie header before or
// after the media data, and 64-bit or to-the-end atom sizes where asked.
//
//   qtbuilder::Options o;
//   o.moovFirst = false;
//   qtbuilder::QtWriter w(path, o);
//   w.AddFrame(data, size, /*key=*/true);
//   if (!w.Finish()) ... w.error() ...
//
// With the movie header after the media data, sample data goes to disk as it comes, so
// files of several GB can be made; the tables (a few bytes per sample) are held until
// Finish(). With the movie header first, everything is held until Finish().
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "buffered_file.h"

namespace qtbuilder {

using Bytes = std::vector<uint8_t>;

inline uint32_t Type(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

struct Options {
  uint32_t format = Type("cvid");  // the video sample description's format
  uint16_t width = 16, height = 16, depth = 24;
  uint32_t timescale = 600;
  uint32_t duration = 40;          // of each video sample, unless durations is given
  std::vector<uint32_t> durations;  // per video sample (cycled); one 'stts' entry per run
  bool ftyp = true;
  bool moovFirst = false;   // 'moov' before 'mdat' (else after it)
  bool co64 = false;        // 64-bit chunk offsets
  bool fixedSize = false;   // 'stsz' with one size for all samples (they must all have it)
  bool stss = true;         // list the key frames (false: no 'stss', every frame is a key frame)
  std::vector<uint32_t> chunkPattern = {1};  // video samples per chunk, cycled
  bool sound = false;       // a sound track ('soun', 'twos'), its samples added by AddSound
  uint16_t channels = 2;
  uint32_t sampleRate = 22050;
  bool soundFirst = false;  // the sound track comes before the video track in 'moov'
  bool mdatLargeSize = false;  // 'mdat' with a 64-bit size
  bool lastAtomSizeZero = false;  // the last top-level atom's size is 0 ("to the end of the file")
  uint64_t mdatGap = 0;     // bytes of free space at the start of 'mdat', before the first sample
};

class QtWriter {
 public:
  QtWriter(const std::string& path, const Options& options) : o_(options) {
    if (!file_.Open(path)) return;
    if (o_.ftyp) {
      Bytes f;
      Be32(&f, 20);
      Be32(&f, ByteType("ftyp"));
      Be32(&f, ByteType("qt  "));
      Be32(&f, 0x200);
      Be32(&f, ByteType("qt  "));
      Put(f);
    }
    if (!o_.moovFirst) BeginMdat();
  }
  ~QtWriter() {
    if (!finished_) Finish();
  }
  QtWriter(const QtWriter&) = delete;
  QtWriter& operator=(const QtWriter&) = delete;

  void AddFrame(const void* data, uint32_t size, bool key = true) {
    video_.keys.push_back(key);
    Add(&video_, data, size, true);
  }
  void AddSound(const void* data, uint32_t size) { Add(&sound_, data, size, false); }

  bool Finish() {
    if (finished_) return error_.empty();
    finished_ = true;
    if (!file_.isOpen()) return false;
    if (o_.moovFirst) {
      // The chunk offsets depend on where 'mdat' starts, which depends on the size of
      // 'moov': its size does not depend on the offsets' values.
      const uint64_t start = file_.pos() + MoovBytes(0).size();
      const Bytes moov = MoovBytes(start + MdatHeaderBytes() + o_.mdatGap);
      atoms_["moov"] = file_.pos();
      RecordTable(file_.pos());
      Put(moov);
      BeginMdat();
      Put(held_);
      held_.clear();
      EndMdat(o_.lastAtomSizeZero);
    } else {
      EndMdat(false);
      Bytes moov = MoovBytes(0);
      atoms_["moov"] = file_.pos();
      RecordTable(file_.pos());
      if (o_.lastAtomSizeZero) moov[0] = moov[1] = moov[2] = moov[3] = 0;
      Put(moov);
    }
    return file_.Close();
  }
  const std::string& error() const { return error_; }

  // File offsets of atoms of the video track ("moov", "mdat", "trak", "mdia", "mdhd", "hdlr",
  // "minf", "stbl", "stsd", "stts", "stss", "stsc", "stsz", "stco" or "co64") and of the
  // sound track's "soun.trak"; after Finish().
  uint64_t At(const std::string& name) const {
    const auto it = atoms_.find(name);
    return it == atoms_.end() ? 0 : it->second;
  }
  uint64_t size() const { return file_.pos(); }
  uint64_t frames() const { return video_.sizes.size(); }

 private:
  struct Track {
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> chunkOffsets;  // relative to the first sample byte of 'mdat'
    std::vector<uint32_t> chunkSamples;
    std::vector<bool> keys;
    uint32_t chunkCap = 0;  // samples the last chunk may take
    bool open = false;      // the next sample of this track may join its last chunk
  };

  static uint32_t ByteType(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
  }
  static void Be16(Bytes* b, uint16_t v) { b->insert(b->end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
  static void Be32(Bytes* b, uint32_t v) {
    b->insert(b->end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                         static_cast<uint8_t>(v)});
  }
  static void Be64(Bytes* b, uint64_t v) {
    Be32(b, static_cast<uint32_t>(v >> 32));
    Be32(b, static_cast<uint32_t>(v));
  }
  static void Zeros(Bytes* b, size_t n) { b->insert(b->end(), n, 0); }
  // An atom being built: its header goes in first, its size is patched by End().
  static size_t Begin(Bytes* b, const char (&type)[5]) {
    const size_t at = b->size();
    Be32(b, 0);
    Be32(b, ByteType(type));
    return at;
  }
  static size_t BeginFull(Bytes* b, const char (&type)[5]) {
    const size_t at = Begin(b, type);
    Be32(b, 0);  // version 0, no flags
    return at;
  }
  static void End(Bytes* b, size_t at) {
    const uint32_t size = static_cast<uint32_t>(b->size() - at);
    for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  }

  uint32_t MdatHeaderBytes() const { return o_.mdatLargeSize ? 16 : 8; }

  void Add(Track* t, const void* data, uint32_t size, bool video) {
    if (!t->open) {
      t->chunkOffsets.push_back(dataPos_);
      t->chunkSamples.push_back(0);
      t->chunkCap = video ? o_.chunkPattern[(t->chunkSamples.size() - 1) % o_.chunkPattern.size()] : 4;
      t->open = true;
    }
    // Samples of the other track in between end the chunk.
    (video ? sound_ : video_).open = false;
    ++t->chunkSamples.back();
    t->sizes.push_back(size);
    const auto* p = static_cast<const uint8_t*>(data);
    if (o_.moovFirst) {
      held_.insert(held_.end(), p, p + size);
    } else {
      PutRaw(p, size);
    }
    dataPos_ += size;
    if (t->chunkSamples.back() >= t->chunkCap) t->open = false;
  }

  void BeginMdat() {
    mdatAt_ = file_.pos();
    atoms_["mdat"] = file_.pos();
    Bytes h;
    if (o_.mdatLargeSize) {
      Be32(&h, 1);
      Be32(&h, ByteType("mdat"));
      Be64(&h, 0);
    } else {
      Be32(&h, 0);
      Be32(&h, ByteType("mdat"));
    }
    Put(h);
    dataStart_ = file_.pos() + o_.mdatGap;
    Bytes gap(o_.mdatGap, 0);
    Put(gap);
  }
  void EndMdat(bool sizeZero) {
    file_.Flush();
    const uint64_t size = sizeZero ? 0 : file_.pos() - mdatAt_;
    Bytes b;
    if (o_.mdatLargeSize) {
      Be64(&b, size);
      Patch(mdatAt_ + 8, b);
    } else {
      if (size > 0xFFFFFFFFu) error_ = "'mdat' over 4 GB needs mdatLargeSize";
      Be32(&b, static_cast<uint32_t>(size));
      Patch(mdatAt_, b);
    }
  }

  Bytes MoovBytes(uint64_t dataStart) {
    if (dataStart == 0) dataStart = dataStart_;
    Bytes b;
    const size_t moov = Begin(&b, "moov");
    const size_t mvhd = BeginFull(&b, "mvhd");
    Zeros(&b, 8);
    Be32(&b, o_.timescale);
    Be32(&b, 0);
    Be32(&b, 0x00010000);
    Be16(&b, 0x0100);
    Zeros(&b, 10);
    const uint32_t matrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (uint32_t m : matrix) Be32(&b, m);
    Zeros(&b, 24);
    Be32(&b, o_.sound ? 3 : 2);
    End(&b, mvhd);
    if (o_.sound && o_.soundFirst) SoundTrak(&b, dataStart);
    VideoTrak(&b, dataStart);
    if (o_.sound && !o_.soundFirst) SoundTrak(&b, dataStart);
    End(&b, moov);
    return b;
  }

  void Tables(Bytes* b, const Track& t, uint64_t dataStart, bool video) {
    const size_t stts = BeginFull(b, "stts");
    rel_["stts"] = stts;
    if (video && !o_.durations.empty()) {
      std::vector<std::pair<uint32_t, uint32_t>> runs;
      for (size_t i = 0; i < t.sizes.size(); ++i) {
        const uint32_t d = o_.durations[i % o_.durations.size()];
        if (!runs.empty() && runs.back().second == d) {
          ++runs.back().first;
        } else {
          runs.push_back({1, d});
        }
      }
      Be32(b, static_cast<uint32_t>(runs.size()));
      for (const auto& r : runs) {
        Be32(b, r.first);
        Be32(b, r.second);
      }
    } else {
      Be32(b, 1);
      Be32(b, static_cast<uint32_t>(t.sizes.size()));
      Be32(b, video ? o_.duration : 1);
    }
    End(b, stts);
    if (video && o_.stss) {
      const size_t stss = BeginFull(b, "stss");
      rel_["stss"] = stss;
      uint32_t n = 0;
      for (bool k : t.keys) n += k ? 1 : 0;
      Be32(b, n);
      for (size_t i = 0; i < t.keys.size(); ++i)
        if (t.keys[i]) Be32(b, static_cast<uint32_t>(i + 1));
      End(b, stss);
    }
    const size_t stsc = BeginFull(b, "stsc");
    rel_["stsc"] = stsc;
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // first chunk (from 1), samples per chunk
    for (size_t c = 0; c < t.chunkSamples.size(); ++c) {
      if (runs.empty() || runs.back().second != t.chunkSamples[c])
        runs.push_back({static_cast<uint32_t>(c + 1), t.chunkSamples[c]});
    }
    Be32(b, static_cast<uint32_t>(runs.size()));
    for (const auto& r : runs) {
      Be32(b, r.first);
      Be32(b, r.second);
      Be32(b, 1);
    }
    End(b, stsc);
    const size_t stsz = BeginFull(b, "stsz");
    rel_["stsz"] = stsz;
    if (video && o_.fixedSize) {
      Be32(b, t.sizes.empty() ? 0 : t.sizes[0]);
      Be32(b, static_cast<uint32_t>(t.sizes.size()));
    } else {
      Be32(b, 0);
      Be32(b, static_cast<uint32_t>(t.sizes.size()));
      for (uint32_t s : t.sizes) Be32(b, s);
    }
    End(b, stsz);
    const bool co64 = video && o_.co64;
    const size_t stco = co64 ? BeginFull(b, "co64") : BeginFull(b, "stco");
    rel_[co64 ? "co64" : "stco"] = stco;
    Be32(b, static_cast<uint32_t>(t.chunkOffsets.size()));
    for (uint64_t off : t.chunkOffsets) {
      if (co64) {
        Be64(b, dataStart + off);
      } else {
        if (dataStart + off > 0xFFFFFFFFu) error_ = "chunk offsets over 4 GB need co64";
        Be32(b, static_cast<uint32_t>(dataStart + off));
      }
    }
    End(b, stco);
  }

  void VideoTrak(Bytes* b, uint64_t dataStart) {
    rel_.clear();
    const size_t trak = Begin(b, "trak");
    rel_["trak"] = trak;
    const size_t tkhd = BeginFull(b, "tkhd");
    Zeros(b, 8);
    Be32(b, 1);  // track id
    Zeros(b, 60);
    Be32(b, static_cast<uint32_t>(o_.width) << 16);
    Be32(b, static_cast<uint32_t>(o_.height) << 16);
    End(b, tkhd);
    const size_t mdia = Begin(b, "mdia");
    rel_["mdia"] = mdia;
    const size_t mdhd = BeginFull(b, "mdhd");
    rel_["mdhd"] = mdhd;
    Zeros(b, 8);
    Be32(b, o_.timescale);
    Be32(b, 0);
    Be32(b, 0);  // language, quality
    End(b, mdhd);
    Handler(b, "vide", "mhlr");
    const size_t minf = Begin(b, "minf");
    rel_["minf"] = minf;
    const size_t vmhd = BeginFull(b, "vmhd");
    Zeros(b, 8);
    End(b, vmhd);
    Handler(b, "url ", "dhlr");  // the data handler: not the media's kind
    const size_t stbl = Begin(b, "stbl");
    rel_["stbl"] = stbl;
    const size_t stsd = BeginFull(b, "stsd");
    rel_["stsd"] = stsd;
    Be32(b, 1);
    const size_t entry = b->size();
    Be32(b, 0);
    Be32(b, ByteType("cvid"));  // replaced below: the format is given as stored
    for (int i = 0; i < 4; ++i) (*b)[entry + 4 + i] = static_cast<uint8_t>(o_.format >> (8 * i));
    Zeros(b, 6);
    Be16(b, 1);
    Zeros(b, 16);  // version, revision, vendor, qualities
    Be16(b, o_.width);
    Be16(b, o_.height);
    Be32(b, 0x00480000);
    Be32(b, 0x00480000);
    Be32(b, 0);
    Be16(b, 1);
    Zeros(b, 32);
    Be16(b, o_.depth);
    Be16(b, 0xFFFF);
    End(b, entry);
    End(b, stsd);
    Tables(b, video_, dataStart, true);
    End(b, stbl);
    End(b, minf);
    End(b, mdia);
    End(b, trak);
    for (const auto& [name, rel] : rel_) videoRel_[name] = rel;
  }

  void SoundTrak(Bytes* b, uint64_t dataStart) {
    soundRel_ = b->size();
    const size_t trak = Begin(b, "trak");
    const size_t mdia = Begin(b, "mdia");
    const size_t mdhd = BeginFull(b, "mdhd");
    Zeros(b, 8);
    Be32(b, o_.sampleRate);
    Zeros(b, 8);
    End(b, mdhd);
    Handler(b, "soun", "mhlr");
    const size_t minf = Begin(b, "minf");
    const size_t stbl = Begin(b, "stbl");
    const size_t stsd = BeginFull(b, "stsd");
    Be32(b, 1);
    const size_t entry = Begin(b, "twos");
    Zeros(b, 6);
    Be16(b, 1);
    Zeros(b, 8);  // version, revision, vendor
    Be16(b, o_.channels);
    Be16(b, 16);
    Zeros(b, 4);
    Be32(b, o_.sampleRate << 16);
    End(b, entry);
    End(b, stsd);
    const auto saved = rel_;
    Tables(b, sound_, dataStart, false);
    rel_ = saved;
    End(b, stbl);
    End(b, minf);
    End(b, mdia);
    End(b, trak);
  }

  void Handler(Bytes* b, const char (&kind)[5], const char (&component)[5]) {
    const size_t hdlr = BeginFull(b, "hdlr");
    if (kind[0] != 'u' && rel_.count("hdlr") == 0) rel_["hdlr"] = hdlr;
    Be32(b, ByteType(component));
    Be32(b, ByteType(kind));
    Zeros(b, 12);
    b->push_back(0);  // empty name
    End(b, hdlr);
  }

  void RecordTable(uint64_t moovAt) {
    // Offsets within 'moov' bytes become file offsets.
    for (const auto& [name, rel] : videoRel_) atoms_[name] = moovAt + rel;
    if (o_.sound) atoms_["soun.trak"] = moovAt + soundRel_;
  }

  void Put(const Bytes& b) { file_.Put(b.data(), b.size()); }
  void PutRaw(const uint8_t* p, size_t n) { file_.Put(p, n); }
  void Patch(uint64_t at, const Bytes& b) { file_.Patch(at, b.data(), b.size()); }

  Options o_;
  std::string error_;
  testkit::BufferedFile file_{&error_};
  bool finished_ = false;
  Bytes held_;
  uint64_t mdatAt_ = 0, dataStart_ = 0, dataPos_ = 0;
  Track video_, sound_;
  std::map<std::string, size_t> rel_, videoRel_;
  size_t soundRel_ = 0;
  std::map<std::string, uint64_t> atoms_;
};

}  // namespace qtbuilder
