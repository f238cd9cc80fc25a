// The vuro command line: facts about movies, decoding them through the codec modules
// into pictures or checksums, contact sheets, and a look at the modules and their slots.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cram_module.h"
#include "pipeline.h"
#include "rle_module.h"
#include "sheet.h"
#include "vuro_platform.h"
#include "writers.h"

using namespace vuro;

namespace {

// ---- Settings shared by every command ----

struct Global {
  bool quiet = false;
  bool verbose = false;
  bool waitTones = false;
};
// Filled by ParseArgs before a command starts; the worker threads only read it.
Global g;

// Guards stderr between Say and the progress bar, which can write from several threads at once.
std::mutex g_errMutex;

// Holds the lock for the whole line, so lines from different workers do not mix. Do not call it
// with g_errMutex held: the mutex is not recursive.
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_errMutex);
  fprintf(stderr, "%s\n", line.c_str());
}

void SayError(const std::string& message) { Say("vuro: " + message); }

// The enum values double as exit codes. Their order also matters, since commands take std::max
// over several files: an output fault (3) outranks an input fault (2).
int ExitCode(Fault f) { return static_cast<int>(f); }

// The movie a thread is decoding, so that tones can be told apart by file.
thread_local const std::string* t_currentFile = nullptr;
// Tones heard on this thread. CmdDecode sets it to zero before each movie and prints it in the
// verbose summary.
thread_local uint32_t t_tones = 0;

