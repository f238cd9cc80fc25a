// vuro info: the facts of each movie, from its headers and one walk over its index.
#include <stdio.h>

#include <algorithm>
#include <string>

#include "commands.h"
#include "console.h"
#include "counted.h"
#include "pipeline.h"

namespace vuro::cli {

// Prints a block of facts for each movie that can be read, taken from what ReadStreamFacts
// gathers; no frame is decoded. The facts go to standard output, while faults and warnings go
// through SayError and Say. A file that fails does not stop the ones after it: RunInfo keeps the
// worst fault and a separate damage flag, and joins them into the exit code at the end.
const char kInfoHelp[] =
    "usage: vuro info FILE... [--strict]\n"
    "\n"
    "  --strict         refuse a damaged file (cut short, broken index) instead of\n"
    "                   describing what is wholly in it\n"
    "\n"
    "Shows, for each movie (AVI or QuickTime): container, codec and module, frame size,\n"
    "bits per pixel, frame count (and the count the header declares), frame rate,\n"
    "duration, key frames, empty frames, palette changes and the file's other streams.\n"
    "A damaged file is described as far as it is there, with a warning and exit code 4.\n";

namespace {

// An AVI audio stream's format is a 16-bit tag; other containers give a four-character code.
std::string StreamFormatText(FourCC format) {
  // A four-character code with a character in its upper half is at least 0x10000, which a 16-bit
  // tag cannot reach, so the value alone tells the two apart.
  if (format >= 0x10000) return CompressionText(format);
  static const struct {
    uint16_t tag;
    const char* name;
  } kTags[] = {{1, "PCM"}, {2, "ADPCM"}, {3, "IEEE float"}, {6, "A-law"}, {7, "mu-law"},
               {0x11, "IMA ADPCM"}, {0x50, "MPEG audio"}, {0x55, "MP3"}, {0x2000, "AC-3"}};
  for (const auto& t : kTags)
    if (t.tag == format) return std::string(t.name) + " (tag " + std::to_string(format) + ")";
  // The number is printed in decimal here and above, though the table is partly in hex: 0x55 shows
  // as "MP3 (tag 85)".
  return "tag " + std::to_string(format);
}

}  // namespace

// An unsupported codec or a frame size beyond the limits still gets its facts printed, but counts
// as an input fault in the exit code.
int RunInfo(const Args& a) {
  if (a.files.empty()) return Usage("info needs at least one FILE", kInfoHelp);
  Fault worst = Fault::kNone;
  bool damaged = false;
  bool firstFile = true;
  for (const std::string& path : a.files) {
    StreamFacts f;
    // The last argument allows salvage: without --strict a damaged file is described as far as it
    // goes, and its damage comes back as warnings.
    const Status s = ReadStreamFacts(path, &f, !a.has("--strict"));
    if (!s.ok()) {
      SayError(s.message);
      // Nothing was printed to standard output for this file, so firstFile is left alone and the
      // blank line appears just between two descriptions.
      worst = std::max(worst, s.fault);
      continue;
    }
    if (!firstFile) printf("\n");
    firstFile = false;
    const VideoStreamInfo& v = f.video;
    printf("%s\n", path.c_str());
    printf("  container:        %s\n", f.container.c_str());
    const std::string comp = CompressionText(v.compression);
    if (f.codec != nullptr)
      printf("  codec:            %s (compression %s), module %s\n", f.codec->name, comp.c_str(),
             f.codec->module);
    else
      printf("  codec:            none: %s\n", f.codecStatus.message.c_str());
    // A negative height marks a picture stored top row first; the size shown is without the sign.
    printf("  size:             %d x %lld%s\n", v.width, static_cast<long long>(AbsHeight(v)),
           v.height < 0 ? " (top-down)" : "");
    // The joined text is a temporary that lives until the printf call is complete, so its c_str()
    // may be passed here but not kept.
    printf("  bits per pixel:   %u%s\n", v.bitCount,
           v.palette.empty() ? "" : (" (" + Counted(v.palette.size(), "palette entry", "palette entries") + ")").c_str());
    printf("  frames:           %u (header: %u)\n", f.frames, v.declaredFrames);
    if (v.rate != 0 && v.scale != 0) {
      // Both numbers must be nonzero: scale is the divisor here, and fps is the divisor for the
      // duration. A rate of 30000 over a scale of 1001 gives 29.970 frames/s.
      const double fps = static_cast<double>(v.rate) / v.scale;
      if (v.variableFrameDurations)
        printf("  rate:             %.3f frames/s on average (%u/%u; frame durations vary)\n", fps, v.rate,
               v.scale);
      else
        printf("  rate:             %.3f frames/s (%u/%u)\n", fps, v.rate, v.scale);
      // Uses the frames found and not the header's count, so a file cut short shows the length of
      // what is there. At 29.970 frames/s, 300 frames give 10.010 s.
      printf("  duration:         %.3f s\n", f.frames / fps);
    } else {
      printf("  rate:             unknown (%u/%u)\n", v.rate, v.scale);
    }
    // The index may mark no key frames, or mark them up to a break, so a bare count would mislead
    // in those two cases.
    switch (f.keyMarks) {
      case MovieReader::KeyMarks::kAll:
        printf("  key frames:       %u\n", f.keyFrames);
        break;
      case MovieReader::KeyMarks::kNone:
        printf("  key frames:       unknown (no index marks them)\n");
        break;
      case MovieReader::KeyMarks::kBeforeBreak:
        printf("  key frames:       %u before the broken index (frames after it are not marked)\n",
               f.keyFrames);
        break;
    }
    if (f.emptyFrames != 0) printf("  empty frames:     %u (repeat the previous picture)\n", f.emptyFrames);
    printf("  palette changes:  %u\n", f.paletteChanges);
    for (const OtherStreamInfo& o : v.otherStreams) {
      std::string line = "stream " + std::to_string(o.streamIndex) + ": " + o.kind;
      // A zero means that the fact is not known or does not apply, so its part is left out of the
      // line.
      if (o.format != 0) line += ", format " + StreamFormatText(o.format);
      if (o.channels != 0) line += ", " + Counted(o.channels, "channel");
      if (o.sampleRate != 0) line += ", " + std::to_string(o.sampleRate) + " Hz";
      printf("  other stream:     %s\n", line.c_str());
    }
    if (g_settings.verbose) {
      printf("  handler:          %s\n", FourCCQuoted(v.handler).c_str());
      printf("  index:            %s\n", f.index.c_str());
      printf("  file size:        %llu bytes\n", static_cast<unsigned long long>(f.fileSize));
    }
    if (f.codec == nullptr) {
      worst = std::max(worst, Fault::kInput);
    } else {
      FrameLayout layout;
      // Works out the output layout without decoding, so a size beyond the limits is reported
      // here. The layout is filled in when this succeeds, which the verbose line relies on.
      if (!StreamLayout(*f.codec, v, &layout)) {
        printf("  decodable:        no, the frame size is beyond the limits (%u per side, %llu MiB "
               "per frame)\n",
               kMaxSide, static_cast<unsigned long long>(kMaxFrameBytes >> 20));
        worst = std::max(worst, Fault::kInput);
      } else if (g_settings.verbose) {
        printf("  output:           %u bytes per frame\n", layout.bufferBytes);
      }
    }
    if (!f.warnings.empty()) {
      // Standard output is buffered, so it is flushed first to put the warnings after this file's
      // facts when both streams go to one place.
      fflush(stdout);
      for (const std::string& w : f.warnings) Say("vuro: warning: " + path + ": " + w);
      damaged = true;
    }
  }
  fflush(stdout);
  // A fault of any file outranks damage: 1, 2, 3 before 4.
  if (worst == Fault::kNone && damaged) worst = Fault::kDamage;
  return ExitCode(worst);
}

}  // namespace vuro::cli
