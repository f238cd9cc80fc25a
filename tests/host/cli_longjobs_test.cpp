// vuro for long jobs and scripts, through real vuro processes: a PNG sequence keeps the
// frames it finished when a signal or a full file system stops it and -n resumes it; vuro
// check's verdicts on the samples and on damaged copies; the JSON reports read back by
// Python's own parser against their schema; the framemd5 layout; the smaller refusals and
// notes; the manual page at 80 columns.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avi_builder.h"
#include "movie_reader.h"
#include "vuro_process.h"

namespace {

namespace fs = std::filesystem;
using vurotest::CliRun;
using vurotest::Put;
using vurotest::RunVuro;
using vurotest::Slurp;
using vurotest::TempDir;

const std::string kSamples = VURO_SAMPLES_DIR;
const std::string kSchema = std::string(VURO_TEST_SOURCE_DIR) + "/report_schema.py";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// name -> contents of the finished files in a folder; unfinished outputs counted apart.
std::map<std::string, std::string> Folder(const std::string& dir, size_t* temporaries = nullptr) {
  std::map<std::string, std::string> files;
  size_t temps = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".part-") != std::string::npos)
      ++temps;
    else
      files[name] = Slurp(e.path().string());
  }
  if (temporaries != nullptr) *temporaries = temps;
  return files;
}

size_t FinishedPngs(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    n += name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0 && name.find(".part-") == std::string::npos;
  }
  return n;
}

// A sample's chunks repeated `loops` times into a new AVI: a long movie of real frames,
// each loop starting again at the sample's first key frame.
void LoopMovie(const std::string& sample, int loops, const std::string& out) {
  std::string error;
  std::unique_ptr<vuro::MovieReader> reader = vuro::OpenMovie(sample, &error);
  ASSERT_NE(reader, nullptr) << error;
  const vuro::VideoStreamInfo& v = reader->video();
  avibuilder::Options o = avibuilder::OptionsFor(v);
  std::vector<std::pair<bool, std::vector<uint8_t>>> frames;
  vuro::MovieChunk c;
  while (reader->Next(&c)) {
    ASSERT_EQ(c.kind, vuro::MovieChunk::kFrame) << "a sample without palette changes";
    frames.emplace_back(c.keyframe, std::vector<uint8_t>());
    ASSERT_TRUE(reader->Read(c, &frames.back().second));
  }
  avibuilder::AviWriter w(out, o);
  for (int loop = 0; loop < loops; ++loop)
    for (const auto& [key, data] : frames) w.AddFrame(data.data(), static_cast<uint32_t>(data.size()), key);
  ASSERT_TRUE(w.Finish()) << w.error();
}

// ---- Work kept ----

