// The Cinepak module frame, white-box: instances, geometry, the decompress request up to
// the decoder call, and the processor probe. What every module does alike (names, the
// instance table, handle checks) is in conformance_test.cpp, through the loader.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cvid_module.h"
#include "probe.h"
#include "test_support.h"
#include "vuro_platform.h"

// Drives the codec entry and the load routine directly, then reads the internal instance table to
// see what each request left there. The fixture attaches before a test, and afterwards closes
// leftover instances and detaches. Handles count from 1, so handle h is entry h - 1 of the table.
// Tests that watch decoding put RecordDecode in the decoder pointer after the attach and read its
// arguments from the shared g_call.
extern "C" LONG CvidCodecEntry(PULONG, ULONG, CODECPARAM, CODECPARAM);
extern "C" ULONG ModuleInitTerm(HMODULE, ULONG);

namespace {

// Keeps the arguments of the last decoder call. The pointers are only compared, never followed,
// and geometry holds the nine numbers in the order they were passed.
struct DecodeCall {
  int calls = 0;
  const BYTE* src = nullptr;
  ULONG srcLen = 0;
  BYTE* dst = nullptr;
  std::vector<ULONG> geometry;
  BYTE* const* v4 = nullptr;
  BYTE* const* v1 = nullptr;
};
DecodeCall g_call;

ULONG RecordDecode(const BYTE* src, ULONG srcLen, BYTE* dst, ULONG a, ULONG b, ULONG c, ULONG d, ULONG e,
                   ULONG f, ULONG g, ULONG h, ULONG i, BYTE* const* v4, BYTE* const* v1) {
  g_call.calls += 1;
  g_call.src = src;
  g_call.srcLen = srcLen;
  g_call.dst = dst;
  g_call.geometry = {a, b, c, d, e, f, g, h, i};
  g_call.v4 = v4;
  g_call.v1 = v1;
  return 0;
}

LONG Open(PULONG ph, ULONG cx, ULONG cy) { return testsupport::OpenInstance(CvidCodecEntry, ph, cx, cy, 24, nullptr); }
LONG Close(PULONG ph) { return CvidCodecEntry(ph, MMIOM_CODEC_CLOSE, 0, 0); }

class CvidModule : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ModuleInitTerm(0, 0), 1u);
    g_call = DecodeCall{};
  }
  void TearDown() override {
    // Tests may end with instances open, and this must run before the detach, since closing fails
    // once the lock is gone. Close takes a pointer, so it gets a copy and the loop counter stays
    // out of its reach.
    for (ULONG h = 1; h <= CODEC_MAX_INSTANCES; ++h) {
      ULONG word = h;
      if (cvid::g_aInstances[h - 1].ulInUse) Close(&word);
    }
    ModuleInitTerm(0, 1);
  }
};

TEST_F(CvidModule, AttachPicksTheByteSwapBuildOnThisProcessor) {
  EXPECT_EQ(cvid::ProbeByteSwap(), 1u);
  EXPECT_EQ(cvid::g_pfnDecode, &CvidDecodeFrameBswap);
}

TEST_F(CvidModule, ProbeOnAFaultingInstructionChoosesThePlainBuild) {
  EXPECT_EQ(modkit::ProbeInstruction([] { __builtin_trap(); }), 0u);
  EXPECT_EQ(modkit::ProbeInstruction([] {}), 1u);
}

TEST_F(CvidModule, GeometryIsDerivedOnceAtOpen) {
  struct Case {
    ULONG cx, cy;
    ULONG strideY, planeHeight, rowLimit, strideUV, strideY3, strideY4, uvLess1, yLess2, offV, offU;
  };
  // For 321x241 the stride rounds up to 324 and the row limit down to 240, while the plane height
  // stays 241. V then starts at 324 * 241 = 78084, and U follows after 162 * (241 / 2) = 19440
  // bytes, at 97524.
  const Case cases[] = {
      {320, 240, 320, 240, 240, 160, 960, 1280, 159, 318, 76800, 96000},
      {321, 241, 324, 241, 240, 162, 972, 1296, 161, 322, 78084, 97524},
      {318, 243, 320, 243, 240, 160, 960, 1280, 159, 318, 77760, 97120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cx << "x" << c.cy);
    ULONG h = 0;
    ASSERT_EQ(Open(&h, c.cx, c.cy), CODEC_OK);
    const CVIDINSTANCE& s = cvid::g_aInstances[h - 1];
    EXPECT_EQ(s.ulSrcWidth, c.cx);
    EXPECT_EQ(s.ulSrcHeight, c.cy);
    const std::vector<ULONG> got = {s.ulStrideY, s.ulPlaneHeight, s.ulRowLimit, s.ulStrideUV, s.ulStrideY3,
                                    s.ulStrideY4, s.ulStrideUVLess1, s.ulStrideYLess2, s.ulOffsetV, s.ulOffsetU};
    const std::vector<ULONG> want = {c.strideY, c.planeHeight, c.rowLimit, c.strideUV, c.strideY3,
                                     c.strideY4, c.uvLess1, c.yLess2, c.offV, c.offU};
    EXPECT_EQ(got, want);
    for (ULONG i = 0; i < kCvidStrips; ++i) {
      EXPECT_NE(s.apV4Codebook[i], nullptr);
      EXPECT_NE(s.apV1Table[i], nullptr);
    }
    EXPECT_EQ(Close(&h), CODEC_OK);
  }
}

