#include "writers.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "convert.h"
#include "md5.h"

namespace vuro {

namespace {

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

// Frames converted on worker threads and handed back in order: the decoding thread copies
// each frame into a free slot and writes out, in frame order, the slots already converted;
// at most two slots per worker wait.
class OrderedConverter {
 public:
  using Convert = void (*)(const FrameLayout&, const uint8_t*, uint8_t*);
  ~OrderedConverter() { Stop(); }

  void Start(unsigned threads, const FrameLayout& layout, size_t outBytes, Convert convert) {
    Stop();
    layout_ = layout;
    convert_ = convert;
    submitted_ = taken_ = written_ = 0;
    stop_ = false;
    const size_t slots = std::max<size_t>(1, std::min<size_t>(
        2 * size_t{threads}, kMaxQueuedBytes / std::max<size_t>(1, layout.bufferBytes + outBytes)));
    slots_.assign(slots, Slot{});
    for (Slot& slot : slots_) {
      slot.in.resize(layout.bufferBytes);
      slot.out.resize(outBytes);
    }
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }

  // Queues a frame; first writes out whatever is ready, waiting for the oldest frame when
  // every slot is taken.
  template <typename Write>
  Status Submit(const uint8_t* frame, Write&& write) {
    Status s = WriteReady(slots_.size() - 1, write);
    if (!s.ok()) return s;
    Slot& slot = slots_[submitted_ % slots_.size()];
    memcpy(slot.in.data(), frame, layout_.bufferBytes);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.converted = false;
      ++submitted_;
    }
    work_.notify_one();
    return Status::Ok();
  }

  // Writes out every frame submitted.
  template <typename Write>
  Status Drain(Write&& write) { return WriteReady(0, write); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

 private:
  struct Slot {
    std::vector<uint8_t> in, out;
    bool converted = false;
  };
  // Kept within 256 MiB however large the frames.
  static constexpr size_t kMaxQueuedBytes = size_t{256} << 20;

  // Writes frames in order while more than `waiting` are outstanding, or while the oldest
  // is already converted.
  template <typename Write>
  Status WriteReady(size_t waiting, Write& write) {
    for (;;) {
      Slot* slot;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (written_ == submitted_) return Status::Ok();
        slot = &slots_[written_ % slots_.size()];
        if (submitted_ - written_ > waiting)
          done_.wait(lock, [slot] { return slot->converted; });
        else if (!slot->converted)
          return Status::Ok();
      }
      Status s = write(slot->out.data(), slot->out.size());
      if (!s.ok()) return s;
      std::lock_guard<std::mutex> lock(mutex_);
      ++written_;
    }
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stop_ || taken_ < submitted_; });
      if (stop_) return;
      Slot& slot = slots_[taken_++ % slots_.size()];
      lock.unlock();
      convert_(layout_, slot.in.data(), slot.out.data());
      lock.lock();
      slot.converted = true;
      done_.notify_all();
    }
  }

  FrameLayout layout_;
  Convert convert_ = nullptr;
  std::vector<Slot> slots_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  uint64_t submitted_ = 0, taken_ = 0, written_ = 0;
  bool stop_ = false;
};

class Y4mWriter : public Writer {
 public:
  Y4mWriter(std::string target, unsigned threads, bool always)
      : target_(std::move(target)), threads_(std::max(1u, threads)), always_(always) {}

  Status Begin(const StreamDesc& stream) override {
    layout_ = stream.layout;
    uint32_t num = stream.rate, den = stream.scale;
    if (num == 0 || den == 0) {
      num = 25;
      den = 1;
    }
    const uint32_t g = std::gcd(num, den);
    Status s = file_.Create(target_);
    if (!s.ok()) return s;
    char header[160];
    const int n = snprintf(header, sizeof header, "YUV4MPEG2 W%u H%u F%u:%u Ip A1:1 %s %s\n",
                           layout_.width, layout_.height, num / g, den / g,
                           Y4mColourSpace(layout_), Y4mColourTags());
    // Never more than the buffer holds, whatever the fields grow to.
    if (n < 0 || static_cast<size_t>(n) >= sizeof header) return Status::Output(target_ + ": Y4M header too long");
    s = file_.Write(header, static_cast<size_t>(n));
    if (!s.ok()) return s;
    const uint64_t frames = uint64_t{stream.last} - stream.first + 1;
    workers_ = static_cast<unsigned>(std::min<uint64_t>(threads_, frames));
    planes_.resize(Y4mFrameBytes(layout_));
    threaded_ = false;
    probed_ = 0;
    convertTime_ = otherTime_ = Clock::duration::zero();
    if (always_) StartWorkers(workers_);
    return Status::Ok();
  }

