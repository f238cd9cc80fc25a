#include "pipeline.h"

#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "counted.h"
#include "vuro_platform.h"

namespace vuro {

// The length limit also keeps the 64-bit sum from overflowing: ten digits reach at most
// 9999999999. 4294967295 is accepted and 4294967296 refused. Leading zeros count as digits, and
// *value is left alone on failure.
bool ParseDecimal(const std::string& text, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

bool ParseSeconds(const std::string& text, uint32_t maxSeconds, uint32_t* ms) {
  const size_t dot = text.find('.');
  uint32_t whole = 0, thousandths = 0;
  if (!ParseDecimal(text.substr(0, dot), &whole) || whole > maxSeconds) return false;
  if (dot != std::string::npos) {
    const std::string fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string::npos) return false;
    if (!ParseDecimal((fraction + "00").substr(0, 3), &thousandths)) return false;
  }
  const uint64_t total = uint64_t{whole} * 1000 + thousandths;
  if (total > uint64_t{maxSeconds} * 1000) return false;
  *ms = static_cast<uint32_t>(total);
  return true;
}

namespace {

// Messages name the file once, whether or not the reader already did.
std::string WithPath(const std::string& path, const std::string& message) {
  if (message.compare(0, path.size() + 1, path + ":") == 0) return message;
  return path + ": " + message;
}

Status Named(const std::string& path, Status s) {
  if (!s.ok()) s.message = WithPath(path, s.message);
  return s;
}

std::string BadPaletteChangeText(const std::string& path, uint64_t offset) {
  return path + ": bad palette change record at byte " + std::to_string(offset);
}

std::string BadPaletteChangesWarning(uint32_t count, uint64_t firstOffset) {
  return Counted(count, "bad palette change record") + " skipped (first at byte " + std::to_string(firstOffset) +
         "); the frames after it keep the palette they had";
}

}  // namespace

// An omitted side keeps FrameRange's default: "5:" gives 5 to UINT32_MAX, ":5" gives 0 to 5, and
// "5" gives 5 to 5. ":" and "7:3" are refused, and so is "1:2:3", because its second half still
// holds a colon. *range changes only on success.
bool ParseFrameRange(const std::string& text, FrameRange* range) {
  FrameRange r;
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    if (!ParseDecimal(text, &r.first)) return false;
    r.last = r.first;
  } else {
    const std::string a = text.substr(0, colon), b = text.substr(colon + 1);
    if (a.empty() && b.empty()) return false;
    if (!a.empty() && !ParseDecimal(a, &r.first)) return false;
    if (!b.empty() && !ParseDecimal(b, &r.last)) return false;
  }
  if (r.last < r.first) return false;
  *range = r;
  return true;
}

namespace {

// A file no container reader recognises is named as what it is not, whatever its name says:
// "not an AVI or QuickTime movie (it starts with '# vu')". Empty when a reader takes it.
std::string NotAMovie(const std::string& path, uint64_t size) {
  if (size == 0) return "not an AVI or QuickTime movie (the file is empty)";
  uint8_t head[kSniffBytes];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";  // the reader says why
  const ssize_t n = pread(fd, head, sizeof head, 0);
  close(fd);
  if (n <= 0) return "";
  for (const ContainerFormat& format : ContainerFormats())
    if (format.sniff(head, static_cast<size_t>(n))) return "";
  if (n < 4) return "not an AVI or QuickTime movie (only " + Counted(static_cast<uint64_t>(n), "byte") + ")";
  const FourCC first = static_cast<FourCC>(head[0] | head[1] << 8 | head[2] << 16 | uint32_t{head[3]} << 24);
  return "not an AVI or QuickTime movie (it starts with " + FourCCQuoted(first) + ")";
}

}  // namespace