// A signal at a frame chosen at random: every frame that was finished stays under its final
// name, complete, the temporary files go, the message says how many are kept; then -n
// writes the others and the folder is that of one uninterrupted run.
TEST(WorkKept, ASignalAtARandomFrameKeepsEveryFinishedFrameAndNResumesIt) {
  REQUIRE_MODULE("VUROCVID");
  TempDir dir;
  const std::string movie = dir / "long.avi";
  LoopMovie(kSamples + "/cinepak_320x240.avi", 10, movie);  // 300 frames
  const std::string ref = dir / "ref/", out = dir / "out/";
  ASSERT_EQ(RunVuro({"decode", movie, "-o", ref, "--png-level", "9", "-q"}).code, 0);
  const std::map<std::string, std::string> whole = Folder(ref);
  ASSERT_EQ(whole.size(), 300u);

  std::random_device seeder;
  const unsigned seed = seeder();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  const int sig = signals[random() % 3];
  const size_t at = 1 + random() % 150;
  SCOPED_TRACE(std::string(strsignal(sig)) + " after frame file " + std::to_string(at));

  vurotest::ErrFile errFile;
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  vurotest::RunOptions slow;
  slow.onlyCpu = vurotest::FirstUsableCpu();  // one processor, so that the run is still going when the signal comes
  const pid_t pid = vurotest::StartVuro({"decode", movie, "-o", out, "--png-level", "9"}, slow, devNull, errFile.fd());
  close(devNull);
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (FinishedPngs(out) < at && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string err = errFile.Read();
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << err;

  size_t temporaries = 0;
  const std::map<std::string, std::string> kept = Folder(out, &temporaries);
  EXPECT_EQ(temporaries, 0u);
  EXPECT_GE(kept.size(), at);
  EXPECT_LT(kept.size(), 300u) << "the run ended before the signal; nothing was tested";
  for (const auto& [name, bytes] : kept) EXPECT_TRUE(whole.count(name) && whole.at(name) == bytes) << name;
  EXPECT_TRUE(Has(err, ": " + std::to_string(kept.size()) + " of 300 frames complete under their final names; -n "
                       "writes the others"))
      << err;

  const CliRun resumed = RunVuro({"decode", movie, "-o", out, "--png-level", "9", "-n"});
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_TRUE(Has(resumed.err, std::to_string(kept.size()) + " frame files kept (-n)")) << resumed.err;
  EXPECT_TRUE(Folder(out) == whole);
}

// A small file system of our own: a tmpfs mounted in a mount namespace of this process
// (its children share it; nothing outside sees it, and it goes with the process). As root
// the namespace is plain; otherwise a user namespace of our own makes us root in it. False
// where the machine allows neither.
bool MountSmallFileSystem(const std::string& dir, size_t bytes) {
  static bool unshared = false;
  if (!unshared) {
    if (unshare(CLONE_NEWNS) != 0) {
      const uid_t uid = getuid();
      const gid_t gid = getgid();
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
      Put("/proc/self/setgroups", "deny");
      Put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      Put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    unshared = true;
  }
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
}

// A file system that fills up part-way: the frames written stay, the one that did not fit
// is removed, the message names the reason and says how many are kept; once there is room,
// -n writes the rest. A single-file output leaves nothing, on the full file system and on
// /dev/full.
TEST(WorkKept, AFullFileSystemKeepsTheFramesWrittenAndSingleFilesLeaveNothing) {
  REQUIRE_MODULE("VUROCVID");
  TempDir dir;
  const std::string movie = kSamples + "/cinepak_320x240.avi";
  ASSERT_EQ(RunVuro({"decode", movie, "-o", dir / "ref/", "-q"}).code, 0);
  const std::map<std::string, std::string> whole = Folder(dir / "ref");
  size_t total = 0;
  for (const auto& [name, bytes] : whole) total += (bytes.size() + 4095) / 4096 * 4096;
  const std::string mnt = dir / "small";
  fs::create_directory(mnt);
  if (!MountSmallFileSystem(mnt, total / 2)) GTEST_SKIP() << "no file system of our own can be mounted here";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};

  const std::string out = mnt + "/frames/";
  CliRun r = RunVuro({"decode", movie, "-o", out});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_TRUE(Has(r.err, ".png: write failed: No space left on device")) << r.err;
  size_t temporaries = 0;
  const std::map<std::string, std::string> kept = Folder(out, &temporaries);
  EXPECT_EQ(temporaries, 0u);
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), 30u);
  for (const auto& [name, bytes] : kept) EXPECT_TRUE(whole.count(name) && whole.at(name) == bytes) << name;
  EXPECT_TRUE(Has(r.err, movie + ": " + std::to_string(kept.size()) + " of 30 frames complete under their final names"))
      << r.err;

  // A single file on the full file system: refused whole, nothing of it left.
  r = RunVuro({"decode", movie, "-o", mnt + "/movie.y4m"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_TRUE(Has(r.err, "No space left on device")) << r.err;
  EXPECT_TRUE(Has(r.err, mnt + "/movie.y4m not written (a single-file output is kept only whole)")) << r.err;
  EXPECT_FALSE(fs::exists(mnt + "/movie.y4m"));
  r = RunVuro({"sheet", movie, "-o", mnt + "/sheet.png", "--width", "320", "--count", "30"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_TRUE(Has(r.err, mnt + "/sheet.png not written (a single-file output is kept only whole)")) << r.err;
  EXPECT_FALSE(fs::exists(mnt + "/sheet.png"));
  size_t rootTemporaries = 0;
  Folder(mnt, &rootTemporaries);
  EXPECT_EQ(rootTemporaries, 0u);

  ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, ("size=" + std::to_string(4 * total)).c_str()), 0)
      << strerror(errno);
  r = RunVuro({"decode", movie, "-o", out, "-n", "-q"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Folder(out) == whole);

  r = RunVuro({"decode", movie, "--format", "y4m", "-o", "/dev/full"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_TRUE(Has(r.err, "No space left on device")) << r.err;
}

// The Y4M conversion on worker threads gives, byte for byte, what one thread gives, in
// frame order, for every codec; -j files share the processors and change nothing either.
TEST(WorkKept, Y4mConvertedOnWorkerThreadsEqualsOneThreadsOutput) {
  REQUIRE_MODULE("VUROCVID");
  REQUIRE_MODULE("VUROMSVC");
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  const std::string looped = dir / "long.avi";
  LoopMovie(kSamples + "/cinepak_320x240.avi", 4, looped);  // 120 frames, many in flight
  vurotest::RunOptions one;
  one.onlyCpu = vurotest::FirstUsableCpu();
  std::vector<std::string> movies = {looped, kSamples + "/video1_16bit_320x240.avi",
                                     kSamples + "/rle8_161x121.avi"};
  for (const std::string& movie : movies) {
    SCOPED_TRACE(movie);
    const CliRun single = vurotest::RunVuroWith({"decode", movie, "-o", "-", "-q"}, one);
    ASSERT_EQ(single.code, 0) << single.err;
    const CliRun all = RunVuro({"decode", movie, "-o", "-", "-q"});
    ASSERT_EQ(all.code, 0) << all.err;
    EXPECT_TRUE(all.out == single.out) << all.out.size() << " bytes against " << single.out.size();
    const CliRun part = RunVuro({"decode", movie, "-o", "-", "-q", "--frames", "3:17"});
    ASSERT_EQ(part.code, 0) << part.err;
    // Frames 3 to 17 are those of the whole run (each "FRAME\n" and its planes, one size).
    const std::string whole = single.out.substr(single.out.find('\n') + 1);
    const std::string some = part.out.substr(part.out.find('\n') + 1);
    ASSERT_EQ(some.size() % 15, 0u);
    const size_t frame = some.size() / 15;
    EXPECT_TRUE(some == whole.substr(3 * frame, 15 * frame));
  }
  std::vector<std::string> args = {"decode", "-j", "3", "-o", dir / "y/", "--format", "y4m", "-q"};
  args.insert(args.begin() + 1, movies.begin(), movies.end());
  ASSERT_EQ(RunVuro(args).code, 0);
  const CliRun single = vurotest::RunVuroWith({"decode", looped, "-o", "-", "-q"}, one);
  EXPECT_TRUE(Slurp(dir / "y/long.y4m") == single.out);
}

// ---- vuro check ----

// A signal during a long list of files: the run ends with the file under way; no file is
// begun after it only to say it was interrupted.
TEST(Check, ASignalEndsTheRunWithTheFileUnderWay) {
  REQUIRE_MODULE("VURORLE");
  const std::string movie = kSamples + "/rle8_160x120.avi";
  std::vector<std::string> args = {"check", "-j", "1"};
  for (int i = 0; i < 4000; ++i) args.push_back(movie);
  TempDir dir;
  const std::string outPath = dir / "out.txt";
  const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  vurotest::ErrFile errFile;
  vurotest::RunOptions one;
  one.onlyCpu = vurotest::FirstUsableCpu();
  const pid_t pid = vurotest::StartVuro(args, one, outFd, errFile.fd());
  close(outFd);
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Slurp(outPath).find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << vurotest::DescribeStatus(status);
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT) << errFile.Read();
  std::istringstream lines(Slurp(outPath));
  size_t sound = 0, interrupted = 0, other = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == movie + ": sound (20 frames)")
      ++sound;
    else if (line.rfind(movie + ": not checked: ", 0) == 0)
      ++interrupted;
    else
      ++other;
  }
  EXPECT_GE(sound, 1u);
  EXPECT_LT(sound, 4000u) << "the run ended before the signal; nothing was tested";
  EXPECT_LE(interrupted, 1u);
  EXPECT_EQ(other, 0u);
}

struct Damaged {
  std::string name;
  std::string verdictLine;  // the line's text after "PATH: "; a prefix when it ends in "..."
  int code;
};

// Copies of a Cinepak sample, each damaged one way, and what check must say of each.
std::vector<Damaged> MakeDamagedCopies(const TempDir& dir) {
  const std::string sample = kSamples + "/cinepak_320x240.avi";
  const std::string whole = Slurp(sample);
  std::string error;
  std::unique_ptr<vuro::MovieReader> reader = vuro::OpenMovie(sample, &error);
  std::vector<vuro::MovieChunk> frames;
  for (vuro::MovieChunk c; reader != nullptr && reader->Next(&c);) frames.push_back(c);
  EXPECT_EQ(frames.size(), 30u) << error;
  if (frames.size() != 30) return {};
  const auto le32 = [](std::string* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
  };
  std::vector<Damaged> out;
  // Cut in the middle of frame 14.
  Put(dir / "cut.avi", whole.substr(0, frames[14].offset + 100));
  out.push_back({"cut.avi", "damaged: cut short after frame 14 of 30 (at offset " + std::to_string(frames[14].offset - 8) + ")", 4});
  // Flipped bytes: the first chunk of frame 5's first strip gets a kind Cinepak does not have
  // (after the 10-byte frame header and the 12-byte strip header).
  std::string flipped = whole;
  flipped[frames[5].offset + 22] = 0x4F;
  flipped[frames[5].offset + 23] = 0x00;
  Put(dir / "flipped.avi", flipped);
  out.push_back({"flipped.avi", "damaged: 1 frame held data the decoder did not recognise (first: frame 5)", 4});
  // Broken index: entry 10 of idx1 points past the end.
  std::string broken = whole;
  const size_t idx1 = broken.rfind("idx1");
  le32(&broken, idx1 + 8 + 10 * 16 + 8, 0x7FFFFFF0);
  Put(dir / "broken.avi", broken);
  out.push_back({"broken.avi", "damaged: the index is broken after frame 10 (...", 4});
  // Unsupported: the compression is one no module has.
  std::string other = whole;
  for (size_t at = other.find("cvid"); at != std::string::npos; at = other.find("cvid", at)) other.replace(at, 4, "XVID");
  Put(dir / "other.avi", other);
  out.push_back({"other.avi", "unsupported: unsupported compression 'XVID' (...", 2});
  // Unsupported too: a frame size beyond the limits (the stream format's width made 20000).
  std::string big = whole;
  le32(&big, big.find("strf") + 8 + 4, 20000);
  Put(dir / "big.avi", big);
  out.push_back({"big.avi", "unsupported: frame size 20000 x 240 is too large (limits: ...", 2});
  // Unreadable: text under a movie's name, and a file that is not there.
  Put(dir / "notes.mov", "# vuro notes\n");
  out.push_back({"notes.mov", "unreadable: not an AVI or QuickTime movie (it starts with '# vu')", 2});
  out.push_back({"missing.avi", "unreadable: No such file or directory", 2});
  // Nothing whole: cut inside the first frame.
  Put(dir / "stub.avi", whole.substr(0, frames[0].offset + 10));
  out.push_back({"stub.avi", "unreadable: cut short before its first whole frame (...", 2});
  // Nothing whole in a QuickTime movie whose tables count every frame but place the first
  // chunk past the end of the file.
  std::string mov = Slurp(kSamples + "/cinepak_320x240.mov");
  const size_t stco = mov.find("stco");
  EXPECT_NE(stco, std::string::npos);
  if (stco == std::string::npos) return {};
  for (int i = 0; i < 4; ++i) mov[stco + 12 + i] = static_cast<char>(0x00FFFFFF >> (24 - 8 * i));
  Put(dir / "past.mov", mov);
  out.push_back({"past.mov", "unreadable: cut short before its first whole frame: sample 0 (chunk 1 of 'stco' at offset ...", 2});
  return out;
}

bool LineMatches(const std::string& line, const std::string& expected) {
  if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0)
    return line.compare(0, expected.size() - 3, expected, 0, expected.size() - 3) == 0;
  return line == expected;
}

