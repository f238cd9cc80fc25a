// 64-bit file offsets in 32-bit builds too: this must come before any system header.
#define _FILE_OFFSET_BITS 64

#include "quicktime_reader.h"

#include <sys/types.h>

#include <algorithm>

#include "file_source.h"

static_assert(sizeof(off_t) == 8, "large file offsets are needed for long movies");

namespace vuro {

namespace {

constexpr FourCC kFtyp = MakeFourCC("ftyp");
constexpr FourCC kMoov = MakeFourCC("moov");
constexpr FourCC kMdat = MakeFourCC("mdat");
constexpr FourCC kFree = MakeFourCC("free");
constexpr FourCC kSkip = MakeFourCC("skip");
constexpr FourCC kWide = MakeFourCC("wide");
constexpr FourCC kPnot = MakeFourCC("pnot");
constexpr FourCC kJunk = MakeFourCC("junk");
constexpr FourCC kTrak = MakeFourCC("trak");
constexpr FourCC kMdia = MakeFourCC("mdia");
constexpr FourCC kMdhd = MakeFourCC("mdhd");
constexpr FourCC kHdlr = MakeFourCC("hdlr");
constexpr FourCC kMinf = MakeFourCC("minf");
constexpr FourCC kStbl = MakeFourCC("stbl");
constexpr FourCC kStsd = MakeFourCC("stsd");
constexpr FourCC kStts = MakeFourCC("stts");
constexpr FourCC kStsc = MakeFourCC("stsc");
constexpr FourCC kStsz = MakeFourCC("stsz");
constexpr FourCC kStz2 = MakeFourCC("stz2");
constexpr FourCC kStco = MakeFourCC("stco");
constexpr FourCC kCo64 = MakeFourCC("co64");
constexpr FourCC kStss = MakeFourCC("stss");
constexpr FourCC kCmov = MakeFourCC("cmov");
constexpr FourCC kMvex = MakeFourCC("mvex");
constexpr FourCC kVide = MakeFourCC("vide");
constexpr FourCC kSoun = MakeFourCC("soun");
constexpr FourCC kText = MakeFourCC("text");
constexpr FourCC kSbtl = MakeFourCC("sbtl");

// Sample description: size, format, 6 reserved, data reference index; then for video
// version, revision, vendor, two qualities, width and height at 32, resolutions, data
// size, frame count, a 32-byte name, depth at 82 and the colour table id.
constexpr uint32_t kVideoEntryBytes = 86;
constexpr uint32_t kSoundEntryBytes = 36;
// Table entries are read this many bytes at a time, in a window of their own per table:
// a sample's size, its chunk's offset and the next key frame lie in different tables.
constexpr size_t kTableWindowBytes = 16 * 1024;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Numbers in the file are big-endian: 00 00 02 58 reads as 600. Each byte is widened before its
// shift, because a byte promoted to int and shifted by 24 could reach the sign bit.
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}
uint64_t Be64(const uint8_t* p) { return static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4); }
// Atom types are kept as they are stored, like every FourCC here.
FourCC TypeAt(const uint8_t* p) {
  return static_cast<FourCC>(p[0]) | static_cast<FourCC>(p[1]) << 8 | static_cast<FourCC>(p[2]) << 16 |
         static_cast<FourCC>(p[3]) << 24;
}

std::string Quoted(FourCC code) { return FourCCQuoted(code); }
std::string Num(uint64_t n) { return std::to_string(n); }