TEST_F(CvidModule, DecompressCallsTheSelectedBuildWithTheInstanceGeometry) {
  cvid::g_pfnDecode = RecordDecode;
  ULONG h = 0;
  ASSERT_EQ(Open(&h, 321, 241), CODEC_OK);
  const CVIDINSTANCE& s = cvid::g_aInstances[h - 1];
  std::vector<BYTE> src(10, 0), dst(cvid::ImageBytes(s));
  ASSERT_EQ(testsupport::Decompress(CvidCodecEntry, &h, src.data(), 10, dst.data(), static_cast<ULONG>(dst.size())),
            CODEC_OK);
  ASSERT_EQ(g_call.calls, 1);
  EXPECT_EQ(g_call.src, src.data());
  EXPECT_EQ(g_call.srcLen, 10u);
  EXPECT_EQ(g_call.dst, dst.data());
  EXPECT_EQ(g_call.geometry, (std::vector<ULONG>{324, 240, 162, 972, 1296, 161, 322, 78084, 97524}));
  EXPECT_EQ(g_call.v4, s.apV4Codebook);
  EXPECT_EQ(g_call.v1, s.apV1Table);
}

TEST_F(CvidModule, RequestsThatMustNotDecodeStillConsumeTheSource) {
  cvid::g_pfnDecode = RecordDecode;
  ULONG h = 0, bare = 0;
  ASSERT_EQ(Open(&h, 64, 64), CODEC_OK);
  CODECOPEN noHeader{};
  // The zeroed CODECOPEN carries no header, so this instance gets a valid handle but no stride and
  // no codebook.
  ASSERT_EQ(CvidCodecEntry(&bare, MMIOM_CODEC_OPEN, reinterpret_cast<CODECPARAM>(&noHeader), 0), CODEC_OK);
  EXPECT_EQ(cvid::g_aInstances[bare - 1].ulStrideY, 0u);
  EXPECT_EQ(cvid::g_aInstances[bare - 1].apV4Codebook[0], nullptr);
  const ULONG image = cvid::ImageBytes(cvid::g_aInstances[h - 1]);
  std::vector<BYTE> src(16, 0), dst(image, 0xAB);
  struct Case {
    const char* what;
    PULONG handle;
    ULONG flags;
    ULONG dstLen;
  } cases[] = {
      {"bit 0x80 set", &h, MMDECOMPRESS_NODECODE, image},
      {"destination one byte short", &h, 0, image - 1},
      {"instance opened without a header", &bare, 0, image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    static int runtime;
    MMDECOMPRESS d{};
    d.ulFlags = c.flags;
    d.ulSrcBufLen = 16;
    d.pSrcBuf = src.data();
    d.ulDstBufLen = c.dstLen;
    d.pDstBuf = dst.data();
    d.pRunTimeInfo = &runtime;
    // A skipped request still returns CODEC_OK with the source pointer and length cleared, so the
    // return code alone does not tell whether anything was decoded.
    EXPECT_EQ(CvidCodecEntry(c.handle, MMIOM_CODEC_DECOMPRESS, reinterpret_cast<CODECPARAM>(&d), 0), CODEC_OK);
    EXPECT_EQ(d.pSrcBuf, nullptr);
    EXPECT_EQ(d.ulSrcBufLen, 0u);
    EXPECT_EQ(d.ulFlags, c.flags);  // flags are never changed
  }
  EXPECT_EQ(g_call.calls, 0);
  EXPECT_EQ(dst, std::vector<BYTE>(image, 0xAB));
  EXPECT_EQ(Close(&bare), CODEC_OK);
}

TEST_F(CvidModule, OpenAndCloseFailWithoutTheLock) {
  ULONG h = 0;
  ASSERT_EQ(Open(&h, 8, 8), CODEC_OK);
  ModuleInitTerm(0, 1);  // the last detach closes the lock
  ULONG other = 0;
  EXPECT_EQ(Open(&other, 8, 8), CODEC_ERR_FAILED);
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(Close(&h), CODEC_ERR_FAILED);
  EXPECT_NE(h, 0u);  // the instance stays open
  // Attaches again so that TearDown can close the instance still in the table and its detach has
  // an attach to match.
  ASSERT_EQ(ModuleInitTerm(0, 0), 1u);
}

TEST_F(CvidModule, ConcurrentOpensNeverShareASlot) {
  std::atomic<int> owners[CODEC_MAX_INSTANCES] = {};
  std::atomic<int> doubled{0}, opened{0}, closed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        ULONG h = 0;
        const LONG rc = Open(&h, 16, 16);
        // A full table is a valid answer here, so the round is dropped and counts in neither
        // total.
        if (rc == CODEC_ERR_NO_SLOT) continue;
        ASSERT_EQ(rc, CODEC_OK);
        opened++;
        // The slot is this thread's from Open to Close, so a count other than 0 means another
        // thread was given it too. The yield widens the window for that, and the count goes down
        // before Close because the slot may be handed out again at once.
        if (owners[h - 1].fetch_add(1) != 0) doubled++;
        std::this_thread::yield();
        owners[h - 1].fetch_sub(1);
        if (Close(&h) == CODEC_OK) closed++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(doubled.load(), 0);
  EXPECT_EQ(opened.load(), closed.load());
  for (const CVIDINSTANCE& s : cvid::g_aInstances) EXPECT_EQ(s.ulInUse, 0u);
}

}  // namespace