// Every sample is sound; each damaged copy gets its verdict, with what and where; the lines
// come in argument order with -j, and the exit code is decode's.
TEST(Check, EverySampleIsSoundAndEachDamagedCopyGetsItsVerdict) {
  REQUIRE_MODULE("VUROCVID");
  REQUIRE_MODULE("VUROMSVC");
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  std::vector<std::string> samples;
  for (const auto& e : fs::directory_iterator(kSamples)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".avi" || ext == ".mov") samples.push_back(e.path().string());
  }
  std::sort(samples.begin(), samples.end());
  ASSERT_GE(samples.size(), 11u);
  std::vector<std::string> args = {"check", "-j", "4"};
  args.insert(args.end(), samples.begin(), samples.end());
  CliRun r = RunVuro(args);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::istringstream lines(r.out);
  for (const std::string& s : samples) {
    std::string line;
    std::getline(lines, line);
    EXPECT_TRUE(std::regex_match(line, std::regex(std::regex_replace(s, std::regex("[.]"), "\\.") +
                                                  ": sound \\([0-9]+ frames\\)")))
        << line;
  }

  const std::vector<Damaged> damaged = MakeDamagedCopies(dir);
  ASSERT_FALSE(damaged.empty());
  for (const Damaged& d : damaged) {
    SCOPED_TRACE(d.name);
    r = RunVuro({"check", dir / d.name});
    EXPECT_EQ(r.code, d.code) << r.err;
    ASSERT_FALSE(r.out.empty());
    const std::string line = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line per file";
    EXPECT_TRUE(LineMatches(line, (dir / d.name) + ": " + d.verdictLine)) << line;
  }
  // A module that does not load leaves the file not checked, damaged or not, with decode's code.
  const vurotest::RunOptions noModules = {.env = {"VURO_MODULE_PATH=/nonexistent-vuro-modules"}};
  for (const std::string& file : {kSamples + "/cinepak_320x240.avi", dir / "cut.avi"}) {
    SCOPED_TRACE(file);
    r = vurotest::RunVuroWith({"check", file}, noModules);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(vurotest::RunVuroWith({"decode", file, "-o", dir / "x.y4m", "-q"}, noModules).code, 2);
    EXPECT_TRUE(LineMatches(r.out, file + ": not checked: cannot load module VUROCVID (...")) << r.out;
  }
  // Damage and a sound file give 4; any worse fault outranks it.
  EXPECT_EQ(RunVuro({"check", samples[0], dir / "cut.avi"}).code, 4);
  EXPECT_EQ(RunVuro({"check", dir / "cut.avi", dir / "notes.mov", samples[0], "-j", "2"}).code, 2);
}

