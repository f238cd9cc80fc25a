// PNG output: one picture per frame, encoded on worker threads while later frames decode,
// each named as soon as it is complete; and the libpng encoding itself (also used by the
// contact sheet).
#include <errno.h>
#include <png.h>
#include <setjmp.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "convert.h"
#include "writers.h"

namespace vuro {

namespace {

// Frames waiting for or in encoding take at most this much memory (at least one frame),
// whatever the frame size and the number of threads.
constexpr size_t kMaxQueuedBytes = size_t{256} << 20;

// What the write callback saw, for the message: libpng's own text for a failed write
// says nothing about why.
struct PngSink {
  FILE* file;
  int writeErrno = 0;
};

void PngWrite(png_structp png, png_bytep data, size_t size) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (fwrite(data, 1, size, sink->file) != size) {
    sink->writeErrno = errno != 0 ? errno : EIO;
    png_error(png, "write failed");
  }
}

void PngFlush(png_structp) {}

[[noreturn]] void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarn(png_structp, png_const_charp) {}

// Kept apart from anything with a destructor, as longjmp skips them. 0, or the errno of a
// failed write, or -1 for a failure of libpng's own.
int EncodePng(PngSink* sink, const uint8_t* rgb, uint32_t width, uint32_t height, int level) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngWarn);
  if (png == nullptr) return -1;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return sink->writeErrno != 0 ? sink->writeErrno : -1;
  }
  png_set_write_fn(png, sink, PngWrite, PngFlush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, level <= kPngPlainRowsUpTo ? PNG_FILTER_NONE : PNG_ALL_FILTERS);
  png_write_info(png, info);
  const size_t stride = size_t{width} * 3;
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(rgb + y * stride));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return 0;
}

class PngWriter : public Writer {
 public:
  PngWriter(std::string target, const WriterOptions& options)
      : target_(std::move(target)), level_(std::clamp(options.pngLevel, 0, 9)),
        threads_(std::max(1u, options.threads)) {}
  ~PngWriter() override { Stop(); }

  Status Begin(const StreamDesc& stream) override {
    Stop();
    layout_ = stream.layout;
    const bool several = stream.last > stream.first;
    if (!HasFramePattern(target_) && several)
      return Status::Usage(target_ + ": several PNG frames need a folder or numbered names: a "
                                     "trailing / makes a folder (-o frames/), a %d numbers the "
                                     "files (-o f_%04d.png)");
    // Every name is checked before the first frame is decoded: an input or a file that may
    // not be replaced stops the run before anything is written.
    skip_.clear();
    skipped_ = 0;
    kept_ = 0;
    sequence_ = several || HasFramePattern(target_);
    for (uint64_t i = stream.first; i <= stream.last; ++i) {
      std::string name;
      if (!NameOf(static_cast<uint32_t>(i), &name)) return Status::Usage(target_ + ": bad frame-number pattern");
      bool skip = false;
      Status s = CheckTarget(name, &skip);
      if (!s.ok()) return s;
      if (skip) skip_.insert(static_cast<uint32_t>(i));
    }
    jobs_.clear();
    spare_.clear();
    failed_ = Status::Ok();
    taken_ = 0;
    inFlight_ = 0;
    stop_ = false;
    const uint64_t frames = uint64_t{stream.last} - stream.first + 1;
    const size_t workers = static_cast<size_t>(std::min<uint64_t>(threads_, frames));
    queueLimit_ = std::max<size_t>(1, std::min(2 * workers, kMaxQueuedBytes / std::max<size_t>(1, layout_.bufferBytes)));
    if (workers <= 1) {
      rgb_.resize(RgbBytes(layout_));
      return Status::Ok();
    }
    for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
    return Status::Ok();
  }

