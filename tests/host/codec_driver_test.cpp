// The codec driver against a stand-in codec procedure that records every request: codec
// choice, the open record, decompress fields, empty frames and palette changes.
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "codec_driver.h"
#include "convert.h"

namespace vuro {
namespace {

struct Call {
  ULONG msg = 0;
  CODECOPEN open{};
  CODECVIDEOHEADER header{};
  std::vector<RGB2> palette;
  MMDECOMPRESS req{};
  std::vector<uint8_t> src;
};

// The stand-in module: answers like a module and paints a counter into byte 0 of the
// destination on every frame, so that a kept buffer can be told from a new one.
struct Fake {
  std::vector<Call> calls;
  int noSlotAnswers = 0;  // opens answered with 5614 before one succeeds
  bool open = false;
  // Reduces the record to its message numbers, so that a test can compare a whole sequence of
  // requests, order included, in one expectation.
  std::vector<ULONG> messages() const {
    std::vector<ULONG> m;
    for (const Call& c : calls) m.push_back(c.msg);
    return m;
  }
};
// Global because the entry point is a plain function whose parameters leave no room for a test
// object.
Fake g_fake;

// Keeps the handle rules the driver must follow: an open needs a handle of 0 and sets it to 3, a
// close or decompress needs 3 while open, and a close puts it back to 0. A reopen therefore
// succeeds only after a close.
LONG FakeEntry(PULONG ph, ULONG msg, CODECPARAM p1, CODECPARAM) {
  Call c;
  c.msg = msg;
  switch (msg) {
    case MMIOM_CODEC_OPEN: {
      c.open = *reinterpret_cast<const CODECOPEN*>(p1);
      // Without this flag the header pointer is not read, and the recorded header and palette stay
      // empty.
      if ((c.open.ulFlags & CODECOPEN_SRCHDR) != 0) {
        c.header = *static_cast<const CODECVIDEOHEADER*>(c.open.pSrcHdr);
        // Reads 256 entries whatever the stream's own palette size, so the driver has to supply a
        // full table.
        c.palette.assign(c.header.genpal.prgb2Entries, c.header.genpal.prgb2Entries + 256);
      }
      g_fake.calls.push_back(c);
      if (*ph != 0) return CODEC_ERR_FAILED;
      if (g_fake.noSlotAnswers > 0) {
        --g_fake.noSlotAnswers;
        return CODEC_ERR_NO_SLOT;
      }
      g_fake.open = true;
      *ph = 3;
      return CODEC_OK;
    }
    case MMIOM_CODEC_CLOSE:
      g_fake.calls.push_back(c);
      if (*ph != 3 || !g_fake.open) return CODEC_ERR_INVALID_HANDLE;
      g_fake.open = false;
      *ph = 0;
      return CODEC_OK;
    case MMIOM_CODEC_DECOMPRESS: {
      auto* req = reinterpret_cast<MMDECOMPRESS*>(p1);
      // The request is copied before its source fields are cleared below; otherwise the record
      // would show a null pointer and length 0.
      c.req = *req;
      const auto* s = static_cast<const uint8_t*>(req->pSrcBuf);
      c.src.assign(s, s + req->ulSrcBufLen);
      g_fake.calls.push_back(c);
      if (*ph != 3 || !g_fake.open || req->pRunTimeInfo == nullptr) return CODEC_ERR_INVALID_HANDLE;
      // A palette request paints nothing, so byte 0 counts decoded frames only.
      if ((req->ulFlags & MMDECOMPRESS_PALCHANGE) == 0) static_cast<uint8_t*>(req->pDstBuf)[0] += 1;
      // Clearing the source fields in the caller's request means that a driver which keeps one
      // request must set pointer and length again for the next frame.
      req->pSrcBuf = nullptr;
      req->ulSrcBufLen = 0;
      return CODEC_OK;
    }
    default:
      g_fake.calls.push_back(c);
      return CODEC_ERR_UNSUPPORTED;
  }
}

class DriverTest : public ::testing::Test {
 protected:
  // Drops calls, pending refusals and the open flag left by an earlier test, since g_fake outlives
  // the fixture.
  void SetUp() override { g_fake = Fake{}; }

