// What the host contract asks of every codec module alike, run over the three modules
// through the loader: name queries, unanswered messages, the refused opens, the table of
// sixteen instances and the reuse of its lowest free slot, and the handle checks of close
// and decompress, each of which must change nothing it refuses.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cvid_frame_builder.h"
#include "guarded_pixels.h"
#include "module_fixture.h"

namespace {

using testkit::Destination;
using testkit::Request;

struct ModuleCase {
  const char* module;
  const char* displayName;
  // A geometry the module decodes, a frame of it that writes pixels, and the bytes of the
  // destination that frame needs.
  ULONG cx, cy;
  USHORT bitCount;
  std::vector<BYTE> (*frame)();
  size_t dstBytes;
};

// Strip of 8 rows, a one-entry V1 codebook, four V1 blocks of entry 0.
std::vector<BYTE> CinepakFrame() {
  using namespace cvidtest;
  FrameBuilder f(0, 8, 8);
  f.Strip(8)
      .Chunk(kV1Full6, FullUpdate({Entry6(0x10, 0x20, 0x30, 0x40, 0x05, 0xFB)}))
      .Chunk(kAllV1, AllV1({0, 0, 0, 0}));
  return f.Build();
}
std::vector<BYTE> Video1Frame() { return {0x05, 0x80, 0x05, 0x80, 0x05, 0x80, 0x05, 0x80}; }  // 4 fills
std::vector<BYTE> Rle8Frame() { return {0x40, 0x00, 0x00, 0x01}; }  // 64 x entry 0, end of picture

const ModuleCase kModules[] = {
    {"VUROCVID", "VuroCVID by Talumek", 8, 8, 24, CinepakFrame, cvidtest::GeometryFor(8, 8).ulImageBytes},
    {"VUROMSVC", "VuroMSVC by Talumek", 8, 8, 8, Video1Frame, 8 * 8 * 2},
    {"VURORLE", "VuroRLE by Talumek", 8, 8, 8, Rle8Frame, 8 * 8 * 2},
};

class Conformance : public testsupport::ModuleTest, public testing::WithParamInterface<ModuleCase> {
 protected:
  Conformance() : ModuleTest(GetParam().module) {}

