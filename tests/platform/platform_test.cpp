// The control-program stand-in: semaphores across processes, shared data areas and their
// life, the loader, exception handler chains and the tone sink.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "doscalls.h"
#include "test_support.h"
#include "vuro_platform.h"

namespace {

struct PlatTestShared {
  ULONG ulValue;
  LONG lAttachCount;
};
using PFNAREA = PlatTestShared* (*)();

std::string AreaPath() { return std::string("/dev/shm/") + PlatGetNamespace() + ".PLATTEST"; }
bool AreaExists() { return access(AreaPath().c_str(), F_OK) == 0; }

constexpr uint32_t kOurVersion = 0x00010000u | static_cast<uint32_t>(sizeof(void*));

// An area's bytes as the platform lays out its header: marker, version (with the word
// size), state and data size, then the data, all zero.
std::vector<unsigned char> AreaBytes(uint32_t version, uint32_t state, uint64_t dataBytes) {
  std::vector<unsigned char> bytes(64 + sizeof(PlatTestShared), 0);
  memcpy(bytes.data(), "VUROAREA", 8);
  memcpy(bytes.data() + 8, &version, 4);
  memcpy(bytes.data() + 12, &state, 4);
  memcpy(bytes.data() + 16, &dataBytes, 8);
  return bytes;
}

// Puts the bytes under a shared memory name that must not exist yet, with the given mode.
void PlantArea(const std::string& name, mode_t mode, const std::vector<unsigned char>& bytes) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << name;
  fchmod(fd, mode);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

struct TestModule {
  HMODULE hmod = 0;
  PlatTestShared* area = nullptr;
  APIRET rc = 0;
  std::string error;
  TestModule() {
    char err[256] = {0};
    rc = DosLoadModule(err, sizeof err, "PLATTEST", &hmod);
    error = err;
    if (rc != NO_ERROR) return;
    PFN pfn = nullptr;
    DosQueryProcAddr(hmod, 0, "PlatTestArea", &pfn);
    area = reinterpret_cast<PFNAREA>(pfn)();
  }
  ~TestModule() {
    if (rc == NO_ERROR) DosFreeModule(hmod);
  }
};

std::string ReadLine(int fd) {
  std::string s;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

// Child: loads PLATTEST, prints the shared value, stores argv[0], then stays or exits.
int AreaChild(int argc, char** argv) {
  TestModule m;
  if (m.rc != NO_ERROR) {
    printf("error %s\n", m.error.c_str());
    return 1;
  }
  printf("%u\n", m.area->ulValue);
  fflush(stdout);
  if (argc >= 1) m.area->ulValue = static_cast<ULONG>(atoi(argv[0]));
  if (argc >= 2 && strcmp(argv[1], "stay") == 0) {
    printf("stored\n");
    fflush(stdout);
    pause();
  }
  return 0;
}
const bool kAreaChild = testsupport::RegisterChild("area", AreaChild);

// Child: in a namespace of its own, holds PLATTEST and the control area, then removes the
// names: what it holds only when asked; prints the counts and the names left.
int RemoveOwnChild(int, char**) {
  const std::string ns = std::string(PlatGetNamespace()) + "r";
  if (PlatSetNamespace(ns.c_str()) != 0) return 2;
  TestModule m;
  if (m.rc != NO_ERROR) {
    printf("error %s\n", m.error.c_str());
    return 1;
  }
  const ULONG held = PlatRemoveAreas(0);
  const ULONG all = PlatRemoveAreas(1);
  int left = 0;
  for (const char* what : {".PLATTEST", ".DOSCALLS"})
    left += access(("/dev/shm/" + ns + what).c_str(), F_OK) == 0;
  printf("held %u all %u left %d\n", held, all, left);
  fflush(stdout);
  return 0;
}
const bool kRemoveOwnChild = testsupport::RegisterChild("remove-own", RemoveOwnChild);

// Child: takes the shared semaphore named by argv[0], says so, and waits to be killed.
int HoldChild(int, char** argv) {
  const HMTX h = static_cast<HMTX>(strtoul(argv[0], nullptr, 10));
  HMTX mine = h;
  if (DosOpenMutexSem(nullptr, &mine) != NO_ERROR) return 1;
  if (DosRequestMutexSem(h, 5000) != NO_ERROR) return 2;
  printf("held\n");
  fflush(stdout);
  pause();
  return 0;
}
const bool kHoldChild = testsupport::RegisterChild("hold", HoldChild);

TEST(SharedMutex, HolderInAnotherProcessBlocksUntilItDies) {
  HMTX h = 0;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, 0), NO_ERROR);
  int out = -1;
  const pid_t child = testsupport::SpawnChild("hold", {std::to_string(h)}, &out);
  ASSERT_EQ(ReadLine(out), "held");
  EXPECT_EQ(DosRequestMutexSem(h, 200), ERROR_TIMEOUT);
  kill(child, SIGKILL);
  EXPECT_EQ(testsupport::WaitChild(child), 128 + SIGKILL);
  // The dead holder does not keep the lock.
  EXPECT_EQ(DosRequestMutexSem(h, 2000), NO_ERROR);
  EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
  close(out);
}