// Finds the movie and the counter through thread-local variables, so it has to run on the thread
// that is decoding. With --tones=wait it holds that thread up for the length of the tone; other
// workers go on.
void ToneSink(ULONG hz, ULONG ms, void*) {
  ++t_tones;
  if (g.verbose) {
    const std::string file = t_currentFile != nullptr ? *t_currentFile + ": " : "";
    Say(file + "tone " + std::to_string(hz) + " Hz for " + std::to_string(ms) + " ms" +
        (g.waitTones ? "" : " (not waited for)"));
  }
  if (g.waitTones) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Applies the environment before any command touches a module. An empty variable counts as unset.
// Fails only on a refused namespace, with the message in *error.
bool SetUpPlatform(std::string* error) {
  if (const char* ns = getenv("VURO_NAMESPACE"); ns != nullptr && ns[0] != 0) {
    if (PlatSetNamespace(ns) != 0) {
      *error = std::string("VURO_NAMESPACE: \"") + ns +
               "\" is not a valid namespace (1 to 40 of A-Z a-z 0-9 _ -)";
      return false;
    }
  }
  if (const char* path = getenv("VURO_MODULE_PATH"); path != nullptr && path[0] != 0) {
    PlatSetModulePath(path);
  } else {
    // Without VURO_MODULE_PATH the modules are looked for relative to the program itself, not to
    // the current folder.
    char exe[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. If the
    // call fails, no path is set here.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      std::string dir(exe, static_cast<size_t>(n));
      // Keeps the slash: /opt/vuro/bin/vuro becomes /opt/vuro/bin/, and the path
      // /opt/vuro/bin/../modules.
      dir.erase(dir.find_last_of('/') + 1);
      PlatSetModulePath((dir + "../modules").c_str());
    }
  }
  PlatSetToneSink(ToneSink, nullptr);
  return true;
}

// ---- Help ----

const char kMainHelp[] =
    "usage: vuro COMMAND [OPTIONS] ...\n"
    "\n"
    "Commands:\n"
    "  info FILE...            codec, module, size, depth, frames, rate, duration,\n"
    "                          key frames and palette changes of each movie\n"
    "  decode FILE... -o OUT   decode frames into PNG, Y4M, raw or MD5 output\n"
    "  sheet FILE -o OUT.png   contact sheet of evenly spaced frames\n"
    "  modules                 load each codec module and show its display name\n"
    "  slots                   system-wide instance slots in use of VUROMSVC and VURORLE\n"
    "\n"
    "Options of every command:\n"
    "  --quiet                 no progress bar and no summary lines\n"
    "  --verbose               more detail, including the modules' tones\n"
    "  --tones=wait|report     wait for the modules' tones (wait) or only report them\n"
    "                          with --verbose (report, the default)\n"
    "  --help                  help for a command: vuro COMMAND --help\n"
    "\n"
    "Exit codes: 0 success, 1 usage, 2 bad or unsupported input, 3 output not written.\n"
    "Environment: VURO_MODULE_PATH (module folders, ':' separated; default\n"
    "<vuro's folder>/../modules), VURO_NAMESPACE (system-wide object namespace).\n";

const char kInfoHelp[] =
    "usage: vuro info FILE...\n"
    "Shows, for each movie: codec and module, frame size, bits per pixel, frame count\n"
    "(and the count the header declares), frame rate, duration, key frames, empty frames\n"
    "and palette changes.\n";

// Printed through a "%s" format, so the %d and %04d in the text come out as written.
const char kDecodeHelp[] =
    "usage: vuro decode FILE... [-o OUT] [--format FORMAT] [--frames A:B] [-j N]\n"
    "\n"
    "  -o OUT           where the output goes (see below)\n"
    "  --format FORMAT  png, y4m, raw, md5 or null; default from OUT's extension, png\n"
    "                   for a folder\n"
    "  --frames A:B     frames A to B inclusive, counted from 0 (A:, :B and A work too);\n"
    "                   earlier frames are still decoded, as later ones depend on them\n"
    "  -j N             decode N files at once, each with its own codec instance\n"
    "  --slot-wait S    seconds to wait for a free instance slot when all 16 are in use\n"
    "                   (default 30)\n"
    "\n"
    "Formats:\n"
    "  png   one picture per frame, 8-bit RGB, upright, cropped to the frame size. OUT is a\n"
    "        name with a %d for the frame number (f_%04d.png), a folder (gets\n"
    "        NAME_000000.png ... after the movie's name), or a plain name for one frame.\n"
    "  y4m   one YUV4MPEG2 movie. Cinepak: its own planes, 4:2:0, U before V. Video 1\n"
    "        and RLE8: 4:4:4 (C444), converted from RGB with BT.601 studio range.\n"
    "  raw   the module's output buffer, frame after frame, exactly as decoded.\n"
    "  md5   one line per frame, \"NAME FRAME MD5\", to OUT or standard output. The MD5\n"
    "        covers the visible pixels top row first: 16-bit little-endian words for\n"
    "        Video 1 and RLE8, the Y4M planes for Cinepak.\n"
    "  null  decode only, for timing.\n"
    "Several FILEs need OUT to be a folder (md5 may go to standard output).\n"
    "Output is written under a temporary name and renamed when complete.\n";

// The numbers in brackets repeat the defaults of SheetOptions and have to change with them.
const char kSheetHelp[] =
    "usage: vuro sheet FILE -o OUT.png [--count N] [--columns C] [--width W] [--frames A:B]\n"
    "\n"
    "  --count N     thumbnails, evenly spaced from the first to the last frame (12)\n"
    "  --columns C   thumbnails per row (4)\n"
    "  --width W     thumbnail width in pixels, at most the frame width (160)\n"
    "  --frames A:B  take the thumbnails from frames A to B only\n";

const char kModulesHelp[] =
    "usage: vuro modules\n"
    "Loads VUROCVID, VUROMSVC and VURORLE through the module loader and shows each\n"
    "one's display name, as its name queries give it.\n";

const char kSlotsHelp[] =
    "usage: vuro slots\n"
    "Lists the instance slots in use, across all processes, of VUROMSVC and VURORLE,\n"
    "whose instance tables are system-wide. Modules not loaded anywhere have none.\n";

// ---- Argument parsing ----

struct Args {
  // Option values stay text here, and each command parses and range-checks those it uses. Empty
  // text means not given, which leaves the command's default in place. When an option is repeated
  // the last value wins.
  std::vector<std::string> files;
  std::string out;
  // Tells a missing -o from one with an empty value, which "--output=" can produce.
  bool haveOut = false;
  std::string format;
  std::string frames;
  std::string jobs;
  std::string slotWait;
  std::string count, columns, width;
  bool help = false;
};

// Options taking a value: "--name value" or "--name=value"; "-o OUT", "-oOUT", "-j N".
bool ParseArgs(int argc, char** argv, int start, Args* a, std::string* error) {
  // Long options that take a value, each tied to the Args string it fills. --jobs and --output are
  // the long forms of -j and -o and share their strings.
  struct Valued {
    const char* name;
    std::string* target;
  } valued[] = {{"--format", &a->format}, {"--frames", &a->frames}, {"--slot-wait", &a->slotWait},
                {"--count", &a->count},   {"--columns", &a->columns}, {"--width", &a->width},
                {"--jobs", &a->jobs},     {"--output", &a->out}};
  // Set by "--", after which names that begin with a dash are taken as files too.
  bool onlyFiles = false;
  for (int i = start; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is a file name, not an option.
    if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
      a->files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyFiles = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      a->help = true;
      continue;
    }
    if (arg == "--quiet" || arg == "-q") {
      g.quiet = true;
      continue;
    }
    if (arg == "--verbose" || arg == "-v") {
      g.verbose = true;
      continue;
    }
    // A prefix test, so it sees both "--tones=wait", whose value starts at index 8, and "--tones
    // wait". Anything else, such as "--tones=" or "--tonesx", leaves v empty and ends in the error
    // below.
    if (arg.rfind("--tones", 0) == 0) {
      std::string v;
      if (arg.size() > 8 && arg[7] == '=') {
        v = arg.substr(8);
      } else if (arg == "--tones" && i + 1 < argc) {
        v = argv[++i];
      }
      if (v != "wait" && v != "report") {
        *error = "--tones takes wait or report";
        return false;
      }
      g.waitTones = v == "wait";
      continue;
    }
    // Long names have a dash as their second character, so --output and --jobs do not match here
    // and go on to the table.
    if (arg.rfind("-o", 0) == 0 || arg.rfind("-j", 0) == 0) {
      std::string* target = arg[1] == 'o' ? &a->out : &a->jobs;
      // The value is either the rest of the argument (-j4) or the whole next argument, even if
      // that begins with a dash.
      if (arg.size() > 2) {
        *target = arg.substr(2);
      } else if (i + 1 < argc) {
        *target = argv[++i];
      } else {
        *error = arg + " needs a value";
        return false;
      }
      if (target == &a->out) a->haveOut = true;
      continue;
    }
    bool matched = false;
    for (const Valued& v : valued) {
      const size_t n = strlen(v.name);
      // Only the start is compared so far; the character after the name decides below.
      if (arg.compare(0, n, v.name) != 0) continue;
      if (arg.size() == n) {
        if (i + 1 >= argc) {
          *error = arg + " needs a value";
          return false;
        }
        *v.target = argv[++i];
      } else if (arg[n] == '=') {
        *v.target = arg.substr(n + 1);
      } else {
        // The name is only the beginning of a longer word, such as --counts for --count. The
        // remaining entries are tried, and without a match the option is unknown.
        continue;
      }
      if (v.target == &a->out) a->haveOut = true;
      matched = true;
      break;
    }
    if (!matched) {
      *error = "unknown option " + arg;
      return false;
    }
  }
  return true;
}

