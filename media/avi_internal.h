// What the parts of the AVI reader share: RIFF constants, the RIFF file with one sticky
// error and how its chunk headers are read (for ChildWalk), and the index walkers'
// interface. Private to media/.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "avi_reader.h"
#include "bytes.h"
#include "child_walk.h"
#include "file_source.h"

namespace vuro::avi {

inline constexpr FourCC kRiff = MakeFourCC("RIFF");
inline constexpr FourCC kList = MakeFourCC("LIST");
inline constexpr FourCC kAvi = MakeFourCC("AVI ");
inline constexpr FourCC kAvix = MakeFourCC("AVIX");
inline constexpr FourCC kHdrl = MakeFourCC("hdrl");
inline constexpr FourCC kStrl = MakeFourCC("strl");
inline constexpr FourCC kStrh = MakeFourCC("strh");
inline constexpr FourCC kStrf = MakeFourCC("strf");
inline constexpr FourCC kIndx = MakeFourCC("indx");
inline constexpr FourCC kMovi = MakeFourCC("movi");
inline constexpr FourCC kRec = MakeFourCC("rec ");
inline constexpr FourCC kIdx1 = MakeFourCC("idx1");
inline constexpr FourCC kVids = MakeFourCC("vids");


// A chunk header as found in the file.
struct Chunk {
  uint64_t at = 0;  // offset of the 8-byte header
  FourCC id = 0;
  uint32_t size = 0;
  FourCC form = 0;  // list type, for RIFF and LIST
  uint64_t data() const { return at + 8; }
  uint64_t end() const { return at + 8 + size; }
  bool IsList(FourCC type) const { return id == kList && form == type; }
  bool clamped = false;  // salvage: a list cut to what its parent holds
};

// The file, its first error, and the RIFF walk. Every part of the reader fails through
// Fail(), so the first fault is the one reported and nothing is read after it.
class RiffFile {
 public:
  explicit RiffFile(std::unique_ptr<FileSource> file) : file_(std::move(file)) {}

  FileSource& source() { return *file_; }
  uint64_t size() const { return file_->size(); }
  const std::string& error() const { return error_; }
  bool failed() const { return failed_; }
  void ClearError() {
    failed_ = false;
    error_.clear();
    what_.clear();
    failAt_ = kNowhere;
  }
  bool Fail(const std::string& what) {
    error_ = file_->path() + ": " + what;
    what_ = what;
    failed_ = true;
    return false;
  }
  // A fault at a known offset: the chunk header that is not all there.
  bool FailAt(uint64_t at, const std::string& what) {
    Fail(what);
    failAt_ = at;
    return false;
  }
  // The error without the path, and its offset or kNowhere.
  static constexpr uint64_t kNowhere = UINT64_MAX;
  const std::string& what() const { return what_; }
  uint64_t failAt() const { return failAt_; }

  // Salvage: a list that claims more than its parent holds is cut to what is there (and
  // the cut noted) instead of failing the file.
  void SetSalvage(bool on) { salvage_ = on; }
  bool salvage() const { return salvage_; }
  MovieDamage& damage() { return damage_; }
  const MovieDamage& damage() const { return damage_; }
  // Notes that nothing after offset can be read; the earliest such offset is kept.
  void NoteCut(uint64_t offset, const std::string& what) {
    if (damage_.cut.happened && damage_.cut.offset <= offset) return;
    damage_.cut.happened = true;
    damage_.cut.offset = offset;
    damage_.cut.what = what;
  }

  // The source's reads, failing the file with the source's reason.
  bool ReadAt(uint64_t offset, void* buf, size_t n) { return file_->ReadAt(offset, buf, n) || FailRead(); }
  bool HeaderAt(uint64_t offset, uint8_t* out, size_t n) { return file_->Copy(offset, out, n) || FailRead(); }
  bool View(uint64_t offset, size_t n, const uint8_t** data) { return file_->View(offset, n, data) || FailRead(); }
  bool IndexBytes(uint64_t offset, uint64_t limit, size_t n, const uint8_t** out) {
    return file_->TableBytes(offset, limit, n, out) || FailRead();
  }

  // A list's (or RIFF's) children, after its type; and the file's.
  static ParentSpan ChildrenOf(const Chunk& list) {
    return ParentSpan{list.form, list.at, list.data() + 4, list.end()};
  }
  ParentSpan WholeFile() const { return ParentSpan{0, 0, 0, size()}; }
  // ChildWalk's format: reads the header of a chunk that must lie within [at, parent.end)
  // (parent type 0: the file itself).
  bool ReadChild(uint64_t at, const ParentSpan& parent, Chunk* out);
  // Looks for the first child with this id (and list type, when form is not 0).
  bool FindChild(const Chunk& list, FourCC id, FourCC form, Chunk* out, bool* found);
  // Where the next sibling starts: chunks are padded to even sizes, unless the pad byte
  // would lie past the parent's end.
  static uint64_t After(const Chunk& c, uint64_t end) {
    const uint64_t p = c.end();
    return (c.size & 1) != 0 && end - p >= 1 ? p + 1 : p;
  }

 private:
  bool FailRead() { return Fail(file_->error()); }

