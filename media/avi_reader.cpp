// The AVI reader: the top-level walk of RIFF 'AVI ', the choice of index, and the chunks'
// data through the file's read-ahead window.
#include "avi_reader.h"

#include <new>

#include "avi_internal.h"

namespace vuro {

namespace {

using namespace avi;

class Reader final : public AviReader {
 public:
  Reader(std::unique_ptr<FileSource> file, bool salvage)
      : file_(std::move(file)), chunks_(file_, info_), idx1_(file_, chunks_), openDml_(file_, chunks_),
        scan_(file_, chunks_) {
    file_.SetSalvage(salvage);
  }

  bool Init();

  const VideoStreamInfo& video() const override { return info_; }
  bool Next(MovieChunk* chunk) override;
  void Rewind() override {
    fallback_ = false;
    Walker().Rewind();
    scan_.Rewind();
    file_.ClearError();
    file_.damage() = openDamage_;
    given_ = false;
    lastOffset_ = lastEnd_ = 0;
    frames_ = 0;
  }
  bool Read(const MovieChunk& chunk, std::vector<uint8_t>* out) override;
  bool View(const MovieChunk& chunk, const uint8_t** data) override;
  bool IndexedFrameCount(uint32_t* frames) override {
    if (file_.failed() || (index_ != AviIndex::kIdx1Relative && index_ != AviIndex::kIdx1Absolute)) return false;
    return idx1_.CountFrames(frames);
  }
  bool DecodeStartFor(uint32_t frame, uint32_t* start) override;
  const std::string& error() const override { return file_.error(); }
  uint64_t fileSize() const override { return file_.size(); }
  const MovieDamage& damage() const override { return file_.damage(); }
  AviIndex index() const override { return index_; }
  KeyMarks keyMarks() const override {
    if (index_ == AviIndex::kScan) return KeyMarks::kNone;
    return fallback_ ? KeyMarks::kBeforeBreak : KeyMarks::kAll;
  }

 private:
  IndexWalker& Walker() {
    if (fallback_) return scan_;
    switch (index_) {
      case AviIndex::kIdx1Relative:
      case AviIndex::kIdx1Absolute:
        return idx1_;
      case AviIndex::kOpenDml:
        return openDml_;
      case AviIndex::kScan:
        break;
    }
    return scan_;
  }
  bool Try(AviIndex index);
  std::string CutNote();