  ULONG OpenDecodable() { return Open(GetParam().cx, GetParam().cy, GetParam().bitCount); }
  LONG Send(ULONG* h, Request& req) { return mod_(h, MMIOM_CODEC_DECOMPRESS, req.param()); }
  // Opens with the record's source-header bit clear: pSrcHdr is not read, so it may be
  // null or point at nothing readable.
  LONG OpenBare(ULONG* h, PVOID pSrcHdr) {
    CODECOPEN open{};
    open.pSrcHdr = pSrcHdr;
    const LONG rc = mod_(h, MMIOM_CODEC_OPEN, reinterpret_cast<CODECPARAM>(&open));
    if (h != nullptr && *h != 0) opened_.push_back(*h);
    return rc;
  }
};

// ---------------------------------------------------------------------------------------
// Names and messages.

// Name queries need no instance: whatever the handle word holds, it is neither read nor
// changed.
TEST_P(Conformance, NameQueriesAnswerWhateverTheHandle) {
  const std::string name = GetParam().displayName;
  struct Case {
    const char* what;
    bool nullHandle;
    ULONG handle;
    ULONG msg;
    bool buffer;
  } const cases[] = {
      {"name, no handle", true, 0, MMIOM_CODEC_QUERYNAME, true},
      {"name, a handle that names nothing", false, 0xDEAD, MMIOM_CODEC_QUERYNAME, true},
      {"length only (null buffer), no handle", true, 0, MMIOM_CODEC_QUERYNAME, false},
      {"length only (null buffer), handle 7", false, 7, MMIOM_CODEC_QUERYNAME, false},
      {"name length, no handle", true, 0, MMIOM_CODEC_QUERYNAMELENGTH, false},
      {"name length, a handle that names nothing", false, 0xDEAD, MMIOM_CODEC_QUERYNAMELENGTH, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buf[64];
    memset(buf, 'x', sizeof buf);
    ULONG len = 0;
    ULONG word = c.handle;
    PULONG ph = c.nullHandle ? nullptr : &word;
    const LONG rc = c.msg == MMIOM_CODEC_QUERYNAMELENGTH
                        ? mod_(ph, c.msg, reinterpret_cast<CODECPARAM>(&len))
                        : mod_(ph, c.msg, c.buffer ? reinterpret_cast<CODECPARAM>(buf) : 0,
                               reinterpret_cast<CODECPARAM>(&len));
    EXPECT_EQ(rc, CODEC_OK);
    EXPECT_EQ(len, name.size());
    EXPECT_EQ(word, c.handle);
    if (c.buffer) {
      EXPECT_STREQ(buf, name.c_str());
      EXPECT_EQ(buf[name.size() + 1], 'x');  // the name and its zero, nothing more
    } else {
      EXPECT_EQ(buf[0], 'x');
    }
  }
}

TEST_P(Conformance, UnansweredMessagesReturnMinusTwo) {
  const ULONG open = OpenDecodable();
  for (ULONG msg : {0x0EC5u, 0x0EC0u, 0x0EC7u, 0u, 0xFFFFFFFFu}) {
    for (ULONG h : {0u, open}) {
      SCOPED_TRACE(testing::Message() << "message " << std::hex << msg << ", handle " << h);
      ULONG word = h;
      EXPECT_EQ(mod_(&word, msg, 0, 0), CODEC_ERR_UNSUPPORTED);
      EXPECT_EQ(word, h);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Opens and the instance table.

TEST_P(Conformance, OpenRefusesNullPointerAndBusyHandleWord) {
  CODECVIDEOHEADER hdr{};
  hdr.ulStructLen = sizeof hdr;
  hdr.cx = GetParam().cx;
  hdr.cy = GetParam().cy;
  hdr.cBitCount = GetParam().bitCount;
  static const RGB2 kZeroPalette[256] = {};
  hdr.genpal.ulNumColors = 256;
  hdr.genpal.prgb2Entries = const_cast<RGB2*>(kZeroPalette);
  CODECOPEN withHeader{};
  withHeader.ulFlags = CODECOPEN_SRCHDR;
  withHeader.pSrcHdr = &hdr;
  CODECOPEN bare{};
  for (const CODECOPEN* open : {&withHeader, &bare}) {
    SCOPED_TRACE(open == &bare ? "without a source header" : "with a source header");
    EXPECT_EQ(mod_(nullptr, MMIOM_CODEC_OPEN, reinterpret_cast<CODECPARAM>(open)), CODEC_ERR_FAILED);
    ULONG h = 3;  // not 0: the caller's word is taken for a handle in use
    EXPECT_EQ(mod_(&h, MMIOM_CODEC_OPEN, reinterpret_cast<CODECPARAM>(open)), CODEC_ERR_FAILED);
    EXPECT_EQ(h, 3u);
  }
  // The refused opens took no slot.
  const ULONG first = OpenDecodable();
  EXPECT_EQ(first, 1u);
  // Nor does an open into the word of an instance that is open.
  ULONG busy = first;
  EXPECT_EQ(mod_(&busy, MMIOM_CODEC_OPEN, reinterpret_cast<CODECPARAM>(&withHeader)), CODEC_ERR_FAILED);
  EXPECT_EQ(busy, first);
  EXPECT_EQ(OpenDecodable(), 2u);
}

// Whichever two instances close, the next opens get the lower handle first.
TEST_P(Conformance, SeventeenthOpenIsRefusedAndTheLowestFreeSlotIsReused) {
  for (ULONG i = 1; i <= CODEC_MAX_INSTANCES; ++i) EXPECT_EQ(OpenDecodable(), i);
  ULONG extra = 0;
  EXPECT_EQ(OpenTracked(&extra, GetParam().cx, GetParam().cy, GetParam().bitCount, nullptr), CODEC_ERR_NO_SLOT);
  EXPECT_EQ(extra, 0u);
  struct Freed {
    ULONG first, second;  // closed in this order
  } const cases[] = {{10, 5}, {12, 6}, {5, 9}};
  for (const Freed& c : cases) {
    SCOPED_TRACE(testing::Message() << "closed " << c.first << " then " << c.second);
    EXPECT_EQ(Close(c.first), CODEC_OK);
    EXPECT_EQ(Close(c.second), CODEC_OK);
    EXPECT_EQ(OpenDecodable(), c.first < c.second ? c.first : c.second);
    EXPECT_EQ(OpenDecodable(), c.first < c.second ? c.second : c.first);
    ULONG none = 0;
    EXPECT_EQ(OpenTracked(&none, GetParam().cx, GetParam().cy, GetParam().bitCount, nullptr), CODEC_ERR_NO_SLOT);
  }
}

TEST_P(Conformance, CloseZeroesHandleWordAndSecondCloseFails) {
  const ULONG h = OpenDecodable();
  ULONG word = h;
  EXPECT_EQ(mod_(&word, MMIOM_CODEC_CLOSE), CODEC_OK);
  EXPECT_EQ(word, 0u);
  word = h;
  EXPECT_EQ(mod_(&word, MMIOM_CODEC_CLOSE), CODEC_ERR_INVALID_HANDLE);
  EXPECT_EQ(word, h);
}

// An instance opened without a source header has no picture: its requests succeed and
// consume the source, and no pixel is written. The same frame does write pixels into an
// instance that has the geometry, so the frame is not what keeps the destination clean.
TEST_P(Conformance, OpenWithoutSourceHeaderDecodesNothing) {
  for (PVOID pSrcHdr : {static_cast<PVOID>(nullptr), reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x10))}) {
    SCOPED_TRACE(pSrcHdr == nullptr ? "pSrcHdr null" : "pSrcHdr unreadable");
    ULONG bare = 0;
    ASSERT_EQ(OpenBare(&bare, pSrcHdr), CODEC_OK);
    Destination dst(GetParam().dstBytes);
    Request req(GetParam().frame(), dst);
    EXPECT_EQ(Send(&bare, req), CODEC_OK);
    EXPECT_TRUE(req.Consumed());
    EXPECT_TRUE(dst.Untouched());
  }

  ULONG h = OpenDecodable();
  Destination written(GetParam().dstBytes);
  Request control(GetParam().frame(), written);
  EXPECT_EQ(Send(&h, control), CODEC_OK);
  EXPECT_TRUE(control.Consumed());
  EXPECT_FALSE(written.Untouched());
  EXPECT_TRUE(written.GuardsIntact());
}

// ---------------------------------------------------------------------------------------
// Handle checks: a refused request changes nothing, not the handle word, not a field of
// the record, not a pixel, and sounds no tone.

TEST_P(Conformance, CloseAndDecompressRefuseBadHandlesWithNothingChanged) {
  ASSERT_EQ(OpenDecodable(), 1u);  // 1 is in use; 2, 5 and 16 are not
  struct Case {
    const char* what;
    bool nullPointer;
    ULONG handle;
  } const cases[] = {
      {"null handle pointer", true, 1},
      {"handle 0", false, 0},
      {"slot 2, not in use", false, 2},
      {"slot 5, not in use", false, 5},
      {"slot 16, not in use", false, 16},
      {"handle 17", false, 17},
      {"handle 0xFFFFFFFF", false, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ULONG word = c.handle;
    PULONG ph = c.nullPointer ? nullptr : &word;
    EXPECT_EQ(mod_(ph, MMIOM_CODEC_CLOSE), CODEC_ERR_INVALID_HANDLE);
    EXPECT_EQ(word, c.handle);
    Destination dst(GetParam().dstBytes);
    Request req(GetParam().frame(), dst, 0x80 | MMDECOMPRESS_PALCHANGE | MMDECOMPRESS_FLAG_1);
    const MMDECOMPRESS before = req.rec;
    EXPECT_EQ(mod_(ph, MMIOM_CODEC_DECOMPRESS, req.param()), CODEC_ERR_INVALID_HANDLE);
    EXPECT_EQ(memcmp(&before, &req.rec, sizeof before), 0);
    EXPECT_EQ(word, c.handle);
    EXPECT_TRUE(dst.Untouched());
  }
  EXPECT_EQ(tones_.count, 0);
}

TEST_P(Conformance, NullRunTimeInfoIsRefusedWithNothingChanged) {
  ULONG h = OpenDecodable();
  for (ULONG flags : {0u, 0x80u | MMDECOMPRESS_PALCHANGE | MMDECOMPRESS_FLAG_1}) {
    SCOPED_TRACE(testing::Message() << "flags " << std::hex << flags);
    Destination dst(GetParam().dstBytes);
    Request req(GetParam().frame(), dst, flags);
    req.rec.pRunTimeInfo = nullptr;
    const MMDECOMPRESS before = req.rec;
    EXPECT_EQ(Send(&h, req), CODEC_ERR_INVALID_HANDLE);
    EXPECT_EQ(memcmp(&before, &req.rec, sizeof before), 0);
    EXPECT_TRUE(dst.Untouched());
  }
  EXPECT_EQ(tones_.count, 0);
}

std::string ModuleName(const testing::TestParamInfo<ModuleCase>& info) { return info.param.module; }

INSTANTIATE_TEST_SUITE_P(Modules, Conformance, testing::ValuesIn(kModules), ModuleName);

}  // namespace
