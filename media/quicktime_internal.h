// What the parts of the QuickTime reader share: atom types, the atoms and sample tables
// of the played track, and the reader itself. Private to media/.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "child_walk.h"
#include "file_source.h"
#include "quicktime_reader.h"

namespace vuro::qt {

inline constexpr FourCC kFtyp = MakeFourCC("ftyp");
inline constexpr FourCC kMoov = MakeFourCC("moov");
inline constexpr FourCC kMdat = MakeFourCC("mdat");
inline constexpr FourCC kFree = MakeFourCC("free");
inline constexpr FourCC kSkip = MakeFourCC("skip");
inline constexpr FourCC kWide = MakeFourCC("wide");
inline constexpr FourCC kPnot = MakeFourCC("pnot");
inline constexpr FourCC kJunk = MakeFourCC("junk");
inline constexpr FourCC kTrak = MakeFourCC("trak");
inline constexpr FourCC kMdia = MakeFourCC("mdia");
inline constexpr FourCC kMdhd = MakeFourCC("mdhd");
inline constexpr FourCC kHdlr = MakeFourCC("hdlr");
inline constexpr FourCC kMinf = MakeFourCC("minf");
inline constexpr FourCC kStbl = MakeFourCC("stbl");
inline constexpr FourCC kStsd = MakeFourCC("stsd");
inline constexpr FourCC kStts = MakeFourCC("stts");
inline constexpr FourCC kStsc = MakeFourCC("stsc");
inline constexpr FourCC kStsz = MakeFourCC("stsz");
inline constexpr FourCC kStz2 = MakeFourCC("stz2");
inline constexpr FourCC kStco = MakeFourCC("stco");
inline constexpr FourCC kCo64 = MakeFourCC("co64");
inline constexpr FourCC kStss = MakeFourCC("stss");
inline constexpr FourCC kCmov = MakeFourCC("cmov");
inline constexpr FourCC kMvex = MakeFourCC("mvex");
inline constexpr FourCC kVide = MakeFourCC("vide");
inline constexpr FourCC kSoun = MakeFourCC("soun");
inline constexpr FourCC kText = MakeFourCC("text");
inline constexpr FourCC kSbtl = MakeFourCC("sbtl");

// Sample description: size, format, 6 reserved, data reference index; then for video
// version, revision, vendor, two qualities, width and height at 32, resolutions, data
// size, frame count, a 32-byte name, depth at 82 and the colour table id.
inline constexpr uint32_t kVideoEntryBytes = 86;
inline constexpr uint32_t kSoundEntryBytes = 36;
// Table entries are read this many bytes at a time, in a window of their own per table:
// a sample's size, its chunk's offset and the next key frame lie in different tables.
inline constexpr size_t kTableWindowBytes = 16 * 1024;

struct Atom {
  uint64_t at = 0;
  uint64_t size = 0;  // header included
  uint32_t header = 8;
  FourCC type = 0;
  uint64_t data() const { return at + header; }
  uint64_t end() const { return at + size; }
  uint64_t dataSize() const { return size - header; }
  std::string Name() const { return FourCCQuoted(type) + " at offset " + Num(at); }
};

// One of the played track's tables: count entries of stride bytes from first.
struct Table {
  Atom atom;
  bool present = false;
  uint64_t first = 0;
  uint32_t count = 0;
  uint32_t stride = 0;
  std::string Name() const { return atom.Name(); }
};

class Reader final : public QuickTimeReader {
 public:
  Reader(std::unique_ptr<FileSource> file, const QtOpenOptions& options)
      : file_(std::move(file)), size_(file_->size()), options_(options) {}

  bool Init();

