// The progress bar: one line on standard error for all files together, redrawn at most ten
// times a second, with the frames decoded so far, their rate and the time left.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace vuro::cli {

class Progress {
 public:
  Progress(size_t files, bool enabled)
      : done_(files), total_(files), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

  // Without a bar the frame loop is given no callback to make per frame.
  bool enabled() const { return enabled_; }

  void Update(size_t file, uint32_t done, uint32_t total);
  void FileFinished();
  // Removes the bar, so that a message can take its line.
  void Clear();

 private:
  void Draw();

  std::mutex mutex_;
  std::vector<uint32_t> done_;
  std::vector<uint32_t> total_;
  size_t filesDone_ = 0;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace vuro::cli