// Euclid's method; the order of the arguments does not matter, as the first step swaps a smaller a
// with b. Gcd(600, 40) is 40. With one argument nonzero the result is nonzero, so a caller may
// divide by it.
uint64_t Gcd(uint64_t a, uint64_t b) {
  while (b != 0) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// An atom's place in the file. Once ReadAtom has filled one in, size is at least header and end()
// is no further than the parent's end, so dataSize() cannot wrap below zero and loops over
// children may subtract positions from the end.
struct Atom {
  uint64_t at = 0;
  uint64_t size = 0;  // header included
  uint32_t header = 8;
  FourCC type = 0;
  uint64_t data() const { return at + header; }
  uint64_t end() const { return at + size; }
  uint64_t dataSize() const { return size - header; }
  std::string Name() const { return Quoted(type) + " at offset " + Num(at); }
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

// A bounded window over one table's entries.
struct TableWindow {
  std::vector<uint8_t> bytes;
  uint64_t at = 0;
  size_t len = 0;
};

// Plays one video track from the sample tables inside 'moov'. Init walks the top-level atoms,
// parses 'moov' and tries the first sample; ParseTrack leaves the tables' positions and counts in
// stsz_, stsc_, stco_ and stss_, not their contents. Next then joins them one sample at a time:
// 'stsc' says how many samples a chunk holds, 'stco' or 'co64' where the chunk starts, 'stsz' how
// long a sample is, 'stss' which samples are key frames. The position between calls lives in cur_.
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
  // Returns to the state after a successful open. damage_ goes back to what the open found,
  // dropping a cut met by the last walk. The table windows are kept: they are keyed by file
  // offset, so their bytes still serve a new walk.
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
    uint32_t firstChunk = 0;    // its first chunk, from 1
    uint64_t nextFirst = 0;     // first chunk (from 1) of the next entry; beyond every chunk if none
    uint32_t stssEntry = 0;     // next 'stss' entry
    uint32_t nextSync = 0;      // its sample number (from 1), 0 when none is left
    uint32_t lastSync = 0;
    bool started = false;
  };
  // Parent of an atom, for the checks and messages: type 0 is the file itself.
  struct Parent {
    FourCC type = 0;
    uint64_t at = 0, end = 0;
  };
  static Parent Of(const Atom& a) { return Parent{a.type, a.at, a.end()}; }

  // Returns false so that callers can return its result directly. Besides the message it sets
  // failed_, which makes Next return false until Rewind clears both.
  bool Fail(const std::string& what) {
    error_ = file_->path() + ": " + what;
    failed_ = true;
    return false;
  }
  bool ReadAt(uint64_t offset, void* buf, size_t n);
  bool ReadAtom(uint64_t at, const Parent& parent, Atom* out);
  // The first child of the given type, walking every child (so that each is checked).
  bool FindChild(const Atom& parent, FourCC type, Atom* out, bool* found, uint64_t skip = 0);
  bool ParseMoov(const Atom& moov);
  bool ParseTrack(const Atom& trak, uint32_t number);
  bool ParseSampleEntry(const Atom& stsd, FourCC kind, bool played, OtherStreamInfo* other);
  bool ParseTable(const Atom& stbl, FourCC type, uint32_t headerBytes, uint32_t stride, Table* t);
  bool ParseTiming(const Table& stts, uint32_t timescale);
  bool Entry(const Table& t, TableWindow* w, uint32_t index, const uint8_t** e);
  bool EnterStscEntry(uint32_t index);
  bool NextChunk();

  // Declared before size_, because members are initialised in this order and size_ is taken from
  // the file.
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
  TableWindow stszWindow_, stscWindow_, stcoWindow_, stssWindow_;
};

bool Reader::ReadAt(uint64_t offset, void* buf, size_t n) {
  return file_->ReadAt(offset, buf, n) || Fail(file_->error());
}

// Reads the header of the atom at offset at and settles its size. The caller must leave at least 8
// bytes between at and parent.end, or room would wrap. On success the atom is no smaller than its
// header and ends within the parent, so a loop that steps to end() both advances and stops.
bool Reader::ReadAtom(uint64_t at, const Parent& parent, Atom* out) {
  uint8_t h[16];
  if (!ReadAt(at, h, 8)) return false;
  Atom a;
  a.at = at;
  a.type = TypeAt(h + 4);
  const uint32_t size32 = Be32(h);
  const uint64_t room = parent.end - at;
  const std::string where = parent.type == 0 ? std::string("the file") : "its parent " + Quoted(parent.type) +
                                                                             " at offset " + Num(parent.at);
  if (size32 == 1) {
    if (room < 16) return Fail("atom " + a.Name() + " has a 64-bit size, but " + where + " ends before it");
    if (!ReadAt(at + 8, h + 8, 8)) return false;
    a.size = Be64(h + 8);
    a.header = 16;
  } else if (size32 == 0) {
    a.size = room;  // to the end of the enclosing atom (of the file, at the top)
  } else {
    a.size = size32;
  }
  if (a.size < a.header) {
    return Fail("atom " + a.Name() + " gives a size of " + Num(a.size) + " bytes, less than its own " +
                Num(a.header) + "-byte header");
  }
  if (a.size > room) {
    if (parent.type != 0) {
      return Fail("atom " + a.Name() + " claims " + Num(a.size) + " bytes, more than " + where + " holds (" +
                  Num(room) + " from there)");
    }
    // A cut movie header cannot be trusted for anything; cut media data can.
    if (!options_.salvage || a.type == kMoov) {
      return Fail("atom " + a.Name() + " claims " + Num(a.size) + " bytes, but the file has only " + Num(room) +
                  " from there (cut short?)");
    }
    // The damage starts at the end of the file: an 'mdat' at 1000 claiming 5000 bytes in a file of
    // 4000 is clipped to 3000 and recorded at 4000. Its end is then the end of the file, so Init's
    // loop stops there and a 'moov' must have come earlier. framesBefore starts at 0 and is filled
    // in by Next.
    if (!openDamage_.cut.happened) {
      openDamage_.cut = MovieDamage::Event{true, a.at + room, 0,
                                           "atom " + a.Name() + " claims " + Num(a.size) +
                                               " bytes, but the file has only " + Num(room) + " from there"};
      damage_ = openDamage_;
    }
    a.size = room;
    if (a.size < a.header) return Fail("atom " + a.Name() + " is cut short inside its header");
  }
  *out = a;
  return true;
}