  Status Frame(uint32_t, const uint8_t* frame) override {
    if (threaded_) return converter_.Submit(frame, WriteFrame());
    if (workers_ <= 1 || probed_ > kProbeFrames) {
      ToY4m(layout_, frame, planes_.data());
      return WriteFrame()(planes_.data(), planes_.size());
    }
    // The first frames are converted here and timed against the rest of a frame's work
    // (reading and decoding it): where the conversion is the cheaper part, as with the
    // vector paths, handing frames to other threads costs more than it saves.
    const Clock::time_point start = Clock::now();
    if (probed_ > 0) otherTime_ += start - lastEnd_;
    ToY4m(layout_, frame, planes_.data());
    const Clock::time_point converted = Clock::now();
    if (probed_ > 0) convertTime_ += converted - start;
    Status s = WriteFrame()(planes_.data(), planes_.size());
    lastEnd_ = Clock::now();
    if (++probed_ > kProbeFrames && convertTime_ > otherTime_) {
      const auto other = std::max<int64_t>(1, otherTime_.count());
      const int64_t wanted = convertTime_.count() / other + 2;
      StartWorkers(static_cast<unsigned>(std::min<int64_t>(workers_, wanted)));
    }
    return s;
  }

  Status Finish() override {
    if (threaded_) {
      Status s = converter_.Drain(WriteFrame());
      converter_.Stop();
      if (!s.ok()) return s;
    }
    return file_.Commit();
  }
  void Abort() override {
    converter_.Stop();
    file_.Discard();
  }

 private:
  struct FrameOut {
    OutputFile* file;
    Status operator()(const uint8_t* planes, size_t size) const {
      Status s = file->Write("FRAME\n", 6);
      if (s.ok()) s = file->Write(planes, size);
      return s;
    }
  };
  FrameOut WriteFrame() { return FrameOut{&file_}; }

  void StartWorkers(unsigned workers) {
    if (workers <= 1) return;
    converter_.Start(workers, layout_, Y4mFrameBytes(layout_), ToY4m);
    threaded_ = true;
  }

  using Clock = std::chrono::steady_clock;
  // Frames timed before the choice; the first only starts the clock.
  static constexpr uint32_t kProbeFrames = 8;

  std::string target_;
  unsigned threads_;
  bool always_;
  unsigned workers_ = 1;
  bool threaded_ = false;
  uint32_t probed_ = 0;
  Clock::duration convertTime_{}, otherTime_{};
  Clock::time_point lastEnd_;
  FrameLayout layout_;
  std::vector<uint8_t> planes_;
  OrderedConverter converter_;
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

// md5: "NAME FRAME MD5" lines. framemd5: the conventional frame-checksum layout that
// fixity tools read: header lines, then "stream, dts, pts, duration, size, hash" per frame,
// times in the stream's own time base (one tick per frame), over the same bytes as md5.
class Md5Writer : public Writer {
 public:
  Md5Writer(std::string target, std::string* sink, bool conventional)
      : target_(std::move(target)), sink_(sink), conventional_(conventional) {}

  Status Begin(const StreamDesc& stream) override {
    layout_ = stream.layout;
    name_ = BaseName(stream.input);
    pixels_.resize(ChecksumBytes(layout_));
    lines_.clear();
    if (conventional_) {
      uint32_t num = stream.scale, den = stream.rate;  // seconds per frame
      if (num == 0 || den == 0) {
        num = 1;
        den = 25;
      }
      const uint32_t g = std::gcd(num, den);
      // No "#software" line: the same frames give the same file, whatever version wrote it.
      lines_ = "#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: " + std::to_string(num / g) + "/" +
               std::to_string(den / g) + "\n#media_type 0: video\n#codec_id 0: rawvideo\n#dimensions 0: " +
               std::to_string(layout_.width) + "x" + std::to_string(layout_.height) +
               "\n#sar 0: 1/1\n#stream#, dts,        pts, duration,     size, hash\n";
    }
    // Lines for standard output go to the caller's sink at Finish(), which prints them
    // once the stream is complete: files decoded side by side never mix their lines, and
    // a failed file prints none.
    if (ToStdout())
      return sink_ != nullptr ? Status::Ok() : Status::Output("standard output: no sink for the lines (md5Lines)");
    return file_.Create(target_);
  }

  Status Frame(uint32_t index, const uint8_t* frame) override {
    const size_t n = ToChecksumBytes(layout_, frame, pixels_.data());
    if (conventional_) {
      char line[128];
      snprintf(line, sizeof line, "0, %10u, %10u, %8u, %8zu, %s\n", index, index, 1u, n,
               Md5Hex(pixels_.data(), n).c_str());
      lines_ += line;
    } else {
      lines_ += name_ + " " + std::to_string(index) + " " + Md5Hex(pixels_.data(), n) + "\n";
    }
    return Status::Ok();
  }

  Status Finish() override {
    if (ToStdout()) {
      *sink_ += lines_;
      return Status::Ok();
    }
    Status s = file_.Write(lines_.data(), lines_.size());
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
  bool conventional_;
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
                {"framemd5", OutputFormat::kFrameMd5}, {"null", OutputFormat::kNull}};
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
    case OutputFormat::kFrameMd5:
      return "framemd5";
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
      return std::make_unique<Y4mWriter>(target, options.threads, options.alwaysThreaded);
    case OutputFormat::kRaw:
      return std::make_unique<RawWriter>(target);
    case OutputFormat::kMd5:
      return std::make_unique<Md5Writer>(target, options.md5Lines, false);
    case OutputFormat::kFrameMd5:
      return std::make_unique<Md5Writer>(target, options.md5Lines, true);
    case OutputFormat::kNull:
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
