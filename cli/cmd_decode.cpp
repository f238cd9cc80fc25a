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
#include "jobs.h"
#include "pipeline.h"
#include "output_file.h"
#include "progress.h"
#include "writers.h"

namespace vuro::cli {

const char kDecodeHelp[] =
    "usage: vuro decode FILE... [-o OUT] [--format FORMAT] [--frames A:B]\n"
    "                   [-j N] [--png-level N] [-y | -n] [--strict]\n"
    "\n"
    "  -o OUT           where the output goes (see below)\n"
    "  --format FORMAT  png, y4m, raw, md5, framemd5 or null; default from OUT's\n"
    "                   extension, png for a folder, y4m for -o -\n"
    "  --frames A:B     frames A to B inclusive, counted from 0 (A:, :B and A work\n"
    "                   too); decoding starts at the last key frame at or before\n"
    "                   A, as later frames build on it\n"
    "  -j N             decode N files at once, each with its own codec instance\n"
    "  --slot-wait S    seconds to wait for a free instance slot when all 16 are\n"
    "                   in use (default 30; a fraction such as 0.5 too)\n"
    "  --png-level N    PNG compression from 0 (none) to 9 (smallest, slowest);\n"
    "                   default 1, fast. 4 and above also filter the rows: smaller\n"
    "                   files, several times the time\n"
    "  -y, --overwrite  replace outputs that exist (without it they are refused)\n"
    "  -n, --no-overwrite  keep outputs that exist and skip them, with a note; a\n"
    "                   PNG sequence writes only its missing frames (a resume)\n"
    "  --strict         refuse a damaged file (cut short, broken index) instead\n"
    "                   of decoding the frames that are wholly in it\n"
    "\n"
    "Formats:\n"
    "  png   one picture per frame, 8-bit RGB, upright, cropped to the frame size.\n"
    "        OUT is a name with a %d for the frame number (f_%04d.png), a folder\n"
    "        (gets NAME_000000.png ... after the movie's name; a trailing / makes\n"
    "        one), or a plain name for one frame. Frames are encoded on all\n"
    "        processors at once, and each is named as soon as it is complete: a\n"
    "        run that stops keeps the frames it finished, and -n resumes it.\n"
    "  y4m   one YUV4MPEG2 movie in BT.601 studio-range YCbCr (the header says\n"
    "        XCOLORRANGE=LIMITED XCOLORMATRIX=BT601), from the same colours as\n"
    "        png, converted on all processors. Cinepak: 4:2:0 (C420jpeg, chroma\n"
    "        of each 2 x 2 block); Video 1 and RLE8: 4:4:4 (C444).\n"
    "  raw   the module's output buffer, frame after frame, exactly as decoded.\n"
    "  md5   one line per frame, \"NAME FRAME MD5\", to OUT or standard output.\n"
    "        The MD5 covers the visible pixels top row first: 16-bit\n"
    "        little-endian words for Video 1 and RLE8, the module's own Y, U and\n"
    "        V planes for Cinepak.\n"
    "  framemd5  the same MD5s in the conventional frame-checksum layout: header\n"
    "        lines (#format, #version, #hash, #tb, #media_type, #codec_id,\n"
    "        #dimensions, #sar), then \"0, DTS, PTS, DURATION, SIZE, MD5\" per\n"
    "        frame, in ticks of one frame.\n"
    "  null  decode only, for timing.\n"
    "Several FILEs need OUT to be a folder (md5 may go to standard output).\n"
    "OUT - is standard output (y4m, raw, md5, framemd5, or png of one frame). A\n"
    "single output file is written under a temporary name and renamed when\n"
    "complete (through a link, the file it leads to); a run that fails or is\n"
    "stopped leaves none of it. A device or FIFO is written directly. No output\n"
    "may be an input. A damaged file gives what is wholly in it, with a warning\n"
    "and exit code 4.\n";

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
};

// Everything a run of decode needs, from its command line: the options, then the list of
// files with the output of each.
struct DecodePlan {
  DecodeOptions options;
  WriterOptions writer;
  uint32_t jobs = 1;
  OutputFormat format = OutputFormat::kPng;
  std::string out;
  bool toStdout = false;
  bool toFolder = false;
  std::vector<Job> list;
};

bool ToStandardOutputAlone(OutputFormat f) { return f == OutputFormat::kMd5 || f == OutputFormat::kFrameMd5; }

