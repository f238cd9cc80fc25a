// 64-bit file offsets in 32-bit builds too: this must come before any system header.
#define _FILE_OFFSET_BITS 64

#include "avi_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VURO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VURO_ASAN 1
#endif
#endif
#ifdef VURO_ASAN
#include <sanitizer/asan_interface.h>
#endif

static_assert(sizeof(off_t) == 8, "large file offsets are needed for OpenDML files");

namespace vuro {

std::string FourCCText(FourCC code) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = static_cast<uint8_t>(code >> (8 * i));
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  return text;
}

bool ParsePaletteChange(const uint8_t* p, size_t n, uint32_t* first,
                        std::vector<AviRgb>* entries) {
  if (p == nullptr || n < 4) return false;
  const uint32_t start = p[0];
  const uint32_t count = p[1] == 0 ? 256 : p[1];
  if (256 - start < count) return false;
  if ((n - 4) / 4 < count) return false;
  *first = start;
  entries->resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 4 + 4 * static_cast<size_t>(i);
    (*entries)[i] = AviRgb{e[0], e[1], e[2]};
  }
  return true;
}

namespace {

constexpr FourCC kRiff = MakeFourCC("RIFF");
constexpr FourCC kList = MakeFourCC("LIST");
constexpr FourCC kAvi = MakeFourCC("AVI ");
constexpr FourCC kAvix = MakeFourCC("AVIX");
constexpr FourCC kHdrl = MakeFourCC("hdrl");
constexpr FourCC kStrl = MakeFourCC("strl");
constexpr FourCC kStrh = MakeFourCC("strh");
constexpr FourCC kStrf = MakeFourCC("strf");
constexpr FourCC kIndx = MakeFourCC("indx");
constexpr FourCC kMovi = MakeFourCC("movi");
constexpr FourCC kRec = MakeFourCC("rec ");
constexpr FourCC kIdx1 = MakeFourCC("idx1");
constexpr FourCC kVids = MakeFourCC("vids");

constexpr uint32_t kAviifKeyframe = 0x10;
constexpr uint32_t kIxNotKeyframe = 0x80000000u;
constexpr uint8_t kIndexOfIndexes = 0;
constexpr uint8_t kIndexOfChunks = 1;
constexpr uint32_t kIdx1EntryBytes = 16;
constexpr uint32_t kIndexHeaderBytes = 24;  // indx and ix## before their entries
constexpr uint32_t kStrhNeeded = 40;        // up to dwSuggestedBufferSize
constexpr uint32_t kBitmapHeaderBytes = 40;
constexpr int kMaxRecDepth = 8;
constexpr size_t kBlockBytes = 65536;  // index entries are read this many bytes at a time
// Chunk data is read at least this many bytes at a time: the chunks that follow, and their
// headers, then come without a read of their own. Large enough that the reads cost little
// beside the decoding; small enough to stay in the cache until the frames are decoded.
constexpr size_t kReadAheadBytes = 64 * 1024;

// Under AddressSanitizer the bytes of the read-ahead window outside the chunk just handed
// out are poisoned, so that a read past a chunk's end is caught as with a buffer of its
// own size.
void Poison(const uint8_t* p, size_t n) {
#ifdef VURO_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}
void Unpoison(const uint8_t* p, size_t n) {
#ifdef VURO_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

std::string Quoted(FourCC code) {
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "'" + string + "'".
  std::string q(1, '\'');
  q += FourCCText(code);
  q += '\'';
  return q;
}
std::string Num(uint64_t n) { return std::to_string(n); }

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stream number of a data chunk id such as "01dc", or -1.
int StreamOf(FourCC id) {
  const int hi = HexValue(static_cast<uint8_t>(id));
  const int lo = HexValue(static_cast<uint8_t>(id >> 8));
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// A chunk header as found in the file.
struct Chunk {
  uint64_t at = 0;  // offset of the 8-byte header
  FourCC id = 0;
  uint32_t size = 0;
  FourCC form = 0;  // list type, for RIFF and LIST
  uint64_t data() const { return at + 8; }
  uint64_t end() const { return at + 8 + size; }
  bool IsList(FourCC type) const { return id == kList && form == type; }
};

class Reader final : public AviReader {
 public:
  Reader(std::string path, int fd, uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}
  ~Reader() override {
    Unpoison(window_.get(), windowCap_);
    close(fd_);
  }

  bool Init();

  const VideoStreamInfo& video() const override { return info_; }
  bool Next(AviChunk* chunk) override;
  void Rewind() override {
    cur_ = Cursor{};
    failed_ = false;
    error_.clear();
  }
  bool Read(const AviChunk& chunk, std::vector<uint8_t>* out) override;
  bool View(const AviChunk& chunk, const uint8_t** data) override;
  bool IndexedFrameCount(uint32_t* frames) override;
  const std::string& error() const override { return error_; }
  uint64_t fileSize() const override { return size_; }
  AviIndex index() const override { return index_; }

 private:
  struct Cursor {
    uint64_t entry = 0;  // idx1: next entry
    // OpenDML: next super index entry, the current ix## chunk's entries, and where the
    // previous ix## chunk ended (index chunks must not go back, or a file could loop).
    uint32_t superNext = 0;
    uint64_t ixEntries = 0, ixCount = 0, ixStride = 0, ixBase = 0, ixNext = 0, ixFloor = 0;
    // Scan: position, the lists being walked (movi, then nested rec lists) with where the
    // parent continues after each, and the next top-level chunk (for RIFF AVIX).
    bool started = false;
    uint64_t pos = 0, nextTop = 0;
    int depth = 0;
    uint64_t ends[kMaxRecDepth + 1] = {};
    uint64_t listAt[kMaxRecDepth + 1] = {};
    uint64_t after[kMaxRecDepth + 1] = {};
  };

  bool Fail(const std::string& what) {
    error_ = path_ + ": " + what;
    failed_ = true;
    return false;
  }
  bool ReadAt(uint64_t offset, void* buf, size_t n) { return ReadSome(offset, buf, n, n, nullptr); }
  // Reads up to want bytes, at least need of them (a file cut short after it was opened
  // may still hold the chunk asked for, if not all that would be read ahead).
  bool ReadSome(uint64_t offset, void* buf, size_t want, size_t need, size_t* got);
  bool InWindow(uint64_t offset, uint64_t n) const {
    return offset >= windowAt_ && offset - windowAt_ <= windowLen_ && windowLen_ - (offset - windowAt_) >= n;
  }
  // Header bytes, from the read-ahead window (refilled from offset when it misses them).
  bool HeaderAt(uint64_t offset, uint8_t* out, size_t n);
  // Leaves only [offset, offset + n) of the window open to the sanitizer.
  void Expose(uint64_t offset, size_t n);
  // Refills the read-ahead window from offset with at least need bytes (offset + need
  // within the file).
  bool Fill(uint64_t offset, uint64_t need);
  bool IndexBytes(uint64_t offset, uint64_t limit, size_t n, const uint8_t** out);
  // Reads the header of a chunk that must lie within [at, end) of its parent, the list of
  // type parentForm whose header is at parentAt (parentForm 0: the file itself).
  bool ReadChild(uint64_t at, uint64_t end, FourCC parentForm, uint64_t parentAt, Chunk* out);
  static uint64_t After(const Chunk& c, uint64_t end) {
    const uint64_t p = c.end();
    return (c.size & 1) != 0 && end - p >= 1 ? p + 1 : p;
  }
  bool FindChild(const Chunk& list, FourCC id, FourCC form, Chunk* out, bool* found);
  bool ParseHeaders(const Chunk& hdrl, bool* haveIndx);
  bool ParseStrf(const Chunk& strf);
  bool VideoKind(FourCC id, AviChunk::Kind* kind) const;
  template <class What>
  bool VideoChunkAt(uint64_t at, FourCC expected, const What& what, Chunk* out);
  bool CheckSuperIndex();
  bool NextIdx1(AviChunk* chunk);
  bool NextIndx(AviChunk* chunk);
  bool LoadIx(uint32_t superEntry);
  bool NextScan(AviChunk* chunk);
  bool NextSegment();
  bool Try(AviIndex index);

  std::string path_;
  int fd_;
  uint64_t size_;
  VideoStreamInfo info_;
  AviIndex index_ = AviIndex::kScan;
  std::string error_;
  bool failed_ = false;

  uint64_t riffEnd_ = 0;
  Chunk movi_;
  Chunk idx1_;
  bool haveIdx1_ = false;
  bool haveAvix_ = false;
  uint64_t idx1Base_ = 0;
  Chunk indx_;
  uint32_t superCount_ = 0, superStride_ = 0;

  Cursor cur_;
  std::vector<uint8_t> block_ = std::vector<uint8_t>(kBlockBytes);
  uint64_t blockAt_ = 0, blockLen_ = 0;
  // Read-ahead window for chunk headers and data: windowLen_ bytes of the file from
  // windowAt_, in a buffer of windowCap_ bytes (at least the largest chunk viewed).
  std::unique_ptr<uint8_t[]> window_;
  size_t windowCap_ = 0;
  uint64_t windowAt_ = 0;
  size_t windowLen_ = 0;
};

bool Reader::ReadSome(uint64_t offset, void* buf, size_t want, size_t need, size_t* got) {
  if (offset > size_ || size_ - offset < want) {
    return Fail("reading " + Num(want) + " bytes at offset " + Num(offset) + " would go past the end of the file (" +
                Num(size_) + " bytes)");
  }
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < want) {
    const ssize_t n = pread(fd_, p + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read error at offset " + Num(offset + done) + ": " + strerror(errno));
    if (n == 0) {
      if (done >= need) break;
      return Fail("file ended early at offset " + Num(offset + done) + " (changed while open?)");
    }
    done += static_cast<size_t>(n);
  }
  if (got != nullptr) *got = done;
  return true;
}

bool Reader::HeaderAt(uint64_t offset, uint8_t* out, size_t n) {
  if (!InWindow(offset, n)) {
    // Past the end: ReadAt says so. Otherwise the window moves here, so that the chunk's
    // data and the headers after it need no read of their own.
    if (offset > size_ || size_ - offset < n) return ReadAt(offset, out, n);
    if (!Fill(offset, n)) return false;
  }
  const uint8_t* p = window_.get() + (offset - windowAt_);
  Expose(offset, n);
  memcpy(out, p, n);
  return true;
}

void Reader::Expose(uint64_t offset, size_t n) {
  const size_t at = static_cast<size_t>(offset - windowAt_);
  Unpoison(window_.get(), windowCap_);
  Poison(window_.get(), at);
  Poison(window_.get() + at + n, windowCap_ - at - n);
}

// Index entries go through a block cache so that walking an index costs one read per
// block, not one per entry. The caller makes sure limit - offset >= n.
bool Reader::IndexBytes(uint64_t offset, uint64_t limit, size_t n, const uint8_t** out) {
  if (offset < blockAt_ || offset - blockAt_ > blockLen_ || blockLen_ - (offset - blockAt_) < n) {
    const uint64_t len = std::min<uint64_t>(kBlockBytes, limit - offset);
    if (!ReadAt(offset, block_.data(), static_cast<size_t>(len))) return false;
    blockAt_ = offset;
    blockLen_ = len;
  }
  *out = block_.data() + (offset - blockAt_);
  return true;
}

bool Reader::ReadChild(uint64_t at, uint64_t end, FourCC parentForm, uint64_t parentAt, Chunk* out) {
  const auto parent = [&] {
    return parentForm == 0 ? std::string("the file")
                           : (parentForm == kAvi || parentForm == kAvix ? "RIFF " : "list ") + Quoted(parentForm) +
                                 " at offset " + Num(parentAt);
  };
  uint8_t h[12];
  if (end - at < 8) return Fail("incomplete chunk header at offset " + Num(at) + " in " + parent());
  if (!HeaderAt(at, h, 8)) return false;
  out->at = at;
  out->id = Le32(h);
  out->size = Le32(h + 4);
  out->form = 0;
  const uint64_t room = end - (at + 8);
  if (room < out->size) {
    return Fail("chunk " + Quoted(out->id) + " at offset " + Num(at) + " claims " + Num(out->size) +
                " bytes, but " + parent() + " has only " + Num(room) + " left");
  }
  if (out->id == kRiff || out->id == kList) {
    if (out->size < 4) {
      return Fail("list at offset " + Num(at) + " is too short to hold its type (" + Num(out->size) + " bytes)");
    }
    if (!HeaderAt(at + 8, h + 8, 4)) return false;
    out->form = Le32(h + 8);
  }
  return true;
}

// Looks for the first child with this id (and list type, when form is not 0).
bool Reader::FindChild(const Chunk& list, FourCC id, FourCC form, Chunk* out, bool* found) {
  *found = false;
  for (uint64_t pos = list.data() + 4; list.end() - pos >= 8;) {
    Chunk c;
    if (!ReadChild(pos, list.end(), list.form, list.at, &c)) return false;
    if (c.id == id && (form == 0 || c.form == form)) {
      *out = c;
      *found = true;
      return true;
    }
    pos = After(c, list.end());
  }
  return true;
}

bool Reader::VideoKind(FourCC id, AviChunk::Kind* kind) const {
  if (StreamOf(id) != static_cast<int>(info_.streamIndex)) return false;
  const char a = static_cast<char>(id >> 16), b = static_cast<char>(id >> 24);
  if (a == 'd' && (b == 'c' || b == 'b')) {
    *kind = AviChunk::kFrame;
    return true;
  }
  if (a == 'p' && b == 'c') {
    *kind = AviChunk::kPaletteChange;
    return true;
  }
  return false;
}

// Checks that an index entry points at a whole chunk of the video stream (of id expected,
// or any of its ids when expected is 0).
template <class What>
bool Reader::VideoChunkAt(uint64_t at, FourCC expected, const What& what, Chunk* out) {
  uint8_t h[8];
  if (at > size_ || size_ - at < 8) {
    return Fail(what() + " points to offset " + Num(at) + ", past the end of the file (" + Num(size_) + " bytes)");
  }
  if (!HeaderAt(at, h, 8)) return false;
  out->at = at;
  out->id = Le32(h);
  out->size = Le32(h + 4);
  AviChunk::Kind kind;
  if (expected != 0 ? out->id != expected : !VideoKind(out->id, &kind)) {
    return Fail(what() + " points to offset " + Num(at) + ", where there is " + Quoted(out->id) +
                " instead of a chunk of video stream " + Num(info_.streamIndex));
  }
  if (size_ - out->data() < out->size) {
    return Fail("chunk " + Quoted(out->id) + " at offset " + Num(at) + " claims " + Num(out->size) +
                " bytes, but the file has only " + Num(size_ - out->data()) + " after its header");
  }
  return true;
}

bool Reader::ParseStrf(const Chunk& strf) {
  const std::string where = "'strf' at offset " + Num(strf.at);
  if (strf.size < kBitmapHeaderBytes) {
    return Fail(where + " is too short for a bitmap header (" + Num(strf.size) + " bytes, needs 40)");
  }
  uint8_t b[kBitmapHeaderBytes];
  if (!ReadAt(strf.data(), b, sizeof b)) return false;
  const uint32_t headerSize = Le32(b);
  if (headerSize < kBitmapHeaderBytes || headerSize > strf.size) {
    return Fail(where + " gives a bitmap header size of " + Num(headerSize) + " in a chunk of " +
                Num(strf.size) + " bytes");
  }
  info_.width = static_cast<int32_t>(Le32(b + 4));
  info_.height = static_cast<int32_t>(Le32(b + 8));
  info_.bitCount = Le16(b + 14);
  info_.compression = Le32(b + 16);
  const uint32_t clrUsed = Le32(b + 32);
  // Only palette formats carry a colour table that matters for decoding.
  if (info_.bitCount >= 1 && info_.bitCount <= 8) {
    uint32_t count = clrUsed != 0 ? clrUsed : 1u << info_.bitCount;
    count = std::min<uint32_t>(count, 256);
    count = std::min<uint32_t>(count, (strf.size - headerSize) / 4);
    uint8_t table[256 * 4];
    if (!ReadAt(strf.data() + headerSize, table, 4 * static_cast<size_t>(count))) return false;
    info_.palette.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      info_.palette[i] = AviRgb{table[4 * i + 2], table[4 * i + 1], table[4 * i]};
    }
  }
  return true;
}

bool Reader::ParseHeaders(const Chunk& hdrl, bool* haveIndx) {
  *haveIndx = false;
  uint32_t stream = 0;
  for (uint64_t pos = hdrl.data() + 4; hdrl.end() - pos >= 8;) {
    Chunk strl;
    if (!ReadChild(pos, hdrl.end(), kHdrl, hdrl.at, &strl)) return false;
    pos = After(strl, hdrl.end());
    if (!strl.IsList(kStrl)) continue;
    const uint32_t number = stream++;
    Chunk strh;
    bool found = false;
    if (!FindChild(strl, kStrh, 0, &strh, &found)) return false;
    if (!found || strh.size < 4) continue;
    uint8_t h[kStrhNeeded];
    if (!ReadAt(strh.data(), h, 4)) return false;
    if (Le32(h) != kVids) continue;
    if (number > 255) return Fail("the video stream is stream " + Num(number) + ", beyond the 256 a chunk id can name");
    if (strh.size < kStrhNeeded) {
      return Fail("'strh' at offset " + Num(strh.at) + " is too short (" + Num(strh.size) + " bytes, needs " +
                  Num(kStrhNeeded) + ")");
    }
    if (!ReadAt(strh.data(), h, sizeof h)) return false;
    info_.streamIndex = number;
    info_.handler = Le32(h + 4);
    info_.scale = Le32(h + 20);
    info_.rate = Le32(h + 24);
    info_.declaredFrames = Le32(h + 32);
    info_.suggestedBufferSize = Le32(h + 36);
    Chunk strf;
    if (!FindChild(strl, kStrf, 0, &strf, &found)) return false;
    if (!found) return Fail("video stream " + Num(number) + " (list 'strl' at offset " + Num(strl.at) + ") has no 'strf'");
    if (!ParseStrf(strf)) return false;
    if (!FindChild(strl, kIndx, 0, &indx_, haveIndx)) return false;
    return true;
  }
  return Fail("no video stream (no 'strh' of type 'vids' in list 'hdrl' at offset " + Num(hdrl.at) + ")");
}

// An indx that is not a usable super index is ignored (the file falls back to idx1 or a
// scan); so is one whose first index chunk is not an index (tried by Try()).
bool Reader::CheckSuperIndex() {
  if (indx_.size < kIndexHeaderBytes) return false;
  uint8_t h[kIndexHeaderBytes];
  if (!ReadAt(indx_.data(), h, sizeof h)) return false;
  const uint32_t longs = Le16(h);
  if (h[3] != kIndexOfIndexes || longs < 4) return false;
  superStride_ = longs * 4;
  superCount_ = Le32(h + 4);
  if ((indx_.size - kIndexHeaderBytes) / superStride_ < superCount_) return false;
  return superCount_ > 0;
}

bool Reader::NextIdx1(AviChunk* chunk) {
  const uint64_t count = idx1_.size / kIdx1EntryBytes;
  const uint64_t first = idx1_.data();
  while (cur_.entry < count) {
    const uint64_t n = cur_.entry++;
    const uint8_t* e;
    if (!IndexBytes(first + n * kIdx1EntryBytes, first + count * kIdx1EntryBytes, kIdx1EntryBytes, &e)) return false;
    const FourCC id = Le32(e);
    AviChunk::Kind kind;
    if (!VideoKind(id, &kind)) continue;
    Chunk c;
    const auto what = [&] { return "'idx1' entry " + Num(n) + " (" + Quoted(id) + ")"; };
    if (!VideoChunkAt(idx1Base_ + Le32(e + 8), id, what, &c)) return false;
    chunk->kind = kind;
    chunk->offset = c.data();
    chunk->size = c.size;
    chunk->keyframe = (Le32(e + 4) & kAviifKeyframe) != 0;
    return true;
  }
  return false;
}

bool Reader::LoadIx(uint32_t superEntry) {
  const uint64_t first = indx_.data() + kIndexHeaderBytes;
  const uint8_t* e;
  if (!IndexBytes(first + static_cast<uint64_t>(superEntry) * superStride_,
                  first + static_cast<uint64_t>(superCount_) * superStride_, 16, &e)) {
    return false;
  }
  const uint64_t at = Le64(e);
  const std::string what = "super index entry " + Num(superEntry);
  if (at < cur_.ixFloor) {
    return Fail(what + " points back to offset " + Num(at) + ", before the end of the previous index chunk (" +
                Num(cur_.ixFloor) + ")");
  }
  if (at > size_ || size_ - at < 8 + kIndexHeaderBytes) {
    return Fail(what + " points to offset " + Num(at) + ", where the file (" + Num(size_) + " bytes) has no room for an index chunk");
  }
  uint8_t h[8 + kIndexHeaderBytes];
  if (!HeaderAt(at, h, sizeof h)) return false;
  const FourCC id = Le32(h);
  const uint32_t size = Le32(h + 4);
  if (static_cast<char>(id) != 'i' || static_cast<char>(id >> 8) != 'x' || h[11] != kIndexOfChunks ||
      Le16(h + 8) < 2 || size < kIndexHeaderBytes) {
    return Fail(what + " points to offset " + Num(at) + ", where there is " + Quoted(id) +
                " instead of a standard index chunk 'ix##'");
  }
  if (size_ - (at + 8) < size) {
    return Fail("index chunk " + Quoted(id) + " at offset " + Num(at) + " claims " + Num(size) +
                " bytes, but the file has only " + Num(size_ - (at + 8)) + " after its header");
  }
  cur_.ixStride = Le16(h + 8) * 4u;
  cur_.ixCount = Le32(h + 12);
  if ((size - kIndexHeaderBytes) / cur_.ixStride < cur_.ixCount) {
    return Fail("index chunk " + Quoted(id) + " at offset " + Num(at) + " claims " + Num(cur_.ixCount) +
                " entries, more than its " + Num(size) + " bytes hold");
  }
  cur_.ixBase = Le64(h + 20);
  cur_.ixEntries = at + 8 + kIndexHeaderBytes;
  cur_.ixNext = 0;
  cur_.ixFloor = at + 8 + size;
  return true;
}

bool Reader::NextIndx(AviChunk* chunk) {
  for (;;) {
    if (cur_.ixNext < cur_.ixCount) {
      const uint64_t n = cur_.ixNext++;
      const uint8_t* e;
      if (!IndexBytes(cur_.ixEntries + n * cur_.ixStride, cur_.ixEntries + cur_.ixCount * cur_.ixStride, 8, &e)) {
        return false;
      }
      const uint64_t data = cur_.ixBase + Le32(e);
      const uint32_t sizeWord = Le32(e + 4);
      const auto what = [&] {
        return "standard index entry " + Num(n) + " of super index entry " + Num(cur_.superNext - 1);
      };
      if (data < cur_.ixBase || data < 8) return Fail(what() + " gives an impossible offset " + Num(data));
      Chunk c;
      if (!VideoChunkAt(data - 8, 0, what, &c)) return false;
      VideoKind(c.id, &chunk->kind);
      chunk->offset = c.data();
      chunk->size = c.size;
      chunk->keyframe = (sizeWord & kIxNotKeyframe) == 0;
      return true;
    }
    if (cur_.superNext >= superCount_) return false;
    if (!LoadIx(cur_.superNext++)) return false;
  }
}

// Moves the scan to the next movi list: first the one of RIFF 'AVI ', then those of the
// RIFF 'AVIX' chunks that follow it. False at the end (error() empty) or on error.
bool Reader::NextSegment() {
  if (!cur_.started) {
    cur_.started = true;
    cur_.nextTop = riffEnd_;
    cur_.depth = 1;
    cur_.listAt[0] = movi_.at;
    cur_.ends[0] = movi_.end();
    cur_.after[0] = movi_.end();
    cur_.pos = movi_.data() + 4;
    return true;
  }
  while (size_ - cur_.nextTop >= 12) {
    uint8_t h[12];
    if (!HeaderAt(cur_.nextTop, h, sizeof h)) return false;
    // Whatever trails the last RIFF is not part of the movie.
    if (Le32(h) != kRiff || Le32(h + 8) != kAvix) return false;
    Chunk riff;
    if (!ReadChild(cur_.nextTop, size_, 0, 0, &riff)) return false;
    cur_.nextTop = After(riff, size_);
    Chunk movi;
    bool found = false;
    if (!FindChild(riff, kList, kMovi, &movi, &found)) return false;
    if (!found) continue;
    cur_.depth = 1;
    cur_.listAt[0] = movi.at;
    cur_.ends[0] = movi.end();
    cur_.after[0] = movi.end();
    cur_.pos = movi.data() + 4;
    return true;
  }
  return false;
}

bool Reader::NextScan(AviChunk* chunk) {
  for (;;) {
    if (cur_.depth == 0) {
      if (!NextSegment()) return false;
      continue;
    }
    const uint64_t end = cur_.ends[cur_.depth - 1];
    if (end - cur_.pos < 8) {  // this list is done; a few stray bytes at its end are ignored
      --cur_.depth;
      cur_.pos = cur_.after[cur_.depth];
      continue;
    }
    Chunk c;
    if (!ReadChild(cur_.pos, end, cur_.depth == 1 ? kMovi : kRec, cur_.listAt[cur_.depth - 1], &c)) return false;
    cur_.pos = After(c, end);
    if (c.IsList(kRec)) {
      if (cur_.depth > kMaxRecDepth) {
        return Fail("'rec ' lists nested more than " + Num(kMaxRecDepth) + " deep at offset " + Num(c.at));
      }
      cur_.after[cur_.depth] = cur_.pos;
      cur_.ends[cur_.depth] = c.end();
      cur_.listAt[cur_.depth] = c.at;
      ++cur_.depth;
      cur_.pos = c.data() + 4;
      continue;
    }
    AviChunk::Kind kind;
    if (c.id == kList || c.id == kRiff || !VideoKind(c.id, &kind)) continue;
    chunk->kind = kind;
    chunk->offset = c.data();
    chunk->size = c.size;
    chunk->keyframe = true;
    return true;
  }
}

bool Reader::Next(AviChunk* chunk) {
  if (failed_) return false;
  switch (index_) {
    case AviIndex::kIdx1Relative:
    case AviIndex::kIdx1Absolute:
      return NextIdx1(chunk);
    case AviIndex::kOpenDml:
      return NextIndx(chunk);
    case AviIndex::kScan:
      break;
  }
  return NextScan(chunk);
}

bool Reader::Fill(uint64_t offset, uint64_t need) {
  // A chunk larger than the read-ahead is read with the next chunk's header only.
  const uint64_t want = std::min<uint64_t>(size_ - offset, std::max<uint64_t>(kReadAheadBytes, need + 8));
  if (want > SIZE_MAX) return Fail("no memory for a chunk of " + Num(need) + " bytes at offset " + Num(offset));
  windowLen_ = 0;
  if (windowCap_ < want) {
    Unpoison(window_.get(), windowCap_);
    window_.reset();
    windowCap_ = 0;
    window_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(want)]);
    if (window_ == nullptr) return Fail("no memory for a chunk of " + Num(need) + " bytes at offset " + Num(offset));
    windowCap_ = static_cast<size_t>(want);
  }
  Unpoison(window_.get(), windowCap_);
  size_t got = 0;
  if (!ReadSome(offset, window_.get(), static_cast<size_t>(want), static_cast<size_t>(need), &got)) return false;
  windowAt_ = offset;
  windowLen_ = got;
  return true;
}

bool Reader::View(const AviChunk& chunk, const uint8_t** data) {
  if (chunk.offset > size_ || size_ - chunk.offset < chunk.size) {
    return Fail("chunk data of " + Num(chunk.size) + " bytes at offset " + Num(chunk.offset) +
                " lies outside the file (" + Num(size_) + " bytes)");
  }
  if (!InWindow(chunk.offset, chunk.size)) {
    if (!Fill(chunk.offset, chunk.size)) return false;
  }
  Expose(chunk.offset, chunk.size);
  *data = window_.get() + (chunk.offset - windowAt_);
  return true;
}

bool Reader::Read(const AviChunk& chunk, std::vector<uint8_t>* out) {
  const uint8_t* data = nullptr;
  if (!View(chunk, &data)) return false;
  try {
    out->assign(data, data + chunk.size);
  } catch (const std::bad_alloc&) {
    return Fail("no memory for a chunk of " + Num(chunk.size) + " bytes at offset " + Num(chunk.offset));
  } catch (const std::length_error&) {
    return Fail("no memory for a chunk of " + Num(chunk.size) + " bytes at offset " + Num(chunk.offset));
  }
  return true;
}

bool Reader::IndexedFrameCount(uint32_t* frames) {
  if (failed_ || (index_ != AviIndex::kIdx1Relative && index_ != AviIndex::kIdx1Absolute)) return false;
  const uint64_t count = idx1_.size / kIdx1EntryBytes;
  const uint64_t first = idx1_.data();
  uint32_t n = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e;
    if (!IndexBytes(first + i * kIdx1EntryBytes, first + count * kIdx1EntryBytes, kIdx1EntryBytes, &e)) return false;
    AviChunk::Kind kind;
    if (VideoKind(Le32(e), &kind) && kind == AviChunk::kFrame) ++n;
  }
  *frames = n;
  return true;
}

