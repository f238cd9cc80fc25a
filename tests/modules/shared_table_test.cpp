// What Video 1 and RLE8 do alike, the two modules whose instance table lives in a data
// area shared by every process, run over both through the loader: a handle works in any
// process, the sixteen slots are counted across processes and outlive the process that
// took them, a process that dies holding the lock does not keep it; and, in one process,
// a destination shorter than the picture or a picture too large for 32-bit byte counts
// gets no pixel. What only one of them does is in tests/video1 and tests/rle8.
#include <gtest/gtest.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "guarded_pixels.h"
#include "module_fixture.h"
#include "test_support.h"

namespace {

using testkit::Destination;
using testkit::Request;
using testsupport::Answer;
using testsupport::HashText;
using testsupport::HexOf;
using testsupport::ParseAnswer;

struct SharedTableCase {
  const char* module;
  // A geometry for the cross-process tests, a frame of it that draws part of the picture,
  // and the destination that frame leaves of one filled with `was`.
  ULONG cx, cy;
  USHORT bits;
  std::vector<BYTE> frame;
  std::vector<BYTE> (*after)(BYTE was);
  // An 8-bit geometry and a frame that paints its whole picture black (the palette is all
  // zero), with the bytes that picture takes.
  ULONG wholeCx, wholeCy;
  std::vector<BYTE> whole;
  size_t wholeBytes;
  // A frame whose first unit would draw pixels at the top of any picture.
  std::vector<BYTE> start;
};

// RLE8, 4 x 2: the first row decoded (the bottom one, row 1 in memory) gets entry 0 in
// columns 0 and 1.
std::vector<BYTE> RleAfter(BYTE was) {
  std::vector<BYTE> dst(4 * 2 * 2, was);
  memset(&dst[8], 0, 4);
  return dst;
}
// Video 1, 8 x 8 in 16 bits: block 0 (rows 7-4, columns 0-3) filled with 0x8123.
std::vector<BYTE> CramAfter(BYTE was) {
  std::vector<BYTE> dst(8 * 8 * 2, was);
  const USHORT colour = 0x8123;
  for (size_t row = 4; row < 8; ++row)
    for (size_t col = 0; col < 4; ++col) memcpy(&dst[2 * (row * 8 + col)], &colour, 2);
  return dst;
}

const SharedTableCase kModules[] = {
    {"VUROMSVC", 8, 8, 16, {0x23, 0x81}, CramAfter,                 // fill; then the source ends
     8, 8, {0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80}, 8 * 8 * 2,  // 4 fills, index 0
     {0x05, 0x80, 0x05, 0x80}},                                     // 2 fills, index 5
    {"VURORLE", 4, 2, 8, {0x02, 0x00, 0x00, 0x01}, RleAfter,       // run: 2 x entry 0; end of picture
     4, 3, {0x0C, 0x00}, 4 * 3 * 2,                                 // run: 12 x entry 0
     {0x04, 0x00}},                                                 // run: 4 x entry 0
};

class SharedTable : public testsupport::ModuleTest, public testing::WithParamInterface<SharedTableCase> {
 protected:
  SharedTable() : ModuleTest(GetParam().module) {}

