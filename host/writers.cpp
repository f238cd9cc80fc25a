/*
 * Turns decoded frames into one of several outputs behind the Writer interface, and expands
 * frame-number patterns into file names. MakeWriter picks the class for a format, with PNG handed
 * to MakePngWriter. In the file writers Begin() must come first, since it takes the stream's
 * layout and creates the output; Frame() then handles one picture, and Finish() commits the file
 * or Abort() discards it. MD5 lines gather in memory until Finish(), and writers that print them
 * share one mutex. FormatFramePattern and HasFramePattern both rest on ScanPattern.
 */
#include "writers.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <numeric>
#include <set>

#include "convert.h"
#include "md5.h"

namespace vuro {

namespace {

std::string ErrnoText() { return strerror(errno); }

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Finds the one conversion of a frame-number pattern: its start, length, width and
// whether it pads with zeros. Returns the number of conversions found.
int ScanPattern(const std::string& p, size_t* at, size_t* len, int* width, bool* zero) {
  // Each conversion overwrites the outputs, so they describe the pattern only when the result is
  // 1. "f_%04d.png" gives start 2, length 4, width 4 and zero padding.
  int found = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') continue;
    if (i + 1 < p.size() && p[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    const bool z = j < p.size() && p[j] == '0';
    if (z) ++j;
    // The bound on w keeps it from overflowing: "%1234d" stops at 123, finds '4' where 'd' must
    // stand, and is rejected.
    int w = 0;
    while (j < p.size() && p[j] >= '0' && p[j] <= '9' && w < 100) w = w * 10 + (p[j++] - '0');
    // A percent sign that starts neither "%%" nor a %d conversion, such as "%s" or one at the end,
    // spoils the whole pattern. Callers test for exactly 1, so -1 counts as no pattern.
    if (j >= p.size() || p[j] != 'd') return -1;
    *at = i;
    *len = j + 1 - i;
    *width = w;
    *zero = z;
    ++found;
    i = j;
  }
  return found;
}

class NullWriter : public Writer {
 public:
  Status Begin(const StreamDesc&) override { return Status::Ok(); }
  Status Frame(uint32_t, const uint8_t*) override { return Status::Ok(); }
  Status Finish() override { return Status::Ok(); }
  void Abort() override {}
};

class Y4mWriter : public Writer {
 public:
  explicit Y4mWriter(std::string target) : target_(std::move(target)) {}

  Status Begin(const StreamDesc& stream) override {
    layout_ = stream.layout;
    // Sized once for the stream, so Frame() can reuse the buffer for each picture.
    planes_.resize(Y4mFrameBytes(layout_));
    uint32_t num = stream.rate, den = stream.scale;
    // A stream with no usable rate is written as 25 frames per second, which also keeps the
    // divisor g from being 0.
    if (num == 0 || den == 0) {
      num = 25;
      den = 1;
    }
    // Puts the ratio in lowest terms: 50/2 becomes 25:1, while 30000/1001 stays as it is.
    const uint32_t g = std::gcd(num, den);
    Status s = file_.Create(target_);
    if (!s.ok()) return s;
    char header[160];
    // snprintf returns the length the full text needs, so a result of 160 or more means the header
    // was cut.
    const int n = snprintf(header, sizeof header, "YUV4MPEG2 W%u H%u F%u:%u Ip A1:1 %s %s\n",
                           layout_.width, layout_.height, num / g, den / g,
                           Y4mColourSpace(layout_), Y4mColourTags());
    // Never more than the buffer holds, whatever the fields grow to.
    if (n < 0 || static_cast<size_t>(n) >= sizeof header) return Status::Output(target_ + ": Y4M header too long");
    return file_.Write(header, static_cast<size_t>(n));
  }

  Status Frame(uint32_t, const uint8_t* frame) override {
    ToY4m(layout_, frame, planes_.data());
    // Y4M wants this marker line before the planes of each frame; the count 6 leaves out the
    // terminating null.
    Status s = file_.Write("FRAME\n", 6);
    if (s.ok()) s = file_.Write(planes_.data(), planes_.size());
    return s;
  }

  Status Finish() override { return file_.Commit(); }
  void Abort() override { file_.Discard(); }

 private:
  std::string target_;
  FrameLayout layout_;
  std::vector<uint8_t> planes_;
  OutputFile file_;
};

class RawWriter : public Writer {
 public:
  explicit RawWriter(std::string target) : target_(std::move(target)) {}

  Status Begin(const StreamDesc& stream) override {
    // Frames are written unconverted, so the buffer passed to Frame() must hold at least this many
    // bytes.
    bytes_ = stream.layout.bufferBytes;
    return file_.Create(target_);
  }
  Status Frame(uint32_t, const uint8_t* frame) override { return file_.Write(frame, bytes_); }
  Status Finish() override { return file_.Commit(); }
  void Abort() override { file_.Discard(); }

 private:
  std::string target_;
  size_t bytes_ = 0;
  OutputFile file_;
};

// Lines for standard output are held until the stream is complete, so that files
// decoded side by side never mix their lines and a failed file prints none.
std::mutex g_stdoutMutex;

class Md5Writer : public Writer {
 public:
  Md5Writer(std::string target, std::string* sink) : target_(std::move(target)), sink_(sink) {}

  Status Begin(const StreamDesc& stream) override {
    layout_ = stream.layout;
    name_ = BaseName(stream.input);
    pixels_.resize(ChecksumBytes(layout_));
    lines_.clear();
    if (ToStdout()) return Status::Ok();
    return file_.Create(target_);
  }

  Status Frame(uint32_t index, const uint8_t* frame) override {
    const size_t n = ToChecksumBytes(layout_, frame, pixels_.data());
    // For input "movies/clip.avi", frame 7 adds "clip.avi 7 " and the hex digest of the n
    // converted bytes.
    lines_ += name_ + " " + std::to_string(index) + " " + Md5Hex(pixels_.data(), n) + "\n";
    return Status::Ok();
  }

  Status Finish() override {
    // The sink goes before printing. This append takes no lock, so writers running side by side
    // need separate strings.
    if (ToStdout() && sink_ != nullptr) {
      *sink_ += lines_;
      return Status::Ok();
    }
    if (ToStdout()) {
      std::lock_guard<std::mutex> lock(g_stdoutMutex);
      // Flushing while the lock is held brings a write error out here, where it can still be
      // returned to the caller.
      if (fwrite(lines_.data(), 1, lines_.size(), stdout) != lines_.size() || fflush(stdout) != 0)
        return Status::Output("standard output: " + ErrnoText());
      return Status::Ok();
    }
    Status s = file_.Write(lines_.data(), lines_.size());
    // The file is committed only once all lines are written; after a failed write it stays
    // uncommitted for Abort() to discard.
    if (s.ok()) s = file_.Commit();
    return s;
  }

  void Abort() override {
    lines_.clear();
    file_.Discard();
  }

 private:
  bool ToStdout() const { return target_.empty() || target_ == "-"; }
  std::string target_;
  std::string* sink_;
  std::string name_;
  FrameLayout layout_;
  std::vector<uint8_t> pixels_;
  std::string lines_;
  OutputFile file_;
};

}  // namespace

bool ParseOutputFormat(const std::string& text, OutputFormat* format) {
  static const struct {
    const char* name;
    OutputFormat format;
  } kNames[] = {{"png", OutputFormat::kPng}, {"y4m", OutputFormat::kY4m},
                {"raw", OutputFormat::kRaw}, {"md5", OutputFormat::kMd5},
                {"null", OutputFormat::kNull}};
  // The match is exact and case-sensitive, and *format is left untouched when nothing matches.
  for (const auto& n : kNames) {
    if (text == n.name) {
      *format = n.format;
      return true;
    }
  }
  return false;
}

const char* OutputFormatName(OutputFormat format) {
  switch (format) {
    case OutputFormat::kPng:
      return "png";
    case OutputFormat::kY4m:
      return "y4m";
    case OutputFormat::kRaw:
      return "raw";
    case OutputFormat::kMd5:
      return "md5";
    case OutputFormat::kNull:
      return "null";
  }
  return "";
}

std::unique_ptr<Writer> MakeWriter(OutputFormat format, const std::string& target,
                                   const WriterOptions& options) {
  switch (format) {
    case OutputFormat::kPng:
      return MakePngWriter(target, options);
    case OutputFormat::kY4m:
      return std::make_unique<Y4mWriter>(target);
    case OutputFormat::kRaw:
      return std::make_unique<RawWriter>(target);
    case OutputFormat::kMd5:
      return std::make_unique<Md5Writer>(target, options.md5Lines);
    case OutputFormat::kNull:
      // Leaves the switch for the NullWriter below, which accepts frames and creates no file.
      break;
  }
  return std::make_unique<NullWriter>();
}

bool HasFramePattern(const std::string& pattern) {
  size_t at, len;
  int width;
  bool zero;
  return ScanPattern(pattern, &at, &len, &width, &zero) == 1;
}

std::string UnescapePercents(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    out += pattern[i];
    // Skips the second sign of a pair, so "100%%_%04d" becomes "100%_%04d".
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') ++i;
  }
  return out;
}

bool FormatFramePattern(const std::string& pattern, uint32_t number, std::string* out) {
  size_t at, len;
  int width;
  bool zero;
  // *out is written only on success.
  if (ScanPattern(pattern, &at, &len, &width, &zero) != 1) return false;
  // The width is a minimum: with "f_%04d.png", 7 gives "f_0007.png" and 12345 gives "f_12345.png".
  // The text on each side is unescaped only after the split, because unescaping "%%%d" first would
  // give "%%d" and lose the conversion.
  std::string digits = std::to_string(number);
  if (digits.size() < static_cast<size_t>(width))
    digits.insert(0, static_cast<size_t>(width) - digits.size(), zero ? '0' : ' ');
  *out = UnescapePercents(pattern.substr(0, at)) + digits + UnescapePercents(pattern.substr(at + len));
  return true;
}

}  // namespace vuro
