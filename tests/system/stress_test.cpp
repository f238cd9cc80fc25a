// Load: several processes, each with several threads, open, decode, change palettes and
// close on all three modules at once. Every instance carries a signature of its own (its
// palette colour or codebook luma and its geometry) and checks it in every frame it gets
// back; a board in shared memory catches a slot handed to two opens. Runs for
// VURO_STRESS_SECONDS (default 2) seconds.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "shared_tables.h"
#include "test_support.h"
#include "vuro_platform.h"

namespace {

// The position in this array is the module number used below: FillFrame picks the stream format by
// it, and StressChild picks the board, the buffer size and the pixel check by it. A reordering
// must be carried through all of these.
const char* const kModules[] = {"VUROCVID", "VUROMSVC", "VURORLE"};
constexpr int kProcesses = 4;
constexpr int kThreads = 4;

// Slot owners across processes: board[module][slot] counts the opens holding that slot.
// Cinepak's table is per process, so its board is indexed by process too.
struct Board {
  std::atomic<int> shared[3][CODEC_MAX_INSTANCES];
  std::atomic<int> cvid[kProcesses][CODEC_MAX_INSTANCES];
};

// The parent calls this with create set before it starts the children, which then open the same
// file and share its pages. Truncating and then growing the file leaves it filled with zeros, so
// every counter starts at 0. The mapping stays valid after the descriptor is closed.
Board* MapBoard(const std::string& path, bool create) {
  const int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0600);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(Board)) != 0) return nullptr;
  void* p = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<Board*>(p);
}

// Each thread fills its own element and the totals are taken after the join, so plain longs
// suffice. An open refused because the table is full counts in full, not in failedCalls.
struct Stats {
  long opens = 0, closes = 0, frames = 0, full = 0;
  long wrongPixels = 0, doubleSlots = 0, failedCalls = 0;
};

// Low bits of each channel are dropped, not rounded: 8, 8, 8 gives 0x0421 here and 0x0841 in
// Rgb565, where green keeps six bits.
uint16_t Rgb555(int r, int g, int b) { return static_cast<uint16_t>(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)); }
uint16_t Rgb565(int r, int g, int b) { return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)); }

// One frame that paints every pixel with palette index 0 (or codebook entry 0).
std::vector<uint8_t> FillFrame(int module, ULONG w, ULONG h, uint8_t luma) {
  std::vector<uint8_t> f;
  if (module == 0) {
    const ULONG blocks = (w / 4) * (h / 4);
    // Strip header, codebook chunk, header of the vector chunk, then one index byte per block. An
    // 8x4 frame has 2 blocks, so the strip is 28 bytes and the frame 38.
    const ULONG stripSize = 12 + 10 + 4 + blocks;
    const ULONG frameSize = 10 + stripSize;
    f = {0, uint8_t(frameSize >> 16), uint8_t(frameSize >> 8), uint8_t(frameSize), uint8_t(w >> 8), uint8_t(w),
         uint8_t(h >> 8), uint8_t(h), 0, 1,
         // strip: id, size, top, left, height, right
         0x10, 0, uint8_t(stripSize >> 8), uint8_t(stripSize), 0, 0, 0, 0, uint8_t(h >> 8), uint8_t(h),
         uint8_t(w >> 8), uint8_t(w),
         // V1 full update with one 6-byte entry: luma everywhere, no colour
         0x22, 0, 0, 10, luma, luma, luma, luma, 0, 0,
         // every block V1 from entry 0
         0x32, 0, uint8_t((4 + blocks) >> 8), uint8_t(4 + blocks)};
    f.insert(f.end(), blocks, 0);
  } else if (module == 1) {
    for (ULONG i = 0; i < (w / 4) * (h / 4); ++i) f.insert(f.end(), {0x00, 0x80});  // fill, index 0
    // The zero word ends the frame only once the block budget is used up. For 8x4 the budget is 3,
    // two fills leave 1, and this word takes it to 0.
    f.insert(f.end(), {0, 0});
  } else {
    // The run length is a single byte, which is enough for the widths of at most 24 that
    // StressChild uses.
    for (ULONG y = 0; y < h; ++y) f.insert(f.end(), {uint8_t(w), 0, 0, 0});  // run of index 0, end of line
    f.insert(f.end(), {0, 1});
  }
  return f;
}

