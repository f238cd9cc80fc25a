// vuro info: the facts of each movie, from its headers and one walk over its index.
#include <stdio.h>

#include <algorithm>
#include <vector>
#include <string>

#include "commands.h"
#include "console.h"
#include "counted.h"
#include "json.h"
#include "pipeline.h"

namespace vuro::cli {

const char kInfoHelp[] =
    "usage: vuro info FILE... [--strict] [--json]\n"
    "\n"
    "  --strict    refuse a damaged file (cut short, broken index) instead of\n"
    "              describing what is wholly in it\n"
    "  --json      one JSON document for all files (see below)\n"
    "\n"
    "Shows, for each movie (AVI or QuickTime): container, codec and module, frame\n"
    "size, bits per pixel, frame count (and the count the header declares), frame\n"
    "rate, duration, key frames, empty frames, palette changes and the file's other\n"
    "streams. A damaged file is described as far as it is there, with a warning and\n"
    "exit code 4.\n"
    "\n"
    "--json: {\"schema\": \"vuro-info/1\", \"files\": [FILE, ...]}, each FILE\n"
    "  {\"path\", \"container\", \"codec\" and \"module\" (null when no module takes\n"
    "   the stream), \"unsupported\" (why not, or null), \"compression\", \"handler\",\n"
    "   \"width\", \"height\", \"topDown\", \"bitsPerPixel\", \"paletteEntries\",\n"
    "   \"frames\", \"declaredFrames\", \"rate\" ({\"num\", \"den\", \"fps\",\n"
    "   \"variable\"} or null), \"duration\" (seconds or null), \"keyFrames\" (null\n"
    "   when no index marks them), \"keyFrameMarks\" (all, none, before-break),\n"
    "   \"emptyFrames\", \"paletteChanges\", \"streams\" (every stream: \"index\",\n"
    "   \"kind\", \"format\", \"handler\", \"channels\", \"sampleRate\",\n"
    "   \"played\"), \"index\", \"fileSize\", \"decodable\", \"frameBytes\",\n"
    "   \"damage\" (as vuro check gives it), \"warnings\"}; a file that cannot be\n"
    "   read is {\"path\", \"error\"}. Warnings also go to standard error.\n";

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

const char* KeyMarksName(MovieReader::KeyMarks marks) {
  switch (marks) {
    case MovieReader::KeyMarks::kAll:
      return "all";
    case MovieReader::KeyMarks::kNone:
      return "none";
    case MovieReader::KeyMarks::kBeforeBreak:
      return "before-break";
  }
  return "";
}

// The facts of one file as a JSON object: what the text shows and more (see kInfoHelp).
void InfoJson(const std::string& path, const StreamFacts& f, std::string* out) {
  JsonWriter j(out);
  const VideoStreamInfo& v = f.video;
  j.BeginObject().Key("path").String(path).Key("container").String(f.container).Key("codec");
  if (f.codec != nullptr) {
    j.String(f.codec->name).Key("module").String(f.codec->module).Key("unsupported").Null();
  } else {
    j.Null().Key("module").Null().Key("unsupported").String(WithoutPath(path, f.codecStatus.message));
  }
  j.Key("compression").String(CompressionName(v.compression));
  j.Key("handler").String(FourCCText(v.handler));
  j.Key("width").Number(v.width).Key("height").Number(AbsHeight(v)).Key("topDown").Bool(v.height < 0);
  j.Key("bitsPerPixel").Number(uint32_t{v.bitCount}).Key("paletteEntries").Number(static_cast<uint64_t>(v.palette.size()));
  j.Key("frames").Number(f.frames).Key("declaredFrames").Number(v.declaredFrames);
  j.Key("rate");
  if (v.rate != 0 && v.scale != 0) {
    const double fps = static_cast<double>(v.rate) / v.scale;
    j.BeginObject().Key("num").Number(v.rate).Key("den").Number(v.scale).Key("fps").Real(fps);
    j.Key("variable").Bool(v.variableFrameDurations).EndObject();
    j.Key("duration").Real(f.frames / fps);
  } else {
    j.Null().Key("duration").Null();
  }
  j.Key("keyFrames");
  if (f.keyMarks == MovieReader::KeyMarks::kNone)
    j.Null();
  else
    j.Number(f.keyFrames);
  j.Key("keyFrameMarks").String(KeyMarksName(f.keyMarks));
  j.Key("emptyFrames").Number(f.emptyFrames).Key("paletteChanges").Number(f.paletteChanges);
  j.Key("streams").BeginArray();
  std::vector<OtherStreamInfo> streams = v.otherStreams;
  OtherStreamInfo video;
  video.streamIndex = v.streamIndex;
  video.kind = "video";
  video.handler = v.handler;
  video.format = v.compression;
  streams.push_back(video);
  std::sort(streams.begin(), streams.end(),
            [](const OtherStreamInfo& x, const OtherStreamInfo& y) { return x.streamIndex < y.streamIndex; });
  for (const OtherStreamInfo& o : streams) {
    const bool played = o.kind == "video" && o.streamIndex == v.streamIndex;
    j.BeginObject().Key("index").Number(o.streamIndex).Key("kind").String(o.kind).Key("format");
    if (o.format != 0)
      j.String(played ? CompressionName(o.format) : StreamFormatText(o.format));
    else
      j.Null();
    j.Key("handler").String(FourCCText(o.handler));
    j.Key("channels").Number(uint32_t{o.channels}).Key("sampleRate").Number(o.sampleRate);
    j.Key("played").Bool(played).EndObject();
  }
  j.EndArray();
  j.Key("index").String(f.index).Key("fileSize").Number(f.fileSize);
  FrameLayout layout;
  const bool decodable = f.codec != nullptr && StreamLayout(*f.codec, v, &layout);
  j.Key("decodable").Bool(decodable).Key("frameBytes");
  if (decodable)
    j.Number(layout.bufferBytes);
  else
    j.Null();
  j.Key("damage");
  WriteDamage(&j, f.damage, v.declaredFrames, f.frames);
  j.Key("warnings").StringArray(f.warnings);
  j.EndObject();
}

}  // namespace