  LONG OpenHere(ULONG* h) { return OpenTracked(h, GetParam().cx, GetParam().cy, GetParam().bits, nullptr); }
  std::string OpenCommand() const {
    const SharedTableCase& c = GetParam();
    return "open " + std::to_string(c.cx) + " " + std::to_string(c.cy) + " " + std::to_string(c.bits);
  }
  size_t FrameBytes() const { return GetParam().after(0).size(); }
  LONG DecodeHere(ULONG* h, std::vector<BYTE>* dst) {
    const std::vector<BYTE>& f = GetParam().frame;
    return testsupport::Decompress(mod_.entry(), h, f.data(), static_cast<ULONG>(f.size()), dst->data(),
                                   static_cast<ULONG>(dst->size()));
  }
  // The peer decodes into a zeroed destination and answers with its hash.
  std::string DecompressCommand(ULONG h) const {
    return "decompress " + std::to_string(h) + " 0 " + std::to_string(FrameBytes()) + " " + HexOf(GetParam().frame);
  }
};

// ---------------------------------------------------------------------------------------
// Across processes.

TEST_P(SharedTable, HandleOpenedElsewhereDecodesHereAndClosesInAThird) {
  testsupport::Peer opener(GetParam().module);
  testsupport::Peer closer(GetParam().module);
  const Answer opened = ParseAnswer(opener.Ask(OpenCommand()));
  ASSERT_EQ(opened.rc, CODEC_OK);
  ULONG h = std::stoul(opened.value);
  ASSERT_EQ(h, 1u);

  std::vector<BYTE> dst(FrameBytes(), 0xAB);
  EXPECT_EQ(DecodeHere(&h, &dst), CODEC_OK);
  EXPECT_EQ(dst, GetParam().after(0xAB));

  const Answer there = ParseAnswer(closer.Ask(DecompressCommand(1)));
  EXPECT_EQ(there.rc, CODEC_OK);
  EXPECT_EQ(there.value, HashText(GetParam().after(0)));
  EXPECT_EQ(closer.Ask("close 1"), "0");
  EXPECT_EQ(opener.Ask("close 1"), "6505");
  EXPECT_EQ(DecodeHere(&h, &dst), CODEC_ERR_INVALID_HANDLE);
  ULONG word = h;
  EXPECT_EQ(mod_(&word, MMIOM_CODEC_CLOSE), CODEC_ERR_INVALID_HANDLE);
}

TEST_P(SharedTable, HandleOpenedHereDecodesAndClosesElsewhere) {
  ULONG h = 0;
  ASSERT_EQ(OpenHere(&h), CODEC_OK);
  std::vector<BYTE> expected(FrameBytes(), 0);  // the peer decodes into a zeroed buffer
  ASSERT_EQ(DecodeHere(&h, &expected), CODEC_OK);
  testsupport::Peer peer(GetParam().module);
  const Answer decoded = ParseAnswer(peer.Ask(DecompressCommand(h)));
  EXPECT_EQ(decoded.rc, CODEC_OK);
  EXPECT_EQ(decoded.value, HashText(expected));
  EXPECT_EQ(peer.Ask("close " + std::to_string(h)), "0");
  ULONG word = h;
  EXPECT_EQ(mod_(&word, MMIOM_CODEC_CLOSE), CODEC_ERR_INVALID_HANDLE);
}

// Ten slots taken by one process and six by the other, in either order, fill the table for
// both; the slot one process frees is the one the other's next open takes.
TEST_P(SharedTable, SixteenInstancesAcrossAllProcesses) {
  for (const bool peerFirst : {true, false}) {
    SCOPED_TRACE(peerFirst ? "the peer opens first" : "this process opens first");
    testsupport::Peer peer(GetParam().module);
    std::vector<ULONG> peerHandles;
    const auto openThere = [&](ULONG want) {
      const Answer a = ParseAnswer(peer.Ask(OpenCommand()));
      EXPECT_EQ(a.rc, CODEC_OK);
      EXPECT_EQ(a.value, std::to_string(want));
      peerHandles.push_back(std::stoul(a.value));
    };
    const auto openHere = [&](ULONG want) {
      ULONG h = 0;
      EXPECT_EQ(OpenHere(&h), CODEC_OK);
      EXPECT_EQ(h, want);
    };
    for (ULONG i = 1; i <= 10; ++i) peerFirst ? openThere(i) : openHere(i);
    for (ULONG i = 11; i <= CODEC_MAX_INSTANCES; ++i) peerFirst ? openHere(i) : openThere(i);
    ULONG h = 0;
    EXPECT_EQ(OpenHere(&h), CODEC_ERR_NO_SLOT);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(peer.Ask(OpenCommand()), "5614 0");
    const ULONG freed = peerHandles[2];
    EXPECT_EQ(peer.Ask("close " + std::to_string(freed)), "0");
    ASSERT_EQ(OpenHere(&h), CODEC_OK);
    EXPECT_EQ(h, freed);
    for (const ULONG p : peerHandles) {
      if (p != freed) {
        EXPECT_EQ(peer.Ask("close " + std::to_string(p)), "0") << "handle " << p;
      }
    }
    for (const ULONG o : opened_) EXPECT_EQ(Close(o), CODEC_OK) << "handle " << o;
    opened_.clear();
  }
}

TEST_P(SharedTable, InstancesOutliveTheProcessThatOpenedThem) {
  testsupport::Peer peer(GetParam().module);
  for (ULONG i = 1; i <= CODEC_MAX_INSTANCES; ++i) ASSERT_EQ(peer.Ask(OpenCommand()), "0 " + std::to_string(i));
  EXPECT_EQ(peer.Ask("exit"), "bye");
  peer.Kill();  // reaps it
  ULONG h = 0;
  EXPECT_EQ(OpenHere(&h), CODEC_ERR_NO_SLOT);
  EXPECT_EQ(Close(5), CODEC_OK);
  EXPECT_EQ(OpenHere(&h), CODEC_OK);
  EXPECT_EQ(h, 5u);
  for (ULONG i = 1; i <= CODEC_MAX_INSTANCES; ++i) EXPECT_EQ(Close(i), CODEC_OK) << "handle " << i;
  opened_.clear();
}

TEST_P(SharedTable, HolderKilledWithTheLockDoesNotBlockNextOpen) {
  {
    testsupport::Peer peer(GetParam().module);
    ASSERT_EQ(peer.Ask("lock"), "locked");
    peer.Kill();
  }
  ULONG h = 0;
  EXPECT_EQ(OpenHere(&h), CODEC_OK);
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(Close(h), CODEC_OK);
  opened_.clear();
}

// ---------------------------------------------------------------------------------------
// The destination a request gives.

// A destination shorter than the picture gets no pixel at all: the frame is consumed and
// the request succeeds. One of the picture's size, or a byte more, is painted whole.
TEST_P(SharedTable, DestinationSmallerThanPictureGetsNoPixel) {
  const SharedTableCase& m = GetParam();
  const size_t row = size_t{m.wholeCx} * 2;
  struct {
    size_t bytes;
    bool decoded;
  } const cases[] = {{m.wholeBytes - 1, false}, {m.wholeBytes - row, false}, {0, false},
                     {m.wholeBytes, true},      {m.wholeBytes + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    const ULONG h = Open(m.wholeCx, m.wholeCy);
    Destination dst(c.bytes);
    Request req(m.whole, dst);
    ULONG word = h;
    ASSERT_EQ(mod_(&word, MMIOM_CODEC_DECOMPRESS, req.param()), CODEC_OK);
    EXPECT_TRUE(req.Consumed());
    if (c.decoded) {
      for (size_t i = 0; i < m.wholeBytes / 2; ++i) EXPECT_EQ(dst.Pixel(i), 0u) << "pixel " << i;
      EXPECT_TRUE(dst.GuardsIntact());
    } else {
      EXPECT_TRUE(dst.Untouched());
    }
    EXPECT_EQ(Close(h), CODEC_OK);
    opened_.clear();
  }
}

// A geometry whose picture does not fit 32-bit byte counts (its size wraps to a small one)
// never decodes, whatever ulDstBufLen says.
TEST_P(SharedTable, HugeGeometryNeverDecodes) {
  struct Size {
    ULONG cx, cy;
  };
  for (const Size s : {Size{0x10000, 0x10000}, Size{0x80000000u, 2}, Size{0x40000000u, 4}}) {
    for (const ULONG dstLen : {64u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(std::to_string(s.cx) + " x " + std::to_string(s.cy) + ", ulDstBufLen " + std::to_string(dstLen));
      const ULONG h = Open(s.cx, s.cy);
      Destination dst(64);
      Request req(GetParam().start, dst);
      req.rec.ulDstBufLen = dstLen;
      ULONG word = h;
      ASSERT_EQ(mod_(&word, MMIOM_CODEC_DECOMPRESS, req.param()), CODEC_OK);
      EXPECT_TRUE(req.Consumed());
      EXPECT_TRUE(dst.Untouched());
      EXPECT_EQ(Close(h), CODEC_OK);
      opened_.clear();
    }
  }
}

std::string ModuleName(const testing::TestParamInfo<SharedTableCase>& info) { return info.param.module; }
// A case shows as its module, so that the names ctest lists are the same in every run.
void PrintTo(const SharedTableCase& c, std::ostream* os) { *os << c.module; }

INSTANTIATE_TEST_SUITE_P(Modules, SharedTable, testing::ValuesIn(kModules), ModuleName);

}  // namespace
