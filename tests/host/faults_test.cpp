// Faults a long-lived system meets, through real vuro processes: processes killed while
// they create the shared areas, processes stopped while they hold something every other
// needs, decoders killed while another process keeps the tables attached, and another
// user's object under one of our names.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "avi_builder.h"
#include "shared_tables.h"
#include "test_support.h"
#include "vuro_platform.h"
#include "vuro_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vurotest::CliRun;
using vurotest::RunOptions;
using vurotest::RunVuro;
using vurotest::RunVuroWith;

const std::string kSamples = VURO_SAMPLES_DIR;
const std::string kRleMovie = kSamples + "/rle8_160x120.avi";

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string ReadLine(int fd) {
  std::string s;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

// The names of a namespace's objects in /dev/shm.
std::vector<std::string> ObjectsOf(const std::string& ns) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("/dev/shm")) {
    const std::string n = e.path().filename();
    if (n.rfind(ns + ".", 0) == 0) names.push_back(n);
  }
  return names;
}

// Slots in use of RLE8's system-wide table, read as an inspection tool does.
int RleSlotsInUse() {
  RLESHARED area{};
  if (PlatPeekSharedData("VURORLE", &area, sizeof area) != sizeof area) return 0;
  int n = 0;
  for (const RLEINSTANCE& s : area.aInstances) n += s.ulInUse != 0;
  return n;
}