TEST(Mutex, PrivateAndSharedNestAndRefuseStrangers) {
  for (ULONG attr : {0u, DC_SEM_SHARED}) {
    HMTX h = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &h, attr, 0), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(h, 0), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(h, 0), NO_ERROR);  // the owner may take it again
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_NE(DosReleaseMutexSem(h), NO_ERROR);  // not owned any more
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
    EXPECT_NE(DosRequestMutexSem(h, 0), NO_ERROR);  // closed handles name nothing
  }
  HMTX h = 0;
  EXPECT_NE(DosCreateMutexSem("\\SEM32\\NAMED", &h, 0, 0), NO_ERROR);
  EXPECT_NE(DosRequestMutexSem(0x12345, 0), NO_ERROR);
}

TEST(SharedArea, SeenByAnotherProcessAndReleasedWithTheLast) {
  {
    TestModule m;
    ASSERT_EQ(m.rc, NO_ERROR) << m.error;
    EXPECT_EQ(m.area->lAttachCount, 1);
    m.area->ulValue = 42;
    int out = -1;
    const pid_t child = testsupport::SpawnChild("area", {"43"}, &out);
    EXPECT_EQ(ReadLine(out), "42");
    EXPECT_EQ(testsupport::WaitChild(child), 0);
    close(out);
    EXPECT_EQ(m.area->ulValue, 43u);
    EXPECT_EQ(m.area->lAttachCount, 1);
    EXPECT_TRUE(AreaExists());
  }
  EXPECT_FALSE(AreaExists());
}

TEST(SharedArea, ProcessesKilledWhileAttachedDoNotKeepItAlive) {
  int out = -1;
  const pid_t child = testsupport::SpawnChild("area", {"7", "stay"}, &out);
  ASSERT_EQ(ReadLine(out), "0");
  ASSERT_EQ(ReadLine(out), "stored");
  {
    TestModule m;  // attached beside the live child: sees its data
    ASSERT_EQ(m.rc, NO_ERROR) << m.error;
    EXPECT_EQ(m.area->ulValue, 7u);
    EXPECT_EQ(m.area->lAttachCount, 2);
  }
  kill(child, SIGKILL);
  testsupport::WaitChild(child);
  close(out);
  // The area outlived our detach while the child lived; with the child dead it starts clean.
  TestModule m;
  ASSERT_EQ(m.rc, NO_ERROR) << m.error;
  EXPECT_EQ(m.area->ulValue, 0u);
  EXPECT_EQ(m.area->lAttachCount, 1);
}