// Takes the process number, the run time in seconds and the board path. Exit codes 3 and 4 mean
// that the board or a module could not be opened; otherwise it prints one line of totals for the
// parent.
int StressChild(int, char** argv) {
  const int proc = atoi(argv[0]);
  const double seconds = atof(argv[1]);
  Board* board = MapBoard(argv[2], false);
  if (board == nullptr) return 3;
  PlatSetToneSink([](ULONG, ULONG, void*) {}, nullptr);
  std::vector<std::unique_ptr<testsupport::LoadedModule>> mods;
  for (const char* m : kModules) {
    mods.push_back(std::make_unique<testsupport::LoadedModule>(m));
    if (!mods.back()->ok()) {
      printf("load %s\n", mods.back()->error().c_str());
      return 4;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Sized before any thread starts, because each thread keeps a reference to its element and a
  // reallocation would leave it dangling.
  std::vector<Stats> stats(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Stats& st = stats[t];
      for (long iter = 0; std::chrono::steady_clock::now() < deadline; ++iter) {
        // Threads start on different modules and move to the next one each iteration: threads 0 to
        // 3 begin with 0, 1, 2, 0.
        const int module = static_cast<int>((iter + t) % 3);
        // Widths run from 8 to 24 and heights from 4 to 16 in steps of 4, so FillFrame's block
        // counts divide exactly.
        const ULONG w = 8 + 4 * static_cast<ULONG>((proc + t + iter) % 5);
        const ULONG h = 4 + 4 * static_cast<ULONG>((t + iter) % 4);
        // Stays within 1 to 250, so it never equals the zeros dst starts with. Process 1, thread
        // 2, iteration 3 gives 1 + 108 = 109.
        const uint8_t sig = static_cast<uint8_t>(1 + (proc * 61 + t * 13 + iter * 7) % 250);
        RGB2 palette[256] = {};
        palette[0] = RGB2{sig, static_cast<uint8_t>(255 - sig), static_cast<uint8_t>(sig ^ 0x5A), 0};
        ULONG handle = 0;
        const PFNCODECENTRY entry = mods[module]->entry();
        const LONG rc = testsupport::OpenInstance(entry, &handle, w, h, 8, palette);
        if (rc == CODEC_ERR_NO_SLOT) {
          ++st.full;
          std::this_thread::yield();
          continue;
        }
        // Handles count from 1, and handle - 1 indexes the board below, so the range has to be
        // checked first.
        if (rc != CODEC_OK || handle < 1 || handle > 16) {
          ++st.failedCalls;
          continue;
        }
        ++st.opens;
        std::atomic<int>& owner = module == 0 ? board->cvid[proc][handle - 1] : board->shared[module][handle - 1];
        // fetch_add returns the count before the increment; anything but 0 means another open
        // still holds this slot.
        if (owner.fetch_add(1) != 0) ++st.doubleSlots;
        const std::vector<uint8_t> frame = FillFrame(module, w, h, sig);
        const ULONG outW = module == 2 ? w + (w & 1) : w;
        // Module 0 returns a full luma plane followed by chroma at half the luma size, 48 bytes
        // for 8x4; the others return 16-bit pixels, 64 bytes.
        std::vector<uint8_t> dst(module == 0 ? w * h * 3 / 2 : outW * h * 2, 0);
        for (int pass = 0; pass < 2; ++pass) {
          uint16_t want = module == 1 ? Rgb555(palette[0].bRed, palette[0].bGreen, palette[0].bBlue)
                                      : Rgb565(palette[0].bRed, palette[0].bGreen, palette[0].bBlue);
          if (pass == 1 && module == 1) {
            // A palette change of this instance alone: entry 0 becomes a new colour.
            const uint8_t change[7] = {0, 1, 0, static_cast<uint8_t>(sig ^ 0xFF), sig, 0x40, 0};
            if (testsupport::Decompress(entry, &handle, change, sizeof change, dst.data(),
                                        static_cast<ULONG>(dst.size()), MMDECOMPRESS_PALCHANGE) != CODEC_OK)
              ++st.failedCalls;
            // The old green was 255 - sig, whose top five bits are the complement of those of sig,
            // so the new colour always differs and a lost palette change shows up as wrong pixels.
            want = Rgb555(0x40, sig, sig ^ 0xFF);
          }
          if (testsupport::Decompress(entry, &handle, frame.data(), static_cast<ULONG>(frame.size()), dst.data(),
                                      static_cast<ULONG>(dst.size())) != CODEC_OK)
            ++st.failedCalls;
          ++st.frames;
          if (module == 0) {
            for (ULONG i = 0; i < w * h; ++i) st.wrongPixels += dst[i] != sig;
            // The codebook entry has zero chroma, which comes out as 0x80.
            for (ULONG i = w * h; i < dst.size(); ++i) st.wrongPixels += dst[i] != 0x80;
          } else {
            for (ULONG i = 0; i < dst.size() / 2; ++i)
              st.wrongPixels += static_cast<uint16_t>(dst[2 * i] | dst[2 * i + 1] << 8) != want;
          }
        }
        // Must come before the close: once the slot is free, another open may get it at once and
        // would find the old count, reporting a double slot that never happened.
        owner.fetch_sub(1);
        // A successful close must also set the handle to zero.
        if (entry(&handle, MMIOM_CODEC_CLOSE, 0, 0) == CODEC_OK && handle == 0)
          ++st.closes;
        else
          ++st.failedCalls;
      }
    });
  }
  for (auto& th : threads) th.join();
  Stats all;
  for (const Stats& s : stats) {
    all.opens += s.opens;
    all.closes += s.closes;
    all.frames += s.frames;
    all.full += s.full;
    all.wrongPixels += s.wrongPixels;
    all.doubleSlots += s.doubleSlots;
    all.failedCalls += s.failedCalls;
  }
  // The order of these seven numbers must match the parent's sscanf.
  printf("%ld %ld %ld %ld %ld %ld %ld\n", all.opens, all.closes, all.frames, all.full, all.wrongPixels,
         all.doubleSlots, all.failedCalls);
  fflush(stdout);
  return 0;
}
// Runs during static initialisation, so the exec'd binary knows the name before its main looks for
// it.
const bool kStressChild = testsupport::RegisterChild("stress", StressChild);

