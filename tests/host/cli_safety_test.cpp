// What vuro does with its outputs and with damaged inputs, through real vuro processes:
// devices, FIFOs and links as outputs, standard output, inputs and existing files never
// replaced unless asked, signals leaving nothing behind, cut files salvaged, frames with
// data the decoder did not recognise reported.
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avi_builder.h"
#include "cvid_frame_builder.h"
#include "output_file.h"
#include "png_read.h"
#include "vuro_process.h"

namespace {

namespace fs = std::filesystem;
using vurotest::CliRun;
using vurotest::ErrFile;
using vurotest::Put;
using vurotest::RunVuro;
using vurotest::Slurp;
using vurotest::TempDir;

const std::string kSamples = VURO_SAMPLES_DIR;

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What the output would be as a plain new file.
std::string Reference(const std::vector<std::string>& args, const TempDir& dir, const std::string& name) {
  std::vector<std::string> a = args;
  a.push_back("-o");
  a.push_back(dir / name);
  a.push_back("-q");
  const CliRun r = RunVuro(a);
  EXPECT_EQ(r.code, 0) << r.err;
  return Slurp(dir / name);
}

// Names in a folder that are unfinished outputs.
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".part-") != std::string::npos) out.push_back(e.path());
  return out;
}

// ---- Outputs that are not regular files ----

TEST(OddOutputs, AFifoReadByAnotherProcessGetsTheWholeStream) {
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  const std::string movie = kSamples + "/rle8_pc_320x240.avi";
  const std::string expected = Reference({"decode", movie, "--format", "y4m"}, dir, "ref.y4m");
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir / "pipe").c_str(), (dir / "link.y4m").c_str()), 0);
  for (const char* target : {"pipe", "link.y4m"}) {
    const std::string got = dir / (std::string(target) + ".got");
    const pid_t reader = fork();
    if (reader == 0) {
      // The reader copies what comes through the FIFO to a file, as a player would read it.
      const int in = open((dir / "pipe").c_str(), O_RDONLY);
      const int out = open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      char buf[65536];
      ssize_t n;
      while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, static_cast<size_t>(n)) != n) _exit(2);
      _exit(n == 0 ? 0 : 1);
    }
    const CliRun r = RunVuro({"decode", movie, "--format", "y4m", "-o", dir / target, "-q"});
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_EQ(r.code, 0) << target << ": " << r.err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << target;
    EXPECT_TRUE(Slurp(got) == expected) << target << ": " << Slurp(got).size() << " of " << expected.size();
    EXPECT_TRUE(fs::is_fifo(dir / "pipe")) << target;
  }
  EXPECT_TRUE(IsLink(dir / "link.y4m"));
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