// Foreign objects under the area's name are refused at attach, never used; what a
// creator that died while setting the area up leaves (the size set and the header not yet,
// or not wholly, written), with no live process attached, is started clean.
TEST(SharedArea, ForeignAreaRefusesTheAttachAndADeadCreatorsIsStartedClean) {
  struct Case {
    const char* what;
    mode_t mode;
    std::vector<unsigned char> bytes;
    const char* message;  // null: started clean
  };
  const uint32_t initialising = 0x494E4954;
  std::vector<unsigned char> half = AreaBytes(kOurVersion, initialising, sizeof(PlatTestShared));
  half[64] = 7;  // data the dead creator had begun to write
  const Case cases[] = {
      {"foreign content", 0600, std::vector<unsigned char>(72, 'x'), "not one of ours"},
      {"foreign content of another size", 0600, std::vector<unsigned char>(4096, 'x'), "not one of ours"},
      {"readable by others", 0644, std::vector<unsigned char>(72, 0), "mode 0644"},
      {"half-initialised", 0600, half, nullptr},
      {"zero-filled, the size set", 0600, std::vector<unsigned char>(72, 0), nullptr},
      {"zero-filled, another size", 0600, std::vector<unsigned char>(4096, 0), nullptr},
      {"empty", 0600, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("/") + PlatGetNamespace() + ".PLATTEST";
    ASSERT_NO_FATAL_FAILURE(PlantArea(name, c.mode, c.bytes));
    {
      TestModule m;
      if (c.message == nullptr) {
        ASSERT_EQ(m.rc, NO_ERROR) << m.error;
        EXPECT_EQ(m.area->ulValue, 0u);
        EXPECT_EQ(m.area->lAttachCount, 1);
        continue;  // the last detach removes the name
      }
      EXPECT_EQ(m.rc, ERROR_INIT_ROUTINE_FAILED);
      EXPECT_NE(m.error.find("refused to load"), std::string::npos) << m.error;
      EXPECT_NE(m.error.find(c.message), std::string::npos) << m.error;
    }
    shm_unlink(name.c_str());
  }
  EXPECT_FALSE(AreaExists());
}

// A harness that owns its namespace clears what a dead process of its id left, including
// an area of the other word size, which an attach refuses; an area a live process holds
// goes only when asked, and the names of other namespaces stay.
TEST(SharedArea, RemovingAreasClearsLeftoversOfThisNamespaceOnly) {
  const std::string name = std::string("/") + PlatGetNamespace() + ".PLATTEST";
  const std::string neighbour = std::string("/") + PlatGetNamespace() + "9.PLATTEST";
  const uint32_t otherVersion = 0x00010000u | static_cast<uint32_t>(sizeof(void*) == 8 ? 4 : 8);
  const uint32_t ready = 0x52454459;
  const std::vector<unsigned char> other = AreaBytes(otherVersion, ready, sizeof(PlatTestShared));
  for (const std::string& n : {name, neighbour}) ASSERT_NO_FATAL_FAILURE(PlantArea(n, 0600, other));
  {
    TestModule refused;
    EXPECT_EQ(refused.rc, ERROR_INIT_ROUTINE_FAILED);
    EXPECT_NE(refused.error.find("not one of ours"), std::string::npos) << refused.error;
  }
  EXPECT_EQ(PlatRemoveAreas(0), 1u);
  EXPECT_FALSE(AreaExists());
  EXPECT_EQ(access(("/dev/shm" + neighbour).c_str(), F_OK), 0);
  shm_unlink(neighbour.c_str());
  {
    TestModule m;
    ASSERT_EQ(m.rc, NO_ERROR) << m.error;
  }

  int out = -1;
  const pid_t child = testsupport::SpawnChild("area", {"5", "stay"}, &out);
  ASSERT_EQ(ReadLine(out), "0");
  ASSERT_EQ(ReadLine(out), "stored");
  EXPECT_EQ(PlatRemoveAreas(0), 0u);
  EXPECT_TRUE(AreaExists());
  kill(child, SIGKILL);
  testsupport::WaitChild(child);
  close(out);
  EXPECT_EQ(PlatRemoveAreas(0), 1u);  // its holder died
  EXPECT_FALSE(AreaExists());

  // Asked to, a process removes the names of what it holds itself: in a namespace of its
  // own, since the control area's name goes too.
  int own = -1;
  const pid_t remover = testsupport::SpawnChild("remove-own", {}, &own);
  EXPECT_EQ(ReadLine(own), "held 0 all 2 left 0");
  EXPECT_EQ(testsupport::WaitChild(remover), 0);
  close(own);
}

// A copy of what a child of another user runs, in a fresh world-readable folder: this test
// binary, the platform library and the test module, laid out as in the build tree
// (bin/, lib/, modules/). The build tree itself may lie where that user cannot read (a
// home folder of mode 0700), and the refusal must be proved all the same.
class PublicCopy {
 public:
  PublicCopy() {
    char tmpl[] = "/tmp/vuro-stranger-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error_ = std::string("mkdtemp: ") + strerror(errno);
      return;
    }
    dir_ = tmpl;
    // The platform library this process runs with, wherever the loader found it.
    void* self = dlopen("libdoscalls.so", RTLD_NOW | RTLD_NOLOAD);
    link_map* map = nullptr;
    if (self == nullptr || dlinfo(self, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
      error_ = "cannot find the platform library";
      return;
    }
    const std::string platform = map->l_name;
    dlclose(self);
    if (chmod(dir_.c_str(), 0755) != 0 || !Add("/proc/self/exe", "bin", "platform_test") ||
        !Add(platform, "lib", "libdoscalls.so") ||
        !Add(std::string(VURO_TEST_MODULE_DIR) + "/PLATTEST.so", "modules", "PLATTEST.so"))
      return;
    ok_ = true;
  }
  ~PublicCopy() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) remove(it->c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  PublicCopy(const PublicCopy&) = delete;
  PublicCopy& operator=(const PublicCopy&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string Path(const std::string& sub) const { return dir_ + "/" + sub; }

 private:
  bool Add(const std::string& from, const std::string& sub, const std::string& name) {
    const std::string folder = Path(sub);
    if (access(folder.c_str(), F_OK) != 0) {
      if (mkdir(folder.c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0) {
        error_ = folder + ": " + strerror(errno);
        return false;
      }
      made_.push_back(folder);
    }
    const std::string to = folder + "/" + name;
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    made_.push_back(to);
    out << in.rdbuf();
    out.close();
    if (!in || !out || chmod(to.c_str(), 0755) != 0) {
      error_ = "cannot copy " + from + " to " + to;
      return false;
    }
    return true;
  }

  std::string dir_;
  std::vector<std::string> made_;  // in the order made, removed in reverse
  std::string error_;
  bool ok_ = false;
};

// Exit codes of the stranger child.
constexpr int kStrangerRefused = 1;   // the loader refused the attach: what must happen
constexpr int kStrangerAttached = 2;  // it reached an area of ours
constexpr int kStrangerLost = 3;      // it never got as far as an attach: the test is broken

// Child, run as another user from a PublicCopy: loads PLATTEST from argv[0], a module folder
// it can read, and says what the loader answered.
int StrangerChild(int argc, char** argv) {
  if (argc < 1) return kStrangerLost;
  PlatSetModulePath(argv[0]);
  char err[256] = {0};
  HMODULE hmod = 0;
  const APIRET rc = DosLoadModule(err, sizeof err, "PLATTEST", &hmod);
  printf("%lu %s\n", static_cast<unsigned long>(rc), err);
  fflush(stdout);
  if (rc == NO_ERROR) return kStrangerAttached;
  return rc == ERROR_INIT_ROUTINE_FAILED ? kStrangerRefused : kStrangerLost;
}
const bool kStrangerChild = testsupport::RegisterChild("stranger", StrangerChild);

// Run as root, a child that drops to another user must not reach our areas.
TEST(SharedArea, AnotherUserCannotAttach) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  TestModule m;
  ASSERT_EQ(m.rc, NO_ERROR) << m.error;
  m.area->ulValue = 99;
  const PublicCopy copy;
  ASSERT_TRUE(copy.ok()) << copy.error();
  const std::string exe = copy.Path("bin/platform_test");
  const std::string modules = copy.Path("modules");
  const std::string libs = "LD_LIBRARY_PATH=" + copy.Path("lib");
  const std::string ns = PlatGetNamespace();
  int up[2];
  ASSERT_EQ(pipe(up), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(up[1], 1);
    close(up[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(120);
    if (chdir("/") != 0) _exit(121);  // the build tree may be closed to this user
    // Neither the module's area nor the control area opens for this user, whatever it asks.
    for (const char* object : {".PLATTEST", ".DOSCALLS"}) {
      const std::string name = "/" + ns + object;
      for (int flags : {O_RDONLY, O_RDWR, O_RDWR | O_CREAT}) {
        const int fd = shm_open(name.c_str(), flags, 0666);
        if (fd >= 0 || errno != EACCES) {
          printf("opened %s\n", name.c_str());
          fflush(stdout);
          _exit(kStrangerAttached);
        }
      }
    }
    // And a real attach through the loader is refused.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.push_back(*e);
    env.push_back(const_cast<char*>(libs.c_str()));
    env.push_back(nullptr);
    const char* const args[] = {"stranger", "--child", "stranger", ns.c_str(), modules.c_str(), nullptr};
    execve(exe.c_str(), const_cast<char* const*>(args), env.data());
    printf("exec %s: %s\n", exe.c_str(), strerror(errno));
    fflush(stdout);
    _exit(kStrangerLost);
  }
  close(up[1]);
  const std::string answer = ReadLine(up[0]);
  close(up[0]);
  EXPECT_EQ(testsupport::WaitChild(pid), kStrangerRefused) << answer;
  EXPECT_EQ(answer.rfind(std::to_string(ERROR_INIT_ROUTINE_FAILED) + " ", 0), 0u) << answer;
  EXPECT_NE(answer.find("refused to load"), std::string::npos) << answer;
  // Whose object is in the way, and what to do, rather than only "Permission denied".
  EXPECT_NE(answer.find("belongs to user root (uid 0), not to you"), std::string::npos) << answer;
  EXPECT_NE(answer.find("VURO_NAMESPACE"), std::string::npos) << answer;
  EXPECT_EQ(m.area->ulValue, 99u);
}

// A child forked without exec is a process of its own: its opens are recorded under its
// own start time, so they count as alive while it lives, whatever its parent recorded first.
TEST(Openers, AChildForkedWithoutExecIsRecordedAsItself) {
  ASSERT_EQ(PlatSetOpener("PLATFORK", 1), static_cast<APIRET>(NO_ERROR));
  PLATOPENER mine{};
  ASSERT_EQ(PlatQueryOpener("PLATFORK", 1, &mine), 1);
  EXPECT_EQ(mine.fAlive, 1u);
  // Start times count in ticks of 10 ms: the child's must fall in another than ours.
  usleep(30000);
  const pid_t pid = fork();
  if (pid == 0) {
    PLATOPENER o{};
    if (PlatSetOpener("PLATFORK", 2) != NO_ERROR || PlatQueryOpener("PLATFORK", 2, &o) == 0) _exit(2);
    _exit(o.fAlive == 1 && o.ulPid == static_cast<ULONG>(getpid()) ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testsupport::WaitChild(pid), 0);
  PlatClearOpener("PLATFORK", 1);
  PlatClearOpener("PLATFORK", 2);
}

// An opener killed between the module's open and its record leaves its begun open, with
// the slots that were free; the next holder of the lock makes it the record of the one
// slot taken since that no record names, and of none when that is not one slot. Only
// slots holding what the open would leave there count, and an open made meanwhile without
// the lock (which may have taken that one slot) leaves it unsettled.
TEST(Openers, ABegunOpenOfADeadOpenerBecomesTheRecordOfTheSlotItTook) {
  struct Case {
    const char* what;
    ULONG freeBefore, inUseNow;
    ULONG recordedHere;  // a handle this (live) process records meanwhile, or 0
    ULONG key;           // what the begun open would leave in its slot (0: unknown)
    std::vector<ULONG> keysNow;  // of slots 1 to 4 now; none: keys not known
    bool unrecordedSince;        // an open without the lock came after the begun one
    ULONG expected;              // the dead opener's handle, or 0 for no record
  };
  const Case cases[] = {
      {"one slot taken since", 0x6, 0x3, 0, 0, {}, false, 2},
      {"two taken since: cannot tell", 0xE, 0x7, 0, 0, {}, false, 0},
      {"none taken", 0x4, 0x3, 0, 0, {}, false, 0},
      {"the other one taken since is recorded", 0x6, 0x6, 3, 0, {}, false, 2},
      {"one taken since, of its key", 0x6, 0x3, 0, 7, {5, 7, 0, 0}, false, 2},
      {"one taken since, of another key", 0x6, 0x3, 0, 7, {5, 8, 0, 0}, false, 0},
      {"two taken since, one of its key", 0xE, 0x7, 0, 7, {5, 8, 7, 0}, false, 3},
      {"one taken since, an open without the lock meanwhile", 0x6, 0x3, 0, 0, {}, true, 0},
  };
  // This process keeps the records attached, or the children's would go with them.
  ASSERT_EQ(PlatLockOpeners(nullptr, 0), static_cast<APIRET>(NO_ERROR));
  PlatUnlockOpeners();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t pid = fork();
    if (pid == 0) {
      // Dies holding the lock, its open begun and never recorded.
      _exit(PlatLockOpeners(nullptr, 0) == NO_ERROR && PlatBeginOpen("PLATFORK", c.freeBefore, c.key) == NO_ERROR
                ? 0
                : 1);
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(testsupport::WaitChild(pid), 0);
    if (c.unrecordedSince) PlatNoteUnrecordedOpen();
    ASSERT_EQ(PlatLockOpeners(nullptr, 0), static_cast<APIRET>(NO_ERROR));
    if (c.recordedHere != 0) {
      ASSERT_EQ(PlatSetOpener("PLATFORK", c.recordedHere), static_cast<APIRET>(NO_ERROR));
    }
    // A begun open of a live opener (this one) is left alone.
    ASSERT_EQ(PlatBeginOpen("PLATFORK", 0xFFFF, 0), static_cast<APIRET>(NO_ERROR));
    EXPECT_EQ(PlatSettleOpens("PLATFORK", c.inUseNow, c.keysNow.empty() ? nullptr : c.keysNow.data()),
              c.expected != 0 ? 1u : 0u);
    PlatEndOpen("PLATFORK");
    PlatUnlockOpeners();
    for (ULONG h = 1; h <= 4; ++h) {
      PLATOPENER o{};
      const bool found = PlatQueryOpener("PLATFORK", h, &o) != 0;
      if (h == c.expected) {
        EXPECT_TRUE(found) << h;
        EXPECT_EQ(o.ulPid, static_cast<ULONG>(pid));
        EXPECT_EQ(o.fAlive, 0u);
      } else {
        EXPECT_EQ(found, h == c.recordedHere) << h;
      }
      PlatClearOpener("PLATFORK", h);
    }
    // Settled once: nothing is left to settle.
    ASSERT_EQ(PlatLockOpeners(nullptr, 0), static_cast<APIRET>(NO_ERROR));
    EXPECT_EQ(PlatSettleOpens("PLATFORK", 0xFFFF, nullptr), 0u);
    PlatUnlockOpeners();
  }
}

TEST(Loader, MissingModuleAndBadNamesGiveClearErrors) {
  char err[256];
  HMODULE h = 0;
  EXPECT_EQ(DosLoadModule(err, sizeof err, "NOSUCHMOD", &h), ERROR_MOD_NOT_FOUND);
  EXPECT_NE(std::string(err).find("NOSUCHMOD not found"), std::string::npos) << err;
  for (const char* bad : {"", "../lib/libdoscalls", "A/B", "VUROCVID.so", "X Y", "VURO-CVID",
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"})  // 33 characters
    EXPECT_EQ(DosLoadModule(err, sizeof err, bad, &h), ERROR_INVALID_PARAMETER) << bad;
  // 32 characters is a name, if not one of a module that exists.
  EXPECT_EQ(DosLoadModule(err, sizeof err, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", &h), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(PlatPeekSharedData("VURO-CVID", err, sizeof err), 0u);
}

TEST(Loader, InitRoutineRunsOncePerProcess) {
  TestModule a;
  ASSERT_EQ(a.rc, NO_ERROR) << a.error;
  TestModule b;  // a second load in the same process only counts a reference
  ASSERT_EQ(b.rc, NO_ERROR);
  EXPECT_EQ(a.hmod, b.hmod);
  EXPECT_EQ(a.area->lAttachCount, 1);
}

sigjmp_buf g_resume;
int g_passedOn = 0;
ULONG PassOn(PEXCEPTIONREPORTRECORD r, PEXCEPTIONREGISTRATIONRECORD, PVOID, PVOID) {
  if (r->ExceptionNum == XCPT_ILLEGAL_INSTRUCTION) ++g_passedOn;
  return XCPT_CONTINUE_SEARCH;
}
ULONG Resume(PEXCEPTIONREPORTRECORD r, PEXCEPTIONREGISTRATIONRECORD, PVOID, PVOID) {
  if (r->ExceptionNum == XCPT_ILLEGAL_INSTRUCTION) siglongjmp(g_resume, 1);
  return XCPT_CONTINUE_SEARCH;
}

TEST(Exceptions, IllegalInstructionWalksTheChainAndLeavesNoTrace) {
  struct sigaction before;
  sigaction(SIGILL, nullptr, &before);
  EXCEPTIONREGISTRATIONRECORD outer{nullptr, Resume};
  EXCEPTIONREGISTRATIONRECORD inner{nullptr, PassOn};
  DosSetExceptionHandler(&outer);
  DosSetExceptionHandler(&inner);
  volatile bool resumed = false;
  if (sigsetjmp(g_resume, 1) == 0) {
    __builtin_trap();
  } else {
    resumed = true;
  }
  DosUnsetExceptionHandler(&inner);
  DosUnsetExceptionHandler(&outer);
  EXPECT_TRUE(resumed);
  EXPECT_EQ(g_passedOn, 1);  // the newest handler saw it first and passed it on
  struct sigaction after;
  sigaction(SIGILL, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

void TrapWithOnlyAPassingHandler() {
  EXCEPTIONREGISTRATIONRECORD only{nullptr, PassOn};
  DosSetExceptionHandler(&only);
  __builtin_trap();
}

TEST(Exceptions, UnhandledIllegalInstructionStillKillsTheProcess) {
  EXPECT_EXIT(TrapWithOnlyAPassingHandler(), testing::KilledBySignal(SIGILL), "");
}

struct Tones {
  std::vector<std::pair<ULONG, ULONG>> heard;
};

TEST(Beep, ToneSinkHearsEveryTone) {
  Tones tones;
  PlatSetToneSink([](ULONG f, ULONG ms, void* ctx) { static_cast<Tones*>(ctx)->heard.emplace_back(f, ms); },
                  &tones);
  DosBeep(1000, 100);
  DosBeep(440, 800);
  PlatSetToneSink(nullptr, nullptr);
  ASSERT_EQ(tones.heard.size(), 2u);
  EXPECT_EQ(tones.heard[0], std::make_pair(1000u, 100u));
  EXPECT_EQ(tones.heard[1], std::make_pair(440u, 800u));
}

TEST(Namespace, RefusesNamesThatCouldReachOtherObjects) {
  for (const char* bad : {"", "a/b", "..", "x.y", "name with space", "0123456789012345678901234567890123456789x"})
    EXPECT_NE(PlatSetNamespace(bad), 0) << bad;
}

}  // namespace
