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
  explicit Reader(std::unique_ptr<FileSource> file)
      : file_(std::move(file)), chunks_(file_, info_), idx1_(file_, chunks_), openDml_(file_, chunks_),
        scan_(file_, chunks_) {}

  bool Init();

  const VideoStreamInfo& video() const override { return info_; }
  bool Next(MovieChunk* chunk) override {
    if (file_.failed()) return false;
    return Walker().Next(chunk);
  }
  void Rewind() override {
    Walker().Rewind();
    file_.ClearError();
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
  AviIndex index() const override { return index_; }

 private:
  IndexWalker& Walker() {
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

  RiffFile file_;
  VideoStreamInfo info_;
  VideoChunks chunks_;
  Idx1Walker idx1_;
  OpenDmlWalker openDml_;
  ScanWalker scan_;
  AviIndex index_ = AviIndex::kScan;
  Chunk movi_;
  Chunk idx1Chunk_;
};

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
  index_ = index;
  if (index == AviIndex::kIdx1Relative || index == AviIndex::kIdx1Absolute) {
    idx1_.Set(idx1Chunk_, index == AviIndex::kIdx1Relative ? movi_.data() : 0);
  }
  Rewind();
  MovieChunk first;
  const bool ok = Next(&first);
  const bool quiet = !file_.failed();
  Rewind();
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
  if (size - 8 < Le32(h + 4)) {
    return file_.Fail("the RIFF chunk at offset 0 claims " + Num(Le32(h + 4)) + " bytes, but the file has only " +
                      Num(size - 8) + " after its header (cut short?)");
  }
  Chunk riff;
  if (!file_.ReadChild(0, size, 0, 0, &riff)) return false;
  const uint64_t riffEnd = RiffFile::After(riff, size);

  Chunk hdrl;
  bool haveHdrl = false, haveMovi = false, haveIdx1 = false;
  for (uint64_t pos = 12; riff.end() - pos >= 8;) {
    Chunk c;
    if (!file_.ReadChild(pos, riff.end(), kAvi, 0, &c)) return false;
    pos = RiffFile::After(c, riff.end());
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
  if (!haveHdrl) return file_.Fail("no 'hdrl' list in the RIFF 'AVI ' chunk");
  if (!haveMovi) return file_.Fail("no 'movi' list in the RIFF 'AVI ' chunk");
  Chunk indx;
  bool haveIndx = false;
  if (!ParseHeaders(file_, hdrl, &info_, &indx, &haveIndx)) return false;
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
  MovieChunk first;
  Next(&first);  // fails the file with what the scan found wrong
  return false;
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

std::unique_ptr<AviReader> AviReader::Open(std::unique_ptr<FileSource> file, std::string* error) {
  auto reader = std::make_unique<Reader>(std::move(file));
  if (!reader->Init()) {
    *error = reader->error();
    return nullptr;
  }
  error->clear();
  return reader;
}

std::unique_ptr<AviReader> AviReader::Open(const std::string& path, std::string* error) {
  std::unique_ptr<FileSource> file = FileSource::Open(path, error);
  if (file == nullptr) return nullptr;
  return Open(std::move(file), error);
}

}  // namespace vuro