  std::unique_ptr<FileSource> file_;
  std::string error_;
  std::string what_;
  uint64_t failAt_ = kNowhere;
  bool failed_ = false;
  bool salvage_ = false;
  MovieDamage damage_;
};

// The video stream's chunk ids: "##dc" and "##db" are frames, "##pc" palette changes.
class VideoChunks {
 public:
  VideoChunks(RiffFile& file, const VideoStreamInfo& video) : file_(file), video_(video) {}
  bool Kind(FourCC id, MovieChunk::Kind* kind) const;
  // Checks that an index entry points at a whole chunk of the video stream (of id
  // expected, or any of its ids when expected is 0). what() names the entry.
  template <class What>
  bool At(uint64_t at, FourCC expected, const What& what, Chunk* out) const {
    const uint64_t size = file_.size();
    uint8_t h[8];
    if (at > size || size - at < 8) {
      return file_.Fail(what() + " points to offset " + Num(at) + ", past the end of the file (" + Num(size) +
                        " bytes)");
    }
    if (!file_.HeaderAt(at, h, 8)) return false;
    out->at = at;
    out->id = Le32(h);
    out->size = Le32(h + 4);
    MovieChunk::Kind kind;
    if (expected != 0 ? out->id != expected : !Kind(out->id, &kind)) {
      return file_.Fail(what() + " points to offset " + Num(at) + ", where there is " + FourCCQuoted(out->id) +
                        " instead of a chunk of video stream " + Num(video_.streamIndex));
    }
    if (size - out->data() < out->size) {
      return file_.Fail("chunk " + FourCCQuoted(out->id) + " at offset " + Num(at) + " claims " + Num(out->size) +
                        " bytes, but the file has only " + Num(size - out->data()) + " after its header");
    }
    return true;
  }

 private:
  RiffFile& file_;
  const VideoStreamInfo& video_;
};

// One way of finding the video stream's chunks. Next() is false at the end, or on error
// with the file failed.
class IndexWalker {
 public:
  virtual ~IndexWalker() = default;
  virtual bool Next(MovieChunk* chunk) = 0;
  virtual void Rewind() = 0;
};

// The headers: the first video stream's format from hdrl, the other streams' kinds, and
// where the video stream's super index is (found false when it has none).
bool ParseHeaders(RiffFile& file, const Chunk& hdrl, VideoStreamInfo* video, Chunk* indx, bool* found);

// idx1: one 16-byte entry per chunk of the first RIFF, offsets from base (the 'movi' list
// type, or 0 for offsets from the start of the file).
class Idx1Walker final : public IndexWalker {
 public:
  Idx1Walker(RiffFile& file, const VideoChunks& chunks) : file_(file), chunks_(chunks) {}
  void Set(const Chunk& idx1, uint64_t base) {
    idx1_ = idx1;
    base_ = base;
  }
  bool Next(MovieChunk* chunk) override;
  void Rewind() override { entry_ = 0; }
  // Frames counted from the entries' ids, without reading the chunks.
  bool CountFrames(uint32_t* frames);

 private:
  RiffFile& file_;
  const VideoChunks& chunks_;
  Chunk idx1_;
  uint64_t base_ = 0;
  uint64_t entry_ = 0;
};

// OpenDML: the stream's indx super index points at ix## standard index chunks, which may
// lie in any RIFF part of the file.
class OpenDmlWalker final : public IndexWalker {
 public:
  OpenDmlWalker(RiffFile& file, const VideoChunks& chunks) : file_(file), chunks_(chunks) {}
  // False when indx is not a usable super index (the file then falls back to idx1 or a
  // scan).
  bool SetSuperIndex(const Chunk& indx);
  bool Next(MovieChunk* chunk) override;
  void Rewind() override { cur_ = Cursor{}; }

 private:
  struct Cursor {
    // The next super index entry, the current ix## chunk's entries, and where the previous
    // ix## chunk ended (index chunks must not go back, or a file could loop).
    uint32_t superNext = 0;
    uint64_t ixEntries = 0, ixCount = 0, ixStride = 0, ixBase = 0, ixNext = 0, ixFloor = 0;
  };
  bool LoadIx(uint32_t superEntry);

  RiffFile& file_;
  const VideoChunks& chunks_;
  Chunk indx_;
  uint32_t superCount_ = 0, superStride_ = 0;
  Cursor cur_;
};

// No usable index: the movi list of RIFF 'AVI ' and those of the RIFF 'AVIX' parts after
// it are walked chunk by chunk, into nested 'rec ' lists.
class ScanWalker final : public IndexWalker {
 public:
  static constexpr int kMaxRecDepth = 8;
  ScanWalker(RiffFile& file, const VideoChunks& chunks) : file_(file), chunks_(chunks) {}
  void Set(const Chunk& movi, uint64_t riffEnd) {
    movi_ = movi;
    riffEnd_ = riffEnd;
  }
  bool Next(MovieChunk* chunk) override;
  void Rewind() override { cur_ = Cursor{}; }

 private:
  struct Cursor {
    // The lists being walked (movi, then nested rec lists; each walk is already past the
    // list below it), and the next top-level chunk (for RIFF AVIX).
    bool started = false;
    uint64_t nextTop = 0;
    int depth = 0;
    ChildWalk lists[kMaxRecDepth + 1];
  };
  bool NextSegment();
  void Enter(const Chunk& movi);

  RiffFile& file_;
  const VideoChunks& chunks_;
  Chunk movi_;
  uint64_t riffEnd_ = 0;
  Cursor cur_;
};

}  // namespace vuro::avi