// The options, each checked; 0 or the usage exit code.
int ReadOptions(const Args& a, DecodePlan* plan) {
  if (a.files.empty()) return Usage("decode needs at least one FILE", kDecodeHelp);
  const std::string out = a.get("--output"), formatName = a.get("--format");
  if (a.has("--frames") && !ParseFrameRange(a.get("--frames"), &plan->options.range))
    return Usage("--frames takes A:B with A <= B, A:, :B or A (frames counted from 0)", kDecodeHelp);
  if (const int code = ReadRunOptions(a, kDecodeHelp, &plan->options, &plan->jobs); code != 0) return code;
  if (const std::string level = a.get("--png-level"); a.has("--png-level")) {
    uint32_t n = 0;
    if (!ParseCount(level, 0, 9, &n)) return Usage("--png-level takes a number from 0 to 9", kDecodeHelp);
    plan->writer.pngLevel = static_cast<int>(n);
  }

  const bool haveOut = a.has("--output");
  const bool toStdoutArg = haveOut && out == "-";
  const bool outIsDir = haveOut && !toStdoutArg && (IsDirectory(out) || (!out.empty() && out.back() == '/'));
  OutputFormat format = OutputFormat::kPng;
  if (!formatName.empty()) {
    if (!ParseOutputFormat(formatName, &format))
      return Usage("unknown format " + formatName + " (png, y4m, raw, md5, framemd5, null)", kDecodeHelp);
  } else if (!haveOut) {
    return Usage("decode needs -o OUT, or --format md5, framemd5 or null", kDecodeHelp);
  } else if (toStdoutArg) {
    format = OutputFormat::kY4m;  // the one format that carries its own geometry
  } else if (!outIsDir && !ParseOutputFormat(FileExtension(out), &format)) {
    return Usage("cannot tell the format from " + out + "; use --format", kDecodeHelp);
  }
  const bool needsOut = format == OutputFormat::kPng || format == OutputFormat::kY4m ||
                        format == OutputFormat::kRaw;
  if (needsOut && (!haveOut || out.empty()))
    return Usage(std::string("--format ") + OutputFormatName(format) + " needs -o OUT", kDecodeHelp);
  plan->format = format;
  plan->out = out;
  plan->toStdout = format != OutputFormat::kNull && (toStdoutArg || (ToStandardOutputAlone(format) && !haveOut));
  plan->toFolder = outIsDir && format != OutputFormat::kNull && !plan->toStdout;
  // Several movies cannot share one output file; md5 lines (which name their movie) can
  // share standard output.
  if (a.files.size() > 1 && format != OutputFormat::kNull && !plan->toFolder &&
      !(plan->toStdout && format == OutputFormat::kMd5))
    return Usage(plan->toStdout ? "with several FILEs, only md5 can go to standard output"
                                : "with several FILEs, -o must be a folder (a trailing / makes one: -o out/)",
                 kDecodeHelp);
  return ApplyOutputRules(a, a.files, kDecodeHelp);
}