bool Reader::FindChild(const Atom& parent, FourCC type, Atom* out, bool* found, uint64_t skip) {
  *found = false;
  if (parent.dataSize() < skip) return true;
  // Fewer than 8 trailing bytes cannot hold a header and are passed over. When a type occurs
  // twice, the first atom is kept.
  for (uint64_t pos = parent.data() + skip; parent.end() - pos >= 8;) {
    Atom c;
    if (!ReadAtom(pos, Of(parent), &c)) return false;
    pos = c.end();
    if (!*found && c.type == type) {
      *out = c;
      *found = true;
    }
  }
  return true;
}

// Locates a table and checks its count against the atom's size, without reading entries. A missing
// table is no failure: t->present becomes false and the caller decides. headerBytes may be at most
// 12, the size of h. A stride of 0 skips the count check, which ParseTrack needs for 'stsz', whose
// layout depends on a field it reads afterwards.
bool Reader::ParseTable(const Atom& stbl, FourCC type, uint32_t headerBytes, uint32_t stride, Table* t) {
  bool found = false;
  if (!FindChild(stbl, type, &t->atom, &found)) return false;
  t->present = found;
  if (!found) return true;
  // Version and flags, then the entry count (the last word of the table's header).
  if (t->atom.dataSize() < headerBytes) {
    return Fail(t->Name() + " is too short (" + Num(t->atom.dataSize()) + " bytes of data, needs " +
                Num(headerBytes) + ")");
  }
  uint8_t h[12];
  if (!ReadAt(t->atom.data(), h, headerBytes)) return false;
  t->count = Be32(h + headerBytes - 4);
  t->stride = stride;
  t->first = t->atom.data() + headerBytes;
  // Dividing the room rather than multiplying the count keeps the test free of overflow. With 100
  // bytes of data, an 8-byte header and stride 12, 92 / 12 gives 7 entries, so a count of 8 is
  // refused.
  if (stride != 0 && (t->atom.dataSize() - headerBytes) / stride < t->count) {
    return Fail(t->Name() + " claims " + Num(t->count) + " entries, more than its " + Num(t->atom.dataSize()) +
                " bytes hold");
  }
  return true;
}

// Points *e at entry index of the table, which must be below t.count. On a miss the window is
// refilled starting at that entry, so a forward walk costs one read per window. With stride 12 a
// window of 16384 bytes holds 1365 whole entries; entry 1365 straddles its end and causes the next
// read. *e is good only until the next call with the same window.
bool Reader::Entry(const Table& t, TableWindow* w, uint32_t index, const uint8_t** e) {
  const uint64_t at = t.first + static_cast<uint64_t>(index) * t.stride;
  if (at < w->at || at - w->at + t.stride > w->len) {
    const uint64_t end = t.first + static_cast<uint64_t>(t.count) * t.stride;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(end - at, kTableWindowBytes));
    if (w->bytes.size() < n) w->bytes.resize(kTableWindowBytes);
    if (!ReadAt(at, w->bytes.data(), n)) return false;
    w->at = at;
    w->len = n;
  }
  *e = w->bytes.data() + (at - w->at);
  return true;
}

