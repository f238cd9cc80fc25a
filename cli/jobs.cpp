#include "jobs.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "args.h"
#include "console.h"
#include "output_file.h"
#include "pipeline.h"
#include "progress.h"

namespace vuro::cli {

namespace {

// Prints each file's held lines once every file before it is done, so that two runs
// compare line for line whatever finished first.
class InOrder {
 public:
  struct Held {
    std::string err;
    FileOutcome outcome;
    bool done = false;
    Fault printFault = Fault::kNone;  // of printing the file's standard output
  };
  InOrder(size_t files, Progress& progress) : held_(files), progress_(progress) {}
  Held& held(size_t i) { return held_[i]; }

  void Done(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_[i].done = true;
    for (; next_ < held_.size() && held_[next_].done; ++next_) {
      Held& h = held_[next_];
      if (!h.err.empty()) {
        progress_.Clear();
        std::lock_guard<std::mutex> errLock(g_errMutex);
        fputs(h.err.c_str(), stderr);
        fflush(stderr);
      }
      const std::string& out = h.outcome.out;
      // After a failed write nothing more is written there (and said once); a reader that
      // has gone ends the run quietly.
      if (!out.empty() && (StandardOutputFailed() || fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
                           fflush(stdout) != 0)) {
        SayStandardOutputFault(StandardOutputFailed() ? 0 : errno);
        h.printFault = Fault::kOutput;
      }
      h.err.clear();
      h.outcome.out.clear();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Held> held_;
  size_t next_ = 0;
  Progress& progress_;
};

}  // namespace

int ReadRunOptions(const Args& a, const char* help, DecodeOptions* options, uint32_t* jobs) {
  const std::string jobsText = a.get("--jobs");
  *jobs = 1;
  if (a.has("--jobs") && !ParseCount(jobsText, 1, 256, jobs)) return Usage("-j takes a number from 1 to 256", help);
  if (const int code = ReadSlotWait(a, help, &options->driver.slotWaitMs); code != 0) return code;
  // Only --verbose shows the module's share of the time.
  options->driver.timeModule = g_settings.verbose;
  options->salvage = !a.has("--strict");
  return 0;
}

int ReadSlotWait(const Args& a, const char* help, uint32_t* ms) {
  if (a.has("--slot-wait") && !ParseSeconds(a.get("--slot-wait"), 3600, ms))
    return Usage("--slot-wait takes seconds from 0 to 3600 (such as 30 or 0.5)", help);
  return 0;
}

Fault WorstFault(const std::vector<Fault>& faults) {
  Fault worst = Fault::kNone;
  for (const Fault f : faults)
    if (f != Fault::kDamage && f > worst) worst = f;
  if (worst == Fault::kNone && std::find(faults.begin(), faults.end(), Fault::kDamage) != faults.end())
    worst = Fault::kDamage;
  return worst;
}

Fault RunFiles(size_t files, size_t threads, Progress& progress,
               const std::function<void(size_t i, FileOutcome* outcome)>& work) {
  InOrder inOrder(files, progress);
  std::atomic<size_t> next{0};
  const bool hold = threads > 1;
  auto worker = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      // After a signal no file is begun: the run ends with those under way, whose lines
      // (and any before them) are printed; none after the first not begun.
      if (i >= files || Interrupted() != 0) return;
      InOrder::Held& held = inOrder.held(i);
      if (hold) SetMessageSink(&held.err);
      work(i, &held.outcome);
      SetMessageSink(nullptr);
      inOrder.Done(i);
    }
  };
  if (threads <= 1) {
    worker();
  } else {
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
  }
  progress.Clear();
  std::vector<Fault> faults;
  for (size_t i = 0; i < files; ++i) {
    faults.push_back(inOrder.held(i).outcome.fault);
    faults.push_back(inOrder.held(i).printFault);
  }
  return WorstFault(faults);
}

}  // namespace vuro::cli
