// The conventions of the vuro command line, run as real processes: version, help, one-line
// usage errors, counts in words, hints, output order with -j, the progress bar, seeking
// with --frames, PNG settings and messages, and an installed copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "avi_builder.h"
#include "png_read.h"
#include "vuro_process.h"

namespace {

using vurotest::CliRun;
using vurotest::Picture;
using vurotest::ReadPng;
using vurotest::RunVuro;
using vurotest::RunVuroWith;
using vurotest::Slurp;
using vurotest::TempDir;

const std::string kSamples = VURO_SAMPLES_DIR;

// The names of every sample movie (AVI and QuickTime), sorted.
std::vector<std::string> AllSamples() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kSamples))
    if (e.path().extension() == ".avi" || e.path().extension() == ".mov") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Version, LongAndShortShowTheVersionAndEachModulesName) {
  const CliRun l = RunVuro({"--version"}), s = RunVuro({"-V"});
  ASSERT_EQ(l.code, 0) << l.err;
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(l.out, s.out);
  EXPECT_EQ(Lines(l.out).at(0), std::string("vuro ") + VURO_VERSION);
  for (const char* name : {"VuroCVID by Talumek", "VuroMSVC by Talumek", "VuroRLE by Talumek"})
    EXPECT_NE(l.out.find(name), std::string::npos) << l.out;
}