// Reads the first sample description only. For the played track it fills info_ and descriptions_,
// and other may be null. For another track it fills *other; a table without descriptions, or a
// sound description too short for its fields, leaves the zeros there and is no error.
bool Reader::ParseSampleEntry(const Atom& stsd, FourCC kind, bool played, OtherStreamInfo* other) {
  const std::string name = stsd.Name();
  if (stsd.dataSize() < 8) return Fail(name + " is too short (" + Num(stsd.dataSize()) + " bytes of data)");
  uint8_t h[kVideoEntryBytes];
  if (!ReadAt(stsd.data(), h, 8)) return false;
  if (played) descriptions_ = Be32(h + 4);
  if (Be32(h + 4) == 0) {
    if (!played) return true;
    return Fail(name + " holds no sample description");
  }
  const uint64_t at = stsd.data() + 8;
  const uint64_t room = stsd.end() - at;
  if (room < 8) return Fail(name + " has no room for its first sample description");
  if (!ReadAt(at, h, 8)) return false;
  const uint32_t size = Be32(h);
  const FourCC format = TypeAt(h + 4);
  if (size < 16 || size > room) {
    return Fail("sample description 1 (" + Quoted(format) + ") in " + name + " claims " + Num(size) +
                " bytes, but " + Num(room) + " are left in it");
  }
  if (!played) {
    other->format = format;
    if (kind == kSoun && size >= kSoundEntryBytes) {
      if (!ReadAt(at, h, kSoundEntryBytes)) return false;
      other->channels = Be16(h + 24);
      // The rate is 16.16 fixed point: 44100 Hz is stored as 0xAC440000, and the shift keeps the
      // whole part.
      other->sampleRate = Be32(h + 32) >> 16;
    }
    return true;
  }
  if (size < kVideoEntryBytes) {
    return Fail("sample description 1 (" + Quoted(format) + ") in " + name + " is too short for a video format (" +
                Num(size) + " bytes, needs " + Num(kVideoEntryBytes) + ")");
  }
  if (!ReadAt(at, h, kVideoEntryBytes)) return false;
  info_.compression = format;
  info_.handler = format;
  info_.width = Be16(h + 32);
  info_.height = Be16(h + 34);
  const uint16_t depth = Be16(h + 82);
  // 33 to 40 are the grey depths 1 to 8.
  info_.bitCount = depth > 32 && depth <= 40 ? static_cast<uint16_t>(depth - 32) : depth;
  return true;
}

// Sums the 'stts' runs of frame count and duration and derives the frame rate. Rate and scale left
// at 0 mean unknown, which is not an error: it happens with no table, no frames in it, a timescale
// of 0 or a frame duration of 0.
bool Reader::ParseTiming(const Table& stts, uint32_t timescale) {
  timing_.timescale = timescale;
  if (!stts.present) return true;
  TableWindow w;
  uint64_t samples = 0, total = 0;
  bool any = false;
  for (uint32_t i = 0; i < stts.count; ++i) {
    const uint8_t* e;
    if (!Entry(stts, &w, i, &e)) return false;
    const uint32_t count = Be32(e), delta = Be32(e + 4);
    if (count == 0) continue;
    if (!any || delta < timing_.minDuration) timing_.minDuration = delta;
    if (!any || delta > timing_.maxDuration) timing_.maxDuration = delta;
    any = true;
    samples += count;
    const uint64_t add = static_cast<uint64_t>(count) * delta;
    total = UINT64_MAX - total < add ? UINT64_MAX : total + add;
  }
  timing_.totalDuration = total;
  timing_.variable = any && timing_.minDuration != timing_.maxDuration;
  info_.variableFrameDurations = timing_.variable;
  if (!any || timescale == 0) return true;
  // Frames per second = rate / scale: timescale over the duration of a frame (on average,
  // when the durations vary).
  // Durations that add up past 64 bits leave no average to give: the rate stays unknown.
  if (timing_.variable && total == UINT64_MAX) return true;
  uint64_t rate = timescale;
  // The average rounded to the nearest, without adding to a total that may be near 2^64.
  const uint64_t rest = total % samples;
  // Three frames lasting 302 units in all: 302 / 3 is 100 and the rest, 2, reaches 3 - 3 / 2 = 2,
  // so the scale is 101; with 301 units the rest is 1 and it stays 100. samples is not 0 here,
  // since any is set.
  uint64_t scale = timing_.variable ? total / samples + (rest >= samples - samples / 2) : timing_.minDuration;
  if (scale == 0) return true;
  // A timescale of 600 with 40 units per frame reduces to 15 / 1.
  const uint64_t g = Gcd(rate, scale);
  rate /= g;
  scale /= g;
  if (scale > UINT32_MAX) return true;
  info_.rate = static_cast<uint32_t>(rate);
  info_.scale = static_cast<uint32_t>(scale);
  return true;
}