Status OpenInput(const std::string& path, std::unique_ptr<MovieReader>* reader, bool salvage) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Status::Input(path + ": " + strerror(errno));
  if (S_ISDIR(st.st_mode)) return Status::Input(path + ": is a directory, not a movie file");
  if (!S_ISREG(st.st_mode)) return Status::Input(path + ": not a regular file");
  if (const std::string what = NotAMovie(path, static_cast<uint64_t>(st.st_size)); !what.empty())
    return Status::Input(path + ": " + what);
  std::string error;
  *reader = OpenMovie(path, &error, MovieOpenOptions{salvage});
  if (*reader == nullptr) return Status::Input(WithPath(path, error.empty() ? "not readable" : error));
  return Status::Ok();
}

std::vector<std::string> DamageWarnings(const MovieDamage& damage, uint32_t declared, uint32_t frames) {
  std::vector<std::string> warnings;
  const MovieDamage::Event& broken = damage.brokenIndex;
  if (broken.happened)
    warnings.push_back("the index is broken after frame " + std::to_string(broken.framesBefore) + " (" +
                       broken.what + "); the frames after it were found by scanning the file");
  const MovieDamage::Event& cut = damage.cut;
  if (cut.happened) {
    // The total is raised to the largest figure known, so the message cannot say "after frame 40
    // of 30" when the header declares too few frames.
    const uint32_t of = std::max(declared, std::max(frames, cut.framesBefore));
    warnings.push_back("cut short after frame " + std::to_string(cut.framesBefore) + " of " + std::to_string(of) +
                       " (at offset " + std::to_string(cut.offset) + ")");
  }
  return warnings;
}

namespace {

// A salvaging read that found nothing whole: the file is unreadable, not merely damaged.
Status CutBeforeFirstFrame(const std::string& path, const MovieReader& reader) {
  const MovieDamage::Event& cut = reader.damage().cut;
  const std::string text = path + ": cut short before its first whole frame";
  // An offset past the end is the tables' word, not where the file stops: say what they claim.
  if (cut.offset >= reader.fileSize() && !cut.what.empty()) return Status::Input(text + ": " + cut.what);
  return Status::Input(text + " (at offset " + std::to_string(cut.offset) + ")");
}

}  // namespace

Status ReadStreamFacts(const std::string& path, StreamFacts* facts, bool salvage) {
  std::unique_ptr<MovieReader> reader;
  Status s = OpenInput(path, &reader, salvage);
  if (!s.ok()) return s;
  StreamFacts f;
  f.video = reader->video();
  f.codecStatus = ChooseCodec(f.video, reader->containerName(), &f.codec);
  f.fileSize = reader->fileSize();
  f.container = reader->containerName();
  f.index = reader->indexName();
  MovieChunk chunk;
  uint32_t badPaletteChanges = 0;
  uint64_t firstBadPaletteChange = 0;
  std::vector<Rgb> entries;
  while (reader->Next(&chunk)) {
    if (chunk.kind == MovieChunk::kPaletteChange) {
      // Checked as a decode checks them, so that both report the same damage.
      const uint8_t* data = nullptr;
      uint32_t first = 0;
      if (!reader->View(chunk, &data)) return Status::Input(WithPath(path, reader->error()));
      if (!ParsePaletteChange(data, chunk.size, &first, &entries)) {
        if (!salvage) return Status::Input(BadPaletteChangeText(path, chunk.offset));
        if (badPaletteChanges++ == 0) firstBadPaletteChange = chunk.offset;
        continue;
      }
      ++f.paletteChanges;
      continue;
    }
    ++f.frames;
    if (chunk.keyframe) ++f.keyFrames;
    if (chunk.size == 0) ++f.emptyFrames;
  }
  if (!reader->error().empty()) return Status::Input(WithPath(path, reader->error()));
  if (f.frames == 0 && reader->damage().cut.happened) return CutBeforeFirstFrame(path, *reader);
  f.keyMarks = reader->keyMarks();
  f.warnings = DamageWarnings(reader->damage(), f.video.declaredFrames, f.frames);
  f.damage = reader->damage();
  if (badPaletteChanges != 0) f.warnings.push_back(BadPaletteChangesWarning(badPaletteChanges, firstBadPaletteChange));
  *facts = std::move(f);
  return Status::Ok();
}