// ---- JSON reports ----

// Runs the schema reader on a report: its summary lines, or a failure with what was wrong.
std::vector<std::string> ReadReport(const std::string& what, const std::string& json, const TempDir& dir) {
  const std::string path = dir / ("report-" + what + ".json");
  Put(path, json);
  const std::string command = "python3 '" + kSchema + "' " + what + " '" + path + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  std::string text;
  char buf[4096];
  for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int status = p != nullptr ? pclose(p) : -1;
  EXPECT_EQ(status, 0) << text;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// vuro info --json and vuro check --json, read back by a real JSON parser and checked key
// by key against the documented schema, on the samples and the damaged copies; the values
// agree with the text reports.
TEST(Reports, JsonReportsReadBackAgainstTheirSchema) {
  REQUIRE_MODULE("VUROCVID");
  REQUIRE_MODULE("VUROMSVC");
  REQUIRE_MODULE("VURORLE");
  if (system("python3 -c 'import json' 2>/dev/null") != 0) GTEST_SKIP() << "no python3 to read JSON with";
  TempDir dir;
  const std::vector<Damaged> damaged = MakeDamagedCopies(dir);
  ASSERT_FALSE(damaged.empty());
  const std::vector<std::string> files = {kSamples + "/cinepak_320x240.avi", kSamples + "/cinepak_320x240.mov",
                                          kSamples + "/video1_8bit_pc_320x240.avi", dir / "cut.avi",
                                          dir / "flipped.avi", dir / "broken.avi", dir / "other.avi",
                                          dir / "notes.mov", dir / "big.avi"};
  std::vector<std::string> args = {"check", "--json", "-j", "3"};
  args.insert(args.end(), files.begin(), files.end());
  const CliRun check = RunVuro(args);
  EXPECT_EQ(check.code, 2) << check.err;
  const std::vector<std::string> checked = ReadReport("check", check.out, dir);
  const std::vector<std::string> expected = {
      files[0] + "\tsound\t30\t30\t-\t",          files[1] + "\tsound\t30\t30\t-\t",
      files[2] + "\tsound\t30\t30\t-\t",          files[3] + "\tdamaged\t14\t15\t14\t",
      files[4] + "\tdamaged\t30\t30\t-\t5",       files[5] + "\tdamaged\t30\t30\t-\t",
      files[6] + "\tunsupported\t0\t0\t-\t",      files[7] + "\tunreadable\t0\t0\t-\t",
      files[8] + "\tunsupported\t0\t0\t-\t"};
  EXPECT_EQ(checked, expected);
  // The text verdicts say the same.
  args.erase(args.begin() + 1);
  EXPECT_EQ(RunVuro(args).code, 2);

  args = {"info", "--json"};
  args.insert(args.end(), files.begin(), files.end());
  const CliRun info = RunVuro(args);
  EXPECT_EQ(info.code, 2) << info.err;
  EXPECT_TRUE(Has(info.err, "vuro: warning: " + files[3] + ": cut short after frame 14 of 30")) << info.err;
  const std::vector<std::string> described = ReadReport("info", info.out, dir);
  const std::vector<std::string> facts = {
      files[0] + "\t30\t2\tvideo\t-", files[1] + "\t30\t2\tvideo\t-", files[2] + "\t30\t3\tvideo\t-",
      files[3] + "\t14\tNone\tvideo\t14", files[4] + "\t30\t2\tvideo\t-", files[5] + "\t30\t1\tvideo\t-",
      files[6] + "\t30\t2\tvideo\t-", files[7] + "\terror", files[8] + "\t30\t2\tvideo\t-"};
  EXPECT_EQ(described, facts);

  // A name that is not UTF-8 still reads back, byte for byte as Latin-1.
  const std::string odd = dir / "f\xe9te.avi";
  fs::copy_file(files[0], odd);
  const CliRun named = RunVuro({"check", "--json", odd});
  EXPECT_EQ(named.code, 0) << named.err;
  const std::vector<std::string> oddLines = ReadReport("check", named.out, dir);
  ASSERT_EQ(oddLines.size(), 1u);
  EXPECT_EQ(oddLines[0], (dir / "f\xc3\xa9te.avi") + "\tsound\t30\t30\t-\t");
}

// framemd5: the conventional header lines, then one line per frame whose MD5 is that of
// --format md5 for the same frame (which is unchanged), times in ticks of one frame from
// the frame's own number.
TEST(Reports, FrameMd5HasTheConventionalLayoutAndTheSameHashesAsMd5) {
  REQUIRE_MODULE("VUROCVID");
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  struct Case {
    const char* sample;
    const char* tb;
    const char* dimensions;
    size_t bytes;  // per frame hashed
  };
  for (const Case& c : {Case{"cinepak_320x240.avi", "1/15", "320x240", 320 * 240 * 3 / 2},
                        Case{"rle8_161x121.avi", "1/10", "161x121", 161 * 121 * 2}}) {
    SCOPED_TRACE(c.sample);
    const std::string movie = kSamples + "/" + c.sample;
    const CliRun md5 = RunVuro({"decode", movie, "--format", "md5", "--frames", "5:9", "-q"});
    ASSERT_EQ(md5.code, 0) << md5.err;
    const CliRun f = RunVuro({"decode", movie, "--format", "framemd5", "--frames", "5:9", "-q"});
    ASSERT_EQ(f.code, 0) << f.err;
    std::istringstream in(f.out), sums(md5.out);
    std::string line;
    for (const std::string& header :
         {std::string("#format: frame checksums"), std::string("#version: 2"), std::string("#hash: MD5"),
          "#tb 0: " + std::string(c.tb), std::string("#media_type 0: video"), std::string("#codec_id 0: rawvideo"),
          "#dimensions 0: " + std::string(c.dimensions), std::string("#sar 0: 1/1"),
          std::string("#stream#, dts,        pts, duration,     size, hash")}) {
      ASSERT_TRUE(std::getline(in, line));
      EXPECT_EQ(line, header);
    }
    for (int frame = 5; frame <= 9; ++frame) {
      std::string name, hash;
      int number = -1;
      sums >> name >> number >> hash;
      ASSERT_TRUE(std::getline(in, line));
      char expected[160];
      snprintf(expected, sizeof expected, "0, %10d, %10d, %8d, %8zu, %s", frame, frame, 1, c.bytes, hash.c_str());
      EXPECT_EQ(number, frame);
      EXPECT_EQ(line, expected);
    }
    EXPECT_FALSE(std::getline(in, line)) << line;
    // Named by its extension, to a file.
    EXPECT_EQ(RunVuro({"decode", movie, "--frames", "5:9", "-o", dir / "a.framemd5", "-q"}).code, 0);
    EXPECT_EQ(Slurp(dir / "a.framemd5"), f.out);
    fs::remove(dir / "a.framemd5");
  }
}

// ---- The smaller rows ----

// Refusals that give the accepted range, notes that say what was used instead of what was
// asked, a text file under a movie's name named for what it is not.
TEST(SmallRows, RefusalsGiveTheRangeAndNotesSayWhatWasUsed) {
  REQUIRE_MODULE("VUROCVID");
  TempDir dir;
  const std::string movie = kSamples + "/cinepak_320x240.avi";  // 30 frames, 320 wide
  struct Refusal {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {{"decode", movie, "--frames", "", "--format", "null"}, "--frames takes A:B with A <= B, A:, :B or A"},
           {{"sheet", movie, "--frames", "", "-o", dir / "s.png"}, "--frames takes A:B with A <= B, A:, :B or A"},
           {{"sheet", movie, "--width", "5000", "-o", dir / "s.png"}, "--width takes a number from 8 to 4096"},
           {{"sheet", movie, "--count", "1001", "-o", dir / "s.png"}, "--count takes a number from 1 to 1000"},
           {{"check", movie, "-j", "0"}, "-j takes a number from 1 to 256"},
       }) {
    const CliRun r = RunVuro(c.args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
  }
  CliRun r = RunVuro({"sheet", movie, "--width", "1000", "--count", "500", "-o", dir / "s.png"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "vuro: note: " + movie + ": 30 thumbnails, not 500: the frames 0 to 29 are all there are"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "vuro: note: " + movie + ": thumbnails 320 pixels wide, not 1000: no wider than the frames"))
      << r.err;

  Put(dir / "notes.mov", "# vuro notes\n");
  for (const char* command : {"info", "decode"}) {
    r = RunVuro({command, dir / "notes.mov", "--format", "null"});
    if (std::string(command) == "info") r = RunVuro({command, dir / "notes.mov"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err, "vuro: " + (dir / "notes.mov") + ": not an AVI or QuickTime movie (it starts with '# vu')\n");
  }
}

// Every line of vuro(1) fits 80 columns, as man lays it out and in the page's own text.
TEST(SmallRows, TheManualPageFitsEightyColumns) {
  const std::string page = Slurp(std::string(VURO_BUILD_DIR) + "/man/vuro.1");
  ASSERT_FALSE(page.empty());
  std::istringstream in(page);
  bool verbatim = false;
  for (std::string line; std::getline(in, line);) {
    if (line == ".nf") verbatim = true;
    if (line == ".fi") verbatim = false;
    if (!verbatim || line.empty() || line[0] == '.') continue;
    const std::string shown = std::regex_replace(std::regex_replace(line, std::regex("\\\\-"), "-"),
                                                 std::regex("\\\\e"), "\\");
    EXPECT_LE(shown.size(), 78u) << shown;  // indented by 2
  }
  if (system("command -v man >/dev/null 2>&1") != 0) return;
  const std::string command = "MANWIDTH=80 MAN_KEEP_FORMATTING=0 man -l '" + std::string(VURO_BUILD_DIR) +
                              "/man/vuro.1' 2>/dev/null | col -b";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  pclose(p);
  if (text.empty()) return;  // man without groff
  std::istringstream shown(text);
  for (std::string line; std::getline(shown, line);) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_TRUE(Has(text, "vuro check FILE...")) << text;
}

}  // namespace