// Describes one track. Until a video track has been found each one is a candidate, so played is
// true for an audio track too and the handler decides below. The first 'vide' track fills info_
// and the sample tables; others become an entry of otherStreams, and a malformed atom met in them
// still fails the open.
bool Reader::ParseTrack(const Atom& trak, uint32_t number) {
  const bool played = !haveVideo_;
  Atom mdia, mdhd, hdlr, minf, stbl, stsd;
  bool haveMdia = false, haveMdhd = false, haveHdlr = false, haveMinf = false, haveStbl = false, haveStsd = false;
  if (!FindChild(trak, kMdia, &mdia, &haveMdia)) return false;
  OtherStreamInfo other;
  other.streamIndex = number;
  FourCC handler = 0;
  if (haveMdia) {
    if (!FindChild(mdia, kHdlr, &hdlr, &haveHdlr)) return false;
    if (!FindChild(mdia, kMdhd, &mdhd, &haveMdhd)) return false;
    if (!FindChild(mdia, kMinf, &minf, &haveMinf)) return false;
  }
  if (haveHdlr) {
    // Version and flags, component type ('mhlr', or 0), then the kind of media.
    if (hdlr.dataSize() < 12) return Fail(hdlr.Name() + " is too short (" + Num(hdlr.dataSize()) + " bytes of data)");
    uint8_t h[12];
    if (!ReadAt(hdlr.data(), h, sizeof h)) return false;
    handler = TypeAt(h + 8);
  }
  other.handler = handler;
  other.kind = handler == kVide   ? "video"
               : handler == kSoun ? "audio"
               : handler == kText || handler == kSbtl ? "text"
               : handler == 0     ? "unknown"
                                  : FourCCText(handler);
  if (haveMinf && !FindChild(minf, kStbl, &stbl, &haveStbl)) return false;
  if (haveStbl && !FindChild(stbl, kStsd, &stsd, &haveStsd)) return false;
  if (!played || handler != kVide) {
    if (haveStsd && !ParseSampleEntry(stsd, handler, false, &other)) return false;
    info_.otherStreams.push_back(other);
    return true;
  }
  const std::string track = "video track ('trak' at offset " + Num(trak.at) + ")";
  if (!haveMdhd) return Fail(track + " has no media header 'mdhd'");
  if (!haveStbl) return Fail(track + " has no sample table 'stbl'");
  if (!haveStsd) return Fail(track + " has no sample descriptions 'stsd'");
  haveVideo_ = true;
  info_.streamIndex = number;

  // Version 0: version and flags, creation and change times (32 bits), timescale;
  // version 1: the times take 64 bits.
  uint8_t m[4];
  if (mdhd.dataSize() < 4) return Fail(mdhd.Name() + " is too short (" + Num(mdhd.dataSize()) + " bytes of data)");
  if (!ReadAt(mdhd.data(), m, 4)) return false;
  const uint8_t version = m[0];
  if (version > 1) return Fail(mdhd.Name() + " has version " + Num(version) + ", not 0 or 1");
  // The timescale follows the version word and two times: 4 + 4 + 4 = 12, or 4 + 8 + 8 = 20 in
  // version 1.
  const uint32_t scaleAt = version == 0 ? 12 : 20;
  if (mdhd.dataSize() < scaleAt + 4) {
    return Fail(mdhd.Name() + " is too short (" + Num(mdhd.dataSize()) + " bytes of data, needs " +
                Num(scaleAt + 4) + ")");
  }
  if (!ReadAt(mdhd.data() + scaleAt, m, 4)) return false;
  const uint32_t timescale = Be32(m);

  if (!ParseSampleEntry(stsd, kVide, true, nullptr)) return false;
  Table stts;
  if (!ParseTable(stbl, kStts, 8, 8, &stts)) return false;
  if (!ParseTable(stbl, kStsz, 12, 0, &stsz_)) return false;
  if (!stsz_.present) {
    bool compact = false;
    Atom stz2;
    if (!FindChild(stbl, kStz2, &stz2, &compact)) return false;
    if (compact) return Fail("compact sample sizes (" + stz2.Name() + ") are not supported");
    return Fail(track + " has no sample size table 'stsz'");
  }
  uint8_t z[4];
  if (!ReadAt(stsz_.atom.data() + 4, z, 4)) return false;
  fixedSize_ = Be32(z);
  // A size of its own for each sample only when they do not all have the same.
  if (fixedSize_ == 0) {
    stsz_.stride = 4;
    if ((stsz_.atom.dataSize() - 12) / 4 < stsz_.count) {
      return Fail(stsz_.Name() + " claims " + Num(stsz_.count) + " sample sizes, more than its " +
                  Num(stsz_.atom.dataSize()) + " bytes hold");
    }
  }
  if (!ParseTable(stbl, kStsc, 8, 12, &stsc_)) return false;
  if (!ParseTable(stbl, kStco, 8, 4, &stco_)) return false;
  // 'co64' is looked for only when 'stco' is absent. stco_ holds either one, and its stride of 4
  // or 8 tells NextChunk how wide an offset is.
  if (!stco_.present && !ParseTable(stbl, kCo64, 8, 8, &stco_)) return false;
  if (!ParseTable(stbl, kStss, 8, 4, &stss_)) return false;
  info_.declaredFrames = stsz_.count;
  if (stsz_.count > 0) {
    if (!stsc_.present) return Fail(track + " has no sample-to-chunk table 'stsc'");
    if (!stco_.present) return Fail(track + " has no chunk offset table 'stco' or 'co64'");
    if (stsc_.count == 0) return Fail(stsc_.Name() + " is empty, but 'stsz' gives " + Num(stsz_.count) + " samples");
    if (stco_.count == 0) return Fail(stco_.Name() + " is empty, but 'stsz' gives " + Num(stsz_.count) + " samples");
  }
  return ParseTiming(stts, timescale);
}