// Waits until the child has stopped itself.
bool WaitStopped(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A child that is killed when the test ends, however it ends.
struct KilledAtEnd {
  pid_t pid;
  ~KilledAtEnd() {
    if (pid > 0) KillAndReap(pid);
  }
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- Killed while creating the shared areas ----

// vuro processes killed at random points of their run, the creation of the control area
// and the modules' areas included, each in a fresh namespace: the next run there finds
// whatever the dead one left and decodes without a word, `vuro slots` says truly that no
// process has the modules loaded, and nothing is left once that run has ended.
TEST(KilledCreator, WhatADeadCreatorLeftIsStartedCleanWithoutAMessage) {
  REQUIRE_MODULE("VURORLE");
  REQUIRE_MODULE("VUROMSVC");
  const std::string base = std::string(PlatGetNamespace()) + "k";
  // How long a whole run takes here: the kills fall anywhere in it.
  auto t = Clock::now();
  CliRun r = RunVuroWith({"modules"}, RunOptions{.env = {"VURO_NAMESPACE=" + base + "0"}});
  ASSERT_EQ(r.code, 0) << r.err;
  const long runMicros = static_cast<long>(SecondsSince(t) * 1e6);
  std::mt19937 random(static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<long> delay(0, runMicros);
  int leftovers = 0;
  for (int i = 1; i <= 300; ++i) {
    const std::string ns = base + std::to_string(i);
    SCOPED_TRACE(ns);
    const RunOptions o{.env = {"VURO_NAMESPACE=" + ns}};
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = vurotest::StartVuro({"modules"}, o, devNull, devNull);
    close(devNull);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    KillAndReap(pid);
    leftovers += !ObjectsOf(ns).empty();
    r = RunVuroWith({"slots"}, o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "VUROMSVC: not loaded by any process\nVURORLE: not loaded by any process\n");
    r = RunVuroWith({"decode", kRleMovie, "--format", "null", "-q"}, o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A run that loads every module takes over what is left of each, and removes it at its end.
    r = RunVuroWith({"modules"}, o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ObjectsOf(ns), std::vector<std::string>{});
    for (const std::string& n : ObjectsOf(ns)) shm_unlink(("/" + n).c_str());
  }
  RecordProperty("namespaces with leftovers", leftovers);
  printf("%d of 300 killed runs left objects behind\n", leftovers);
}

// ---- Stopped while holding something ----

// Child: takes the module lock of argv[0]'s system-wide table and stops.
int StopWithModuleLock(int, char** argv) {
  testsupport::LoadedModule m(argv[0]);
  if (!m.ok()) return 1;
  HMTX lock = 0;
  if (PlatPeekSharedData(argv[0], &lock, sizeof lock) != sizeof lock) return 2;
  HMTX mine = lock;
  if (DosOpenMutexSem(nullptr, &mine) != NO_ERROR || DosRequestMutexSem(lock, 5000) != NO_ERROR) return 3;
  raise(SIGSTOP);
  return 0;
}
const bool kStopWithModuleLock = testsupport::RegisterChild("stop-module-lock", StopWithModuleLock);

// Child: stops inside a module's load routine, holding the loader lock.
int StopInLoader(int, char**) {
  setenv("PLATTEST_STOP_IN_INIT", "1", 1);
  char err[256];
  HMODULE hmod = 0;
  return DosLoadModule(err, sizeof err, "PLATTEST", &hmod) == NO_ERROR ? 0 : 1;
}
const bool kStopInLoader = testsupport::RegisterChild("stop-in-loader", StopInLoader);

// Child: stops while it sets up argv[0]'s area, as a creator would between making the
// object and marking it ready: it holds the object exclusively.
int StopSettingUp(int, char** argv) {
  const std::string name = std::string("/") + PlatGetNamespace() + "." + argv[0];
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0 || flock(fd, LOCK_EX) != 0 || ftruncate(fd, 4096) != 0) return 1;
  raise(SIGSTOP);
  return 0;
}
const bool kStopSettingUp = testsupport::RegisterChild("stop-setting-up", StopSettingUp);

// Child: begins an open of argv[0] in the opener records, any slot and size, and stops
// before the module gives it one, holding the records' lock.
int StopInBegunOpen(int, char** argv) {
  testsupport::LoadedModule m(argv[0]);
  if (!m.ok() || PlatLockOpeners(nullptr, 0) != NO_ERROR || PlatBeginOpen(argv[0], 0xFFFF, 0) != NO_ERROR) return 1;
  raise(SIGSTOP);
  return 0;
}
const bool kStopInBegunOpen = testsupport::RegisterChild("stop-in-begun-open", StopInBegunOpen);

// Child: stops holding the opener records' lock.
int StopWithRecords(int, char**) {
  if (PlatLockOpeners(nullptr, 0) != NO_ERROR) return 1;
  raise(SIGSTOP);
  return 0;
}
const bool kStopWithRecords = testsupport::RegisterChild("stop-records", StopWithRecords);

// A process stopped while it holds the module lock, the loader lock, an area it is setting
// up or the opener records: every command ends within its wait (--slot-wait for what the
// platform holds, the module's own 5 s for its lock), with a message naming the stopped
// process and exit 5, or decodes when nothing it needs is held; `vuro slots` never waits
// long and names the holder.
TEST(StoppedHolder, EveryWaitEndsAndSaysWhoHoldsWhat) {
  REQUIRE_MODULE("VURORLE");
  struct Case {
    const char* what;
    const char* child;
    std::vector<std::string> args;
    int decodeCode;
    std::string decodeSays;  // in decode's message (with the holder's pid), or ""
    std::string slotsSays;   // in vuro slots' output, followed by the holder's pid, or ""
    int modulesCode;         // vuro modules: 5 where loading is held up too
  };
  const std::string ns = PlatGetNamespace();
  const Case cases[] = {
      {"the module lock", "stop-module-lock", {"VURORLE"}, 5, "); the module lock is held by process ",
       "its lock is held by process ", 0},
      {"the loader lock", "stop-in-loader", {}, 5, "the loader lock of namespace " + ns + " is held by process ", "",
       5},
      {"an area being set up", "stop-setting-up", {"VURORLE"}, 5,
       "shared area " + ns + ".VURORLE is being set up by process ", "VURORLE: being set up by process ", 5},
      {"the opener records", "stop-records", {}, 0, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t child = testsupport::SpawnChild(c.child, c.args, nullptr);
    ASSERT_GT(child, 0);
    KilledAtEnd killed{child};
    ASSERT_TRUE(WaitStopped(child));
    const std::string holder = std::to_string(child) + " (";

    auto t = Clock::now();
    CliRun r = RunVuro({"slots"});
    // About a second is waited; the bounds leave room for a loaded machine yet end far
    // below the 30 s an unbounded or default wait would take.
    EXPECT_LT(SecondsSince(t), 10.0) << "vuro slots waited";
    EXPECT_EQ(r.code, 0) << r.err;
    if (!c.slotsSays.empty()) {
      EXPECT_NE(r.out.find(c.slotsSays + holder), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("stopped)"), std::string::npos) << r.out;
    }

    t = Clock::now();
    r = RunVuro({"decode", kRleMovie, "--format", "null", "-q", "--slot-wait", "1"});
    EXPECT_LT(SecondsSince(t), 15.0) << "decode waited";
    EXPECT_EQ(r.code, c.decodeCode) << r.err;
    if (!c.decodeSays.empty()) {
      EXPECT_NE(r.err.find(c.decodeSays), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(holder), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(", stopped)"), std::string::npos) << r.err;
    }
    if (c.decodeCode == 0) {
      // Held records are waited for once: the reopens of a movie's palette changes (two
      // here) then go unrecorded at once rather than each waiting as long again.
      t = Clock::now();
      r = RunVuro({"decode", kSamples + "/rle8_pc_320x240.avi", "--format", "null", "-q", "--slot-wait", "1"});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_LT(SecondsSince(t), 4.0) << "every reopen waited for the records";
    }
    // Loading the modules is held up for as long as asked, and says by whom.
    t = Clock::now();
    r = RunVuro({"modules", "--slot-wait", "1"});
    EXPECT_LT(SecondsSince(t), 15.0) << "modules waited";
    EXPECT_EQ(r.code, c.modulesCode) << r.out << r.err;
    if (c.modulesCode == 5) {
      EXPECT_NE(r.out.find(holder), std::string::npos) << r.out;
    }
    KillAndReap(child);
    killed.pid = 0;
    // With the holder gone, everything works again (the half-made area starts clean).
    r = RunVuro({"decode", kRleMovie, "--format", "null", "-q", "--slot-wait", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

// A creator that dies setting an area up while others wait for it lets go with the area
// unfinished: the waiters start it clean and go on, rather than asking for its removal.
TEST(StoppedHolder, WaitersForACreatorThatDiesStartTheAreaClean) {
  REQUIRE_MODULE("VURORLE");
  const pid_t child = testsupport::SpawnChild("stop-setting-up", {"VURORLE"}, nullptr);
  ASSERT_GT(child, 0);
  KilledAtEnd killed{child};
  ASSERT_TRUE(WaitStopped(child));
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<std::pair<pid_t, std::unique_ptr<vurotest::ErrFile>>> waiters;
  for (int i = 0; i < 3; ++i) {
    auto err = std::make_unique<vurotest::ErrFile>();
    const pid_t pid = vurotest::StartVuro({"decode", kRleMovie, "--format", "null", "-q", "--slot-wait", "30"}, {},
                                          devNull, err->fd());
    ASSERT_GT(pid, 0);
    waiters.emplace_back(pid, std::move(err));
  }
  close(devNull);
  // Long enough for the waiters to reach the area; one that comes later only tests less.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  KillAndReap(child);
  killed.pid = 0;
  for (auto& [pid, err] : waiters) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string said = err->Read();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vurotest::DescribeStatus(status) << "\n" << said;
    EXPECT_EQ(said, "");
  }
}

// ---- Decoders killed while a keeper holds the tables ----

// Child: keeps VURORLE loaded (its table attached), as a long-lived player does.
int Keeper(int, char**) {
  testsupport::LoadedModule m("VURORLE");
  if (!m.ok()) return 1;
  printf("ready\n");
  fflush(stdout);
  pause();
  return 0;
}
const bool kKeeper = testsupport::RegisterChild("keeper", Keeper);

// Child: opens an RLE8 instance straight through the codec procedure, recording no opener
// (as a host of another maker would), and waits to be killed.
int ForeignOpener(int, char**) {
  testsupport::LoadedModule m("VURORLE");
  ULONG h = 0;
  if (!m.ok() || testsupport::OpenInstance(m.entry(), &h, 8, 8, 8, nullptr) != 0) return 1;
  printf("open %u\n", h);
  fflush(stdout);
  pause();
  return 0;
}
const bool kForeignOpener = testsupport::RegisterChild("foreign-open", ForeignOpener);

// Child: opens an RLE8 instance as vuro does, its opener recorded, and waits to be killed.
int RecordedOpener(int, char**) {
  testsupport::LoadedModule m("VURORLE");
  ULONG h = 0;
  if (!m.ok() || codecclient::OpenWaiting(m.entry(), &h, codecclient::SourceHeader(8, 8, 8, nullptr), 0, {}) != 0)
    return 1;
  printf("open %u\n", h);
  fflush(stdout);
  pause();
  return 0;
}
const bool kRecordedOpener = testsupport::RegisterChild("recorded-open", RecordedOpener);

// Child: begins an open in the records, gets an RLE8 slot from the module and dies before
// its record, holding the records' lock.
int DieInBegunOpen(int, char**) {
  testsupport::LoadedModule m("VURORLE");
  ULONG h = 0;
  if (!m.ok() || PlatLockOpeners(nullptr, 0) != NO_ERROR || PlatBeginOpen("VURORLE", 0xFFFF, 0) != NO_ERROR ||
      testsupport::OpenInstance(m.entry(), &h, 8, 8, 8, nullptr) != 0)
    return 1;
  printf("open %u\n", h);
  fflush(stdout);
  _exit(0);
}
const bool kDieInBegunOpen = testsupport::RegisterChild("die-in-begun-open", DieInBegunOpen);

// A long RLE8 movie without palette changes (whose reopens would leave a decoder without
// an instance for a moment): 300 frames of 320 x 240, each row two runs of one colour.
std::string LongRleMovie(const vurotest::TempDir& dir) {
  avibuilder::Options o;
  o.width = 320;
  o.height = 240;
  o.palette.assign(256, vuro::Rgb{10, 20, 30});
  const std::string path = dir / "long_rle8.avi";
  avibuilder::AviWriter w(path, o);
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> f;
    for (int row = 0; row < 240; ++row) f.insert(f.end(), {255, static_cast<uint8_t>(i), 65, static_cast<uint8_t>(row), 0, 0});
    f.insert(f.end(), {0, 1});
    w.AddFrame(f.data(), static_cast<uint32_t>(f.size()));
  }
  return w.Finish() ? path : "";
}

// vuro decodes that block once their instance is open: each one's output goes to a pipe
// of its own that nobody reads, and the movie's frames fill it, and whatever vuro
// buffers, long before its end (a short movie could be decoded whole and its instance
// closed before its output blocks).
class BlockedDecodes {
 public:
  explicit BlockedDecodes(std::string movie) : movie_(std::move(movie)) {}
  ~BlockedDecodes() { KillAll(); }
  void Start(int n, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"decode", movie_, "--format", "y4m", "-o", "-", "-q"};
    args.insert(args.end(), more.begin(), more.end());
    for (int i = 0; i < n; ++i) {
      int out[2];
      if (pipe2(out, O_CLOEXEC) != 0) return;
      const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
      pids_.push_back(vurotest::StartVuro(args, {}, out[1], devNull));
      close(devNull);
      close(out[1]);
      unread_.push_back(out[0]);
    }
  }
  // Kills each, the next after a pause drawn from pauseMs (none when null).
  template <typename Pause>
  void KillAll(Pause pauseMs) {
    for (const pid_t pid : pids_) {
      pauseMs();
      KillAndReap(pid);
    }
    pids_.clear();
    for (const int fd : unread_) close(fd);
    unread_.clear();
  }
  void KillAll() {
    KillAll([] {});
  }

 private:
  std::string movie_;
  std::vector<pid_t> pids_;
  std::vector<int> unread_;
};

// Decoders killed while a keeper keeps the table attached leave their slots in use: vuro
// slots shows each with its opener gone and the attach count beside the one live process;
// the next decode that finds the table full closes them and decodes at once; kill storms
// at random moments then leave nothing that --reclaim does not give back. A slot opened
// without a record (another maker's host) stays, whoever opened it.
TEST(KilledDecoders, TheirSlotsAreGivenBackAndAFullTableIsItsOwnFault) {
  REQUIRE_MODULE("VURORLE");
  int keeperOut = -1;
  const KilledAtEnd keeper{testsupport::SpawnChild("keeper", {}, &keeperOut)};
  ASSERT_EQ(ReadLine(keeperOut), "ready");
  int foreignOut = -1;
  {
    const KilledAtEnd foreign{testsupport::SpawnChild("foreign-open", {}, &foreignOut)};
    ASSERT_EQ(ReadLine(foreignOut), "open 1");
  }

  // Fifteen decoders, each blocked with its slot open, killed: the table is full.
  vurotest::TempDir dir;
  const std::string movie = LongRleMovie(dir);
  ASSERT_FALSE(movie.empty());
  BlockedDecodes decoders(movie);
  decoders.Start(15);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (RleSlotsInUse() < 16 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(RleSlotsInUse(), 16);
  decoders.KillAll();

  // The kernel lets go of a killed process's files a moment after it is reaped.
  const std::string counts = "VURORLE: 16 of 16 slots in use, attach count 17, 1 live process attached";
  CliRun r = RunVuro({"slots"});
  for (const auto settle = Clock::now() + std::chrono::seconds(5);
       r.out.find(counts) == std::string::npos && Clock::now() < settle;)
    r = RunVuro({"slots"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find(counts), std::string::npos) << r.out;
  EXPECT_EQ(Count(r.out, ", which is gone"), 15u) << r.out;
  EXPECT_NE(r.out.find("handle 1: 8 x 8; opener not recorded"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("15 slots of processes that are gone"), std::string::npos) << r.out;

  // The next decode finds the table full, gives back what the dead held, and needs no wait.
  auto t = Clock::now();
  r = RunVuro({"decode", kRleMovie, "--format", "null", "-q", "--slot-wait", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_LT(SecondsSince(t), 5.0);
  r = RunVuro({"slots"});
  EXPECT_NE(r.out.find("VURORLE: 1 of 16 slots in use"), std::string::npos) << r.out;

  // Storms of decoders killed at random moments, from before their open to mid-stream.
  std::mt19937 random(static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> delay(0, 300);
  for (int storm = 0; storm < 3; ++storm) {
    decoders.Start(20);
    decoders.KillAll([&] { std::this_thread::sleep_for(std::chrono::milliseconds(delay(random) / 20)); });
  }
  r = RunVuro({"slots", "--reclaim"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Every slot of an opener that is gone is given back, even of one killed between the
  // module's open and its record: its begun open names the slot it took.
  EXPECT_NE(r.out.find("VURORLE: 1 of 16 slots in use"), std::string::npos) << "only the foreign slot stays\n" << r.out;
  EXPECT_EQ(RleSlotsInUse(), 1);
  r = RunVuro({"slots"});
  const int left = RleSlotsInUse();
  EXPECT_EQ(Count(r.out, ", which is gone"), 0u) << r.out;
  EXPECT_EQ(Count(r.out, "opener not recorded"), static_cast<size_t>(left)) << r.out;
  decoders.Start(16 - left);

  // Sixteen taken by live decoders and none free: that is its own exit code, not bad input.
  const auto full = Clock::now() + std::chrono::seconds(20);
  while (RleSlotsInUse() < 16 && Clock::now() < full) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(RleSlotsInUse(), 16);
  r = RunVuro({"decode", kRleMovie, "--format", "null", "-q", "--slot-wait", "0.2"});
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("all 16 instances in use"), std::string::npos) << r.err;
  decoders.KillAll();

  r = RunVuro({"decode", kRleMovie, "--format", "null", "-q", "--slot-wait", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  close(keeperOut);
  close(foreignOut);
}

// A recorded opener of RLE8 slot 1 killed while no one else held the table: its record
// stays (this process keeps the records attached, as any long-lived process of the
// namespace does, not the table), and the table is gone.
void RecordedOpenerDiesAlone() {
  ASSERT_EQ(PlatLockOpeners(nullptr, 0), static_cast<APIRET>(NO_ERROR));
  PlatUnlockOpeners();
  int out = -1;
  {
    const KilledAtEnd recorded{testsupport::SpawnChild("recorded-open", {}, &out)};
    ASSERT_EQ(ReadLine(out), "open 1");
  }
  close(out);
  // The kernel lets go of a killed process's files a moment after it is reaped.
  ULONG live = 1;
  for (const auto settle = Clock::now() + std::chrono::seconds(5); Clock::now() < settle;) {
    if (PlatQueryAreaUsers("VURORLE", &live, nullptr, 0) == 0 || live == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(live, 0u);
}

// The opener records outlive a module's area. A recorded opener killed while no one else
// held the table leaves its record behind when the table starts clean; another maker's
// host then gets that slot, and no reclaim may take it for the dead opener's.
TEST(KilledDecoders, ARecordFromAnEarlierTableClosesNoSlotOfTheNext) {
  REQUIRE_MODULE("VURORLE");
  ASSERT_NO_FATAL_FAILURE(RecordedOpenerDiesAlone());

  int foreignOut = -1;
  const KilledAtEnd foreign{testsupport::SpawnChild("foreign-open", {}, &foreignOut)};
  ASSERT_EQ(ReadLine(foreignOut), "open 1");
  CliRun r = RunVuro({"slots"});
  EXPECT_NE(r.out.find("handle 1: 8 x 8; opener not recorded"), std::string::npos) << r.out;
  r = RunVuro({"slots", "--reclaim"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(RleSlotsInUse(), 1) << r.out;
  close(foreignOut);
}

// Slots of dead openers while a stopped process holds the module's lock: vuro slots
// --reclaim gives up at the first close the module cannot make, says who holds the lock
// and exits 5, instead of waiting out the module's close once per slot.
TEST(KilledDecoders, AReclaimStopsAtAModuleLockThatIsHeld) {
  REQUIRE_MODULE("VURORLE");
  testsupport::LoadedModule keep("VURORLE");  // keeps the table across the kills
  ASSERT_TRUE(keep.ok());
  for (int i = 1; i <= 3; ++i) {
    int out = -1;
    const KilledAtEnd recorded{testsupport::SpawnChild("recorded-open", {}, &out)};
    ASSERT_EQ(ReadLine(out), "open " + std::to_string(i));
    close(out);
  }
  const pid_t stopped = testsupport::SpawnChild("stop-module-lock", {"VURORLE"}, nullptr);
  ASSERT_GT(stopped, 0);
  KilledAtEnd killed{stopped};
  ASSERT_TRUE(WaitStopped(stopped));
  const auto t = Clock::now();
  CliRun r = RunVuro({"slots", "--reclaim"});
  // One close waited out (the module's 10 s), not three.
  EXPECT_LT(SecondsSince(t), 20.0);
  EXPECT_EQ(r.code, 5) << r.out << r.err;
  EXPECT_NE(r.err.find("the module lock is held by process " + std::to_string(stopped) + " ("), std::string::npos)
      << r.err;
  EXPECT_EQ(RleSlotsInUse(), 3);
  KillAndReap(stopped);
  killed.pid = 0;
  r = RunVuro({"slots", "--reclaim"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(RleSlotsInUse(), 0) << r.out;
}

// A begun open settled on a slot that a record from an earlier table also names: the new
// record is the one found, so the slot of the dead opener is given back.
TEST(KilledDecoders, ASettledOpenIsFoundBeforeARecordFromAnEarlierTable) {
  REQUIRE_MODULE("VURORLE");
  ASSERT_NO_FATAL_FAILURE(RecordedOpenerDiesAlone());
  int out = -1;
  testsupport::LoadedModule keep("VURORLE");  // the next table, kept by this process
  ASSERT_TRUE(keep.ok());
  const pid_t dying = testsupport::SpawnChild("die-in-begun-open", {}, &out);
  ASSERT_EQ(ReadLine(out), "open 1");
  close(out);
  EXPECT_EQ(testsupport::WaitChild(dying), 0);
  ASSERT_EQ(RleSlotsInUse(), 1);
  const CliRun r = RunVuro({"slots", "--reclaim"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(RleSlotsInUse(), 0) << r.out;
}

// An opener stopped between its begun open and the module's open holds the records; a
// decoder that gives up waiting for them opens unrecorded and gets a slot. When the
// stopped opener is killed, that slot is not taken for the one the dead opener began.
TEST(KilledDecoders, ABegunOpenIsNeverSettledOnASlotOpenedWithoutTheLock) {
  REQUIRE_MODULE("VURORLE");
  const pid_t stopped = testsupport::SpawnChild("stop-in-begun-open", {"VURORLE"}, nullptr);
  ASSERT_GT(stopped, 0);
  KilledAtEnd killed{stopped};
  ASSERT_TRUE(WaitStopped(stopped));
  vurotest::TempDir dir;
  const std::string movie = LongRleMovie(dir);
  ASSERT_FALSE(movie.empty());
  BlockedDecodes decoder(movie);
  decoder.Start(1, {"--slot-wait", "1"});
  const auto opened = Clock::now() + std::chrono::seconds(20);
  while (RleSlotsInUse() < 1 && Clock::now() < opened) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(RleSlotsInUse(), 1);
  KillAndReap(stopped);
  killed.pid = 0;
  const CliRun r = RunVuro({"slots", "--reclaim"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(RleSlotsInUse(), 1) << "the live decoder's slot was closed\n" << r.out;
  EXPECT_NE(r.out.find("opener not recorded"), std::string::npos) << r.out;
  decoder.KillAll();
}

// ---- Another user's object under one of our names (as root) ----

// Another user makes the control area's name first. Where the objects live in /dev/shm,
// the refusal says whose object it is and what to do; with XDG_RUNTIME_DIR set to a folder
// of one's own the objects live there, where no one else can make a name, and the planted
// object is no obstacle.
TEST(PlantedObject, AnotherUsersObjectIsNamedOrOutOfTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  REQUIRE_MODULE("VURORLE");
  const std::string ns = std::string(PlatGetNamespace()) + "p";
  const std::string planted = "/" + ns + ".DOSCALLS";
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = shm_open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    _exit(fd >= 0 ? 0 : 1);
  }
  ASSERT_EQ(testsupport::WaitChild(pid), 0);
  struct UnlinkAtEnd {
    std::string name;
    ~UnlinkAtEnd() { shm_unlink(name.c_str()); }
  } cleanup{planted};

  CliRun r = RunVuroWith({"decode", kRleMovie, "--format", "null", "-q"}, RunOptions{.env = {"VURO_NAMESPACE=" + ns}});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("shared area " + ns + ".DOSCALLS (/dev/shm/" + ns + ".DOSCALLS) belongs to user nobody (uid 65534), not to you"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("VURO_NAMESPACE"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("XDG_RUNTIME_DIR"), std::string::npos) << r.err;

  // A runtime folder of our own: the objects go there, and another user can make no name in it.
  vurotest::TempDir runtime;
  ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
  const RunOptions inRuntime{.env = {"VURO_NAMESPACE=" + ns, "XDG_RUNTIME_DIR=" + runtime.path()}};
  r = RunVuroWith({"decode", kRleMovie, "--format", "null", "-q"}, inRuntime);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat st;
  ASSERT_EQ(stat((runtime / "vuro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string ours = runtime / ("vuro/" + ns + ".DOSCALLS");
  const pid_t stranger = fork();
  if (stranger == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = open(ours.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    _exit(fd < 0 && errno == EACCES ? 0 : 1);
  }
  EXPECT_EQ(testsupport::WaitChild(stranger), 0) << "another user made a name in the private folder";
  // And a run there that keeps its modules to the end leaves nothing behind.
  EXPECT_EQ(fs::exists(ours), false);
}

}  // namespace