Status DecodeMovie(ModuleSet& modules, const std::string& path, Writer& writer,
                   const DecodeOptions& options, DecodeReport* report) {
  DecodeReport rep;
  std::unique_ptr<MovieReader> reader;
  Status s = OpenInput(path, &reader, options.salvage);
  if (!s.ok()) return s;
  const VideoStreamInfo& video = reader->video();
  const CodecInfo* codec = nullptr;
  s = ChooseCodec(video, reader->containerName(), &codec);
  if (!s.ok()) return Named(path, s);
  rep.codec = codec;

  // How many frames there are is known before anything is allocated: from idx1 without
  // reading the chunks (the decoding pass checks each), else from a pass over them.
  uint32_t frames = 0;
  MovieChunk chunk;
  const auto countChecked = [&] {
    reader->Rewind();
    frames = 0;
    while (reader->Next(&chunk))
      if (chunk.kind == MovieChunk::kFrame) ++frames;
    if (!reader->error().empty()) return false;
    reader->Rewind();
    return true;
  };
  bool checked = false;
  if (!reader->IndexedFrameCount(&frames)) {
    if (!reader->error().empty()) return Status::Input(WithPath(path, reader->error()));
    checked = true;
    if (!countChecked()) return Status::Input(WithPath(path, reader->error()));
  }
  // A strict run refuses a damaged file before writing anything, even where the damage
  // lies after the frames asked for: a PNG sequence names each frame as it is done.
  if (!checked && !options.salvage) {
    checked = true;
    if (!countChecked()) return Status::Input(WithPath(path, reader->error()));
  }
  const FrameRange& range = options.range;
  // A damaged file is reported as such, not by a count that its index got wrong.
  if ((frames == 0 || range.first >= frames) && !checked) {
    checked = true;
    if (!countChecked()) return Status::Input(WithPath(path, reader->error()));
  }
  if (frames == 0 && reader->damage().cut.happened) return CutBeforeFirstFrame(path, *reader);
  if (frames == 0) return Status::Input(path + ": the video stream has no frames");
  if (range.first >= frames)
    return Status::Usage(path + ": has " + Counted(frames, "frame") + " (0 to " +
                         std::to_string(frames - 1) + "); --frames selects none");
  uint32_t last = range.last < frames ? range.last : frames - 1;
  rep.first = range.first;
  rep.last = last;

  // A process that holds a system-wide lock and does not let go (stopped, say) holds up
  // loading and opening no longer than a full table would.
  PlatSetWaitLimit(options.driver.slotWaitMs);
  PFNCODECENTRY entry = nullptr;
  s = modules.Entry(*codec, &entry);
  if (!s.ok()) return Named(path, s);
  CodecDriver driver;
  s = driver.Open(entry, *codec, video, options.driver);
  if (!s.ok()) return Named(path, s);
  rep.layout = driver.layout();

  StreamDesc desc;
  desc.input = path;
  desc.layout = driver.layout();
  desc.rate = video.rate;
  desc.scale = video.scale;
  desc.frames = frames;
  desc.first = range.first;
  desc.last = last;
  s = writer.Begin(desc);
  rep.outputBegun = s.ok();

  // Seeking: the frames before the last key frame at or before the range are not decoded.
  // The palette changes among them are gathered and sent once, before that key frame.
  uint32_t start = 0;
  if (s.ok() && range.first > 0 && !reader->DecodeStartFor(range.first, &start))
    s = Status::Input(WithPath(path, reader->error()));
  rep.start = start;
  std::array<Rgb, 256> skipped{};  // the palette as the skipped changes leave it
  for (size_t i = 0; i < video.palette.size() && i < skipped.size(); ++i) skipped[i] = video.palette[i];
  uint32_t skippedFirst = 256, skippedEnd = 0;

  std::vector<Rgb> entries;
  uint32_t index = 0;
  const auto loopStart = std::chrono::steady_clock::now();
  while (s.ok() && index <= last && reader->Next(&chunk)) {
    if (Interrupted() != 0) {
      s = Status::Output(path + ": interrupted");
      break;
    }
    if (index >= start && skippedFirst < skippedEnd) {
      s = Named(path, driver.ChangePalette(skippedFirst, skipped.data() + skippedFirst, skippedEnd - skippedFirst));
      skippedFirst = 256;
      skippedEnd = 0;
      if (!s.ok()) break;
    }
    if (chunk.kind == MovieChunk::kFrame && index < start) {
      ++index;
      continue;
    }
    const uint8_t* data = nullptr;
    if (!reader->View(chunk, &data)) {
      s = Status::Input(WithPath(path, reader->error()));
      break;
    }
    if (chunk.kind == MovieChunk::kPaletteChange) {
      uint32_t first = 0;
      if (!ParsePaletteChange(data, chunk.size, &first, &entries)) {
        // Salvaged as other damage is: the frames go on with the palette as it was.
        if (options.salvage) {
          if (rep.badPaletteChanges++ == 0) rep.firstBadPaletteChange = chunk.offset;
          continue;
        }
        s = Status::Input(BadPaletteChangeText(path, chunk.offset));
        break;
      }
      ++rep.paletteChanges;
      const uint32_t count = static_cast<uint32_t>(entries.size());
      if (index < start) {
        std::copy(entries.begin(), entries.end(), skipped.begin() + first);
        skippedFirst = std::min(skippedFirst, first);
        skippedEnd = std::max(skippedEnd, first + count);
        continue;
      }
      s = Named(path, driver.ChangePalette(first, entries.data(), count));
      continue;
    }
    bool bad = false;
    s = driver.DecodeFrame(data, chunk.size, &bad);
    if (!s.ok()) {
      s = Named(path, std::move(s));
      break;
    }
    if (bad && rep.badFrames++ == 0) rep.firstBadFrame = index;
    ++rep.framesDecoded;
    if (options.frameNote) options.frameNote(FrameNote{index, chunk.offset, chunk.size, chunk.keyframe, bad});
    if (index >= range.first) {
      s = writer.Frame(index, driver.frame());
      if (s.ok()) ++rep.framesWritten;
    }
    ++index;
    if (options.progress) options.progress(index - start, last + 1 - start);
  }
  if (s.ok() && !reader->error().empty()) s = Status::Input(WithPath(path, reader->error()));
  // A salvaged file ends where it is cut: the frames it had are all there is.
  if (s.ok() && index <= last && options.salvage && reader->damage().cut.happened) {
    if (index > range.first) {
      last = index - 1;
      rep.last = last;
    } else if (reader->damage().cut.framesBefore == 0) {
      // Tables that count frames whose bytes all lie past the end (a QuickTime movie).
      s = CutBeforeFirstFrame(path, *reader);
    }
  }
  if (s.ok() && index <= last)
    s = Status::Input(path + ": the stream ended after " + Counted(index, "frame"));
  // The chunks after the range have not been checked yet; a damaged file fails whatever
  // frames were asked for, or is reported as damaged when salvaged.
  if (s.ok() && (!checked || options.salvage)) {
    while (reader->Next(&chunk)) {
    }
    if (!reader->error().empty()) s = Status::Input(WithPath(path, reader->error()));
  }
  rep.frames = frames;
  rep.declared = video.declaredFrames;
  rep.keyMarks = reader->keyMarks();
  if (s.ok()) {
    rep.damage = reader->damage();
    rep.warnings = DamageWarnings(rep.damage, video.declaredFrames, frames);
    if (rep.badPaletteChanges != 0)
      rep.warnings.push_back(BadPaletteChangesWarning(rep.badPaletteChanges, rep.firstBadPaletteChange));
    if (rep.badFrames != 0)
      rep.warnings.push_back(Counted(rep.badFrames, "frame") + " held data the decoder did not recognise (first: frame " +
                             std::to_string(rep.firstBadFrame) + ")");
  }
  rep.loopSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - loopStart).count();
  const Status closed = driver.Close();
  if (s.ok()) s = Named(path, closed);
  rep.reopens = driver.reopens();
  rep.paletteRecords = driver.paletteRecords();
  rep.moduleSeconds = driver.moduleSeconds();
  if (s.ok()) s = writer.Finish();
  if (!s.ok()) writer.Abort();
  if (report != nullptr) *report = rep;
  return s;
}

}  // namespace vuro