// Each file's output, checked before anything is decoded: two movies may not write one
// name, and a single output file that exists is refused or kept. 0 with the list, or an
// exit code (also 0 with an empty list when every output is kept).
int PlanJobs(const Args& a, DecodePlan* plan) {
  const OutputFormat format = plan->format;
  const std::string& out = plan->out;
  std::vector<Job> list;
  for (const std::string& input : a.files) {
    Job job{input, plan->toStdout ? "-" : out};
    if (plan->toFolder) {
      std::string dir = out;
      if (dir.back() != '/') dir += '/';
      if (format == OutputFormat::kPng) {
        std::string stem;  // a % in the movie's name must not read as a conversion
        for (const char c : Stem(input)) stem += c == '%' ? std::string("%%") : std::string(1, c);
        job.target = dir + stem + "_%06d.png";
      } else {
        job.target = dir + Stem(input) + "." + OutputFormatName(format);
      }
    }
    list.push_back(job);
  }
  // Two movies of one name would write the same files, the second over the first.
  if (plan->toFolder) {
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
                      format == OutputFormat::kMd5 || format == OutputFormat::kFrameMd5 ||
                      (format == OutputFormat::kPng && !HasFramePattern(out) && !plan->toFolder);
  for (const Job& job : list) {
    bool skip = false;
    const Status checked = single && job.target != "-" ? CheckTarget(job.target, &skip) : Status::Ok();
    if (!checked.ok()) {
      SayError(checked.message);
      return ExitCode(checked.fault);
    }
    if (skip) {
      Say("vuro: " + job.target + " exists and is kept (-n); " + job.input + " not decoded");
      continue;
    }
    plan->list.push_back(job);
  }
  if (!plan->list.empty() && plan->toFolder && !IsDirectory(out)) {
    // Made before any frame's name is checked: the folder's own path obeys the link rule.
    const Status links = CheckLinks(out);
    if (!links.ok()) {
      SayError(links.message);
      return ExitCode(links.fault);
    }
    if (mkdir(out.c_str(), 0777) != 0) {
      SayError(out + ": cannot create the folder: " + strerror(errno));
      return ExitCode(Fault::kOutput);
    }
  }
  return 0;
}

// What a run that stopped early (a failure or a signal) leaves: the frames of a PNG
// sequence it finished, or nothing of a single-file output.
void SayWhatIsLeft(const DecodePlan& plan, const Job& job, const Writer& writer, const DecodeReport& report) {
  if (plan.format == OutputFormat::kNull || job.target == "-") return;
  if (!writer.wholeOrNothing()) {
    const uint64_t asked = report.last >= report.first ? uint64_t{report.last} - report.first + 1 : 0;
    const uint64_t complete = uint64_t{writer.kept()} + writer.skipped();
    if (complete == 0) return;
    Say("vuro: " + job.input + ": " + std::to_string(complete) + " of " + Counted(asked, "frame") +
        " complete under their final names" + (asked > complete ? "; -n writes the others" : ""));
  } else if (struct stat st; report.outputBegun && (stat(job.target.c_str(), &st) != 0 || S_ISREG(st.st_mode))) {
    // (A device or FIFO was written directly: what it took, it has.)
    Say("vuro: " + job.input + ": " + job.target + " not written (a single-file output is kept only whole)");
  }
}

void SayDone(const DecodePlan& plan, const Job& job, const DecodeReport& report, double secs) {
  std::string line = job.input + ": " + Counted(report.framesWritten, "frame");
  if (plan.format != OutputFormat::kNull && !plan.toStdout)
    line += " -> " + (plan.toFolder && plan.format == OutputFormat::kPng ? plan.out : job.target);
  if (g_settings.verbose) {
    char extra[256];
    snprintf(extra, sizeof extra,
             " (%s via %s, %ux%u; %u decoded from frame %u in %.2f ms: module %.2f ms, "
             "frame loop %.2f ms; ",
             report.codec->name, report.codec->module, report.layout.width, report.layout.height,
             report.framesDecoded, report.start, secs * 1e3, report.moduleSeconds * 1e3,
             report.loopSeconds * 1e3);
    line += extra + Counted(report.paletteChanges, "palette change") + ": " +
            Counted(report.paletteRecords, "record") + ", " + Counted(report.reopens, "reopen") + ", " +
            Counted(TonesHeard(), "tone") + ")";
  }
  Say(line);
}

// Decodes one file of the plan and says how it went.
void DecodeOne(const DecodePlan& plan, size_t i, ModuleSet& modules, Progress& progress, FileOutcome* outcome) {
  const Job& job = plan.list[i];
  WriterOptions writerOptions = plan.writer;
  writerOptions.md5Lines = &outcome->out;
  SetCurrentFile(&job.input);
  ResetTones();
  DecodeOptions options = plan.options;
  if (progress.enabled())
    options.progress = [&progress, i](uint32_t done, uint32_t total) { progress.Update(i, done, total); };
  std::unique_ptr<Writer> writer = MakeWriter(plan.format, job.target, writerOptions);
  DecodeReport report;
  const auto start = std::chrono::steady_clock::now();
  const Status s = DecodeMovie(modules, job.input, *writer, options, &report);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  progress.FileFinished();
  progress.Clear();
  if (Interrupted() != 0) {
    // main exits with 128 + the signal; what is kept is said at once, not held.
    SetMessageSink(nullptr);
    SayWhatIsLeft(plan, job, *writer, report);
  } else if (!s.ok()) {
    SayError(s.message);
    SayWhatIsLeft(plan, job, *writer, report);
    outcome->fault = s.fault;
  } else {
    for (const std::string& w : report.warnings) Say("vuro: warning: " + job.input + ": " + w);
    if (!report.warnings.empty()) outcome->fault = Fault::kDamage;
    if (writer->skipped() != 0)
      Say("vuro: " + job.input + ": " + Counted(writer->skipped(), "frame file") + " kept (-n)");
    if (!g_settings.quiet) SayDone(plan, job, report, secs);
  }
  SetCurrentFile(nullptr);
}

}  // namespace

int RunDecode(const Args& a) {
  DecodePlan plan;
  if (const int code = ReadOptions(a, &plan); code != 0) return code;
  if (const int code = PlanJobs(a, &plan); code != 0 || plan.list.empty()) return code;
  // Files decoded side by side share the processors for their PNG encoding and Y4M
  // conversion.
  const size_t threads = std::min<size_t>(plan.jobs, plan.list.size());
  plan.writer.threads = std::max<unsigned>(1, UsableCores() / static_cast<unsigned>(threads));
  ModuleSet modules;
  Progress progress(plan.list.size(), !g_settings.quiet && isatty(2));
  const Fault worst = RunFiles(plan.list.size(), threads, progress, [&](size_t i, FileOutcome* outcome) {
    DecodeOne(plan, i, modules, progress, outcome);
  });
  return ExitCode(worst);
}

}  // namespace vuro::cli
