/*
 * Keeps frame counts per file and draws them as a single bar. Decoding threads report through
 * Update and FileFinished, which change the counts under mutex_ and call Draw with it still held.
 * Draw then takes g_errMutex for the write, so the locks are taken in the order mutex_,
 * g_errMutex. Clear takes only g_errMutex.
 */
#include "progress.h"

#include <stdio.h>

#include "console.h"
#include "counted.h"

namespace vuro::cli {

namespace {

// "0:07", "12:30", "1:02:03".
std::string Clock(double seconds) {
  // Adding a half rounds to the nearest second: 59.6 becomes 60 and shows as "1:00". Negative
  // times count as 0.
  const uint64_t s = seconds < 0 ? 0 : static_cast<uint64_t>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
             static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  else
    snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
             static_cast<unsigned long long>(s % 60));
  return text;
}

}  // namespace

void Progress::Update(size_t file, uint32_t done, uint32_t total) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  done_[file] = done;
  total_[file] = total;
  const auto now = std::chrono::steady_clock::now();
  // The counts are stored before this return, so a skipped redraw loses nothing. A file's last
  // frame gets past the limit, so its final count is drawn.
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
  if (!enabled_) return;
  // drawn_ is set by Draw() under g_errMutex, from whichever thread drew last.
  std::lock_guard<std::mutex> lock(g_errMutex);
  if (!drawn_) return;
  fprintf(stderr, "\r\033[K");
  fflush(stderr);
}

void Progress::Draw() {
  uint64_t done = 0, total = 0;
  size_t known = 0;
  for (size_t i = 0; i < done_.size(); ++i) {
    done += done_[i];
    total += total_[i];
    if (total_[i] != 0) ++known;
  }
  // Files not started yet are taken to be as long as the ones that have.
  const uint64_t expected = known == 0 ? total : total + total / known * (done_.size() - known);
  constexpr int kWidth = 30;
  // With three files, two of them known and totalling 300 frames, expected is 300 + 150 = 450; 90
  // frames done then fill 90 * 30 / 450 = 6 cells.
  const int filled = expected == 0 ? 0 : static_cast<int>(done * kWidth / expected);
  char bar[kWidth + 1];
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = 0;
  std::string line = std::string("\r[") + bar + "] " + std::to_string(done) + "/" + Counted(total, "frame");
  if (done_.size() > 1) line += ", " + std::to_string(filesDone_) + "/" + Counted(done_.size(), "file");
  // The rate and what is left appear once there is something to tell them from.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Requiring done above 0 also keeps the rate from being zero in the division below.
  if (done > 0 && secs >= 0.2) {
    const double rate = static_cast<double>(done) / secs;
    char text[64];
    snprintf(text, sizeof text, ", %.0f frames/s", rate);
    line += text;
    if (expected > done) line += ", " + Clock(static_cast<double>(expected - done) / rate) + " left";
  }
  std::lock_guard<std::mutex> lock(g_errMutex);
  // The line starts with a carriage return and ends by erasing to the right, so a shorter line
  // leaves no remains of a longer one.
  fprintf(stderr, "%s\033[K", line.c_str());
  fflush(stderr);
  drawn_ = true;
}

}  // namespace vuro::cli