  static VideoStreamInfo Stream(FourCC compression, uint16_t bits, int32_t w, int32_t h) {
    VideoStreamInfo v;
    v.compression = compression;
    v.bitCount = bits;
    v.width = w;
    v.height = h;
    return v;
  }

  // Opens an 8 x 4 stream of the given codec whose palette has three colours.
  void OpenSmall(CodecKind kind, uint16_t bits = 8) {
    // Compression can be 0 here because the codec is passed to Open by kind, without going through
    // ChooseCodec.
    VideoStreamInfo v = Stream(0, bits, 8, 4);
    v.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
    DriverOptions o;
    o.slotWaitMs = 5000;
    // A failed ASSERT in this helper returns from the helper only; the calling test carries on,
    // with its failure recorded.
    ASSERT_TRUE(driver_.Open(FakeEntry, CodecFor(kind), v, o).ok());
    g_fake.calls.clear();
  }

  CodecDriver driver_;
};

// The letter case of a code matters: 'cvid' is accepted and 'CVID' refused, while both 'MSVC' and
// 'msvc' are listed. Depth counts as well: compression 1 is taken at 8 bits and refused at 4. A
// refusal must name the value at fault.
TEST(ChooseCodec, PicksTheModuleByCompressionAndNamesWhatItRefuses) {
  const struct {
    FourCC compression;
    uint16_t bits;
    const char* module;  // null: refused
    const char* message;
  } kCases[] = {
      {MakeFourCC("cvid"), 24, "VUROCVID", ""},
      {MakeFourCC("cvid"), 8, "VUROCVID", ""},
      {MakeFourCC("CRAM"), 8, "VUROMSVC", ""},
      {MakeFourCC("MSVC"), 16, "VUROMSVC", ""},
      {MakeFourCC("msvc"), 8, "VUROMSVC", ""},
      {MakeFourCC("WHAM"), 16, "VUROMSVC", ""},
      {1, 8, "VURORLE", ""},
      {MakeFourCC("mrle"), 8, "VURORLE", ""},
      {MakeFourCC("RLE8"), 8, "VURORLE", ""},
      {MakeFourCC("CRAM"), 24, nullptr, "24 bits per pixel"},
      {1, 4, nullptr, "compression 1"},
      {0, 24, nullptr, "compression 0"},
      {MakeFourCC("XVID"), 24, nullptr, "'XVID'"},
      {MakeFourCC("CVID"), 24, nullptr, "'CVID'"},
  };
  for (const auto& c : kCases) {
    VideoStreamInfo v;
    v.compression = c.compression;
    v.bitCount = c.bits;
    const CodecInfo* codec = nullptr;
    const Status s = ChooseCodec(v, &codec);
    if (c.module != nullptr) {
      ASSERT_TRUE(s.ok()) << s.message;
      EXPECT_STREQ(codec->module, c.module);
    } else {
      EXPECT_EQ(s.fault, Fault::kInput);
      EXPECT_NE(s.message.find(c.message), std::string::npos) << s.message;
    }
  }
}

// The last changed entry is first + count - 1, so 10 + 245 ends at 254 and can be sent as a
// record, while 10 + 246 ends at 255. A record runs from entry 0, so reaching 255 would take a
// count of 256, which does not fit in its one count byte.
TEST(PaletteChange, PlanDependsOnModuleAndOnReachingEntry255) {
  const struct {
    CodecKind kind;
    uint16_t bits;
    uint32_t first, count;
    PaletteAction action;
  } kCases[] = {
      {CodecKind::kVideo1, 8, 0, 128, PaletteAction::kRecord},
      {CodecKind::kVideo1, 8, 10, 245, PaletteAction::kRecord},  // up to entry 254
      {CodecKind::kVideo1, 8, 10, 246, PaletteAction::kReopen},  // entry 255
      {CodecKind::kVideo1, 8, 255, 1, PaletteAction::kReopen},
      {CodecKind::kVideo1, 8, 0, 256, PaletteAction::kReopen},
      {CodecKind::kVideo1, 16, 0, 16, PaletteAction::kNone},  // colours are in the frames
      {CodecKind::kRle8, 8, 0, 1, PaletteAction::kReopen},   // no palette request at all
      {CodecKind::kCinepak, 24, 0, 1, PaletteAction::kNone},
      {CodecKind::kVideo1, 8, 5, 0, PaletteAction::kNone},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(PlanPaletteChange(c.kind, c.bits, c.first, c.count), c.action)
        << static_cast<int>(c.kind) << " " << c.first << "+" << c.count;
}

TEST(PaletteChange, RecordStartsAtEntryZeroWithTheCountInByteOne) {
  // The fourth member is 9 so that a copied flags byte would show up where the record must hold 0.
  const RGB2 palette[3] = {{1, 2, 3, 9}, {4, 5, 6, 9}, {7, 8, 9, 9}};
  std::vector<uint8_t> record;
  // The second argument is the index of the last entry, not a count: 2 gives three entries and 3 +
  // 4 * 3 = 15 bytes.
  BuildPaletteRecord(palette, 2, &record);
  const std::vector<uint8_t> expected = {
      0,           // not read by the module
      3,           // entries 0 to 2
      0,           // not read
      1, 2, 3, 0,  // entry 0: blue, green, red, unused (the flags byte is not copied)
      4, 5, 6, 0,  // entry 1
      7, 8, 9, 0,  // entry 2
  };
  EXPECT_EQ(record, expected);
  std::vector<RGB2> full(255, RGB2{0, 0, 0, 0});
  BuildPaletteRecord(full.data(), 254, &record);
  EXPECT_EQ(record[1], 255);  // the largest count the byte carries
  EXPECT_EQ(record.size(), 3u + 4 * 255);
}

TEST_F(DriverTest, OpenSendsTheSourceHeaderWithAPositiveHeightAndA256EntryPalette) {
  // The negative height must reach the module as 120, and the size of the buffer is worked out
  // from the positive value too.
  VideoStreamInfo v = Stream(MakeFourCC("CRAM"), 8, 160, -120);
  v.palette = {{255, 128, 7}, {1, 2, 3}};
  ASSERT_TRUE(driver_.Open(FakeEntry, CodecFor(CodecKind::kVideo1), v).ok());
  ASSERT_EQ(g_fake.calls.size(), 1u);
  const Call& c = g_fake.calls[0];
  EXPECT_EQ(c.msg, MMIOM_CODEC_OPEN);
  EXPECT_EQ(c.open.ulFlags & CODECOPEN_SRCHDR, CODECOPEN_SRCHDR);
  EXPECT_EQ(c.header.cx, 160u);
  EXPECT_EQ(c.header.cy, 120u);
  EXPECT_EQ(c.header.cBitCount, 8);
  ASSERT_EQ(c.palette.size(), 256u);
  // The stream's palette lists red first and RGB2 stores blue first, so three different values
  // reveal a swapped order.
  EXPECT_EQ(c.palette[0].bRed, 255);
  EXPECT_EQ(c.palette[0].bGreen, 128);
  EXPECT_EQ(c.palette[0].bBlue, 7);
  EXPECT_EQ(c.palette[1].bBlue, 3);
  // Entries past the stream's two colours must be black, not leftover memory; the OR is 0 only if
  // all three parts are.
  for (int i = 2; i < 256; ++i) EXPECT_EQ(c.palette[i].bRed | c.palette[i].bGreen | c.palette[i].bBlue, 0) << i;
  // Two bytes per pixel although the source has 8 bits: 160 * 120 * 2 = 38400.
  EXPECT_EQ(driver_.layout().bufferBytes, 160u * 120 * 2);
}

TEST_F(DriverTest, EveryFrameGoesIntoTheSameBufferWithAllLengthsSet) {
  OpenSmall(CodecKind::kRle8);
  const uint8_t frame[3] = {1, 2, 3};
  ASSERT_TRUE(driver_.DecodeFrame(frame, sizeof frame).ok());
  // A shorter second frame shows that the length is set anew for each request.
  ASSERT_TRUE(driver_.DecodeFrame(frame, 2).ok());
  ASSERT_EQ(g_fake.calls.size(), 2u);
  for (const Call& c : g_fake.calls) {
    EXPECT_EQ(c.msg, MMIOM_CODEC_DECOMPRESS);
    EXPECT_EQ(c.req.ulFlags, 0u);
    EXPECT_EQ(c.req.pDstBuf, driver_.frame());
    EXPECT_EQ(c.req.ulDstBufLen, 8u * 4 * 2);
    EXPECT_NE(c.req.pRunTimeInfo, nullptr);
  }
  EXPECT_EQ(g_fake.calls[0].req.ulSrcBufLen, 3u);
  EXPECT_EQ(g_fake.calls[1].req.ulSrcBufLen, 2u);
  EXPECT_EQ(driver_.frame()[0], 2);  // both frames painted the one buffer
}

TEST_F(DriverTest, EmptyFrameSendsNoRequestAndKeepsThePicture) {
  OpenSmall(CodecKind::kCinepak, 24);
  const uint8_t frame[1] = {0};
  ASSERT_TRUE(driver_.DecodeFrame(frame, 1).ok());
  ASSERT_TRUE(driver_.DecodeFrame(nullptr, 0).ok());
  EXPECT_EQ(g_fake.calls.size(), 1u);
  // Still 1 from the first frame: the empty one neither painted nor cleared the buffer.
  EXPECT_EQ(driver_.frame()[0], 1);
}

// Before the first key frame paints it, the kept picture is black in every module's own
// terms (a zeroed Cinepak buffer would read green, 0, 192, 0).
TEST_F(DriverTest, PictureStartsBlack) {
  for (const auto& [kind, bits] : {std::pair{CodecKind::kCinepak, uint16_t{24}}, std::pair{CodecKind::kVideo1, uint16_t{16}},
                                   std::pair{CodecKind::kRle8, uint16_t{8}}}) {
    SCOPED_TRACE(CodecFor(kind).name);
    OpenSmall(kind, bits);
    std::vector<uint8_t> rgb(RgbBytes(driver_.layout()), 0xEE);
    ToRgb(driver_.layout(), driver_.frame(), rgb.data());
    EXPECT_EQ(rgb, std::vector<uint8_t>(rgb.size(), 0));
    ASSERT_TRUE(driver_.Close().ok());
  }
}

TEST_F(DriverTest, Video1ChangeSendsEntriesFromZeroToTheLastChangedOne) {
  OpenSmall(CodecKind::kVideo1);
  const Rgb changed[2] = {{200, 201, 202}, {210, 211, 212}};
  // Entries 3 and 4 change, yet the request must carry 0 to 4, so the driver fills in the first
  // three from the palette it keeps.
  ASSERT_TRUE(driver_.ChangePalette(3, changed, 2).ok());
  ASSERT_EQ(g_fake.calls.size(), 1u);
  const Call& c = g_fake.calls[0];
  EXPECT_EQ(c.msg, MMIOM_CODEC_DECOMPRESS);
  EXPECT_EQ(c.req.ulFlags, MMDECOMPRESS_PALCHANGE);
  EXPECT_NE(c.req.pRunTimeInfo, nullptr);
  const std::vector<uint8_t> expected = {
      0, 5, 0,             // five entries: 0 to 4
      30, 20, 10, 0,       // entry 0 unchanged, blue first
      60, 50, 40, 0,       // entry 1 unchanged
      90, 80, 70, 0,       // entry 2 unchanged
      202, 201, 200, 0,    // entry 3 new
      212, 211, 210, 0,    // entry 4 new
  };
  EXPECT_EQ(c.src, expected);
  // The driver's own palette must take the change too, since later records and reopens are built
  // from it.
  EXPECT_EQ(driver_.palette()[4].bRed, 210);
}

TEST_F(DriverTest, ChangeReachingEntry255ReopensAndKeepsTheBuffer) {
  OpenSmall(CodecKind::kVideo1);
  const uint8_t frame[1] = {0};
  ASSERT_TRUE(driver_.DecodeFrame(frame, 1).ok());
  const uint8_t* before = driver_.frame();
  g_fake.calls.clear();
  const Rgb last = {1, 2, 3};
  ASSERT_TRUE(driver_.ChangePalette(255, &last, 1).ok());
  EXPECT_EQ(g_fake.messages(), (std::vector<ULONG>{MMIOM_CODEC_CLOSE, MMIOM_CODEC_OPEN}));
  ASSERT_EQ(g_fake.calls[1].palette.size(), 256u);
  EXPECT_EQ(g_fake.calls[1].palette[255].bRed, 1);
  EXPECT_EQ(g_fake.calls[1].palette[0].bRed, 10);  // the rest of the current palette
  EXPECT_EQ(driver_.frame(), before);
  EXPECT_EQ(driver_.frame()[0], 1);  // the picture survives the reopen
  EXPECT_EQ(driver_.reopens(), 1u);
}

TEST_F(DriverTest, Rle8ChangeReopensWithTheNewPalette) {
  // Entry 1 is far below 255, so the reopen here comes from the codec and not from the range.
  OpenSmall(CodecKind::kRle8);
  const Rgb c = {9, 8, 7};
  ASSERT_TRUE(driver_.ChangePalette(1, &c, 1).ok());
  EXPECT_EQ(g_fake.messages(), (std::vector<ULONG>{MMIOM_CODEC_CLOSE, MMIOM_CODEC_OPEN}));
  EXPECT_EQ(g_fake.calls[1].palette[1].bRed, 9);
  EXPECT_EQ(g_fake.calls[1].palette[1].bBlue, 7);
}

TEST_F(DriverTest, CinepakAndVideo1At16BitsSendNothingForAPaletteChange) {
  for (const auto& [kind, bits] : {std::pair{CodecKind::kCinepak, uint16_t{24}},
                                   std::pair{CodecKind::kVideo1, uint16_t{16}}}) {
    CodecDriver d;
    VideoStreamInfo v = Stream(0, bits, 8, 4);
    ASSERT_TRUE(d.Open(FakeEntry, CodecFor(kind), v).ok());
    // Removes the open request, so anything left in the record was caused by the palette change.
    g_fake.calls.clear();
    const Rgb c = {1, 1, 1};
    ASSERT_TRUE(d.ChangePalette(0, &c, 1).ok());
    EXPECT_TRUE(g_fake.calls.empty());
  }
}

TEST_F(DriverTest, AllSlotsInUseIsRetriedUntilOneIsFree) {
  g_fake.noSlotAnswers = 3;
  DriverOptions o;
  o.slotWaitMs = 10000;
  ASSERT_TRUE(driver_.Open(FakeEntry, CodecFor(CodecKind::kRle8), Stream(1, 8, 8, 4), o).ok());
  // Three refused opens and the one that succeeded.
  EXPECT_EQ(g_fake.calls.size(), 4u);
}

TEST_F(DriverTest, AllSlotsInUseGivesUpAfterTheWaitWithAClearMessage) {
  g_fake.noSlotAnswers = 1000000;
  DriverOptions o;
  o.slotWaitMs = 30;
  const Status s = driver_.Open(FakeEntry, CodecFor(CodecKind::kVideo1), Stream(0, 8, 8, 4), o);
  EXPECT_EQ(s.fault, Fault::kBusy);
  EXPECT_NE(s.message.find("all 16 instances in use"), std::string::npos) << s.message;
  EXPECT_NE(s.message.find("VUROMSVC"), std::string::npos) << s.message;
}

TEST_F(DriverTest, AbsurdGeometryIsRefusedBeforeTheModuleIsAsked) {
  // Both the sides and the area are limited: 16385 x 16 fails although its area is small, and
  // 16384 x 16384 would need 512 MiB at two bytes per pixel. A negative width is refused, unlike a
  // negative height.
  const struct {
    int32_t w, h;
  } kCases[] = {{65535, 65535}, {16385, 16}, {16384, 16384}, {0, 10}, {10, 0}, {-5, 10}};
  for (const auto& c : kCases) {
    CodecDriver d;
    const Status s = d.Open(FakeEntry, CodecFor(CodecKind::kCinepak), Stream(0, 24, c.w, c.h));
    EXPECT_EQ(s.fault, Fault::kInput) << c.w << "x" << c.h;
    EXPECT_NE(s.message.find(std::to_string(c.w)), std::string::npos) << s.message;
  }
  // Each driver has been destroyed by now, so this also shows that a refused open leads to no
  // close request.
  EXPECT_TRUE(g_fake.calls.empty());
}

// A whole palette set at once (new caps, a seek in a player) is one change of the entries
// that differ, sent as a palette change of that kind would be; the picture stays.
TEST_F(DriverTest, SetPaletteChangesOnlyTheEntriesThatDiffer) {
  const struct {
    CodecKind kind;
    std::vector<uint32_t> changed;  // entries given other colours
    std::vector<ULONG> messages;
    uint8_t recordCount;  // byte 1 of the record, when one is sent
  } kCases[] = {
      {CodecKind::kVideo1, {}, {}, 0},
      {CodecKind::kVideo1, {2}, {MMIOM_CODEC_DECOMPRESS}, 3},
      {CodecKind::kVideo1, {1, 7}, {MMIOM_CODEC_DECOMPRESS}, 8},
      {CodecKind::kVideo1, {4, 255}, {MMIOM_CODEC_CLOSE, MMIOM_CODEC_OPEN}, 0},
      {CodecKind::kRle8, {}, {}, 0},
      {CodecKind::kRle8, {0}, {MMIOM_CODEC_CLOSE, MMIOM_CODEC_OPEN}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " " << c.changed.size());
    OpenSmall(c.kind);
    const uint8_t frame[1] = {0};
    ASSERT_TRUE(driver_.DecodeFrame(frame, 1).ok());
    g_fake.calls.clear();
    std::array<RGB2, 256> palette{};
    for (int i = 0; i < 256; ++i) palette[i] = driver_.palette()[i];
    palette[0].fcOptions = 7;  // not a colour: no change
    for (const uint32_t e : c.changed) palette[e] = RGB2{1, 2, 250, 0};
    ASSERT_TRUE(driver_.SetPalette(palette).ok());
    EXPECT_EQ(g_fake.messages(), c.messages);
    if (c.recordCount != 0) {
      EXPECT_EQ(g_fake.calls[0].req.ulFlags, MMDECOMPRESS_PALCHANGE);
      EXPECT_EQ(g_fake.calls[0].src.at(1), c.recordCount);
    }
    if (c.messages.size() == 2) {
      EXPECT_EQ(g_fake.calls[1].palette.at(c.changed.back()).bRed, 250);
    }
    for (const uint32_t e : c.changed) EXPECT_EQ(driver_.palette()[e].bRed, 250) << e;
    EXPECT_EQ(driver_.frame()[0], 1);
    driver_.Close();
  }
}

TEST_F(DriverTest, SameGeometryIsTheOpenInstancesSizeAndBits) {
  StreamFormat f;
  f.width = 8;
  f.height = 4;
  f.bitCount = 8;
  EXPECT_FALSE(driver_.SameGeometry(f));  // nothing open
  ASSERT_TRUE(driver_.Open(FakeEntry, CodecFor(CodecKind::kVideo1), f).ok());
  EXPECT_TRUE(driver_.SameGeometry(f));
  f.palette[3] = RGB2{1, 1, 1, 0};
  EXPECT_TRUE(driver_.SameGeometry(f));
  for (const auto& [w, h, bits] : {std::tuple{8, 5, 8}, std::tuple{9, 4, 8}, std::tuple{8, 4, 16}}) {
    StreamFormat g = f;
    g.width = w;
    g.height = h;
    g.bitCount = static_cast<uint16_t>(bits);
    EXPECT_FALSE(driver_.SameGeometry(g)) << w << "x" << h << "x" << bits;
  }
  driver_.Close();
  EXPECT_FALSE(driver_.SameGeometry(f));
}

// The caller's stop predicate ends the wait for a free slot early (a player's flush); the
// open result says the table was full.
TEST_F(DriverTest, StopPredicateEndsTheWaitForASlot) {
  g_fake.noSlotAnswers = 1000000;
  int asked = 0;
  DriverOptions o;
  o.slotWaitMs = 60000;
  o.stop = [&] { return ++asked >= 3; };
  const auto start = std::chrono::steady_clock::now();
  const Status s = driver_.Open(FakeEntry, CodecFor(CodecKind::kRle8), Stream(1, 8, 8, 4), o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.fault, Fault::kOutput);
  EXPECT_EQ(driver_.openResult(), CODEC_ERR_NO_SLOT);
  EXPECT_FALSE(driver_.isOpen());
  EXPECT_EQ(g_fake.calls.size(), 3u);
}

TEST_F(DriverTest, ClosingSendsCloseOnceAndTheDestructorNoMore) {
  {
    CodecDriver d;
    ASSERT_TRUE(d.Open(FakeEntry, CodecFor(CodecKind::kRle8), Stream(1, 8, 8, 4)).ok());
    ASSERT_TRUE(d.Close().ok());
  }
  EXPECT_EQ(g_fake.messages(), (std::vector<ULONG>{MMIOM_CODEC_OPEN, MMIOM_CODEC_CLOSE}));
}

}  // namespace
}  // namespace vuro