bool Reader::ParseMoov(const Atom& moov) {
  uint32_t tracks = 0;
  for (uint64_t pos = moov.data(); moov.end() - pos >= 8;) {
    Atom c;
    if (!ReadAtom(pos, Of(moov), &c)) return false;
    pos = c.end();
    if (c.type == kCmov) return Fail("compressed movie header (" + c.Name() + ") is not supported");
    if (c.type == kMvex) fragmented_ = true;
    if (c.type == kTrak && !ParseTrack(c, tracks++)) return false;
  }
  if (!haveVideo_) {
    return Fail("no video track (no 'trak' with a 'vide' handler in 'moov' at offset " + Num(moov.at) + ")");
  }
  // Tested after the loop because 'mvex' may stand before or after the tracks. A fragmented movie
  // that also has samples in its 'stsz' is played from those alone.
  if (fragmented_ && stsz_.count == 0) {
    return Fail("a fragmented movie ('mvex' in 'moov' at offset " + Num(moov.at) +
                "): samples in 'moof' fragments are not supported");
  }
  return true;
}

// Makes 'stsc' entry index the current run of chunks. An entry gives the first chunk of a run,
// which lasts until the next entry's first chunk: entries (1, 3 samples) and (5, 2 samples) mean
// that chunks 1 to 4 hold 3 samples each and chunks from 5 on hold 2, with nextFirst 5 while the
// first entry is current.
bool Reader::EnterStscEntry(uint32_t index) {
  const uint8_t* e;
  if (!Entry(stsc_, &stscWindow_, index, &e)) return false;
  // The fields are copied out before entry index + 1 is fetched, as that call may refill the
  // window e points into.
  const uint32_t first = Be32(e);
  const uint32_t perChunk = Be32(e + 4);
  const uint32_t description = Be32(e + 8);
  const std::string where = stsc_.Name() + ": entry " + Num(index);
  if (index == 0 && first != 1) return Fail(where + " starts at chunk " + Num(first) + ", not at chunk 1");
  if (description == 0 || description > descriptions_) {
    return Fail(where + " names sample description " + Num(description) + ", but 'stsd' holds " +
                Num(descriptions_) + " (counted from 1)");
  }
  cur_.stscEntry = index;
  cur_.firstChunk = first;
  cur_.perChunk = perChunk;
  // Beyond every 32-bit chunk number, so NextChunk never tries to enter an entry after the last.
  cur_.nextFirst = UINT64_MAX;
  if (index + 1 < stsc_.count) {
    const uint8_t* n;
    if (!Entry(stsc_, &stscWindow_, index + 1, &n)) return false;
    const uint32_t next = Be32(n);
    if (next <= first) {
      return Fail(stsc_.Name() + ": entry " + Num(index + 1) + " starts at chunk " + Num(next) +
                  ", not after entry " + Num(index) + " (chunk " + Num(first) + ")");
    }
    cur_.nextFirst = next;
  }
  return true;
}

