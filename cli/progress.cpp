#include "progress.h"

#include <stdio.h>

#include "console.h"

namespace vuro::cli {

void Progress::Update(size_t file, uint32_t done, uint32_t total) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  done_[file] = done;
  total_[file] = total;
  const auto now = std::chrono::steady_clock::now();
  if (done < total && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  Draw();
}

void Progress::FileFinished() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ++filesDone_;
  Draw();
}

void Progress::Clear() {
  if (!enabled_ || !drawn_) return;
  std::lock_guard<std::mutex> lock(g_errMutex);
  fprintf(stderr, "\r\033[K");
  fflush(stderr);
}

void Progress::Draw() {
  uint64_t done = 0, total = 0;
  for (size_t i = 0; i < done_.size(); ++i) {
    done += done_[i];
    total += total_[i];
  }
  constexpr int kWidth = 30;
  const int filled = total == 0 ? 0 : static_cast<int>(done * kWidth / total);
  char bar[kWidth + 1];
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = 0;
  std::lock_guard<std::mutex> lock(g_errMutex);
  fprintf(stderr, "\r[%s] %llu/%llu frames, %zu/%zu files\033[K", bar, static_cast<unsigned long long>(done),
          static_cast<unsigned long long>(total), filesDone_, done_.size());
  fflush(stderr);
  drawn_ = true;
}

}  // namespace vuro::cli