TEST(Stress, ProcessesAndThreadsNeverShareAnInstanceOrItsState) {
  const char* env = getenv("VURO_STRESS_SECONDS");
  const std::string seconds = env != nullptr ? env : "2";
  const std::string boardPath = std::string("/tmp/vuro-stress-") + PlatGetNamespace();
  Board* board = MapBoard(boardPath, true);
  ASSERT_NE(board, nullptr);
  // Keep the shared areas alive past the children, to look at the tables afterwards.
  testsupport::LoadedModule cram("VUROMSVC"), rle("VURORLE");
  ASSERT_TRUE(cram.ok()) << cram.error();
  ASSERT_TRUE(rle.ok()) << rle.error();

  std::vector<pid_t> pids;
  std::vector<int> outs;
  // All children are started before any output is read; waiting inside this loop would run them
  // one after another.
  for (int p = 0; p < kProcesses; ++p) {
    int out = -1;
    pids.push_back(testsupport::SpawnChild("stress", {std::to_string(p), seconds, boardPath}, &out));
    outs.push_back(out);
  }
  long opens = 0, frames = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::string line;
    char c;
    while (read(outs[p], &c, 1) == 1 && c != '\n') line += c;
    close(outs[p]);
    EXPECT_EQ(testsupport::WaitChild(pids[p]), 0) << line;
    long o = 0, cl = 0, f = 0, full = 0, wrong = -1, dbl = -1, failed = -1;
    ASSERT_EQ(sscanf(line.c_str(), "%ld %ld %ld %ld %ld %ld %ld", &o, &cl, &f, &full, &wrong, &dbl, &failed), 7)
        << line;
    EXPECT_EQ(o, cl) << "every successful open is matched by a successful close";
    EXPECT_EQ(wrong, 0) << "pixels decoded with another instance's state";
    EXPECT_EQ(dbl, 0) << "a slot handed to two opens";
    EXPECT_EQ(failed, 0);
    opens += o;
    frames += f;
  }
  // Without these two checks, a run in which no open succeeded would pass, since all its error
  // counts would be zero.
  EXPECT_GT(opens, 0);
  EXPECT_GT(frames, 0);
  // The system-wide tables end empty.
  CRAMSHARED cramArea{};
  RLESHARED rleArea{};
  // The tables can still be read because cram and rle keep both modules loaded here. Module 0 is
  // left out, as its table belongs to each process.
  ASSERT_EQ(PlatPeekSharedData("VUROMSVC", &cramArea, sizeof cramArea), sizeof cramArea);
  ASSERT_EQ(PlatPeekSharedData("VURORLE", &rleArea, sizeof rleArea), sizeof rleArea);
  for (ULONG s = 0; s < CODEC_MAX_INSTANCES; ++s) {
    EXPECT_EQ(cramArea.aInstances[s].ulInUse, 0u) << "VUROMSVC slot " << s;
    EXPECT_EQ(rleArea.aInstances[s].ulInUse, 0u) << "VURORLE slot " << s;
  }
  munmap(board, sizeof(Board));
  unlink(boardPath.c_str());
}

}  // namespace