// Moves to the next chunk that holds samples.
bool Reader::NextChunk() {
  // Repeats over chunks whose run gives 0 samples. The chunk count bounds the loop, and running
  // out of chunks while 'stsz' still has samples is an error.
  do {
    if (cur_.inChunk) {
      ++cur_.chunk;
    } else {
      cur_.inChunk = true;
      cur_.chunk = 0;
      if (!EnterStscEntry(0)) return false;
    }
    if (cur_.chunk >= stco_.count) {
      return Fail(stsc_.Name() + " and " + stco_.Name() + " place only " + Num(cur_.sample) + " of the " +
                  Num(stsz_.count) + " samples of " + stsz_.Name() + " in its " + Num(stco_.count) + " chunks");
    }
    // Chunks count from 1 in 'stsc'.
    while (static_cast<uint64_t>(cur_.chunk) + 1 >= cur_.nextFirst) {
      if (!EnterStscEntry(cur_.stscEntry + 1)) return false;
    }
    cur_.leftInChunk = cur_.perChunk;
  } while (cur_.leftInChunk == 0);
  const uint8_t* e;
  if (!Entry(stco_, &stcoWindow_, cur_.chunk, &e)) return false;
  cur_.chunkPos = stco_.stride == 8 ? Be64(e) : Be32(e);
  return true;
}

// Hands out sample cur_.sample. The sample's place and size are checked before the position moves,
// and *chunk is written only on success. False with an empty error() means the end of the samples
// or, when salvaging, a cut.
bool Reader::Next(MovieChunk* chunk) {
  if (!failed_ && !cutShort_ && cur_.sample >= stsz_.count && damage_.cut.happened)
    damage_.cut.framesBefore = cur_.sample;  // every sample was there, in a file that claims more
  if (failed_ || cutShort_ || cur_.sample >= stsz_.count) return false;
  if (!cur_.started) {
    cur_.started = true;
    // Loaded here rather than in Rewind, which has no way to report a failed read. Each later
    // entry is loaded when the one before it is reached.
    if (stss_.present && stss_.count > 0) {
      const uint8_t* e;
      if (!Entry(stss_, &stssWindow_, 0, &e)) return false;
      cur_.nextSync = Be32(e);
      if (cur_.nextSync == 0) return Fail(stss_.Name() + ": entry 0 names sample 0 (they count from 1)");
    }
  }
  if (cur_.leftInChunk == 0 && !NextChunk()) return false;
  uint32_t size = fixedSize_;
  if (size == 0) {
    const uint8_t* e;
    if (!Entry(stsz_, &stszWindow_, cur_.sample, &e)) return false;
    size = Be32(e);
  }
  const uint64_t offset = cur_.chunkPos;
  // Two tests instead of offset + size, which could wrap with a 64-bit offset from 'co64'. In a
  // file of 1000 bytes, 20 bytes at 990 fail because only 10 are left.
  if (offset > size_ || size_ - offset < size) {
    const std::string what = "sample " + Num(cur_.sample) + " (chunk " + Num(cur_.chunk + 1) + " of " +
                             stco_.Name() + ") of " + Num(size) + " bytes at offset " + Num(offset) +
                             " lies past the end of the file (" + Num(size_) + " bytes)";
    if (options_.salvage) {
      // cutShort_ ends the walk without an error, and framesBefore is the number of samples handed
      // out so far. This record replaces one made at the open, until Rewind puts that back.
      cutShort_ = true;
      damage_.cut = MovieDamage::Event{true, offset, cur_.sample, what};
      return false;
    }
    return Fail(what);
  }
  bool key = true;
  // An 'stss' that is present but empty marks no frame, since nextSync stays 0 and sample numbers
  // start at 1. With entries 1 and 13, the samples with index 0 and 12 are the key frames.
  if (stss_.present) {
    const uint32_t number = cur_.sample + 1;
    key = number == cur_.nextSync;
    if (key) {
      cur_.lastSync = cur_.nextSync;
      cur_.nextSync = 0;
      if (++cur_.stssEntry < stss_.count) {
        const uint8_t* e;
        if (!Entry(stss_, &stssWindow_, cur_.stssEntry, &e)) return false;
        cur_.nextSync = Be32(e);
        // Also refuses 0, which would otherwise read as no entry left.
        if (cur_.nextSync <= cur_.lastSync) {
          return Fail(stss_.Name() + ": entry " + Num(cur_.stssEntry) + " (sample " + Num(cur_.nextSync) +
                      ") does not come after entry " + Num(cur_.stssEntry - 1) + " (sample " + Num(cur_.lastSync) +
                      ")");
        }
      }
    } else if (cur_.nextSync != 0 && cur_.nextSync < number) {
      return Fail(stss_.Name() + ": entry " + Num(cur_.stssEntry) + " (sample " + Num(cur_.nextSync) +
                  ") does not come after entry " + Num(cur_.stssEntry - 1));
    }
  }
  // Samples of a chunk lie back to back: with the chunk at 1000 and sizes 300 and 200, the second
  // starts at 1300. The sum cannot wrap, as it was checked against the file's size.
  cur_.chunkPos = offset + size;
  --cur_.leftInChunk;
  ++cur_.sample;
  chunk->kind = MovieChunk::kFrame;
  chunk->offset = offset;
  chunk->size = size;
  chunk->keyframe = key;
  return true;
}