// Accepts a decimal number from lo to hi. *value is written only on success.
bool ParseCount(const std::string& text, uint32_t lo, uint32_t hi, uint32_t* value) {
  // Nine digits reach at most 999999999, which fits in 32 bits, so strtoul cannot overflow on
  // digits alone.
  if (text.empty() || text.size() > 9) return false;
  char* end = nullptr;
  const unsigned long v = strtoul(text.c_str(), &end, 10);
  // strtoul would take a minus sign and wrap the number, so a leading one is refused. *end is
  // nonzero if text follows the digits, as in "12x".
  if (*end != 0 || text[0] == '-' || v < lo || v > hi) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Returns the exit code, so that a command can leave with "return Usage(...)".
int Usage(const std::string& message, const char* help) {
  SayError(message);
  fprintf(stderr, "%s", help);
  return ExitCode(Fault::kUsage);
}

// ---- Progress ----

// One line on stderr for all files together, redrawn at most ten times a second.
class Progress {
 public:
  // One slot per file in both vectors. The totals start at zero and become known as each file
  // reports, so the overall total can grow while files are being started.
  Progress(size_t files, bool enabled) : done_(files), total_(files), enabled_(enabled) {}

  // Without a bar the frame loop is given no callback to make per frame.
  bool enabled() const { return enabled_; }

  // done and total are the current values for this file, not increments. They are stored even when
  // the redraw is skipped, so the next drawing is up to date.
  void Update(size_t file, uint32_t done, uint32_t total) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    done_[file] = done;
    total_[file] = total;
    const auto now = std::chrono::steady_clock::now();
    // The time limit is shared by all files. A file's last update (done == total) gets past it, so
    // the bar does not stop short of the end.
    if (done < total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    Draw();
  }

  // Called for failed files as well, so the file count still reaches the total.
  void FileFinished() {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++filesDone_;
    Draw();
  }

  // Wipes the bar so that a message starts on an empty line. The next Update that draws brings it
  // back.
  void Clear() {
    if (!enabled_ || !drawn_) return;
    std::lock_guard<std::mutex> lock(g_errMutex);
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
  }

 private:
  // The caller holds mutex_, and g_errMutex is taken inside it. Keep that order: calling Update or
  // FileFinished with g_errMutex held could deadlock.
  void Draw() {
    uint64_t done = 0, total = 0;
    for (size_t i = 0; i < done_.size(); ++i) {
      done += done_[i];
      total += total_[i];
    }
    constexpr int kWidth = 30;
    // Rounds down, so the bar is full only when all known frames are done: 50 of 200 frames fill
    // 50 * 30 / 200 = 7 cells. A total of zero, before any file has reported, gives an empty bar.
    const int filled = total == 0 ? 0 : static_cast<int>(done * kWidth / total);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = 0;
    std::lock_guard<std::mutex> lock(g_errMutex);
    // No newline: \r goes back to the start of the line, and \033[K clears what a longer earlier
    // line left behind.
    fprintf(stderr, "\r[%s] %llu/%llu frames, %zu/%zu files\033[K", bar,
            static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
            filesDone_, done_.size());
    fflush(stderr);
    drawn_ = true;
  }

  // Guards the counters and last_, which all workers update.
  std::mutex mutex_;
  std::vector<uint32_t> done_;
  std::vector<uint32_t> total_;
  size_t filesDone_ = 0;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// ---- Commands ----

std::string Stem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  // Only the last extension goes: "clip.tar.avi" gives "clip.tar". A dot in first place is kept,
  // or ".avi" would give an empty name.
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return base;
}

// Lower case and without the dot, so OUT.PNG selects the same format as out.png. Empty if there is
// none.
std::string Extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "v1.2/out" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  // tolower is undefined for negative values, which a plain char above 127 can be; hence the cast.
  for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Follows symbolic links. A path that does not exist, or cannot be examined, counts as no
// directory.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* IndexName(AviIndex index) {
  switch (index) {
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

// Goes through all files even after a failure and returns the highest fault met. Errors go to
// stderr and facts to stdout.
int CmdInfo(const Args& a) {
  if (a.help) {
    printf("%s", kInfoHelp);
    return 0;
  }
  if (a.files.empty()) return Usage("info needs at least one FILE", kInfoHelp);
  Fault worst = Fault::kNone;
  bool firstFile = true;
  for (const std::string& path : a.files) {
    StreamFacts f;
    const Status s = ReadStreamFacts(path, &f);
    if (!s.ok()) {
      SayError(s.message);
      worst = std::max(worst, s.fault);
      continue;
    }
    // The blank line goes between printed reports, so a failed first file does not leave one at
    // the top.
    if (!firstFile) printf("\n");
    firstFile = false;
    const VideoStreamInfo& v = f.video;
    printf("%s\n", path.c_str());
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "'" + string + "'".
    std::string comp;
    // Small values are plain numbers, with no printable character in their low byte, so they are
    // shown in decimal and not as four characters.
    if (v.compression < 0x20) {
      comp = std::to_string(v.compression);
    } else {
      comp = "'";
      comp += FourCCText(v.compression);
      comp += '\'';
    }
    if (f.codec != nullptr)
      printf("  codec:            %s (compression %s), module %s\n", f.codec->name, comp.c_str(),
             f.codec->module);
    else
      printf("  codec:            none: %s\n", f.codecStatus.message.c_str());
    // Widened before the sign changes, because the most negative 32-bit height has no positive
    // counterpart in 32 bits.
    const int64_t h = v.height < 0 ? -int64_t{v.height} : v.height;
    printf("  size:             %d x %lld%s\n", v.width, static_cast<long long>(h),
           v.height < 0 ? " (top-down)" : "");
    // The temporary string lives until printf returns, so its c_str() may be passed directly.
    printf("  bits per pixel:   %u%s\n", v.bitCount,
           v.palette.empty() ? "" : (" (" + std::to_string(v.palette.size()) + " palette entries)").c_str());
    printf("  frames:           %u (header: %u)\n", f.frames, v.declaredFrames);
    // Both must be nonzero: scale divides here, and fps divides in the duration. For example
    // 30000/1001 gives 29.970 frames/s.
    if (v.rate != 0 && v.scale != 0) {
      const double fps = static_cast<double>(v.rate) / v.scale;
      printf("  rate:             %.3f frames/s (%u/%u)\n", fps, v.rate, v.scale);
      // Uses the frames found in the file, not the count the header declares.
      printf("  duration:         %.3f s\n", f.frames / fps);
    } else {
      printf("  rate:             unknown (%u/%u)\n", v.rate, v.scale);
    }
    printf("  key frames:       %u\n", f.keyFrames);
    if (f.emptyFrames != 0) printf("  empty frames:     %u (repeat the previous picture)\n", f.emptyFrames);
    printf("  palette changes:  %u\n", f.paletteChanges);
    if (g.verbose) {
      printf("  handler:          '%s'\n", FourCCText(v.handler).c_str());
      printf("  index:            %s\n", IndexName(f.index));
      printf("  file size:        %llu bytes\n", static_cast<unsigned long long>(f.fileSize));
    }
    // The facts were printed, but without a codec the movie cannot be decoded, so the exit code
    // still says bad input.
    if (f.codec == nullptr) {
      worst = std::max(worst, Fault::kInput);
    } else {
      FrameLayout layout;
      const int64_t absHeight = v.height < 0 ? -int64_t{v.height} : v.height;
      // The range checks stand before MakeLayout because its arguments are cast to unsigned: a
      // negative width would turn into a huge one.
      if (v.width <= 0 || absHeight <= 0 || v.width > int64_t{kMaxSide} || absHeight > int64_t{kMaxSide} ||
          !MakeLayout(f.codec->output, static_cast<uint32_t>(v.width),
                      static_cast<uint32_t>(absHeight), &layout)) {
        printf("  decodable:        no, the frame size is beyond the limits (%u per side, %llu MiB "
               "per frame)\n",
               kMaxSide, static_cast<unsigned long long>(kMaxFrameBytes >> 20));
        worst = std::max(worst, Fault::kInput);
      } else if (g.verbose) {
        printf("  output:           %u bytes per frame\n", layout.bufferBytes);
      }
    }
  }
  fflush(stdout);
  return ExitCode(worst);
}

// One movie to decode. The list is complete before the workers start and is not changed
// afterwards, so they can keep pointers into it.
struct Job {
  std::string input;
  std::string target;
  OutputFormat format;
};

// Checks all options first, then builds one Job per file and lets one or more workers take them
// from a shared list. A usage error therefore returns before any folder is made or any movie
// opened.
int CmdDecode(const Args& a) {
  if (a.help) {
    printf("%s", kDecodeHelp);
    return 0;
  }
  if (a.files.empty()) return Usage("decode needs at least one FILE", kDecodeHelp);
  DecodeOptions options;
  if (!a.frames.empty() && !ParseFrameRange(a.frames, &options.range))
    return Usage("--frames takes A:B with A <= B, A:, :B or A", kDecodeHelp);
  uint32_t jobs = 1;
  if (!a.jobs.empty() && !ParseCount(a.jobs, 1, 256, &jobs))
    return Usage("-j takes a number from 1 to 256", kDecodeHelp);
  if (!a.slotWait.empty()) {
    char* end = nullptr;
    const double secs = strtod(a.slotWait.c_str(), &end);
    // The condition is written as a negated range so that "nan", which strtod accepts, is refused:
    // every comparison with it is false.
    if (*end != 0 || !(secs >= 0 && secs <= 3600))
      return Usage("--slot-wait takes seconds from 0 to 3600", kDecodeHelp);
    // Whole milliseconds: 0.5 gives 500, and the upper limit of 3600 gives 3600000, well inside 32
    // bits.
    options.driver.slotWaitMs = static_cast<uint32_t>(secs * 1000);
  }
  // Only --verbose shows the module's share of the time.
  options.driver.timeModule = g.verbose;

  // A trailing slash marks a folder even if it does not exist yet; it is created further down.
  const bool outIsDir = a.haveOut && (IsDirectory(a.out) || (!a.out.empty() && a.out.back() == '/'));
  // An explicit --format wins. Without one, a folder keeps this PNG default, and any other OUT is
  // judged by its extension.
  OutputFormat format = OutputFormat::kPng;
  if (!a.format.empty()) {
    if (!ParseOutputFormat(a.format, &format))
      return Usage("unknown format " + a.format + " (png, y4m, raw, md5, null)", kDecodeHelp);
  } else if (!a.haveOut) {
    return Usage("decode needs -o OUT, or --format md5 or null", kDecodeHelp);
  } else if (!outIsDir && !ParseOutputFormat(Extension(a.out), &format)) {
    return Usage("cannot tell the format from " + a.out + "; use --format", kDecodeHelp);
  }
  const bool needsOut = format == OutputFormat::kPng || format == OutputFormat::kY4m ||
                        format == OutputFormat::kRaw;
  if (needsOut && (!a.haveOut || a.out.empty()))
    return Usage(std::string("--format ") + OutputFormatName(format) + " needs -o OUT", kDecodeHelp);
  // MD5 lines go to standard output if -o is missing or is "-". The other formats that write
  // something have been required to have an OUT by now.
  const bool toStdout = format == OutputFormat::kMd5 && (!a.haveOut || a.out == "-");
  // The null format writes nothing, so a folder given with it is neither created nor used.
  const bool toFolder = outIsDir && format != OutputFormat::kNull && !toStdout;
  // Several movies cannot share one output file.
  if (a.files.size() > 1 && format != OutputFormat::kNull && !toStdout && !toFolder)
    return Usage("with several FILEs, -o must be a folder", kDecodeHelp);
  // Makes only the last folder of the path; its parents must exist. The process's umask narrows
  // the mode.
  if (toFolder && !IsDirectory(a.out) && mkdir(a.out.c_str(), 0777) != 0) {
    SayError(a.out + ": cannot create the folder: " + strerror(errno));
    return ExitCode(Fault::kOutput);
  }

  std::vector<Job> list;
  for (const std::string& input : a.files) {
    // Without a folder the target is OUT as given. With one it is replaced below by a name made
    // from the movie's.
    Job job{input, a.out, format};
    if (toFolder) {
      std::string dir = a.out;
      if (dir.back() != '/') dir += '/';
      if (format == OutputFormat::kPng) {
        std::string stem;  // a % in the movie's name must not read as a conversion
        // A movie 50%.avi in folder out gives out/50%%_%06d.png, in which only the %06d is left to
        // take the frame number.
        for (const char c : Stem(input)) stem += c == '%' ? std::string("%%") : std::string(1, c);
        job.target = dir + stem + "_%06d.png";
      }
      else
        job.target = dir + Stem(input) + "." + OutputFormatName(format);
    }
    list.push_back(job);
  }

  // One set for the whole run, shared by all workers.
  ModuleSet modules;
  // A bar makes sense only on a terminal; with stderr sent to a file or pipe it is off, as with
  // --quiet.
  Progress progress(list.size(), !g.quiet && isatty(2));
  // One entry per file, written only by the worker that took that file and read after the join, so
  // it needs no lock.
  std::vector<Fault> faults(list.size(), Fault::kNone);
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    for (;;) {
      // The atomic step hands each index to one worker only. An index past the end tells the
      // worker that no files are left.
      const size_t i = next.fetch_add(1);
      if (i >= list.size()) return;
      const Job& job = list[i];
      // ToneSink reads this on the same thread, so it must be set before decoding begins.
      t_currentFile = &job.input;
      t_tones = 0;
      // A copy per movie, because the progress callback carries the file's own index.
      DecodeOptions mine = options;
      if (progress.enabled()) {
        // i is captured by value, as each turn of the loop has its own. progress outlives the
        // callback, since the workers are joined before it goes out of scope.
        mine.progress = [&progress, i](uint32_t done, uint32_t total) {
          progress.Update(i, done, total);
        };
      }
      std::unique_ptr<Writer> writer = MakeWriter(job.format, job.target);
      DecodeReport report;
      const auto start = std::chrono::steady_clock::now();
      const Status s = DecodeMovie(modules, job.input, *writer, mine, &report);
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Comes before the status is checked, so that failed files are counted too.
      progress.FileFinished();
      if (!s.ok()) {
        // Without this the message would be written onto the end of the bar.
        progress.Clear();
        SayError(s.message);
        faults[i] = s.fault;
      } else if (!g.quiet) {
        std::string line = job.input + ": " + std::to_string(report.framesWritten) + " frames";
        // The arrow is left out when there is no output file to name: null writes nothing and MD5
        // may go to standard output.
        if (job.format != OutputFormat::kNull && !(job.format == OutputFormat::kMd5 && toStdout))
          line += " -> " + (toFolder && job.format == OutputFormat::kPng ? a.out : job.target);
        if (g.verbose) {
          char extra[256];
          // snprintf cuts the text off at the size of extra. The codec is read from the report
          // only on this path, after a successful decode.
          snprintf(extra, sizeof extra,
                   " (%s via %s, %ux%u; %u decoded in %.2f ms: module %.2f ms, frame loop "
                   "%.2f ms; %u palette changes: %u records, %u reopens, %u tones)",
                   report.codec->name, report.codec->module, report.layout.width,
                   report.layout.height, report.framesDecoded, secs * 1e3,
                   report.moduleSeconds * 1e3, report.loopSeconds * 1e3, report.paletteChanges,
                   report.paletteRecords, report.reopens, t_tones);
          line += extra;
        }
        progress.Clear();
        Say(line);
      }
      // The job is over, so a later tone on this thread carries no file name.
      t_currentFile = nullptr;
    }
  };
  // More threads than files would have nothing to do: -j 8 with 3 files starts 3.
  const size_t threads = std::min<size_t>(jobs, list.size());
  // A single worker runs on the calling thread, without a pool.
  if (threads <= 1) {
    worker();
  } else {
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    // The workers use this function's locals by reference, so all must end before it returns and
    // before the faults are read.
    for (std::thread& t : pool) t.join();
  }
  progress.Clear();
  Fault worst = Fault::kNone;
  // One unreadable input (2) and one failed output (3) give exit code 3.
  for (const Fault f : faults) worst = std::max(worst, f);
  return ExitCode(worst);
}

// Decodes one movie on the calling thread, with a sheet writer in place of the writers of decode.
// The options and the output name are checked before the movie is opened.
int CmdSheet(const Args& a) {
  if (a.help) {
    printf("%s", kSheetHelp);
    return 0;
  }
  if (a.files.size() != 1) return Usage("sheet takes one FILE", kSheetHelp);
  if (!a.haveOut || a.out.empty()) return Usage("sheet needs -o OUT.png", kSheetHelp);
  SheetOptions sheet;
  // Zero is refused here, and on failure the function returns, so the SheetOptions default stays
  // only when the option is absent.
  if (!a.count.empty() && !ParseCount(a.count, 1, 1000, &sheet.thumbnails))
    return Usage("--count takes a number from 1 to 1000", kSheetHelp);
  if (!a.columns.empty() && !ParseCount(a.columns, 1, 100, &sheet.columns))
    return Usage("--columns takes a number from 1 to 100", kSheetHelp);
  if (!a.width.empty() && !ParseCount(a.width, 8, 4096, &sheet.thumbWidth))
    return Usage("--width takes a number from 8 to 4096", kSheetHelp);
  DecodeOptions options;
  if (!a.frames.empty() && !ParseFrameRange(a.frames, &options.range))
    return Usage("--frames takes A:B with A <= B, A:, :B or A", kSheetHelp);
  const std::string& input = a.files[0];
  t_currentFile = &input;
  Progress progress(1, !g.quiet && isatty(2));
  // File index 0, as this Progress has just one slot.
  if (progress.enabled())
    options.progress = [&progress](uint32_t done, uint32_t total) { progress.Update(0, done, total); };
  ModuleSet modules;
  std::unique_ptr<Writer> writer = MakeSheetWriter(a.out, sheet);
  DecodeReport report;
  const Status s = DecodeMovie(modules, input, *writer, options, &report);
  progress.Clear();
  t_currentFile = nullptr;
  if (!s.ok()) {
    SayError(s.message);
    return ExitCode(s.fault);
  }
  // Picks the frames again from the reported range to get the true count: a range of 5 frames with
  // the default of 12 thumbnails reports 5.
  if (!g.quiet)
    Say(input + ": sheet of " + std::to_string(SpacedFrames(report.first, report.last, sheet.thumbnails).size()) +
        " frames -> " + a.out);
  return 0;
}

// Asks each module for its name in two steps, first the length and then the text. A module that
// fails is reported and the others are still tried.
int CmdModules(const Args& a) {
  if (a.help) {
    printf("%s", kModulesHelp);
    return 0;
  }
  if (!a.files.empty()) return Usage("modules takes no FILE", kModulesHelp);
  ModuleSet modules;
  Fault worst = Fault::kNone;
  for (const CodecKind kind : {CodecKind::kCinepak, CodecKind::kVideo1, CodecKind::kRle8}) {
    const CodecInfo& codec = CodecFor(kind);
    PFNCODECENTRY entry = nullptr;
    const Status s = modules.Entry(codec, &entry);
    if (!s.ok()) {
      printf("%-9s %-8s not available: %s\n", codec.module, codec.name, s.message.c_str());
      worst = std::max(worst, s.fault);
      continue;
    }
    ULONG length = 0;
    // The name queries are made with a null handle, so no codec instance is opened for them.
    const LONG rc1 = entry(nullptr, MMIOM_CODEC_QUERYNAMELENGTH, reinterpret_cast<CODECPARAM>(&length), 0);
    // The length comes from the module, so it is limited before it sizes the buffer.
    if (rc1 != CODEC_OK || length > 255) {
      printf("%-9s %-8s name length query failed (result %d, length %u)\n", codec.module,
             codec.name, rc1, length);
      worst = std::max(worst, Fault::kInput);
      continue;
    }
    // The length does not count the terminating zero, so there is one byte more.
    std::vector<char> name(length + 1, 0);
    ULONG copied = 0;
    const LONG rc2 = entry(nullptr, MMIOM_CODEC_QUERYNAME, reinterpret_cast<CODECPARAM>(name.data()),
                           reinterpret_cast<CODECPARAM>(&copied));
    // The second answer has to agree with the first, or the text may be incomplete.
    if (rc2 != CODEC_OK || copied != length) {
      printf("%-9s %-8s name query failed (result %d)\n", codec.module, codec.name, rc2);
      worst = std::max(worst, Fault::kInput);
      continue;
    }
    // Ends the text at the reported length whatever the module wrote in the extra byte.
    name[length] = 0;
    printf("%-9s %-8s %s\n", codec.module, codec.name, name.data());
    if (g.verbose) printf("          entry %s, name length %u\n", codec.entry, length);
  }
  fflush(stdout);
  return ExitCode(worst);
}

// One module's slots from the got bytes of its shared area that could be read.
template <typename Shared, typename Describe>
void PrintSlots(const char* module, ULONG got, const Shared& area, Describe describe) {
  // Fewer bytes than the fields before the slot table are taken to mean that no process has the
  // module loaded.
  if (got < offsetof(Shared, aInstances)) {
    printf("%s: not loaded by any process\n", module);
    return;
  }
  std::vector<std::string> lines;
  for (ULONG i = 0; i < CODEC_MAX_INSTANCES; ++i) {
    // A slot is used only if it was read whole. Later slots lie further on, so the loop can stop
    // here.
    if (offsetof(Shared, aInstances) + (i + 1) * sizeof area.aInstances[0] > got) break;
    if (area.aInstances[i].ulInUse == 0) continue;
    // Handles count from 1, so slot 0 is shown as handle 1.
    lines.push_back("  handle " + std::to_string(i + 1) + ": " + describe(area.aInstances[i]));
  }
  // The lines were collected first because their number stands in this heading.
  printf("%s: %zu of %u slots in use, attached by %d process%s\n", module, lines.size(),
         CODEC_MAX_INSTANCES, area.lAttachCount, area.lAttachCount == 1 ? "" : "es");
  for (const std::string& line : lines) printf("%s\n", line.c_str());
}

int CmdSlots(const Args& a) {
  if (a.help) {
    printf("%s", kSlotsHelp);
    return 0;
  }
  if (!a.files.empty()) return Usage("slots takes no FILE", kSlotsHelp);
  // The modules' own records give the layout of their shared areas.
  CRAMSHARED cram{};
  // The area is only looked at and the module is not loaded for it. cram starts zeroed, and the
  // returned byte count tells PrintSlots how far it was filled.
  const ULONG cramBytes = PlatPeekSharedData("VUROMSVC", &cram, sizeof cram);
  PrintSlots("VUROMSVC", cramBytes, cram, [](const CRAMINSTANCE& s) {
    return std::to_string(s.ulSrcWidth) + " x " + std::to_string(s.ulSrcHeight) +
           (s.fSrc16Bit != 0 ? ", 16-bit" : ", 8-bit");
  });
  RLESHARED rle{};
  // Same steps with the record of the other module; PrintSlots is a template because the two slot
  // types differ.
  const ULONG rleBytes = PlatPeekSharedData("VURORLE", &rle, sizeof rle);
  PrintSlots("VURORLE", rleBytes, rle, [](const RLEINSTANCE& s) {
    return std::to_string(s.ulWidth) + " x " + std::to_string(s.ulHeight);
  });
  fflush(stdout);
  return 0;
}

}  // namespace

