// vuro decode: movies into pictures, a Y4M movie, the raw output or checksums; several
// files at once with -j.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "console.h"
#include "counted.h"
#include "pipeline.h"
#include "output_file.h"
#include "progress.h"
#include "writers.h"

namespace vuro::cli {

// Turns the decode command's arguments into a list of jobs, one per input with its own target, and
// runs them on one or more workers. Options, format, targets and name clashes are settled first,
// so a fault found there ends the run before a movie is decoded. The workers then take jobs by a
// shared counter, decode through DecodeMovie and note a fault per file. When several run at once,
// InOrder holds their text and prints it in the order of the job list. Once the workers have
// ended, the noted faults are folded into one exit code.
const char kDecodeHelp[] =
    "usage: vuro decode FILE... [-o OUT] [--format FORMAT] [--frames A:B] [-j N] [--png-level N]\n"
    "\n"
    "  -o OUT           where the output goes (see below)\n"
    "  --format FORMAT  png, y4m, raw, md5 or null; default from OUT's extension, png\n"
    "                   for a folder\n"
    "  --frames A:B     frames A to B inclusive, counted from 0 (A:, :B and A work too);\n"
    "                   decoding starts at the last key frame at or before A, as later\n"
    "                   frames build on it\n"
    "  -j N             decode N files at once, each with its own codec instance\n"
    "  --slot-wait S    seconds to wait for a free instance slot when all 16 are in use\n"
    "                   (default 30)\n"
    "  --png-level N    PNG compression from 0 (none) to 9 (smallest, slowest); default 1,\n"
    "                   fast. 4 and above also filter the rows: smaller files, several\n"
    "                   times the time\n"
    "  -y, --overwrite  replace outputs that exist (without it they are refused)\n"
    "  -n, --no-overwrite  keep outputs that exist and skip them, with a note\n"
    "  --strict         refuse a damaged file (cut short, broken index) instead of\n"
    "                   decoding the frames that are wholly in it\n"
    "\n"
    "Formats:\n"
    "  png   one picture per frame, 8-bit RGB, upright, cropped to the frame size. OUT is a\n"
    "        name with a %d for the frame number (f_%04d.png), a folder (gets\n"
    "        NAME_000000.png ... after the movie's name; a trailing / makes one), or a\n"
    "        plain name for one frame. Frames are encoded on all processors at once.\n"
    "  y4m   one YUV4MPEG2 movie in BT.601 studio-range YCbCr (the header says\n"
    "        XCOLORRANGE=LIMITED XCOLORMATRIX=BT601), from the same colours as png.\n"
    "        Cinepak: 4:2:0 (C420jpeg, chroma of each 2 x 2 block); Video 1 and RLE8:\n"
    "        4:4:4 (C444).\n"
    "  raw   the module's output buffer, frame after frame, exactly as decoded.\n"
    "  md5   one line per frame, \"NAME FRAME MD5\", to OUT or standard output. The MD5\n"
    "        covers the visible pixels top row first: 16-bit little-endian words for\n"
    "        Video 1 and RLE8, the module's own Y, U and V planes for Cinepak.\n"
    "  null  decode only, for timing.\n"
    "Several FILEs need OUT to be a folder (md5 may go to standard output).\n"
    "OUT - is standard output (y4m, raw, md5, or png of one frame). A regular file is\n"
    "written under a temporary name and renamed when complete (through a link, the\n"
    "file it leads to); a device or FIFO is written directly. No output may be an\n"
    "input. A damaged file gives what is wholly in it, with a warning and exit code 4.\n";

namespace {

// Takes what follows the last slash and cuts it at its last dot: "/m/clip.v2.avi" gives "clip.v2".
// A dot in first place stays, so ".avi" gives ".avi" and not an empty name.
std::string Stem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return base;
}

// stat follows links, so a link to a folder counts as one. A path that does not exist, or cannot
// be examined, is not a folder.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Job {
  std::string input;
  std::string target;
  OutputFormat format;
};

// With several files decoded at once, each file's messages and standard-output lines are
// held until every file before it is done, then printed: the output of two runs compares
// line for line, whatever finished first.
class InOrder {
 public:
  // What a worker leaves for printing: its md5 lines in out, its messages in err. The worker fills
  // these without a lock, as no other thread reads the text until Done has set the done flag.
  struct Held {
    std::string out, err;
    bool done = false;
    Fault fault = Fault::kNone;  // of printing out
  };
  InOrder(size_t files, Progress& progress) : held_(files), progress_(progress) {}
  // The reference stays valid for the whole run, as the vector gets its size in the constructor
  // and is not resized.
  Held& held(size_t i) { return held_[i]; }