  RiffFile file_;
  VideoStreamInfo info_;
  VideoChunks chunks_;
  Idx1Walker idx1_;
  OpenDmlWalker openDml_;
  ScanWalker scan_;
  AviIndex index_ = AviIndex::kScan;
  Chunk movi_;
  Chunk idx1Chunk_;
  // Salvage: what the open found, and where the walk is:
  // whether the index failed and a scan took over, the last chunk handed out, the frames so
  // far. While the open tries an index (trying_), a fault fails as in a strict reader.
  MovieDamage openDamage_;
  bool trying_ = false;
  bool fallback_ = false;
  bool given_ = false;
  uint64_t lastOffset_ = 0, lastEnd_ = 0;
  uint32_t frames_ = 0;
};

bool Reader::Next(MovieChunk* chunk) {
  for (;;) {
    if (file_.failed()) return false;
    if (Walker().Next(chunk)) {
      // The scan after a broken index passes over what the index gave; it cannot tell key
      // frames, so a seek starts at the index's last one.
      if (fallback_ && given_ && chunk->offset <= lastOffset_) continue;
      if (fallback_) chunk->keyframe = false;
      given_ = true;
      lastOffset_ = chunk->offset;
      lastEnd_ = chunk->offset + chunk->size;
      if (chunk->kind == MovieChunk::kFrame) ++frames_;
      return true;
    }
    if (file_.failed() && file_.salvage() && !trying_) {
      const uint64_t at = file_.failAt() != RiffFile::kNowhere ? file_.failAt() : lastEnd_;
      const std::string what = file_.what();
      file_.ClearError();
      if (!fallback_ && index_ != AviIndex::kScan) {
        MovieDamage::Event& e = file_.damage().brokenIndex;
        e = {true, at, frames_, what};
        fallback_ = true;
        scan_.Rewind();
        continue;
      }
      file_.NoteCut(at, what);
    }
    MovieDamage::Event& cut = file_.damage().cut;
    if (cut.happened) cut.framesBefore = frames_;
    return false;
  }
}

bool Reader::View(const MovieChunk& chunk, const uint8_t** data) {
  const uint64_t size = file_.size();
  if (chunk.offset > size || size - chunk.offset < chunk.size) {
    return file_.Fail("chunk data of " + Num(chunk.size) + " bytes at offset " + Num(chunk.offset) +
                      " lies outside the file (" + Num(size) + " bytes)");
  }
  return file_.View(chunk.offset, chunk.size, data);
}

bool Reader::Read(const MovieChunk& chunk, std::vector<uint8_t>* out) {
  const uint8_t* data = nullptr;
  if (!View(chunk, &data)) return false;
  try {
    out->assign(data, data + chunk.size);
  } catch (const std::exception&) {  // bad_alloc, or length_error for a vector that cannot be so long
    return file_.Fail("no memory for a chunk of " + Num(chunk.size) + " bytes at offset " + Num(chunk.offset));
  }
  return true;
}

bool Reader::DecodeStartFor(uint32_t frame, uint32_t* start) {
  // A scan marks every frame a key frame, for want of flags.
  if (index_ != AviIndex::kScan) return KeyFrameByFlags(frame, start);
  *start = 0;
  Rewind();
  return true;
}

// Uses an index if its first chunk of the video stream is where it says.
bool Reader::Try(AviIndex index) {
  trying_ = true;
  index_ = index;
  if (index == AviIndex::kIdx1Relative || index == AviIndex::kIdx1Absolute) {
    idx1_.Set(idx1Chunk_, index == AviIndex::kIdx1Relative ? movi_.data() : 0);
  }
  Rewind();
  MovieChunk first;
  const bool ok = Next(&first);
  const bool quiet = !file_.failed();
  Rewind();
  trying_ = false;
  // A scan that found nothing is an empty movie, not a fault.
  return ok || (index == AviIndex::kScan && quiet);
}

bool Reader::Init() {
  const uint64_t size = file_.size();
  if (size == 0) return file_.Fail("empty file");
  uint8_t h[12];
  if (size < 12) {
    if (!file_.ReadAt(0, h, static_cast<size_t>(size))) return false;
    return file_.Fail(size >= 4 && Le32(h) == kRiff ? "too short for a RIFF header (" + Num(size) + " bytes)"
                                                    : "not a RIFF file (only " + Num(size) + " bytes)");
  }
  if (!file_.ReadAt(0, h, sizeof h)) return false;
  if (Le32(h) != kRiff) return file_.Fail("not a RIFF file (it starts with " + FourCCQuoted(Le32(h)) + ")");
  if (Le32(h + 8) != kAvi) return file_.Fail("a RIFF file of form " + FourCCQuoted(Le32(h + 8)) + ", not an AVI movie");
  Chunk riff;
  if (size - 8 < Le32(h + 4)) {
    const std::string what = "the RIFF chunk at offset 0 claims " + Num(Le32(h + 4)) +
                             " bytes, but the file has only " + Num(size - 8) + " after its header (cut short?)";
    if (!file_.salvage()) return file_.Fail(what);
    file_.NoteCut(size, what);
    riff = Chunk{0, kRiff, static_cast<uint32_t>(size - 8), kAvi, true};
  } else if (!file_.ReadChild(0, file_.WholeFile(), &riff)) {
    return false;
  }
  const uint64_t riffEnd = RiffFile::After(riff, size);

  Chunk hdrl;
  bool haveHdrl = false, haveMovi = false, haveIdx1 = false;
  ChildWalk top(RiffFile::ChildrenOf(riff));
  Chunk c;
  while (top.Next(file_, &c)) {
    if (!haveHdrl && c.IsList(kHdrl)) {
      hdrl = c;
      haveHdrl = true;
    } else if (!haveMovi && c.IsList(kMovi)) {
      movi_ = c;
      haveMovi = true;
    } else if (!haveIdx1 && c.id == kIdx1) {
      idx1Chunk_ = c;
      haveIdx1 = true;
    }
  }
  if (top.failed()) {
    // Salvage: a chunk cut short ends the file; what came before it is still read.
    if (!file_.salvage()) return false;
    file_.NoteCut(top.pos(), file_.what());
    file_.ClearError();
  }
  if (!haveHdrl) return file_.Fail("no 'hdrl' list in the RIFF 'AVI ' chunk" + CutNote());
  if (!haveMovi) return file_.Fail("no 'movi' list in the RIFF 'AVI ' chunk" + CutNote());
  openDamage_ = file_.damage();
  Chunk indx;
  bool haveIndx = false;
  if (!ParseHeaders(file_, hdrl, &info_, &indx, &haveIndx)) return false;
  // A cut idx1 holds only part of the index; the scan finds every chunk that is there.
  if (haveIdx1 && idx1Chunk_.clamped) haveIdx1 = false;
  scan_.Set(movi_, riffEnd);

  bool haveAvix = false;
  if (size - riffEnd >= 12) {
    if (!file_.ReadAt(riffEnd, h, sizeof h)) return false;
    haveAvix = Le32(h) == kRiff && Le32(h + 8) == kAvix;
  }
  if (haveIndx && openDml_.SetSuperIndex(indx) && Try(AviIndex::kOpenDml)) return true;
  Rewind();
  // idx1 covers only the first RIFF; with AVIX parts and no usable super index, scan.
  if (!haveAvix && haveIdx1 && (Try(AviIndex::kIdx1Relative) || Try(AviIndex::kIdx1Absolute))) return true;
  if (Try(AviIndex::kScan)) return true;
  index_ = AviIndex::kScan;
  trying_ = true;
  MovieChunk first;
  Next(&first);  // fails the file with what the scan found wrong
  trying_ = false;
  if (file_.salvage() && file_.damage().cut.happened)
    return file_.Fail("cut short before its first whole frame (at offset " + Num(file_.damage().cut.offset) +
                      "): " + file_.what());
  return false;
}

// For a refusal of a cut file: that it is cut.
std::string Reader::CutNote() {
  const MovieDamage::Event& cut = file_.damage().cut;
  return cut.happened ? " (the file is cut short at offset " + Num(cut.offset) + ")" : "";
}

}  // namespace

std::string AviReader::indexName() const {
  switch (index()) {
    case AviIndex::kIdx1Relative:
    case AviIndex::kIdx1Absolute:
      return "idx1";
    case AviIndex::kOpenDml:
      return "OpenDML";
    case AviIndex::kScan:
      return "none (chunks scanned)";
  }
  return "";
}

bool AviReader::Sniff(const uint8_t* head, size_t n) {
  return n >= 4 && head[0] == 'R' && head[1] == 'I' && head[2] == 'F' && head[3] == 'F';
}

std::unique_ptr<AviReader> AviReader::Open(std::unique_ptr<FileSource> file, std::string* error,
                                           const MovieOpenOptions& options) {
  auto reader = std::make_unique<Reader>(std::move(file), options.salvage);
  if (!reader->Init()) {
    *error = reader->error();
    return nullptr;
  }
  error->clear();
  return reader;
}

std::unique_ptr<AviReader> AviReader::Open(const std::string& path, std::string* error,
                                           const MovieOpenOptions& options) {
  std::unique_ptr<FileSource> file = FileSource::Open(path, error);
  if (file == nullptr) return nullptr;
  return Open(std::move(file), error, options);
}

}  // namespace vuro