// Parses the options, then sets up the platform, then runs the command. The order matters:
// ToneSink depends on the parsed settings, and the commands depend on the namespace and module
// path.
int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "%s", kMainHelp);
    return ExitCode(Fault::kUsage);
  }
  const std::string command = argv[1];
  // Answered before the platform setup, so the general help works even with a bad VURO_NAMESPACE.
  if (command == "--help" || command == "-h" || command == "help") {
    printf("%s", kMainHelp);
    return 0;
  }
  Args args;
  std::string error;
  // Starts at index 2, after the program and command names. All commands share one parser, so an
  // option that a command does not use is accepted and ignored.
  if (!ParseArgs(argc, argv, 2, &args, &error)) {
    SayError(error);
    fprintf(stderr, "Try vuro %s --help\n", command.c_str());
    return ExitCode(Fault::kUsage);
  }
  if (!SetUpPlatform(&error)) {
    SayError(error);
    return ExitCode(Fault::kUsage);
  }
  if (command == "info") return CmdInfo(args);
  if (command == "decode") return CmdDecode(args);
  if (command == "sheet") return CmdSheet(args);
  if (command == "modules") return CmdModules(args);
  if (command == "slots") return CmdSlots(args);
  // Reached only after the options have been parsed, so a bad option is reported ahead of an
  // unknown command.
  SayError("unknown command " + command);
  fprintf(stderr, "%s", kMainHelp);
  return ExitCode(Fault::kUsage);
}