  // File i is done: prints it and every done file after it up to the first not done.
  void Done(size_t i) {
    // Held while printing as well, so two workers that finish together cannot mix their files'
    // text. It also makes sure that the printing thread sees what another worker wrote into its
    // entry before setting done.
    std::lock_guard<std::mutex> lock(mutex_);
    held_[i].done = true;
    // With three files where the last finishes first, Done(2) prints nothing, as file 0 is not
    // done. Done(0) prints file 0 and stops at file 1; Done(1) then prints files 1 and 2.
    for (; next_ < held_.size() && held_[next_].done; ++next_) {
      Held& h = held_[next_];
      progress_.Clear();
      {
        std::lock_guard<std::mutex> errLock(g_errMutex);
        fputs(h.err.c_str(), stderr);
        fflush(stderr);
      }
      // fwrite may do no more than fill the buffer, and a full disk then shows at fflush, so both
      // are tested. The fault stays in the entry for RunDecode to add to the exit code, and the
      // files after it are still printed.
      if (!h.out.empty() && (fwrite(h.out.data(), 1, h.out.size(), stdout) != h.out.size() || fflush(stdout) != 0)) {
        SayError(std::string("standard output: ") + strerror(errno));
        h.fault = Fault::kOutput;
      }
      h.out.clear();
      h.err.clear();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Held> held_;
  // Index of the first file not printed yet; those before it are done and printed. Guarded by
  // mutex_.
  size_t next_ = 0;
  Progress& progress_;
};

}  // namespace

// The order of the checks matters: the format depends on whether OUT is a folder, the destination
// on the format, and the targets on both.
int RunDecode(const Args& a) {
  if (a.files.empty()) return Usage("decode needs at least one FILE", kDecodeHelp);
  DecodeOptions options;
  // Values are kept under the long name, so -j is found as --jobs and -o as --output.
  const std::string frames = a.get("--frames"), jobsText = a.get("--jobs"), slotWait = a.get("--slot-wait");
  const std::string out = a.get("--output"), formatName = a.get("--format");
  const bool haveOut = a.has("--output");
  if (!frames.empty() && !ParseFrameRange(frames, &options.range))
    return Usage("--frames takes A:B with A <= B, A:, :B or A", kDecodeHelp);
  uint32_t jobs = 1;
  if (!jobsText.empty() && !ParseCount(jobsText, 1, 256, &jobs))
    return Usage("-j takes a number from 1 to 256", kDecodeHelp);
  if (!slotWait.empty()) {
    char* end = nullptr;
    const double secs = strtod(slotWait.c_str(), &end);
    // Text left over after the number ("30s") is refused. The range test is written as a negation
    // so that "nan", for which both comparisons are false, is refused too. Fractions work: 0.5
    // gives 500 ms, and the upper bound gives 3600000, well within 32 bits.
    if (*end != 0 || !(secs >= 0 && secs <= 3600))
      return Usage("--slot-wait takes seconds from 0 to 3600", kDecodeHelp);
    options.driver.slotWaitMs = static_cast<uint32_t>(secs * 1000);
  }
  WriterOptions writerOptions;
  // Tests has() and not the text, so an empty value goes to ParseCount instead of counting as not
  // given.
  if (const std::string level = a.get("--png-level"); a.has("--png-level")) {
    uint32_t n = 0;
    if (!ParseCount(level, 0, 9, &n)) return Usage("--png-level takes a number from 0 to 9", kDecodeHelp);
    writerOptions.pngLevel = static_cast<int>(n);
  }
  // Only --verbose shows the module's share of the time.
  options.driver.timeModule = g_settings.verbose;

  const bool toStdoutArg = haveOut && out == "-";
  // The trailing slash lets a folder be named that does not exist yet; it is made further down.
  const bool outIsDir = haveOut && !toStdoutArg && (IsDirectory(out) || (!out.empty() && out.back() == '/'));
  // Stays PNG when OUT is a folder and no format is named. A file name must tell the format by its
  // extension, and standard output has no extension, so there --format is required.
  OutputFormat format = OutputFormat::kPng;
  if (!formatName.empty()) {
    if (!ParseOutputFormat(formatName, &format))
      return Usage("unknown format " + formatName + " (png, y4m, raw, md5, null)", kDecodeHelp);
  } else if (!haveOut) {
    return Usage("decode needs -o OUT, or --format md5 or null", kDecodeHelp);
  } else if (toStdoutArg) {
    return Usage("-o - (standard output) needs --format y4m, raw, md5 or png", kDecodeHelp);
  } else if (!outIsDir && !ParseOutputFormat(FileExtension(out), &format)) {
    return Usage("cannot tell the format from " + out + "; use --format", kDecodeHelp);
  }
  const bool needsOut = format == OutputFormat::kPng || format == OutputFormat::kY4m ||
                        format == OutputFormat::kRaw;
  if (needsOut && (!haveOut || out.empty()))
    return Usage(std::string("--format ") + OutputFormatName(format) + " needs -o OUT", kDecodeHelp);
  // Without -o, md5 lines go to standard output. The null format writes nothing, so for it -o -
  // has no effect.
  const bool toStdout = format != OutputFormat::kNull &&
                        (toStdoutArg || (format == OutputFormat::kMd5 && !haveOut));
  const bool toFolder = outIsDir && format != OutputFormat::kNull && !toStdout;
  // Several movies cannot share one output file; md5 lines can share standard output.
  if (a.files.size() > 1 && format != OutputFormat::kNull && !toFolder &&
      !(toStdout && format == OutputFormat::kMd5))
    return Usage(toStdout ? "with several FILEs, only md5 can go to standard output"
                          : "with several FILEs, -o must be a folder (a trailing / makes one: -o out/)",
                 kDecodeHelp);
  if (const int code = ApplyOutputRules(a, a.files, kDecodeHelp); code != 0) return code;
  options.salvage = !a.has("--strict");

  std::vector<Job> list;
  for (const std::string& input : a.files) {
    Job job{input, toStdout ? "-" : out, format};
    if (toFolder) {
      std::string dir = out;
      if (dir.back() != '/') dir += '/';
      if (format == OutputFormat::kPng) {
        std::string stem;  // a % in the movie's name must not read as a conversion
        // The target is used as a pattern, so a movie "50%.avi" becomes "50%%_%06d.png".
        for (const char c : Stem(input)) stem += c == '%' ? std::string("%%") : std::string(1, c);
        job.target = dir + stem + "_%06d.png";
      }
      else
        job.target = dir + Stem(input) + "." + OutputFormatName(format);
    }
    list.push_back(job);
  }
  // Two movies of one name would write the same files, the second over the first.
  if (toFolder) {
    // Compares each target with those before it: a/clip.avi and b/clip.mov both give clip and are
    // refused. This comes before the check for existing outputs, so a clash is refused even under
    // -n.
    for (size_t i = 0; i < list.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (list[i].target != list[j].target) continue;
        SayError(list[j].input + " and " + list[i].input + " would both write " +
                 (format == OutputFormat::kPng ? UnescapePercents(list[i].target) : list[i].target) +
                 "; decode them into different folders");
        return ExitCode(Fault::kUsage);
      }
    }
  }
  // A single output file is checked before anything is decoded; a PNG sequence checks its
  // names when its frame count is known, still before the first frame.
  const bool single = format == OutputFormat::kY4m || format == OutputFormat::kRaw ||
                      format == OutputFormat::kMd5 || (format == OutputFormat::kPng && !HasFramePattern(out) && !toFolder);
  std::vector<Job> kept;
  for (const Job& job : list) {
    bool skip = false;
    // A refused target ends the run at once, while one kept under -n drops its own job and the
    // others go on.
    const Status checked = single && job.target != "-" ? CheckTarget(job.target, &skip) : Status::Ok();
    if (!checked.ok()) {
      SayError(checked.message);
      return ExitCode(checked.fault);
    }
    if (skip) {
      Say("vuro: " + job.target + " exists and is kept (-n); " + job.input + " not decoded");
      continue;
    }
    kept.push_back(job);
  }
  // From here on an index counts the kept jobs, so faults, progress and InOrder are all sized by
  // the shortened list.
  list.swap(kept);
  if (list.empty()) return 0;  // every output exists and is kept
  // Comes after the checks above, so a run refused by them leaves no new folder behind. mkdir
  // makes one level: the parent folder must exist.
  if (toFolder && !IsDirectory(out) && mkdir(out.c_str(), 0777) != 0) {
    SayError(out + ": cannot create the folder: " + strerror(errno));
    return ExitCode(Fault::kOutput);
  }