  std::string indexName() const override {
    return std::string("sample tables (") + (stco_.stride == 8 ? "co64" : "stco") + (stss_.present ? ", stss)" : ")");
  }
  const VideoStreamInfo& video() const override { return info_; }
  const QtTiming& timing() const override { return timing_; }
  bool Next(MovieChunk* chunk) override;
  void Rewind() override {
    cur_ = Cursor{};
    failed_ = false;
    error_.clear();
    cutShort_ = false;
    damage_ = openDamage_;
  }
  bool Read(const MovieChunk& chunk, std::vector<uint8_t>* out) override;
  bool View(const MovieChunk& chunk, const uint8_t** data) override;
  bool IndexedFrameCount(uint32_t* frames) override {
    if (failed_) return false;
    *frames = stsz_.count;
    return true;
  }
  // stss lists the key frames; without it every frame is one.
  bool DecodeStartFor(uint32_t frame, uint32_t* start) override { return KeyFrameByFlags(frame, start); }
  const std::string& error() const override { return error_; }
  uint64_t fileSize() const override { return size_; }
  const MovieDamage& damage() const override { return damage_; }

 private:
  // Where the walk over the sample tables is.
  struct Cursor {
    uint32_t sample = 0;        // next sample, from 0
    bool inChunk = false;       // chunk and chunkPos are valid
    uint32_t chunk = 0;         // current chunk, from 0
    uint32_t leftInChunk = 0;   // samples of the current chunk not yet handed out
    uint64_t chunkPos = 0;      // file offset of the next sample in the current chunk
    uint32_t stscEntry = 0;     // current 'stsc' entry
    uint32_t perChunk = 0;      // its samples per chunk
    uint64_t nextFirst = 0;     // first chunk (from 1) of the next entry; beyond every chunk if none
    uint32_t stssEntry = 0;     // next 'stss' entry
    uint32_t nextSync = 0;      // its sample number (from 1), 0 when none is left
    uint32_t lastSync = 0;
    bool started = false;
  };
  friend class vuro::ChildWalk;
  static ParentSpan ChildrenOf(const Atom& a) { return ParentSpan{a.type, a.at, a.data(), a.end()}; }
  // ChildWalk's format: the atom header at `at`, checked against its parent (type 0: the
  // file itself, where salvage may cut an atom to the file's end).
  bool ReadChild(uint64_t at, const ParentSpan& parent, Atom* out);
  static uint64_t After(const Atom& a, uint64_t /*parentEnd*/) { return a.end(); }

  bool Fail(const std::string& what) {
    error_ = file_->path() + ": " + what;
    failed_ = true;
    return false;
  }
  bool ReadAt(uint64_t offset, void* buf, size_t n);
  // The first child of the given type, walking every child (so that each is checked).
  bool FindChild(const Atom& parent, FourCC type, Atom* out, bool* found);
  bool ParseMoov(const Atom& moov);
  bool ParseTrack(const Atom& trak, uint32_t number);
  bool ParseSampleEntry(const Atom& stsd, FourCC kind, bool played, OtherStreamInfo* other);
  bool ParseTable(const Atom& stbl, FourCC type, uint32_t headerBytes, uint32_t stride, Table* t);
  bool ParseTiming(const Table& stts, uint32_t timescale);
  bool Entry(const Table& t, TableWindow& w, uint32_t index, const uint8_t** e);
  bool EnterStscEntry(uint32_t index);
  bool NextChunk();

  std::unique_ptr<FileSource> file_;
  uint64_t size_;
  QtOpenOptions options_;
  VideoStreamInfo info_;
  QtTiming timing_;
  std::string error_;
  bool failed_ = false;
  bool haveVideo_ = false;
  bool fragmented_ = false;
  bool cutShort_ = false;  // the walk stopped at a sample not wholly in the file
  MovieDamage damage_;
  MovieDamage openDamage_;  // an atom clipped to the file's end at the open

  Table stsz_, stsc_, stco_, stss_;
  uint32_t fixedSize_ = 0;     // 'stsz' sample size when every sample has it
  uint32_t descriptions_ = 0;  // sample descriptions in 'stsd'; samples are decoded by the first
  Cursor cur_;
  TableWindow stszWindow_{kTableWindowBytes}, stscWindow_{kTableWindowBytes}, stcoWindow_{kTableWindowBytes},
      stssWindow_{kTableWindowBytes};
};

}  // namespace vuro::qt