// Uses an index if its first chunk of the video stream is where it says.
bool Reader::Try(AviIndex index) {
  index_ = index;
  idx1Base_ = index == AviIndex::kIdx1Relative ? movi_.data() : 0;
  Rewind();
  AviChunk first;
  const bool ok = Next(&first);
  const bool quiet = !failed_;
  Rewind();
  // A scan that found nothing is an empty movie, not a fault.
  return ok || (index == AviIndex::kScan && quiet);
}

bool Reader::Init() {
  if (size_ == 0) return Fail("empty file");
  uint8_t h[12];
  if (size_ < 12) {
    if (!ReadAt(0, h, static_cast<size_t>(size_))) return false;
    return Fail(size_ >= 4 && Le32(h) == kRiff ? "too short for a RIFF header (" + Num(size_) + " bytes)"
                                               : "not a RIFF file (only " + Num(size_) + " bytes)");
  }
  if (!ReadAt(0, h, sizeof h)) return false;
  if (Le32(h) != kRiff) return Fail("not a RIFF file (it starts with " + Quoted(Le32(h)) + ")");
  if (Le32(h + 8) != kAvi) return Fail("a RIFF file of form " + Quoted(Le32(h + 8)) + ", not an AVI movie");
  if (size_ - 8 < Le32(h + 4)) {
    return Fail("the RIFF chunk at offset 0 claims " + Num(Le32(h + 4)) + " bytes, but the file has only " +
                Num(size_ - 8) + " after its header (cut short?)");
  }
  Chunk riff;
  if (!ReadChild(0, size_, 0, 0, &riff)) return false;
  riffEnd_ = After(riff, size_);

  Chunk hdrl;
  bool haveHdrl = false, haveMovi = false;
  for (uint64_t pos = 12; riff.end() - pos >= 8;) {
    Chunk c;
    if (!ReadChild(pos, riff.end(), kAvi, 0, &c)) return false;
    pos = After(c, riff.end());
    if (!haveHdrl && c.IsList(kHdrl)) {
      hdrl = c;
      haveHdrl = true;
    } else if (!haveMovi && c.IsList(kMovi)) {
      movi_ = c;
      haveMovi = true;
    } else if (!haveIdx1_ && c.id == kIdx1) {
      idx1_ = c;
      haveIdx1_ = true;
    }
  }
  if (!haveHdrl) return Fail("no 'hdrl' list in the RIFF 'AVI ' chunk");
  if (!haveMovi) return Fail("no 'movi' list in the RIFF 'AVI ' chunk");
  bool haveIndx = false;
  if (!ParseHeaders(hdrl, &haveIndx)) return false;

  if (size_ - riffEnd_ >= 12) {
    if (!ReadAt(riffEnd_, h, sizeof h)) return false;
    haveAvix_ = Le32(h) == kRiff && Le32(h + 8) == kAvix;
  }
  if (haveIndx && CheckSuperIndex() && Try(AviIndex::kOpenDml)) {
    info_.openDml = true;
    return true;
  }
  Rewind();
  // idx1 covers only the first RIFF; with AVIX parts and no usable super index, scan.
  if (!haveAvix_ && haveIdx1_ && (Try(AviIndex::kIdx1Relative) || Try(AviIndex::kIdx1Absolute))) return true;
  if (Try(AviIndex::kScan)) return true;
  index_ = AviIndex::kScan;
  AviChunk first;
  Next(&first);  // sets error_ to what the scan found wrong
  return false;
}

}  // namespace

std::unique_ptr<AviReader> AviReader::Open(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot open: " + strerror(errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    close(fd);
    return nullptr;
  }
  auto reader = std::make_unique<Reader>(path, fd, static_cast<uint64_t>(st.st_size));
  if (!reader->Init()) {
    *error = reader->error();
    return nullptr;
  }
  error->clear();
  return reader;
}

}  // namespace vuro