  // Files decoded side by side share the processors for their PNG encoding.
  const size_t threads = std::min<size_t>(jobs, list.size());
  // With 8 usable cores and 3 files at once, each file gets 8 / 3 = 2 encoder threads. The lower
  // bound of 1 matters when more files run than there are cores. The divisor is at least 1, as
  // jobs is and the list is not empty here.
  writerOptions.pngThreads = std::max<unsigned>(1, UsableCores() / static_cast<unsigned>(threads));

  ModuleSet modules;
  Progress progress(list.size(), !g_settings.quiet && isatty(2));
  // A worker writes the element of its own file and no other, so no lock is needed; the elements
  // are read after the threads are joined.
  std::vector<Fault> faults(list.size(), Fault::kNone);
  std::atomic<size_t> next{0};
  const bool hold = threads > 1;
  InOrder inOrder(list.size(), progress);
  auto worker = [&]() {
    for (;;) {
      // The atomic step gives each index to one worker. A worker that draws an index past the end
      // stops, so running past the list's size does no harm.
      const size_t i = next.fetch_add(1);
      if (i >= list.size()) return;
      const Job& job = list[i];
      InOrder::Held& held = inOrder.held(i);
      WriterOptions mineOut = writerOptions;
      // A file decoded alone prints directly; side by side, its text is collected in its Held
      // entry until its turn.
      if (hold) {
        SetMessageSink(&held.err);
        mineOut.md5Lines = &held.out;
      }
      SetCurrentFile(&job.input);
      // Comes before decoding, as the verbose line below reports TonesHeard() for this file.
      ResetTones();
      DecodeOptions mine = options;
      if (progress.enabled()) {
        // The index is captured by value, since each file needs its own place in the shared
        // progress display. That is also why the options are copied per file.
        mine.progress = [&progress, i](uint32_t done, uint32_t total) {
          progress.Update(i, done, total);
        };
      }
      std::unique_ptr<Writer> writer = MakeWriter(job.format, job.target, mineOut);
      DecodeReport report;
      const auto start = std::chrono::steady_clock::now();
      const Status s = DecodeMovie(modules, job.input, *writer, mine, &report);
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      progress.FileFinished();
      if (Interrupted() != 0) {
        // The run stops; main exits with 128 + the signal and nothing more is said.
      } else if (!s.ok()) {
        progress.Clear();
        SayError(s.message);
        faults[i] = s.fault;
      } else {
        if (!report.warnings.empty()) {
          progress.Clear();
          for (const std::string& w : report.warnings) Say("vuro: warning: " + job.input + ": " + w);
          // The decoding succeeded, but the exit code must still tell of the damage. It is noted
          // as a fault of its own so that the ranking at the end can put it last.
          faults[i] = Fault::kDamage;
        }
        if (writer->skipped() != 0) {
          progress.Clear();
          Say("vuro: " + job.input + ": " + Counted(writer->skipped(), "frame file") + " kept (-n)");
        }
      }
      if (s.ok() && Interrupted() == 0 && !g_settings.quiet) {
        std::string line = job.input + ": " + Counted(report.framesWritten, "frame");
        // For pictures in a folder the line names the folder, as the target is a pattern and not a
        // file's name.
        if (job.format != OutputFormat::kNull && !toStdout)
          line += " -> " + (toFolder && job.format == OutputFormat::kPng ? out : job.target);
        if (g_settings.verbose) {
          char extra[256];
          snprintf(extra, sizeof extra,
                   " (%s via %s, %ux%u; %u decoded from frame %u in %.2f ms: module %.2f ms, "
                   "frame loop %.2f ms; ",
                   report.codec->name, report.codec->module, report.layout.width,
                   report.layout.height, report.framesDecoded, report.start, secs * 1e3,
                   report.moduleSeconds * 1e3, report.loopSeconds * 1e3);
          line += extra + Counted(report.paletteChanges, "palette change") + ": " +
                  Counted(report.paletteRecords, "record") + ", " + Counted(report.reopens, "reopen") +
                  ", " + Counted(TonesHeard(), "tone") + ")";
        }
        progress.Clear();
        Say(line);
      }
      SetCurrentFile(nullptr);
      // Must come before Done: once the entry is marked done, another worker may print and clear
      // it, so no message may still be on its way into it.
      SetMessageSink(nullptr);
      // Called after a failure or an interruption too. An entry not marked done would hold back
      // the text of the files after it.
      if (hold) inOrder.Done(i);
    }
  };
  // A single file at a time runs on the calling thread, without a pool.
  if (threads <= 1) {
    worker();
  } else {
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
  }
  progress.Clear();
  // A fault of any file outranks damage: 1, 2, 3 before 4.
  Fault worst = Fault::kNone;
  // Passes over damage at first, so with one damaged file and one unreadable file the result is
  // the unreadable file's fault. Among the other faults the greatest value wins.
  for (const Fault f : faults)
    if (f != Fault::kDamage && f > worst) worst = f;
  // Faults of printing held lines are known to InOrder alone, so they are added here. Without
  // side-by-side decoding they stay kNone.
  for (size_t i = 0; i < list.size(); ++i) worst = std::max(worst, inOrder.held(i).fault);
  if (worst == Fault::kNone)
    for (const Fault f : faults)
      if (f == Fault::kDamage) worst = f;
  return ExitCode(worst);
}

}  // namespace vuro::cli