bool Reader::View(const MovieChunk& chunk, const uint8_t** data) {
  return file_->View(chunk.offset, chunk.size, data) || Fail(file_->error());
}

// Copies what View finds, so *out is touched only once the data has been read. The exceptions a
// failed assign can throw are turned into an ordinary error, as callers look at the result and
// error().
bool Reader::Read(const MovieChunk& chunk, std::vector<uint8_t>* out) {
  const uint8_t* data = nullptr;
  if (!View(chunk, &data)) return false;
  try {
    out->assign(data, data + chunk.size);
  } catch (const std::bad_alloc&) {
    return Fail("no memory for a sample of " + Num(chunk.size) + " bytes at offset " + Num(chunk.offset));
  } catch (const std::length_error&) {
    return Fail("no memory for a sample of " + Num(chunk.size) + " bytes at offset " + Num(chunk.offset));
  }
  return true;
}

// Walks the top-level atoms to the file's end before parsing, so 'moov' may stand before or after
// the media data, and an atom cut short is known by then. The first 'moov' is the one used.
bool Reader::Init() {
  if (size_ == 0) return Fail("empty file");
  Atom moov;
  bool haveMoov = false;
  const Parent file{0, 0, size_};
  for (uint64_t pos = 0; size_ - pos >= 8;) {
    Atom a;
    if (!ReadAtom(pos, file, &a)) return false;
    pos = a.end();
    if (!haveMoov && a.type == kMoov) {
      moov = a;
      haveMoov = true;
    }
  }
  if (!haveMoov) return Fail("no movie header: the file has no 'moov' atom");
  if (!ParseMoov(moov)) return false;
  // The first sample is checked now, so that a movie whose tables point nowhere is refused
  // when it is opened.
  MovieChunk first;
  // False without failed_ is accepted: there are no samples or, when salvaging, the very first one
  // is cut. Rewind then undoes what this trial changed.
  if (!Next(&first) && failed_) return false;
  Rewind();
  return true;
}

}  // namespace

// Recognises a file by the type of its first atom. Size 0 (to the end of the file) and 1 (a 64-bit
// size follows) are special values; 2 to 7 are refused, as the header alone takes 8 bytes.
bool QuickTimeReader::Sniff(const uint8_t* head, size_t n) {
  if (n < 8) return false;
  const uint32_t size = Be32(head);
  const FourCC type = TypeAt(head + 4);
  if (size != 0 && size != 1 && size < 8) return false;
  return type == kFtyp || type == kMoov || type == kMdat || type == kFree || type == kSkip || type == kWide ||
         type == kPnot || type == kJunk;
}

std::unique_ptr<QuickTimeReader> QuickTimeReader::Open(std::unique_ptr<FileSource> file, std::string* error,
                                                       const QtOpenOptions& options) {
  auto reader = std::make_unique<Reader>(std::move(file), options);
  if (!reader->Init()) {
    *error = reader->error();
    return nullptr;
  }
  error->clear();
  return reader;
}

std::unique_ptr<QuickTimeReader> QuickTimeReader::Open(const std::string& path, std::string* error,
                                                       const QtOpenOptions& options) {
  std::unique_ptr<FileSource> file = FileSource::Open(path, error);
  if (file == nullptr) return nullptr;
  return Open(std::move(file), error, options);
}

}  // namespace vuro