TEST(OddOutputs, DevNullStaysADeviceAndALinkToItStaysALink) {
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  ASSERT_EQ(symlink("/dev/null", (dir / "null.y4m").c_str()), 0);
  const std::string movie = kSamples + "/rle8_160x120.avi";
  for (const std::string& target : {std::string("/dev/null"), dir / "null.y4m"}) {
    for (const char* format : {"y4m", "raw", "md5"}) {
      const CliRun r = RunVuro({"decode", movie, "--format", format, "-o", target, "-q"});
      EXPECT_EQ(r.code, 0) << target << " " << format << ": " << r.err;
      struct stat st;
      ASSERT_EQ(stat("/dev/null", &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null is no longer a device";
    }
  }
  EXPECT_TRUE(IsLink(dir / "null.y4m"));
  EXPECT_EQ(dir.List(), std::vector<std::string>{"null.y4m"});
}

TEST(OddOutputs, ALinkToARegularFileWritesItsTargetAndStaysALink) {
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  const std::string movie = kSamples + "/rle8_160x120.avi";
  const std::string expected = Reference({"decode", movie, "--format", "y4m"}, dir, "ref.y4m");
  fs::create_directory(dir / "real");
  Put(dir / "real/movie.y4m", "old");
  ASSERT_EQ(symlink((dir / "real/movie.y4m").c_str(), (dir / "link.y4m").c_str()), 0);
  CliRun r = RunVuro({"decode", movie, "-o", dir / "link.y4m", "-q"});
  EXPECT_EQ(r.code, 1) << "an existing target is not replaced without -y\n" << r.err;
  EXPECT_EQ(Slurp(dir / "real/movie.y4m"), "old");
  r = RunVuro({"decode", movie, "-o", dir / "link.y4m", "-q", "-y"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(IsLink(dir / "link.y4m"));
  EXPECT_TRUE(Slurp(dir / "real/movie.y4m") == expected);
  // A link to nothing is refused rather than guessed at.
  ASSERT_EQ(symlink((dir / "nowhere/x.y4m").c_str(), (dir / "dangling.y4m").c_str()), 0);
  r = RunVuro({"decode", movie, "-o", dir / "dangling.y4m", "-q", "-y"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

// ---- Files and links of another user (as root) ----

constexpr uid_t kNobody = 65534;

// Runs what() in a child process of uid and gid 65534; true when it returned true there.
template <typename What>
bool AsNobody(What what) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    _exit(what() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A replaced file keeps its permissions but never the set-user or set-group bits, which on
// another user's file would leave a program that runs as root.
TEST(ForeignFiles, AReplacedFileNeverKeepsSetUserOrSetGroupBits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  const std::string movie = kSamples + "/rle8_160x120.avi";
  for (const mode_t mode : {04755, 02755, 06711, 0640}) {
    SCOPED_TRACE(mode);
    const std::string out = dir / "out.y4m";
    Put(out, "old");
    ASSERT_EQ(chown(out.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(out.c_str(), mode), 0);
    const CliRun r = RunVuro({"decode", movie, "-o", out, "-q", "-y"});
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode & 0777);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_NE(Slurp(out), "old");
  }
}

// In a folder anyone may write to and only owners may remove from, a link is followed only
// when it is the user's or the folder owner's, as the kernel's protected-links rule says,
// whatever the system's setting: another user's link is refused and its target untouched.
TEST(ForeignFiles, ALinkOfAnotherUserInASharedStickyFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string movie = kSamples + "/rle8_160x120.avi";
  const std::string victim = dir / "victim.y4m";  // root's, outside the shared folder
  struct Case {
    const char* what;
    uid_t folderOwner;
    bool nobodyMakesTheLink;
    mode_t folderMode;
    bool followed;
  };
  const Case cases[] = {
      {"another user's link in root's sticky world-writable folder", 0, true, 01777, false},
      {"the folder owner's link", kNobody, true, 01777, true},
      {"the user's own link", kNobody, false, 01777, true},
      {"another user's link in a folder that is not sticky", 0, true, 0777, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shared = dir / "shared";
    fs::remove_all(shared);
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
    Put(victim, "root's file");
    const std::string link = shared + "/out.y4m";
    if (c.nobodyMakesTheLink)
      ASSERT_TRUE(AsNobody([&] { return symlink(victim.c_str(), link.c_str()) == 0; }));
    else
      ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    const CliRun r = RunVuro({"decode", movie, "-o", link, "-q", "-y"});
    if (c.followed) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE(Slurp(victim), "root's file");
    } else {
      EXPECT_EQ(r.code, 3) << r.err;
      EXPECT_NE(r.err.find("symbolic link of another user (uid 65534)"), std::string::npos) << r.err;
      EXPECT_EQ(Slurp(victim), "root's file");
    }
    EXPECT_TRUE(IsLink(link));
    EXPECT_TRUE(Temporaries(dir.path()).empty());
  }
}

// The rule holds for every link on the way, as the kernel walks the path: a folder of the
// output's path that is another user's link in a shared folder, and a link of the user's
// own that leads through one.
TEST(ForeignFiles, ALinkOfAnotherUserOnTheWayToTheOutputIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string movie = kSamples + "/rle8_160x120.avi";
  const std::string shared = dir / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string victimDir = dir / "victim";  // root's, outside the shared folder
  ASSERT_EQ(mkdir(victimDir.c_str(), 0755), 0);
  const std::string victim = victimDir + "/out.y4m";
  Put(victim, "root's file");
  const std::string planted = shared + "/planted";
  ASSERT_TRUE(AsNobody([&] { return symlink(victimDir.c_str(), planted.c_str()) == 0; }));
  const std::string own = dir / "own";  // the user's own link, through the planted one
  ASSERT_EQ(symlink((shared + "/./planted").c_str(), own.c_str()), 0);
  for (const std::string& out : {planted + "/out.y4m", own + "/out.y4m", shared + "/../shared/planted/out.y4m"}) {
    SCOPED_TRACE(out);
    const CliRun r = RunVuro({"decode", movie, "-o", out, "-q", "-y"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("symbolic link of another user (uid 65534)"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(victim), "root's file");
    EXPECT_TRUE(Temporaries(victimDir).empty());
  }
  // A folder of frames to be made through the planted link: refused before it is made.
  const CliRun frames = RunVuro({"decode", movie, "-o", planted + "/frames/", "-q", "-y"});
  EXPECT_EQ(frames.code, 3) << frames.err;
  EXPECT_NE(frames.err.find("symbolic link of another user (uid 65534)"), std::string::npos) << frames.err;
  EXPECT_FALSE(fs::exists(victimDir + "/frames"));
  // The same walk passes a path whose links are the user's own.
  const std::string mine = dir / "mine";
  ASSERT_EQ(symlink(victimDir.c_str(), mine.c_str()), 0);
  const CliRun r = RunVuro({"decode", movie, "-o", mine + "/out.y4m", "-q", "-y"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(Slurp(victim), "root's file");
}

// ---- Standard output ----

TEST(StandardOutput, DashIsStandardOutputAndCarriesOnlyTheOutput) {
  REQUIRE_MODULE("VUROCVID");
  TempDir dir;
  const std::string movie = kSamples + "/cinepak_320x240.avi";
  struct Case {
    std::vector<std::string> args;  // without -o
    const char* file;               // the same output as a file
  };
  const Case kCases[] = {
      {{"decode", movie, "--format", "y4m"}, "a.y4m"},
      {{"decode", movie}, "b.y4m"},  // Y4M, which carries its geometry, by default
      {{"decode", movie, "--format", "raw"}, "a.raw"},
      {{"decode", movie, "--format", "md5"}, "a.md5"},
      {{"decode", movie, "--format", "png", "--frames", "7"}, "a.png"},
      {{"sheet", movie, "--count", "4"}, "s.png"},
  };
  for (const Case& c : kCases) {
    const std::string expected = Reference(c.args, dir, c.file);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "-"});  // no --quiet: the summary must go elsewhere
    const CliRun r = RunVuro(args);
    EXPECT_EQ(r.code, 0) << c.file << ": " << r.err;
    EXPECT_TRUE(r.out == expected) << c.file << ": " << r.out.size() << " bytes, expected " << expected.size();
    EXPECT_FALSE(r.err.empty()) << c.file << ": the summary line goes to standard error";
  }
  EXPECT_FALSE(fs::exists("-"));
  // One picture only, and one movie only, fit standard output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"decode", movie, "--format", "png", "-o", "-"},
        std::vector<std::string>{"decode", movie, movie, "--format", "y4m", "-o", "-"},
        std::vector<std::string>{"decode", movie, movie, "-o", "-"}}) {
    const CliRun r = RunVuro(args);
    EXPECT_EQ(r.code, 1) << args.size() << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A reader of standard output that leaves after one byte (`vuro ... | head -c1`) ends the
// run as SIGPIPE would end a plain tool: status 141 to a shell, no message, and no file
// decoded after it.
TEST(StandardOutput, AReaderThatLeavesEndsTheRunQuietlyAsSigpipeWould) {
  REQUIRE_MODULE("VUROCVID");
  const std::string movie = kSamples + "/cinepak_640x480.avi";
  std::vector<std::string> many = {"decode"};
  for (int i = 0; i < 20; ++i) many.push_back(movie);
  many.insert(many.end(), {"--format", "md5"});
  std::vector<std::string> manyJobs = many;
  manyJobs.insert(manyJobs.end(), {"-j", "4"});
  const std::vector<std::vector<std::string>> kRuns = {
      {"decode", movie, "-o", "-"},  // y4m, far more than a pipe holds
      {"decode", movie, "--format", "raw", "-o", "-"},
      many,
      manyJobs,
  };
  for (const std::vector<std::string>& args : kRuns) {
    SCOPED_TRACE(args.back());
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);  // vuro must not hold the read end
    ErrFile errFile;
    ASSERT_GE(errFile.fd(), 0);
    const pid_t pid = vurotest::StartVuro(args, {}, fds[1], errFile.fd());
    ASSERT_GT(pid, 0);
    close(fds[1]);
    char byte = 0;
    EXPECT_EQ(read(fds[0], &byte, 1), 1);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string err = errFile.Read();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << vurotest::DescribeStatus(status) << "\n" << err;
    EXPECT_EQ(err.find("vuro:"), std::string::npos) << err;
    // Only files finished before the reader left say they are done.
    size_t done = 0;
    for (size_t at = err.find(" frames"); at != std::string::npos; at = err.find(" frames", at + 1)) ++done;
    EXPECT_LT(done, 20u) << err;
  }
}

// The same stop in a process with a temporary output open: it is removed, and the
// process ends by SIGPIPE, with nothing said.
TEST(StandardOutput, AReaderThatLeavesRemovesEveryTemporary) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The read end goes before the fork: a reader still open in this process while the
  // child writes would take the byte, and the child would exit normally.
  close(fds[0]);
  ErrFile errFile;
  ASSERT_GE(errFile.fd(), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(errFile.fd(), 2);
    vuro::WatchSignals();
    vuro::OutputFile file, out;
    if (!file.Create(dir / "kept.y4m").ok() || !file.Write("x", 1).ok()) _exit(10);
    if (!out.Create("-").ok()) _exit(11);
    const vuro::Status s = out.Write("y", 1);
    (void)out.Close();
    _exit(s.ok() ? 12 : 13);  // not reached: the failed write ends the process
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string err = errFile.Read();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << vurotest::DescribeStatus(status);
  EXPECT_EQ(err, "");
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

// Commands that print their results to standard output say so when it takes nothing
// (/dev/full), once, and exit 3, as decode does.
TEST(StandardOutput, AFullStandardOutputIsAnOutputFaultForEveryCommand) {
  const std::string movie = kSamples + "/rle8_160x120.avi";
  const std::vector<std::vector<std::string>> kRuns = {
      {"info", movie},
      {"info", "--json", movie},
      {"info", movie, movie},
      {"check", movie},
      {"check", "--json", movie},
      {"check", movie, movie, "-j", "2"},
      {"slots"},
      {"modules"},
      {"--version"},
      {"--help"},
      {"help", "decode"},
      {"decode", "--help"},
  };
  for (const std::vector<std::string>& args : kRuns) {
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ErrFile errFile;
    const pid_t pid = vurotest::StartVuro(args, {}, full, errFile.fd());
    ASSERT_GT(pid, 0);
    close(full);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string err = errFile.Read();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << err;
    EXPECT_NE(err.find("vuro: standard output: write failed"), std::string::npos) << err;
    size_t said = 0;
    for (size_t at = err.find("standard output"); at != std::string::npos; at = err.find("standard output", at + 1))
      ++said;
    EXPECT_EQ(said, 1u) << err;
  }
}

// ---- Inputs, names shared by two outputs, existing outputs ----

TEST(ExistingFiles, NoOutputIsAnInputWhateverNameLeadsThere) {
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  const std::string original = Slurp(kSamples + "/rle8_160x120.avi");
  const std::string victim = dir / "victim.avi";
  Put(victim, original);
  ASSERT_EQ(link(victim.c_str(), (dir / "hard.avi").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir / "soft.avi").c_str()), 0);
  for (const char* target : {"victim.avi", "hard.avi", "soft.avi"}) {
    for (const char* format : {"y4m", "raw", "md5", "png"}) {
      for (const bool overwrite : {false, true}) {
        std::vector<std::string> args = {"decode",   victim, "-o", dir / target, "--format",
                                         format,     "--frames", "0", "-q"};
        if (overwrite) args.push_back("-y");
        const CliRun r = RunVuro(args);
        EXPECT_EQ(r.code, 1) << target << " " << format << "\n" << r.err;
        EXPECT_NE(r.err.find("is an input"), std::string::npos) << r.err;
        EXPECT_TRUE(Slurp(victim) == original) << target << " " << format;
      }
    }
  }
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"hard.avi", "soft.avi", "victim.avi"}));
}

TEST(ExistingFiles, TwoMoviesOfOneNameIntoOneFolderAreRefusedBeforeDecoding) {
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::copy_file(kSamples + "/rle8_160x120.avi", dir / "a/x.avi");
  fs::copy_file(kSamples + "/rle8_161x121.avi", dir / "b/x.avi");
  for (const char* format : {"png", "y4m", "md5"}) {
    const CliRun r = RunVuro({"decode", dir / "a/x.avi", dir / "b/x.avi", "--format", format, "-o", dir / "coll/"});
    EXPECT_EQ(r.code, 1) << format << ": " << r.err;
    EXPECT_NE(r.err.find(dir / "a/x.avi"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir / "b/x.avi"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "coll")) << format;
  }
}

TEST(ExistingFiles, AreRefusedUnlessOverwriteAndKeptWithNoOverwrite) {
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  const std::string movie = kSamples + "/rle8_160x120.avi";
  const std::string expected = Reference({"decode", movie, "--format", "y4m"}, dir, "ref.y4m");
  const std::string out = dir / "out.y4m";
  Put(out, "old");
  CliRun r = RunVuro({"decode", movie, "-o", out});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find(out + ": already exists"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(out), "old");
  r = RunVuro({"decode", movie, "-o", out, "-n"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("kept"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(out), "old");
  r = RunVuro({"decode", movie, "-o", out, "-y", "-n"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(Slurp(out), "old");
  r = RunVuro({"decode", movie, "-o", out, "--overwrite", "-q"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Slurp(out) == expected);

  // A PNG sequence checks every name before the first frame is written.
  fs::create_directory(dir / "png");
  const std::string pattern = dir / "png/f_%02d.png";
  Put(dir / "png/f_02.png", "old");
  r = RunVuro({"decode", movie, "-o", pattern, "--frames", "0:4", "-q"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("f_02.png: already exists"), std::string::npos) << r.err;
  EXPECT_EQ(fs::directory_iterator(dir / "png") == fs::directory_iterator(), false);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "png"), fs::directory_iterator()), 1);
  r = RunVuro({"decode", movie, "-o", pattern, "--frames", "0:4", "--no-overwrite", "-q"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("1 frame file kept (-n)"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(dir / "png/f_02.png"), "old");
  for (const char* name : {"f_00.png", "f_01.png", "f_03.png", "f_04.png"}) EXPECT_TRUE(fs::exists(dir / "png/" + name));

  Put(dir / "s.png", "old");
  r = RunVuro({"sheet", movie, "-o", dir / "s.png", "-q"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(Slurp(dir / "s.png"), "old");
  r = RunVuro({"sheet", movie, "-o", dir / "s.png", "-q", "-y"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Slurp(dir / "s.png") != "old");
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

// ---- Signals ----

// vuro waits for the palette-change tones of this movie (800 ms each, --tones=wait), so a
// signal that comes once its first temporary file exists finds it mid-decode. A single
// output is left as it was; a PNG sequence keeps exactly the frames it completed.
TEST(Signals, AnInterruptedRunRemovesItsTemporariesAndTouchesNoFinalName) {
  REQUIRE_MODULE("VUROMSVC");
  const std::string movie = kSamples + "/video1_8bit_pc_320x240.avi";
  TempDir whole;
  ASSERT_EQ(RunVuro({"decode", movie, "-o", whole / "f_%02d.png", "-q"}).code, 0);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGRTMIN + 4}) {
    for (const char* format : {"png", "y4m"}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + " " + format);
      TempDir dir;
      const bool png = std::string(format) == "png";
      const std::string target = png ? dir / "f_%02d.png" : dir / "m.y4m";
      const std::string kept = png ? dir / "f_00.png" : dir / "m.y4m";
      Put(kept, "old");  // a final name the run would replace (-y), were it not interrupted
      const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(devNull, 0);
      const pid_t pid =
          vurotest::StartVuro({"decode", movie, "-o", target, "-y", "-q", "--tones=wait"}, {}, devNull, devNull);
      close(devNull);
      ASSERT_GT(pid, 0);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // The movie's palette changes sound 800 ms tones, waited for, before frames 8 and 18.
      // A PNG frame's temporary lives too briefly to be sure of seeing it, so the signal
      // goes once frame 5 is finished: in the first frames, or in the first tone, well
      // before the end. The Y4M temporary lives for the whole run.
      const std::string mark = png ? dir / "f_05.png" : std::string();
      bool seen = false;
      while (!(seen = png ? fs::exists(mark) : !Temporaries(dir.path()).empty()) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_TRUE(seen) << (png ? "frame 5 never appeared" : "no temporary file appeared");
      kill(pid, sig);
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
      EXPECT_TRUE(Temporaries(dir.path()).empty());
      if (!png) {
        EXPECT_EQ(Slurp(kept), "old");
        EXPECT_EQ(dir.List().size(), 1u);
        continue;
      }
      // Each name holds the old file or a complete frame, never part of one.
      for (const std::string& name : dir.List()) {
        const std::string bytes = Slurp(dir / name);
        EXPECT_TRUE(bytes == Slurp(whole / name) || (name == "f_00.png" && bytes == "old")) << name;
      }
      EXPECT_LT(dir.List().size(), 30u);
    }
  }
}

// ---- Cut files ----

// The frame chunks of a movie's movi list, by our own walk: where each one's data ends.
std::vector<size_t> FrameEnds(const std::string& avi) {
  auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(avi[at]) | static_cast<uint8_t>(avi[at + 1]) << 8 |
                                 static_cast<uint8_t>(avi[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(avi[at + 3])) << 24);
  };
  const size_t movi = avi.find("movi") - 8;  // the list's header; hdrl holds no such word
  std::vector<size_t> ends;
  const size_t end = movi + 8 + le32(movi + 4);
  for (size_t pos = movi + 12; pos + 8 <= end;) {
    const std::string id = avi.substr(pos, 4);
    const size_t size = le32(pos + 4);
    if (id == "00dc" || id == "00db") ends.push_back(pos + 8 + size);
    pos += 8 + size + (size & 1);
  }
  return ends;
}

// Every cut of a sample, from inside its headers to one byte short: the frames wholly in
// the file are decoded exactly as from the whole file, with a warning and exit 4; with
// nothing decodable, exit 2; with --strict, the cut file is refused and nothing is written.
TEST(CutFiles, EveryFrameWhollyInTheFileIsDecodedAndTheCutIsReported) {
  REQUIRE_MODULE("VUROCVID");
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  for (const char* sample : {"cinepak_320x240.avi", "rle8_pc_320x240.avi"}) {
    const std::string whole = Slurp(kSamples + "/" + sample);
    const std::vector<size_t> ends = FrameEnds(whole);
    ASSERT_EQ(ends.size(), 30u) << sample;
    const CliRun full = RunVuro({"decode", kSamples + "/" + sample, "--format", "md5", "-q"});
    ASSERT_EQ(full.code, 0);
    std::vector<std::string> lines;
    std::istringstream in(full.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    ASSERT_EQ(lines.size(), 30u);
    // Inside the headers, just before and after the first frame, inside frames, at a frame's
    // end, inside the index, one byte short.
    const std::vector<size_t> cuts = {12,           100,          2000,           ends[0] - 1, ends[0],
                                      ends[0] + 9,  ends[7] + 3,  ends[14],       ends[20] + 100,
                                      ends[28] + 1, ends[29] - 1, ends[29] + 8,   whole.size() - 200,
                                      whole.size() - 1};
    for (const size_t cut : cuts) {
      SCOPED_TRACE(std::string(sample) + " cut at " + std::to_string(cut));
      const std::string path = dir / (std::string("cut_") + sample);
      Put(path, whole.substr(0, cut));
      const size_t inside = static_cast<size_t>(std::count_if(ends.begin(), ends.end(), [&](size_t e) { return e <= cut; }));
      CliRun r = RunVuro({"decode", path, "--format", "md5", "-q"});
      std::string expected;
      for (size_t i = 0; i < inside; ++i) expected += "cut_" + lines[i];
      if (inside == 0) {
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.out, "");
      } else {
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_EQ(r.out, expected);
        const std::string warning = "warning: " + path + ": cut short after frame " + std::to_string(inside) +
                                    " of 30 (at offset ";
        EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
      }
      EXPECT_EQ(r.err.rfind("vuro: ", 0), 0u) << r.err;
      r = RunVuro({"decode", path, "--format", "md5", "-q", "--strict"});
      EXPECT_EQ(r.code, 2) << r.err;
      EXPECT_EQ(r.out, "");
    }
    // Written files: PNG frames of the salvaged part, nothing of the strict run.
    const std::string path = dir / "cut.avi";
    Put(path, whole.substr(0, ends[5] + 10));
    fs::create_directory(dir / "png");
    CliRun r = RunVuro({"decode", path, "-o", dir / "png/", "-q"});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "png"), fs::directory_iterator()), 6);
    fs::remove_all(dir / "png");
    r = RunVuro({"decode", path, "-o", dir / "png/", "-q", "--strict"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "png"));
    fs::remove_all(dir / "png");
  }
}

// vuro info on a cut file describes what is wholly in it and says what decode says of the
// damage, with exit 4; --strict refuses it (exit 2); a fault of another file outranks it.
TEST(CutFiles, InfoDescribesWhatIsThereAndWarnsAsDecodeDoes) {
  REQUIRE_MODULE("VUROCVID");
  TempDir dir;
  const std::string whole = Slurp(kSamples + "/cinepak_320x240.avi");
  const std::vector<size_t> ends = FrameEnds(whole);
  ASSERT_EQ(ends.size(), 30u);
  const std::string path = dir / "cut.avi";
  // Into the second frame, at a frame's end, inside the index (every frame there).
  for (const auto& [cut, inside] : {std::pair{ends[0] + 9, 1}, {ends[14], 15}, {whole.size() - 1, 30}}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Put(path, whole.substr(0, cut));
    const CliRun decode = RunVuro({"decode", path, "--format", "null", "-q"});
    ASSERT_EQ(decode.code, 4) << decode.err;
    const CliRun info = RunVuro({"info", path});
    EXPECT_EQ(info.code, 4) << info.err;
    EXPECT_NE(info.out.find("  frames:           " + std::to_string(inside) + " (header: 30)\n"), std::string::npos)
        << info.out;
    // Every cut takes the index with it, and a scan cannot tell key frames.
    EXPECT_NE(info.out.find("  key frames:       unknown (no index marks them)\n"), std::string::npos) << info.out;
    EXPECT_EQ(info.err, decode.err);
    EXPECT_NE(info.err.find("vuro: warning: " + path + ": cut short after frame " + std::to_string(inside) + " of 30"),
              std::string::npos)
        << info.err;
    const CliRun strict = RunVuro({"info", path, "--strict"});
    EXPECT_EQ(strict.code, 2) << strict.err;
    EXPECT_EQ(strict.out, "");
    EXPECT_EQ(strict.err.rfind("vuro: " + path + ": ", 0), 0u) << strict.err;
  }
  const CliRun withWhole = RunVuro({"info", kSamples + "/cinepak_320x240.avi", path});
  EXPECT_EQ(withWhole.code, 4) << withWhole.err;
  const CliRun withMissing = RunVuro({"info", path, dir / "missing.avi"});
  EXPECT_EQ(withMissing.code, 2) << withMissing.err;
  EXPECT_NE(withMissing.out.find(path + "\n"), std::string::npos) << withMissing.out;
  EXPECT_NE(withMissing.err.find("vuro: warning: " + path + ": cut short"), std::string::npos) << withMissing.err;
}

// ---- Y4M colours ----

// A Y4M movie read as any standard reader reads it: 4:2:0 with each chroma sample serving
// its 2 x 2 pixels, BT.601 studio range to RGB. The frames match vuro's own PNG frames
// (which show Cinepak's colours) far closer than the decoder's error.
TEST(Y4mColours, CinepakY4mReadByTheStandardEquationsMatchesThePngFrames) {
  REQUIRE_MODULE("VUROCVID");
  for (const char* sample : {"cinepak_320x240.avi", "cinepak_640x480.avi", "cinepak_gray_176x144.avi"}) {
    SCOPED_TRACE(sample);
    TempDir dir;
    const std::string movie = kSamples + "/" + sample;
    ASSERT_EQ(RunVuro({"decode", movie, "-o", dir / "m.y4m", "--frames", "0:9", "-q"}).code, 0);
    ASSERT_EQ(RunVuro({"decode", movie, "-o", dir / "f_%d.png", "--frames", "0:9", "-q"}).code, 0);
    const std::string y4m = Slurp(dir / "m.y4m");
    const size_t headerEnd = y4m.find('\n');
    const std::string header = y4m.substr(0, headerEnd);
    EXPECT_NE(header.find(" C420jpeg XCOLORRANGE=LIMITED XCOLORMATRIX=BT601"), std::string::npos) << header;
    vurotest::Picture png;
    ASSERT_TRUE(vurotest::ReadPng(dir / "f_0.png", &png));
    const uint32_t w = png.width, h = png.height;
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2, frame = 6 + size_t{w} * h + 2 * cw * ch;
    ASSERT_EQ(y4m.size(), headerEnd + 1 + 10 * frame);
    double sum = 0;
    for (uint32_t f = 0; f < 10; ++f) {
      ASSERT_TRUE(vurotest::ReadPng(dir / ("f_" + std::to_string(f) + ".png"), &png));
      ASSERT_EQ(png.width, w);
      ASSERT_EQ(png.height, h);
      const uint8_t* p = reinterpret_cast<const uint8_t*>(y4m.data()) + headerEnd + 1 + f * frame + 6;
      const uint8_t* cb = p + size_t{w} * h;
      const uint8_t* cr = cb + cw * ch;
      double err = 0;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          const double yy = (p[y * w + x] - 16) * 255.0 / 219;
          const double pb = (cb[(y / 2) * cw + x / 2] - 128) * 255.0 / 224;
          const double pr = (cr[(y / 2) * cw + x / 2] - 128) * 255.0 / 224;
          const double rgb[3] = {yy + 1.402 * pr, yy - 0.344136 * pb - 0.714136 * pr, yy + 1.772 * pb};
          for (int c = 0; c < 3; ++c) {
            const double v = std::clamp(std::round(rgb[c]), 0.0, 255.0);
            const double d = v - png.pixels[(size_t{y} * w + x) * 3 + c];
            err += d * d;
          }
        }
      }
      const double mse = err / (3.0 * w * h);
      sum += mse == 0 ? 99 : 10 * log10(255.0 * 255.0 / mse);
    }
    EXPECT_GE(sum / 10, 40.0);
    RecordProperty(std::string("psnr_") + sample, std::to_string(sum / 10));
  }
}

// ---- Frames with data the decoder did not recognise ----

TEST(BadFrames, FramesWithUnrecognisedCinepakChunksAreCountedInOneWarning) {
  REQUIRE_MODULE("VUROCVID");
  TempDir dir;
  // 32 x 32 frames of one strip: a one-entry codebook and every block from it; three
  // frames carry a chunk of a kind Cinepak does not have as well.
  const auto frame = [](bool bad) {
    cvidtest::FrameBuilder b(0, 32, 32);
    b.Strip(32).Chunk(cvidtest::kV1Full6, cvidtest::FullUpdate({cvidtest::Entry6(90, 90, 90, 90, 100, 150)}));
    if (bad) b.Chunk(0x4F, {1, 2, 3, 4});
    b.Chunk(cvidtest::kAllV1, cvidtest::AllV1(std::vector<uint8_t>(64, 0)));
    return b.Build();
  };
  for (const bool withBad : {false, true}) {
    const std::string path = dir / (withBad ? "bad.avi" : "good.avi");
    avibuilder::Options o;
    o.compression = o.handler = vuro::MakeFourCC("cvid");
    o.bitCount = 24;
    o.width = o.height = 32;
    avibuilder::AviWriter w(path, o);
    for (uint32_t i = 0; i < 30; ++i) {
      const cvidtest::Bytes f = frame(withBad && (i == 12 || i == 15 || i == 20));
      w.AddFrame(f.data(), static_cast<uint32_t>(f.size()));
    }
    ASSERT_TRUE(w.Finish()) << w.error();
    const CliRun r = RunVuro({"decode", path, "--format", "md5", "-q"});
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 30) << "every frame is still written";
    if (!withBad) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(r.err, "vuro: warning: " + path + ": 3 frames held data the decoder did not recognise (first: frame 12)\n");
  }
}

}  // namespace

namespace {

// A palette-change record that cannot be read is damage like any other: a salvaging decode
// steps over it (the frames after it keep the palette they had), warns with its place and
// exits 4, and info says the same; --strict refuses the file, naming the same place.
TEST(BadPaletteChange, IsSteppedOverWithAWarningAndInfoReportsItToo) {
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  std::vector<vuro::Rgb> palette(256);
  for (int i = 0; i < 256; ++i)
    palette[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)};
  // 16 x 16 RLE8 frames: each row one run of a colour, then the end of the picture.
  const auto frame = [](uint8_t colour) {
    std::vector<uint8_t> f;
    for (int row = 0; row < 16; ++row) f.insert(f.end(), {16, static_cast<uint8_t>(colour + row), 0, 0});
    f.insert(f.end(), {0, 1});
    return f;
  };
  uint64_t badAt = 0;
  for (const bool withBad : {false, true}) {
    avibuilder::Options o;
    o.width = o.height = 16;
    o.palette = palette;
    avibuilder::AviWriter w(dir / (withBad ? "bad.avi" : "good.avi"), o);
    for (uint8_t i = 0; i < 6; ++i) {
      if (i == 3 && withBad) {
        // Claims five entries from 250 on: past entry 255, and longer than it is.
        const uint8_t record[] = {250, 5, 0, 0, 1, 2, 3, 0};
        badAt = w.AddChunk(w.VideoId("pc"), record, sizeof record, 0);
      }
      const std::vector<uint8_t> f = frame(static_cast<uint8_t>(i * 20));
      w.AddFrame(f.data(), static_cast<uint32_t>(f.size()));
    }
    ASSERT_TRUE(w.Finish()) << w.error();
  }
  const CliRun good = RunVuro({"decode", dir / "good.avi", "--format", "md5", "-q"});
  ASSERT_EQ(good.code, 0) << good.err;

  const std::string bad = dir / "bad.avi";
  const CliRun strict = RunVuro({"decode", bad, "--format", "md5", "-q", "--strict"});
  EXPECT_EQ(strict.code, 2) << strict.err;
  const size_t at = strict.err.find("bad palette change record at byte ");
  ASSERT_NE(at, std::string::npos) << strict.err;
  const std::string offset = strict.err.substr(at + 34, strict.err.find('\n', at) - at - 34);
  EXPECT_GE(std::stoull(offset), badAt) << "the place is the record's, in the file";
  EXPECT_LE(std::stoull(offset), badAt + 8);
  const std::string warning = "vuro: warning: " + bad + ": 1 bad palette change record skipped (first at byte " +
                              offset + "); the frames after it keep the palette they had\n";

  const CliRun salvaged = RunVuro({"decode", bad, "--format", "md5", "-q"});
  EXPECT_EQ(salvaged.code, 4) << salvaged.err;
  EXPECT_EQ(salvaged.err, warning);
  // Every frame, as without the record: the lines differ only in the file's name.
  std::string expected = good.out;
  for (size_t p = 0; (p = expected.find("good.avi", p)) != std::string::npos; p += 7) expected.replace(p, 8, "bad.avi");
  EXPECT_EQ(salvaged.out, expected);

  const CliRun info = RunVuro({"info", bad});
  EXPECT_EQ(info.code, 4) << info.err;
  EXPECT_EQ(info.err, warning);
  const CliRun infoStrict = RunVuro({"info", bad, "--strict"});
  EXPECT_EQ(infoStrict.code, 2) << infoStrict.err;
  EXPECT_NE(infoStrict.err.find("bad palette change record at byte " + offset), std::string::npos) << infoStrict.err;
}

}  // namespace