  Status Frame(uint32_t index, const uint8_t* frame) override {
    std::string name;
    if (!NameOf(index, &name)) return Status::Usage(target_ + ": bad frame-number pattern");
    if (skip_.count(index) != 0) {
      ++skipped_;
      return Status::Ok();
    }
    if (workers_.empty()) {
      Job job;
      job.name = std::move(name);
      ToRgb(layout_, frame, rgb_.data());
      return Encode(&job, rgb_.data());
    }
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return inFlight_ < queueLimit_ || !failed_.ok(); });
    if (!failed_.ok()) return failed_;
    std::vector<uint8_t> buffer;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    buffer.assign(frame, frame + layout_.bufferBytes);
    lock.lock();
    jobs_.emplace_back();
    Job& job = jobs_.back();
    job.index = index;
    job.name = std::move(name);
    job.frame = std::move(buffer);
    ++inFlight_;
    work_.notify_one();
    return Status::Ok();
  }

  Status Finish() override {
    Status s = Drain();
    if (s.ok()) jobs_.clear();
    return s;
  }

  // Frames not yet taken are dropped; those being encoded are finished and named (unless
  // a signal has closed renames), and finished ones stay.
  void Abort() override {
    Stop();
    jobs_.clear();
  }

  uint32_t skipped() const override { return skipped_; }
  uint32_t kept() const override { return kept_.load(); }
  bool wholeOrNothing() const override { return !sequence_; }

 private:
  bool NameOf(uint32_t index, std::string* name) const {
    if (!HasFramePattern(target_)) {
      *name = target_;
      return true;
    }
    return FormatFramePattern(target_, index, name);
  }

  struct Job {
    uint32_t index = 0;
    std::string name;
    std::vector<uint8_t> frame;  // the module's output, until encoded
    OutputFile file;
    bool done = false;
  };

  // Compresses one frame into its file and names it: a frame once written is kept
  // whatever happens to the rest of the run.
  Status Encode(Job* job, const uint8_t* rgb) {
    Status s = job->file.Create(job->name);
    if (s.ok()) s = WritePngRgb(&job->file, rgb, layout_.width, layout_.height, level_);
    if (s.ok()) s = job->file.Commit();
    if (s.ok()) kept_.fetch_add(1);
    return s;
  }

  void Work() {
    std::vector<uint8_t> rgb(RgbBytes(layout_));
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stop_ || taken_ < jobs_.size(); });
      if (stop_) return;
      // deque keeps its elements in place as more are added.
      Job& job = jobs_[taken_++];
      lock.unlock();
      ToRgb(layout_, job.frame.data(), rgb.data());
      const Status s = Encode(&job, rgb.data());
      lock.lock();
      spare_.push_back(std::move(job.frame));
      job.done = true;
      // The first failure in frame order is the one reported.
      if (!s.ok() && (failed_.ok() || job.index < failedIndex_)) {
        failed_ = s;
        failedIndex_ = job.index;
      }
      // Finished frames leave the queue, so a long run holds only those in flight.
      while (taken_ > 0 && jobs_.front().done) {
        jobs_.pop_front();
        --taken_;
      }
      --inFlight_;
      room_.notify_all();
    }
  }

  // Waits for every queued frame; the first failure, if any.
  Status Drain() {
    if (workers_.empty()) return Status::Ok();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock, [this] { return inFlight_ == 0; });
    }
    Stop();
    return failed_;
  }

  // Ends the workers; frames not yet taken are left unencoded.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  std::string target_;
  int level_;
  unsigned threads_;
  FrameLayout layout_;
  std::vector<uint8_t> rgb_;  // without workers
  // The frames queued or being encoded, in order.
  std::deque<Job> jobs_;
  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::vector<std::thread> workers_;
  std::vector<std::vector<uint8_t>> spare_;  // frame buffers to reuse
  size_t taken_ = 0, inFlight_ = 0, queueLimit_ = 1;
  bool stop_ = false;
  Status failed_;
  uint32_t failedIndex_ = 0;
  // Frames whose files exist and are kept (Overwrite::kSkip).
  std::set<uint32_t> skip_;
  uint32_t skipped_ = 0;
  std::atomic<uint32_t> kept_{0};
  bool sequence_ = false;
};

}  // namespace

std::unique_ptr<Writer> MakePngWriter(const std::string& target, const WriterOptions& options) {
  return std::make_unique<PngWriter>(target, options);
}

Status WritePngRgb(OutputFile* file, const uint8_t* rgb, uint32_t width, uint32_t height, int level) {
  if (file->stream() == nullptr) return Status::Output(file->finalPath() + ": not open");
  PngSink sink{file->stream()};
  const int rc = EncodePng(&sink, rgb, width, height, std::clamp(level, 0, 9));
  if (rc > 0 && file->isStdout()) StopIfStandardOutputClosed(rc);
  if (rc > 0) return Status::Output(file->finalPath() + ": write failed: " + strerror(rc));
  if (rc < 0) return Status::Output(file->finalPath() + ": PNG encoding failed");
  return Status::Ok();
}

}  // namespace vuro
