#include "quicktime_reader.h"

#include <new>
#include <stdexcept>

#include "quicktime_internal.h"

namespace vuro {

namespace qt {

bool Reader::ReadAt(uint64_t offset, void* buf, size_t n) {
  return file_->ReadAt(offset, buf, n) || Fail(file_->error());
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

}  // namespace qt

bool QuickTimeReader::Sniff(const uint8_t* head, size_t n) {
  using namespace qt;
  if (n < 8) return false;
  const uint32_t size = Be32(head);
  const FourCC type = FourCCAt(head + 4);
  if (size != 0 && size != 1 && size < 8) return false;
  return type == kFtyp || type == kMoov || type == kMdat || type == kFree || type == kSkip || type == kWide ||
         type == kPnot || type == kJunk;
}

std::unique_ptr<QuickTimeReader> QuickTimeReader::Open(std::unique_ptr<FileSource> file, std::string* error,
                                                       const QtOpenOptions& options) {
  auto reader = std::make_unique<qt::Reader>(std::move(file), options);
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