int RunInfo(const Args& a) {
  if (a.files.empty()) return Usage("info needs at least one FILE", kInfoHelp);
  Fault worst = Fault::kNone;
  bool damaged = false;
  bool firstFile = true;
  const bool json = a.has("--json");
  std::string doc = "{\"schema\":\"vuro-info/1\",\"files\":[\n";
  for (const std::string& path : a.files) {
    StreamFacts f;
    const Status s = ReadStreamFacts(path, &f, !a.has("--strict"));
    if (json && !firstFile) doc += ",\n";
    if (!s.ok()) {
      SayError(s.message);
      worst = std::max(worst, s.fault);
      if (json) {
        JsonWriter(&doc).BeginObject().Key("path").String(path).Key("error").String(WithoutPath(path, s.message)).EndObject();
        firstFile = false;
      }
      continue;
    }
    if (json) {
      firstFile = false;
      InfoJson(path, f, &doc);
      for (const std::string& w : f.warnings) Say("vuro: warning: " + path + ": " + w);
      if (!f.warnings.empty()) damaged = true;
      FrameLayout layout;
      if (f.codec == nullptr || !StreamLayout(*f.codec, f.video, &layout)) worst = std::max(worst, Fault::kInput);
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
    printf("  size:             %d x %lld%s\n", v.width, static_cast<long long>(AbsHeight(v)),
           v.height < 0 ? " (top-down)" : "");
    printf("  bits per pixel:   %u%s\n", v.bitCount,
           v.palette.empty() ? "" : (" (" + Counted(v.palette.size(), "palette entry", "palette entries") + ")").c_str());
    printf("  frames:           %u (header: %u)\n", f.frames, v.declaredFrames);
    if (v.rate != 0 && v.scale != 0) {
      const double fps = static_cast<double>(v.rate) / v.scale;
      if (v.variableFrameDurations)
        printf("  rate:             %.3f frames/s on average (%u/%u; frame durations vary)\n", fps, v.rate,
               v.scale);
      else
        printf("  rate:             %.3f frames/s (%u/%u)\n", fps, v.rate, v.scale);
      printf("  duration:         %.3f s\n", f.frames / fps);
    } else {
      printf("  rate:             unknown (%u/%u)\n", v.rate, v.scale);
    }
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
      fflush(stdout);
      for (const std::string& w : f.warnings) Say("vuro: warning: " + path + ": " + w);
      damaged = true;
    }
  }
  if (json) {
    doc += "\n]}\n";
    fputs(doc.c_str(), stdout);
  }
  if (FinishStandardOutput() != 0) worst = std::max(worst, Fault::kOutput);
  // A fault of any file outranks damage: 1, 2, 3 before 4.
  if (worst == Fault::kNone && damaged) worst = Fault::kDamage;
  return ExitCode(worst);
}

}  // namespace vuro::cli