TEST(Help, HelpCommandIsTheCommandsOwnHelp) {
  for (const char* cmd : {"info", "decode", "sheet", "modules", "slots"}) {
    const CliRun a = RunVuro({"help", cmd}), b = RunVuro({cmd, "--help"});
    EXPECT_EQ(a.code, 0) << cmd << a.err;
    EXPECT_EQ(a.out, b.out) << cmd;
    EXPECT_EQ(a.out.rfind(std::string("usage: vuro ") + cmd, 0), 0u) << a.out;
  }
  const CliRun plain = RunVuro({"help"}), dashed = RunVuro({"--help"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, dashed.out);
}

// Every usage error is one line saying what was wrong and one pointing at the help.
TEST(Usage, AMistakeIsOneLineAndAPointerToTheHelp) {
  const std::string movie = kSamples + "/rle8_160x120.avi";
  const struct {
    std::vector<std::string> args;
    const char* tryLine;
  } kCases[] = {
      {{}, "Try 'vuro --help'"},
      {{"frobnicate"}, "Try 'vuro --help'"},
      {{"help", "frobnicate"}, "Try 'vuro --help'"},
      {{"--version", "x"}, "Try 'vuro --help'"},
      {{"decode"}, "Try 'vuro decode --help'"},
      {{"decode", movie}, "Try 'vuro decode --help'"},
      {{"decode", movie, "--bogus"}, "Try 'vuro decode --help'"},
      {{"decode", movie, "-o"}, "Try 'vuro decode --help'"},
      {{"decode", movie, "--format", "null", "--quiet", "--verbose"}, "Try 'vuro decode --help'"},
      {{"decode", movie, "--format", "null", "-v", "-q"}, "Try 'vuro decode --help'"},
      {{"decode", movie, "--format", "null", "--slot-wait", "1e3"}, "Try 'vuro decode --help'"},
      {{"decode", movie, "--format", "null", "--slot-wait", " 5"}, "Try 'vuro decode --help'"},
      {{"decode", movie, "--format", "null", "--slot-wait="}, "Try 'vuro decode --help'"},
      {{"check", movie, "--slot-wait", ""}, "Try 'vuro check --help'"},
      {{"info", movie, "-q", "-v"}, "Try 'vuro info --help'"},
      {{"sheet", movie}, "Try 'vuro sheet --help'"},
      {{"sheet", movie, "-o", "s.png", "--count", "0"}, "Try 'vuro sheet --help'"},
      {{"info", movie, "-o", "x.png"}, "Try 'vuro info --help'"},
      {{"modules", "extra"}, "Try 'vuro modules --help'"},
      {{"slots", "--tones=loud"}, "Try 'vuro slots --help'"},
  };
  for (const auto& c : kCases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const CliRun r = RunVuro(c.args);
    EXPECT_EQ(r.code, 1) << joined;
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << joined << "\n" << r.err;
    EXPECT_EQ(lines[1], c.tryLine) << joined;
    EXPECT_EQ(r.out, "") << joined;
  }
}

TEST(Counts, OneThingIsSingular) {
  const std::string movie = kSamples + "/rle8_160x120.avi";
  CliRun r = RunVuro({"decode", movie, "--frames", "3", "--format", "null"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(": 1 frame\n"), std::string::npos) << r.err;
  r = RunVuro({"decode", movie, "--frames", "3:4", "--format", "null"});
  EXPECT_NE(r.err.find(": 2 frames\n"), std::string::npos) << r.err;
  TempDir dir;
  r = RunVuro({"sheet", movie, "--count", "1", "-o", dir / "s.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("sheet of 1 frame ->"), std::string::npos) << r.err;
  r = RunVuro({"decode", movie, "--frames", "25", "--format", "null"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("has 20 frames (0 to 19)"), std::string::npos) << r.err;
}

// Several frames into one plain name: the message says how to get a folder or numbers.
TEST(Hints, SeveralFramesIntoOneNameSayHowToNameThem) {
  TempDir dir;
  const CliRun r = RunVuro({"decode", kSamples + "/rle8_160x120.avi", "-o", dir / "frames.png", "-q"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("trailing / makes a folder"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("%d numbers the files"), std::string::npos) << r.err;
  EXPECT_TRUE(dir.List().empty());
}

// ---- Small things ----

TEST(Sheet, ANameForAnotherFormatIsRefused) {
  TempDir dir;
  const std::string movie = kSamples + "/rle8_160x120.avi";
  for (const char* name : {"s.jpg", "s.JPEG", "s.gif"}) {
    const CliRun r = RunVuro({"sheet", movie, "-o", dir / name});
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_NE(r.err.find("sheet writes PNG only"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(dir.List().empty());
  for (const char* name : {"s.png", "S.PNG", "sheet"}) {
    const CliRun r = RunVuro({"sheet", movie, "-o", dir / name, "-q"});
    EXPECT_EQ(r.code, 0) << name << r.err;
  }
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"S.PNG", "s.png", "sheet"}));
}

TEST(Info, TheFilesOtherStreamsAreListed) {
  TempDir dir;
  avibuilder::Options o;
  o.audio = true;
  for (const bool first : {false, true}) {
    o.audioFirst = first;
    {
      avibuilder::AviWriter w(dir / "a.avi", o);
      const uint8_t frame[4] = {0, 1, 0, 0};  // end of picture
      w.AddFrame(frame, sizeof frame);
      w.Finish();
    }
    const CliRun r = RunVuro({"info", dir / "a.avi"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string want = std::string("other stream:     stream ") + (first ? "0" : "1") +
                             ": audio, format PCM (tag 1), 1 channel, 8000 Hz\n";
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  }
}

// ---- Several files at once ----

// With -j, the summary lines, the messages and the MD5 lines come in the order of the
// arguments, whichever file finishes first: the largest first, a missing file among them.
TEST(Jobs, LinesComeInTheOrderOfTheArguments) {
  std::vector<std::string> args = {"decode", "--format", "md5", "-j", "8"};
  std::vector<std::string> names = {"cinepak_640x480.avi", "missing.avi"};
  for (const std::string& n : AllSamples())
    if (n != names[0]) names.push_back(n);
  for (const std::string& n : names) args.push_back(kSamples + "/" + n);
  std::string expectedOut, expectedErr;
  for (const std::string& n : names) {
    const CliRun one = RunVuro({"decode", "--format", "md5", kSamples + "/" + n});
    expectedOut += one.out;
    expectedErr += one.err;
  }
  ASSERT_NE(expectedErr.find("missing.avi"), std::string::npos);
  for (int run = 0; run < 3; ++run) {
    const CliRun r = RunVuro(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, expectedOut) << "run " << run;
    EXPECT_EQ(r.err, expectedErr) << "run " << run;
  }
  // Messages of a file's own (here its tones) stay with its summary line.
  args = {"decode", "--format", "null", "-j", "4", "-v"};
  for (const char* n : {"cinepak_640x480.avi", "video1_8bit_pc_320x240.avi", "rle8_160x120.avi"})
    args.push_back(kSamples + "/" + n);
  const std::vector<std::string> lines = Lines(RunVuro(args).err);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind(kSamples + "/cinepak_640x480.avi: 100 frames", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find("video1_8bit_pc_320x240.avi: tone"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("video1_8bit_pc_320x240.avi: tone"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].rfind(kSamples + "/video1_8bit_pc_320x240.avi: 30 frames", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind(kSamples + "/rle8_160x120.avi: 20 frames", 0), 0u) << lines[4];
}

// ---- The progress bar ----

// On a terminal the bar shows the rate and the time left; elsewhere there is none.
TEST(Progress, ATerminalShowsFramesPerSecondAndTimeLeft) {
  TempDir dir;
  // A slow level on one core: long enough for a rate to be measured.
  std::vector<std::string> args = {"decode", kSamples + "/cinepak_640x480.avi", "-o", dir / "p/",
                                   "--png-level", "6"};
  vurotest::RunOptions o;
  o.ptyErr = true;
  o.onlyCpu = vurotest::FirstUsableCpu();
  CliRun r = RunVuroWith(args, o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("/100 frames, "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" frames/s, "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" left"), std::string::npos) << r.err;
  o.ptyErr = false;
  args[3] = dir / "q/";  // a fresh folder: existing files are not replaced silently
  args.insert(args.end(), {"--frames", "0:9"});
  r = RunVuroWith(args, o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("frames/s"), std::string::npos) << r.err;
}

// ---- Seeking with --frames ----

std::string Md5Lines(const std::string& movie, const std::string& frames, std::string* err = nullptr) {
  std::vector<std::string> args = {"decode", movie, "--format", "md5", "-q"};
  if (!frames.empty()) args.insert(args.end(), {"--frames", frames});
  const CliRun r = RunVuro(args);
  if (err != nullptr) *err = r.err;
  return r.code == 0 ? r.out : "exit " + std::to_string(r.code) + ": " + r.err;
}

// Lines from..to of the text (to exclusive, clipped).
std::string Slice(const std::string& text, size_t from, size_t to = SIZE_MAX) {
  const std::vector<std::string> lines = Lines(text);
  std::string out;
  for (size_t i = from; i < to && i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// Starting anywhere gives the frames a decode from the start gives, on every sample (the
// MD5 covers the visible pixels; Cinepak's its planes).
TEST(Seek, EveryStartFrameGivesTheFramesOfAFullDecode) {
  const std::vector<std::string> samples = AllSamples();
  ASSERT_GE(samples.size(), 9u);
  for (const std::string& file : samples) {
    const std::string movie = kSamples + "/" + file;
    const std::string full = Md5Lines(movie, "");
    const size_t frames = Lines(full).size();
    ASSERT_GE(frames, 2u) << file << ": " << full;
    for (size_t a = 1; a < frames; ++a) {
      const std::string range = std::to_string(a) + ":" + std::to_string(a + 1);
      EXPECT_EQ(Md5Lines(movie, range), Slice(full, a, a + 2)) << file << " " << range;
    }
    EXPECT_EQ(Md5Lines(movie, std::to_string(frames / 2) + ":"), Slice(full, frames / 2)) << file;
  }
}

// The decode starts at the last key frame at or before A (the sample's key frames are 0,
// 25, 50 and 75), not at 0; a file without an index, whose frames have no key flags, is
// decoded from the start.
TEST(Seek, DecodingStartsAtTheLastKeyFrameAtOrBeforeTheFirstOne) {
  const std::string movie = kSamples + "/cinepak_640x480.avi";
  for (const auto& [frames, start, decoded] :
       {std::tuple{"80:81", 75, 7}, std::tuple{"75", 75, 1}, std::tuple{"74", 50, 25}, std::tuple{"3:4", 0, 5}}) {
    const CliRun r = RunVuro({"decode", movie, "--frames", frames, "--format", "null", "-v"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string want = std::to_string(decoded) + " decoded from frame " + std::to_string(start) + " ";
    EXPECT_NE(r.err.find(want), std::string::npos) << frames << ": " << r.err;
  }
  TempDir dir;
  std::string bytes = Slurp(movie);
  const size_t idx1 = bytes.rfind("idx1");
  ASSERT_NE(idx1, std::string::npos);
  bytes.replace(idx1, 4, "JUNK");
  std::ofstream(dir / "noindex.avi", std::ios::binary) << bytes;
  const CliRun r = RunVuro({"decode", dir / "noindex.avi", "--frames", "80:81", "--format", "null", "-v"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("82 decoded from frame 0 "), std::string::npos) << r.err;
  const std::string name = "noindex.avi";
  std::string lines = Md5Lines(dir / "noindex.avi", "80:81");
  std::string expected = Slice(Md5Lines(movie, ""), 80, 82);
  for (size_t at; (at = expected.find("cinepak_640x480.avi")) != std::string::npos;) expected.replace(at, 19, name);
  EXPECT_EQ(lines, expected);
}

// ---- PNG output ----

// Frames encoded on worker threads or in the decoding thread, at any level, are the same
// pictures, every one under its own frame's name; the level changes only the size.
TEST(PngOutput, LevelsAndThreadsGiveTheSamePicturesInTheirOwnFiles) {
  const std::string movie = kSamples + "/cinepak_320x240.avi";
  const struct {
    const char* name;
    std::vector<std::string> extra;
    int cpu;
  } kRuns[] = {
      {"default", {}, -1},
      {"one core", {}, vurotest::FirstUsableCpu()},
      {"level 0", {"--png-level", "0"}, -1},
      {"level 9", {"--png-level=9"}, -1},
  };
  std::vector<Picture> reference;
  std::map<std::string, uintmax_t> bytes;
  for (const auto& run : kRuns) {
    TempDir dir;
    std::vector<std::string> args = {"decode", movie, "-o", dir / "f_%02d.png", "-q"};
    args.insert(args.end(), run.extra.begin(), run.extra.end());
    vurotest::RunOptions o;
    o.onlyCpu = run.cpu;
    const CliRun r = RunVuroWith(args, o);
    ASSERT_EQ(r.code, 0) << run.name << "\n" << r.err;
    ASSERT_EQ(dir.List().size(), 30u) << run.name;  // nothing left under a temporary name
    for (uint32_t f = 0; f < 30; ++f) {
      char name[16];
      snprintf(name, sizeof name, "f_%02u.png", f);
      Picture pic;
      ASSERT_TRUE(ReadPng(dir / name, &pic)) << run.name << " " << name;
      bytes[run.name] += std::filesystem::file_size(dir / name);
      if (reference.size() <= f) {
        reference.push_back(pic);
        ASSERT_EQ(pic.width, 320u);
      } else {
        EXPECT_TRUE(pic == reference[f]) << run.name << ": frame " << f << " differs";
      }
    }
  }
  EXPECT_GT(bytes["level 0"], bytes["default"]);
  EXPECT_GT(bytes["default"], bytes["level 9"]);
  EXPECT_EQ(bytes["default"], bytes["one core"]);
  for (const char* level : {"10", "-1", "x", ""}) {
    const CliRun r = RunVuro({"decode", movie, "-o", "/nonexistent/", "--png-level", level});
    EXPECT_EQ(r.code, 1) << level;
  }
}

// A write that fails says why, in the system's words, and leaves nothing behind; whatever
// the thread that wrote it.
TEST(PngOutput, AFailedWriteNamesTheSystemsReason) {
  for (const int cpu : {-1, vurotest::FirstUsableCpu()}) {
    TempDir dir;
    vurotest::RunOptions o;
    // Room for the platform's shared areas (about 40 KB), not for a 1280x720 frame (80 KB).
    o.maxFileBytes = 60000;
    o.onlyCpu = cpu;
    const CliRun r =
        RunVuroWith({"decode", kSamples + "/cinepak_bigstrip_1280x720.avi", "-o", dir / "f/", "-q"}, o);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find(": write failed: File too large"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Write Error"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"f"});
  }
}

// A device that takes no bytes (/dev/full) is written directly, never renamed over: every
// format says the system's reason and exits 3, and the device stays a device.
TEST(PngOutput, AFullDeviceSaysSoAndStaysADevice) {
  struct stat st;
  ASSERT_EQ(stat("/dev/full", &st), 0);
  ASSERT_TRUE(S_ISCHR(st.st_mode));
  const std::string movie = kSamples + "/cinepak_320x240.avi";
  const std::vector<std::vector<std::string>> kRuns = {
      {"--format", "png", "--frames", "0"},  // a single frame: one picture, not a sequence
      {"--format", "y4m"},
      {"--format", "raw"},
      {"--format", "md5"},
  };
  for (const std::vector<std::string>& extra : kRuns) {
    SCOPED_TRACE(extra[1]);
    std::vector<std::string> args = {"decode", movie, "-o", "/dev/full", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliRun r = RunVuro(args);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("/dev/full: write failed: No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/full is no longer a device";
  }
}

// ---- An installed copy ----

// Installed into a prefix and moved elsewhere, vuro still finds its platform library and
// modules (relative run paths and module folder), decodes as the build does, and has a
// manual page holding every help text.
TEST(Install, AnInstalledVuroFindsItsModulesAndHasItsManualPage) {
  TempDir dir;
  const std::string command = std::string("\"") + VURO_CMAKE + "\" --install \"" + VURO_BUILD_DIR +
                              "\" --prefix \"" + (dir / "p") + "\" > \"" + (dir / "install.log") + "\" 2>&1";
  ASSERT_EQ(system(command.c_str()), 0) << Slurp(dir / "install.log");
  std::filesystem::rename(dir / "p", dir / "moved");
  const std::string prefix = dir / "moved";
  const std::string bin = VURO_INSTALL_BIN_DIR, lib = VURO_INSTALL_LIB_DIR, modules = VURO_INSTALL_MODULE_DIR,
                    man = std::string(VURO_INSTALL_MAN_DIR) + "/man1/vuro.1";
  for (const std::string& file : {bin + "/vuro", lib + "/libdoscalls.so", modules + "/VUROCVID.so",
                                  modules + "/VUROMSVC.so", modules + "/VURORLE.so", man})
    EXPECT_TRUE(std::filesystem::exists(prefix + "/" + file)) << file;

  vurotest::RunOptions installed;
  installed.exe = prefix + "/" + bin + "/vuro";
  const CliRun version = RunVuroWith({"--version"}, installed);
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out, RunVuro({"--version"}).out);
  for (const char* movie : {"cinepak_320x240.avi", "video1_8bit_pc_320x240.avi", "rle8_161x121.avi"}) {
    const std::vector<std::string> args = {"decode", kSamples + "/" + movie, "--format", "md5"};
    const CliRun r = RunVuroWith(args, installed);
    EXPECT_EQ(r.code, 0) << movie << r.err;
    EXPECT_EQ(r.out, RunVuro(args).out) << movie;
  }

  std::string page = Slurp(prefix + "/" + man);
  EXPECT_EQ(page.rfind(std::string(".TH VURO 1 \"\" \"vuro ") + VURO_VERSION, 0), 0u) << page.substr(0, 80);
  for (const std::string& escape : {std::string("\\-"), std::string("\\&")})
    for (size_t at; (at = page.find(escape)) != std::string::npos;) page.replace(at, escape.size(), escape == "\\-" ? "-" : "");
  std::vector<std::string> helps = {"help"};
  for (const char* cmd : {"info", "decode", "sheet", "modules", "slots"}) helps.push_back(cmd);
  for (const std::string& cmd : helps) {
    const CliRun help = cmd == "help" ? RunVuro({"--help"}) : RunVuro({cmd, "--help"});
    for (std::string line : Lines(help.out)) {
      if (line.rfind("usage: ", 0) == 0) line = line.substr(7);
      if (line.rfind("       ", 0) == 0) line = line.substr(7);
      if (line.empty()) continue;
      EXPECT_NE(page.find(line + "\n"), std::string::npos) << cmd << ": " << line;
    }
  }
}

}  // namespace
