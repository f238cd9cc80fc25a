// vuro check: whether each movie is sound, by decoding every frame and writing nothing;
// one verdict line per file, or a JSON report per file and per frame.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec_driver.h"
#include "commands.h"
#include "console.h"
#include "counted.h"
#include "jobs.h"
#include "json.h"
#include "pipeline.h"
#include "progress.h"
#include "vuro_platform.h"
#include "writers.h"

namespace vuro::cli {

const char kCheckHelp[] =
    "usage: vuro check FILE... [--json] [-j N]\n"
    "\n"
    "  --json        one JSON document: a report per file and per frame (see below)\n"
    "  -j N          check N files at once\n"
    "  --slot-wait S seconds to wait for a free instance slot (default 30)\n"
    "\n"
    "Decodes every frame of each movie and writes nothing. Prints one line per\n"
    "file, in argument order, on standard output:\n"
    "  FILE: sound (N frames)     every frame decoded, nothing amiss\n"
    "  FILE: damaged: WHAT        cut short, a broken index, frames with data the\n"
    "                             decoder did not recognise, or a frame that\n"
    "                             could not be decoded; where, by frame and offset\n"
    "  FILE: unsupported: WHY     a movie of a compression no module decodes, or\n"
    "                             with a frame size beyond the limits\n"
    "  FILE: unreadable: WHY      not a movie vuro can read (or not there)\n"
    "  FILE: not checked: WHY     the check itself failed (a module that does not\n"
    "                             load, no free slot)\n"
    "Exit codes as decode: 0 all sound, 4 some damaged but decodable, 2 a file\n"
    "unsupported, unreadable or not decodable, or a module that does not load,\n"
    "5 no free instance slot (or a module lock held by a process that does not\n"
    "let go), 3 standard output could not be written; 2, 3 and 5 outrank 4, and\n"
    "the highest of them is the exit code.\n"
    "\n"
    "--json: {\"schema\": \"vuro-check/1\", \"files\": [FILE, ...]}, each FILE\n"
    "  {\"path\", \"verdict\" (sound, damaged, unsupported, unreadable, not checked),\n"
    "   \"message\" (the line's text after the verdict, or null), \"container\",\n"
    "   \"codec\", \"module\", \"compression\", \"width\", \"height\" (null when not\n"
    "   known), \"frameCount\" (frames decoded), \"declaredFrames\", \"damage\"\n"
    "   {\"cut\", \"brokenIndex\"} (each null or an object with \"afterFrame\",\n"
    "   \"offset\", \"what\"; a cut also \"of\"), \"unrecognisedFrames\", \"warnings\",\n"
    "   \"frames\": [{\"index\", \"offset\", \"size\", \"key\" (true, false or null when\n"
    "   the file does not say), \"empty\" (repeats the previous picture),\n"
    "   \"unrecognised\", \"cut\"}]}; a cut file's list ends with one entry for the\n"
    "   frame that is not wholly there: \"cut\": true, its offset where it starts,\n"
    "   size 0.\n";

namespace {

struct FileReport {
  std::string path;
  std::string verdict;
  std::string message;
  StreamFacts facts;
  bool haveFacts = false;
  DecodeReport decode;
  bool decoded = false;
  std::vector<FrameNote> frames;
};

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

Fault CheckFile(ModuleSet& modules, const DecodeOptions& base, bool wantFrames, Progress& progress, size_t i,
                FileReport* r) {
  Status s = ReadStreamFacts(r->path, &r->facts, true);
  if (!s.ok()) {
    r->verdict = "unreadable";
    r->message = WithoutPath(r->path, s.message);
    return s.fault;
  }
  r->haveFacts = true;
  if (r->facts.codec == nullptr) {
    r->verdict = "unsupported";
    r->message = WithoutPath(r->path, r->facts.codecStatus.message);
    return Fault::kInput;
  }
  // What the decode would stop at before it read a frame is said as what it is: a module
  // that does not load is the check's fault, not the file's; a frame size beyond the limits
  // is a movie vuro does not decode (as info says). A size of zero is a broken header, which
  // the decode reports as damage.
  PlatSetWaitLimit(base.driver.slotWaitMs);
  PFNCODECENTRY entry = nullptr;
  s = modules.Entry(*r->facts.codec, &entry);
  if (!s.ok()) {
    r->verdict = "not checked";
    r->message = s.message;
    return s.fault;
  }
  const VideoStreamInfo& video = r->facts.video;
  FrameLayout layout;
  if (video.width > 0 && AbsHeight(video) > 0 && !StreamLayout(*r->facts.codec, video, &layout)) {
    r->verdict = "unsupported";
    r->message = CheckFormat(*r->facts.codec, FormatOf(video), &layout).message;
    return Fault::kInput;
  }
  DecodeOptions options = base;
  options.range = FrameRange{};
  options.salvage = true;
  if (wantFrames) options.frameNote = [r](const FrameNote& note) { r->frames.push_back(note); };
  if (progress.enabled())
    options.progress = [&progress, i](uint32_t done, uint32_t total) { progress.Update(i, done, total); };
  std::unique_ptr<Writer> none = MakeWriter(OutputFormat::kNull, "");
  s = DecodeMovie(modules, r->path, *none, options, &r->decode);
  if (!s.ok()) {
    // The file's own fault, or the check's (no free slot, interrupted).
    r->verdict = s.fault == Fault::kInput ? "damaged" : "not checked";
    r->message = WithoutPath(r->path, s.message);
    return s.fault;
  }
  r->decoded = true;
  if (r->decode.warnings.empty()) {
    r->verdict = "sound";
    r->message = Counted(r->decode.framesDecoded, "frame");
    return Fault::kNone;
  }
  r->verdict = "damaged";
  r->message = Joined(r->decode.warnings);
  return Fault::kDamage;
}

void WriteJson(const FileReport& r, std::string* out) {
  JsonWriter j(out);
  j.BeginObject().Key("path").String(r.path).Key("verdict").String(r.verdict).Key("message");
  if (r.message.empty())
    j.Null();
  else
    j.String(r.message);
  const StreamFacts& f = r.facts;
  auto textOrNull = [&](bool have, const std::string& text) {
    if (have)
      j.String(text);
    else
      j.Null();
  };
  j.Key("container");
  textOrNull(r.haveFacts, f.container);
  j.Key("codec");
  textOrNull(f.codec != nullptr, f.codec != nullptr ? f.codec->name : "");
  j.Key("module");
  textOrNull(f.codec != nullptr, f.codec != nullptr ? f.codec->module : "");
  j.Key("compression");
  textOrNull(r.haveFacts, CompressionName(f.video.compression));
  j.Key("width");
  if (r.haveFacts) j.Number(f.video.width); else j.Null();
  j.Key("height");
  if (r.haveFacts) j.Number(static_cast<int64_t>(AbsHeight(f.video))); else j.Null();
  j.Key("frameCount").Number(r.decoded ? r.decode.framesDecoded : 0);
  j.Key("declaredFrames");
  if (r.haveFacts) j.Number(f.video.declaredFrames); else j.Null();
  j.Key("damage");
  const MovieDamage& damage = r.decoded ? r.decode.damage : f.damage;
  WriteDamage(&j, damage, f.video.declaredFrames, r.decoded ? r.decode.frames : f.frames);
  j.Key("unrecognisedFrames").Number(r.decoded ? r.decode.badFrames : 0);
  j.Key("warnings").StringArray(r.decoded ? r.decode.warnings : std::vector<std::string>{});
  j.Key("frames").BeginArray();
  // Key frames as the index marks them; frames no index marks are null.
  const MovieReader::KeyMarks marks = r.decode.keyMarks;
  const uint32_t markedBefore = damage.brokenIndex.happened ? damage.brokenIndex.framesBefore : UINT32_MAX;
  for (const FrameNote& n : r.frames) {
    j.BeginObject().Key("index").Number(n.index).Key("offset").Number(n.offset).Key("size").Number(n.size);
    j.Key("key");
    if (marks == MovieReader::KeyMarks::kNone ||
        (marks == MovieReader::KeyMarks::kBeforeBreak && n.index >= markedBefore))
      j.Null();
    else
      j.Bool(n.keyframe);
    j.Key("empty").Bool(n.size == 0).Key("unrecognised").Bool(n.unrecognised).Key("cut").Bool(false).EndObject();
  }
  if (r.decoded && damage.cut.happened)
    j.BeginObject()
        .Key("index").Number(damage.cut.framesBefore)
        .Key("offset").Number(damage.cut.offset)
        .Key("size").Number(0u)
        .Key("key").Null()
        .Key("empty").Bool(false)
        .Key("unrecognised").Bool(false)
        .Key("cut").Bool(true)
        .EndObject();
  j.EndArray().EndObject();
}

}  // namespace

int RunCheck(const Args& a) {
  if (a.files.empty()) return Usage("check needs at least one FILE", kCheckHelp);
  DecodeOptions options;
  uint32_t jobs = 1;
  if (const int code = ReadRunOptions(a, kCheckHelp, &options, &jobs); code != 0) return code;
  const bool json = a.has("--json");
  const size_t threads = std::min<size_t>(jobs, a.files.size());
  ModuleSet modules;
  Progress progress(a.files.size(), !g_settings.quiet && isatty(2));
  if (json) fputs("{\"schema\":\"vuro-check/1\",\"files\":[\n", stdout);
  const Fault worst = RunFiles(a.files.size(), threads, progress, [&](size_t i, FileOutcome* outcome) {
    FileReport r;
    r.path = a.files[i];
    SetCurrentFile(&r.path);
    outcome->fault = CheckFile(modules, options, json, progress, i, &r);
    progress.FileFinished();
    SetCurrentFile(nullptr);
    if (json) {
      if (i > 0) outcome->out += ",\n";
      WriteJson(r, &outcome->out);
    } else {
      outcome->out = r.path + ": " + r.verdict + (r.verdict == "sound" ? " (" + r.message + ")" : ": " + r.message) + "\n";
    }
  });
  if (json) fputs("\n]}\n", stdout);
  // The opening and closing of the JSON document are written here, not by RunFiles.
  if (FinishStandardOutput() != 0) return ExitCode(WorstFault({worst, Fault::kOutput}));
  return ExitCode(worst);
}

}  // namespace vuro::cli
