// The vuro command line run as a process on the sample movies and on broken inputs:
// checksums against the expected ones, PSNR against the source frames, exit codes and
// messages, and that no failed run leaves output under a final name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <png.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avi_builder.h"
#include "convert.h"
#include "md5.h"
#include "movie_reader.h"
#include "png_read.h"
#include "qt_builder.h"
#include "test_support.h"
#include "vuro_process.h"

namespace {

namespace fs = std::filesystem;
using vuro::FourCC;
using vuro::MakeFourCC;

using vurotest::CliRun;
using vurotest::Picture;
using vurotest::ReadPng;
using vurotest::RunVuro;
using vurotest::Slurp;
using vurotest::TempDir;

// Both folders come from macros the build must define as string literals. One side of a + has to
// be a std::string for the pieces to join, hence the explicit conversion in kSources.
const std::string kSamples = VURO_SAMPLES_DIR;
const std::string kSources = std::string(VURO_TEST_DATA_DIR) + "/src";

// file -> frame -> md5, from samples/expected.md5.
std::map<std::string, std::vector<std::string>> ExpectedMd5() {
  // Keyed by bare file name, as the sample's line in the list spells it. A frame number missing
  // from the list stays an empty string, so it shows up as a mismatch and does not shift the
  // frames after it.
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(Slurp(kSamples + "/expected.md5"));
  std::string file, md5;
  size_t frame;
  // Each record is three words separated by white space, so a file name in the list cannot contain
  // a space. Reading stops without an error at the first record that does not parse.
  while (in >> file >> frame >> md5) {
    // The vector grows to fit the frame number, so the lines of one file may come in any order:
    // frame 5 arriving first makes six entries, and 0 to 4 are filled in later.
    auto& v = out[file];
    if (v.size() <= frame) v.resize(frame + 1);
    v[frame] = md5;
  }
  return out;
}

// Builds the text that md5 output should have, one line of name, frame number and digest for
// frames first to last, both included. A last beyond the end is cut to the known frames, so
// SIZE_MAX means up to the end. A file that is not in the list makes at() throw, which fails the
// test.
std::string ExpectedLines(const std::string& file, size_t first, size_t last) {
  const auto all = ExpectedMd5();
  const auto& v = all.at(file);
  std::string lines;
  for (size_t i = first; i <= last && i < v.size(); ++i)
    lines += file + " " + std::to_string(i) + " " + v[i] + "\n";
  return lines;
}

// Peak signal-to-noise ratio in decibels over n bytes, all channels taken together. Both buffers
// must hold n bytes. If every byte is off by exactly 1, the mean square error is 1 and the result
// is 10 * log10(65025), about 48.13.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  // Equal buffers would divide by zero and give infinity, and one such frame would make the mean
  // of a whole movie infinite. 99 keeps the mean finite.
  if (sum == 0) return 99.0;
  return 10.0 * log10(255.0 * 255.0 / (sum / double(n)));
}

// Decoded frames count from 0 but the source pictures count from 1, so frame 0 is compared with
// frame_001.png.
std::string SourceFrame(const std::string& dir, uint32_t frame) {
  char name[32];
  snprintf(name, sizeof name, "/frame_%03u.png", frame + 1);
  return kSources + "/" + dir + name;
}

// ---- Checksums of the palettised movies ----

struct Md5Case {
  const char* file;
  const char* module;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// same namespace as the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const Md5Case& c, std::ostream* os) { *os << c.file; }

class Md5Output : public ::testing::TestWithParam<Md5Case> {};

TEST_P(Md5Output, EveryFrameMatchesTheExpectedChecksum) {
  REQUIRE_MODULE(GetParam().module);
  const std::string file = GetParam().file;
  // Without -o the checksum lines go to standard output, which is what the comparison below reads.
  const CliRun r = RunVuro({"decode", kSamples + "/" + file, "--format", "md5", "--quiet"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The whole text is compared, so a missing, extra or reordered frame fails as well as a wrong
  // digest. The lines carry the bare file name although the movie was given with its folder.
  EXPECT_EQ(r.out, ExpectedLines(file, 0, SIZE_MAX));
}

INSTANTIATE_TEST_SUITE_P(Samples, Md5Output,
                         ::testing::Values(Md5Case{"video1_8bit_160x120.avi", "VUROMSVC"},
                                           Md5Case{"video1_8bit_pc_320x240.avi", "VUROMSVC"},
                                           Md5Case{"rle8_160x120.avi", "VURORLE"},
                                           Md5Case{"rle8_pc_320x240.avi", "VURORLE"},
                                           Md5Case{"rle8_161x121.avi", "VURORLE"}),
                         [](const auto& param) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter's name, so the name is cut at the first dot:
                           // rle8_161x121.avi becomes rle8_161x121.
                           std::string n = param.param.file;
                           return n.substr(0, n.find('.'));
                         });

// The raw output is the module's own buffer: top row first, RLE8 rows padded to even.
TEST(RawOutput, ModuleBytesCroppedToTheVisibleWordsGiveTheExpectedChecksums) {
  REQUIRE_MODULE("VURORLE");
  REQUIRE_MODULE("VUROMSVC");
  // Pixels are 16-bit words. A width of 161 needs 322 bytes, which the padding column brings to
  // 324; a width of 320 needs 640 and has no padding.
  for (const auto& [file, w, h, rowBytes] :
       {std::tuple{"rle8_161x121.avi", 161u, 121u, 324u},
        std::tuple{"video1_8bit_pc_320x240.avi", 320u, 240u, 640u}}) {
    TempDir dir;
    const CliRun r = RunVuro({"decode", kSamples + "/" + file, "-o", dir / "out.raw", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string raw = Slurp(dir / "out.raw");
    const size_t frameBytes = size_t{rowBytes} * h;
    // The file has to be a whole number of frames, here 324 * 121 = 39204 bytes each for the
    // odd-sized movie. This is checked before the division below, which would hide a partial frame
    // at the end.
    ASSERT_EQ(raw.size() % frameBytes, 0u);
    const auto expected = ExpectedMd5().at(file);
    ASSERT_EQ(raw.size() / frameBytes, expected.size());
    for (size_t f = 0; f < expected.size(); ++f) {
      vuro::Md5 md5;
      // One digest runs over all rows of a frame but takes just 2 * w bytes of each, 322 of 324 in
      // the odd-sized movie. Hashing the padding word too would change the digest.
      for (uint32_t y = 0; y < h; ++y) md5.Update(raw.data() + f * frameBytes + y * rowBytes, 2 * w);
      EXPECT_EQ(md5.FinalHex(), expected[f]) << file << " frame " << f;
    }
  }
}

TEST(FrameRange, OnlyTheSelectedFramesAreWrittenAndTheyStillMatch) {
  REQUIRE_MODULE("VUROMSVC");
  // This call uses the --format=md5 and -q spellings, where other tests use the separate value and
  // --quiet, so both forms of each option are exercised.
  const CliRun r = RunVuro({"decode", kSamples + "/video1_8bit_pc_320x240.avi", "--format=md5",
                         "--frames", "7:9", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The selected frames keep their numbers from the movie: the lines say 7, 8 and 9, not 0, 1 and
  // 2.
  EXPECT_EQ(r.out, ExpectedLines("video1_8bit_pc_320x240.avi", 7, 9));
}

TEST(ManyFiles, ParallelDecodeGivesEachFileItsOwnCorrectOutput) {
  REQUIRE_MODULE("VUROMSVC");
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  const char* files[] = {"video1_8bit_160x120.avi", "rle8_160x120.avi", "rle8_pc_320x240.avi",
                         "video1_8bit_pc_320x240.avi"};
  // The slash at the end marks the target as a folder, which several inputs require. Each input
  // then gets a file there named after its own stem.
  std::vector<std::string> args = {"decode", "-j", "4", "--format", "md5", "-o", dir.path() + "/"};
  for (const char* f : files) args.push_back(kSamples + "/" + f);
  const CliRun r = RunVuro(args);
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* f : files) {
    // Drops the four characters of .avi to get the output's stem. The lines inside the .md5 file
    // still name the .avi, so ExpectedLines is given the full name.
    const std::string stem = std::string(f).substr(0, strlen(f) - 4);
    EXPECT_EQ(Slurp(dir / (stem + ".md5")), ExpectedLines(f, 0, SIZE_MAX)) << f;
  }
  EXPECT_EQ(dir.List().size(), 4u);  // no temporary files left behind
}

// ---- PSNR of the lossy movies against their sources ----

struct PsnrCase {
  const char* file;
  const char* module;
  // Folder of source pictures below kSources. It can differ from the movie's own name, because
  // several movies were made from the same pictures.
  const char* source;
  // How many frames to decode and compare, counted from frame 0.
  uint32_t frames;
  // The least mean PSNR over those frames, in decibels.
  double threshold;
  // With the default of 0 the check on single frames always passes: the worst possible error is
  // 255 in every byte, which gives 10 * log10(1) = 0.
  double frameFloor = 0;  // the least PSNR of any one frame
};

void PrintTo(const PsnrCase& c, std::ostream* os) { *os << c.file; }

class PsnrOutput : public ::testing::TestWithParam<PsnrCase> {};

TEST_P(PsnrOutput, MeanPsnrOfThePngFramesReachesTheThreshold) {
  const PsnrCase& c = GetParam();
  REQUIRE_MODULE(c.module);
  TempDir dir;
  // Frame ranges include both ends, so 30 frames are asked for as 0:29.
  const CliRun r = RunVuro({"decode", kSamples + "/" + c.file, "--frames",
                         "0:" + std::to_string(c.frames - 1), "-o", dir / "f_%03d.png", "--quiet"});
  ASSERT_EQ(r.code, 0) << r.err;
  double sum = 0;
  for (uint32_t f = 0; f < c.frames; ++f) {
    char name[32];
    // Has to spell the same name as the f_%03d.png pattern given to vuro above, where the number
    // is the movie's frame number from 0.
    snprintf(name, sizeof name, "f_%03u.png", f);
    Picture decoded, source;
    ASSERT_TRUE(ReadPng(dir / name, &decoded)) << name;
    ASSERT_TRUE(ReadPng(SourceFrame(c.source, f), &source));
    // Psnr reads as many bytes from the decoded picture as the source has, so differing sizes must
    // stop the test before it is called.
    ASSERT_EQ(decoded.width, source.width);
    ASSERT_EQ(decoded.height, source.height);
    const double psnr = Psnr(decoded.pixels.data(), source.pixels.data(), source.pixels.size());
    EXPECT_GE(psnr, c.frameFloor) << c.file << " frame " << f;
    sum += psnr;
  }
  const double mean = sum / c.frames;
  EXPECT_GE(mean, c.threshold) << c.file;
  // Stores the measured mean in GoogleTest's XML or JSON report, so a slow drift towards the
  // threshold can be seen while the test still passes.
  RecordProperty("mean_psnr", std::to_string(mean));
}

INSTANTIATE_TEST_SUITE_P(
    Samples, PsnrOutput,
    ::testing::Values(PsnrCase{"cinepak_320x240.avi", "VUROCVID", "testsrc2_320x240", 30, 40.0},
                      PsnrCase{"cinepak_640x480.avi", "VUROCVID", "cinepak_640x480", 20, 42.0},
                      // Its key frame's strip and vector chunk are over 64 KiB; the five
                      // frames after it build on the key frame's picture, so each frame
                      // must be right, not just the mean.
                      PsnrCase{"cinepak_bigstrip_1280x720.avi", "VUROCVID", "testsrc2_1280x720", 6,
                               39.0, 39.0},
                      PsnrCase{"video1_16bit_320x240.avi", "VUROMSVC", "testsrc2_320x240", 30, 33.0}),
    [](const auto& param) {
      // The same cut at the first dot as for the checksum tests, since a dot is not allowed in a
      // test name.
      std::string n = param.param.file;
      return n.substr(0, n.find('.'));
    });

TEST(Y4mOutput, GrayCinepakLumaPlaneReachesTheThreshold) {
  REQUIRE_MODULE("VUROCVID");
  TempDir dir;
  // No --format is given: the .y4m ending of the output name selects the format.
  const CliRun r = RunVuro({"decode", kSamples + "/cinepak_gray_176x144.avi", "-o", dir / "g.y4m", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string y4m = Slurp(dir / "g.y4m");
  const std::string header = "YUV4MPEG2 W176 H144 F15:1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED XCOLORMATRIX=BT601\n";
  ASSERT_EQ(y4m.compare(0, header.size(), header), 0) << y4m.substr(0, 60);
  // A frame is the six bytes of the FRAME line plus 4:2:0 planes, which take one and a half times
  // the luma: 6 + 25344 * 3 / 2 = 38022 bytes.
  const size_t luma = 176 * 144, frame = 6 + luma * 3 / 2;
  // With the exact size known to match, the loop can step from frame to frame by a fixed distance
  // without reading past the end.
  ASSERT_EQ(y4m.size(), header.size() + 30 * frame);
  double sum = 0;
  for (uint32_t f = 0; f < 30; ++f) {
    const char* p = y4m.data() + header.size() + f * frame;
    ASSERT_EQ(std::string(p, 6), "FRAME\n");
    Picture source;
    // The last argument asks for a grey picture, one byte per pixel, which the size check after it
    // confirms.
    ASSERT_TRUE(ReadPng(SourceFrame("cinepak_gray_176x144", f), &source, true));
    ASSERT_EQ(source.pixels.size(), luma);
    // Studio range: grey g is stored as 16 + g * 219 / 255.
    std::vector<uint8_t> grey(luma);
    // Undoes the studio range before comparing. The inner cast matters because char may be signed,
    // and 235 would then read as -21. Stored 126 gives 110 * 255 / 219 + 0.5 = 128.6, cut to 128.
    // The clamp catches samples outside 16 to 235, which would not fit a byte.
    for (size_t i = 0; i < luma; ++i)
      grey[i] = static_cast<uint8_t>(std::clamp((static_cast<uint8_t>(p[6 + i]) - 16) * 255.0 / 219 + 0.5, 0.0, 255.0));
    sum += Psnr(grey.data(), source.pixels.data(), luma);
  }
  EXPECT_GE(sum / 30, 38.0);
}

// A movie whose first frames code no pixel (a frame of no strips, as an inter frame that
// changes nothing): the pictures are black in every format, not the green a zeroed Cinepak
// buffer reads as.
TEST(BlackStart, PicturesBeforeTheFirstCodedPixelAreBlack) {
  REQUIRE_MODULE("VUROCVID");
  TempDir dir;
  avibuilder::Options o;
  o.compression = o.handler = MakeFourCC("cvid");
  o.bitCount = 24;
  o.width = 6;
  o.height = 5;
  {
    avibuilder::AviWriter writer(dir / "in.avi", o);
    const uint8_t frame[16] = {0};
    for (int i = 0; i < 2; ++i) writer.AddFrame(frame, sizeof frame, i == 0);
    writer.Finish();
  }
  const CliRun png = RunVuro({"decode", dir / "in.avi", "-o", dir / "f_%d.png", "--quiet"});
  ASSERT_EQ(png.code, 0) << png.err;
  for (int f = 0; f < 2; ++f) {
    Picture pic;
    ASSERT_TRUE(ReadPng(dir / ("f_" + std::to_string(f) + ".png"), &pic));
    EXPECT_EQ(pic.pixels, std::vector<uint8_t>(6 * 5 * 3, 0)) << "frame " << f;
  }
  const CliRun y4m = RunVuro({"decode", dir / "in.avi", "-o", dir / "m.y4m", "--quiet"});
  ASSERT_EQ(y4m.code, 0) << y4m.err;
  const std::string bytes = Slurp(dir / "m.y4m");
  const size_t frame = 6 * 5 + 2 * 3 * 3;
  ASSERT_GE(bytes.size(), frame);
  const std::string last = bytes.substr(bytes.size() - frame);
  EXPECT_EQ(last, std::string(30, '\x10') + std::string(18, '\x80'));  // Y' 16, Cb and Cr 128
}

// ---- Other commands ----

TEST(Sheet, ThumbnailsAreLaidOutInTheAskedGrid) {
  REQUIRE_MODULE("VUROCVID");
  TempDir dir;
  const CliRun r = RunVuro({"sheet", kSamples + "/cinepak_320x240.avi", "-o", dir / "s.png",
                         "--count", "6", "--columns", "3", "--width", "80", "--quiet"});
  ASSERT_EQ(r.code, 0) << r.err;
  Picture sheet;
  ASSERT_TRUE(ReadPng(dir / "s.png", &sheet));
  // 4 + 3 * 84 = 256. Six thumbnails in three columns make two rows.
  EXPECT_EQ(sheet.width, 4u + 3 * (80 + 4));          // gaps around three 80-pixel columns
  // A 320 x 240 movie at width 80 gives thumbnails 60 high, and 14 more are for the label: 4 + 2 *
  // 78 = 160.
  EXPECT_EQ(sheet.height, 4u + 2 * (60 + 14 + 4));   // two rows of 60 + the label strip
  // The folder listing also proves that no temporary file stays beside the finished sheet.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"s.png"});
}

TEST(Modules, EachModuleIsLoadedAndNamesItself) {
  REQUIRE_MODULE("VUROCVID");
  REQUIRE_MODULE("VUROMSVC");
  REQUIRE_MODULE("VURORLE");
  const CliRun r = RunVuro({"modules"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* name : {"VuroCVID by Talumek", "VuroMSVC by Talumek", "VuroRLE by Talumek"})
    EXPECT_NE(r.out.find(name), std::string::npos) << r.out;
}

TEST(Environment, ModulePathAndNamespaceComeFromTheEnvironment) {
  REQUIRE_MODULE("VUROCVID");
  // The module cannot be found here, yet the message is looked for in standard output: the modules
  // command reports a failed load as part of its listing and signals it through exit code 2.
  CliRun r = vurotest::RunVuroWith({"modules"}, {.env = {"VURO_MODULE_PATH=/nonexistent-vuro-modules"}});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("cannot load module VUROCVID"), std::string::npos) << r.out;
  // The path is a list separated by colons. The first folder does not exist, so the search has to
  // go on to the second one.
  r = vurotest::RunVuroWith({"modules"}, {.env = {std::string("VURO_MODULE_PATH=/nonexistent:") + VURO_TEST_MODULE_DIR}});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("VuroCVID by Talumek"), std::string::npos) << r.out;
  // A namespace that is not a valid name counts as a mistake in usage, with exit code 1 and a
  // message on standard error, unlike a module that fails to load.
  r = vurotest::RunVuroWith({"modules"}, {.env = {"VURO_NAMESPACE=not a name!"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("VURO_NAMESPACE"), std::string::npos) << r.err;
}

TEST(Tones, PaletteChangeTonesAreReportedNotWaitedFor) {
  REQUIRE_MODULE("VUROMSVC");
  const CliRun r = RunVuro({"decode", kSamples + "/video1_8bit_pc_320x240.avi", "--format", "null",
                         "--verbose"});
  ASSERT_EQ(r.code, 0) << r.err;
  size_t tones = 0;
  // Counts matches by searching again from one character after the last hit; starting at the hit
  // itself would find it for ever. The movie changes its palette twice, so two tones are expected.
  for (size_t at = r.err.find("tone 1000 Hz for 800 ms (not waited for)"); at != std::string::npos;
       at = r.err.find("tone 1000 Hz for 800 ms", at + 1))
    ++tones;
  EXPECT_EQ(tones, 2u) << r.err;
  // VUROMSVC takes a new palette as a record in the running instance. The RLE8 test below expects
  // the opposite split, 0 records and 2 reopens.
  EXPECT_NE(r.err.find("2 palette changes: 2 records, 0 reopens"), std::string::npos) << r.err;
}

TEST(Rle8PaletteChange, EachChangeReopensTheInstance) {
  REQUIRE_MODULE("VURORLE");
  const CliRun r = RunVuro({"decode", kSamples + "/rle8_pc_320x240.avi", "--format", "null", "-v"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("2 palette changes: 0 records, 2 reopens"), std::string::npos) << r.err;
}

// All 16 system-wide slots taken by this process: vuro waits for one, and gives up with a
// clear message when none comes free in time.
TEST(Slots, AFullTableIsWaitedForAndShownBySlots) {
  REQUIRE_MODULE("VURORLE");
  testsupport::LoadedModule mod("VURORLE");
  ASSERT_TRUE(mod.ok()) << mod.error();
  ULONG handles[16] = {};
  for (ULONG& h : handles) ASSERT_EQ(testsupport::OpenInstance(mod.entry(), &h, 32, 8, 8, nullptr), 0);

  CliRun r = RunVuro({"slots"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("VURORLE: 16 of 16 slots in use"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("handle 16: 32 x 8"), std::string::npos) << r.out;

  const std::string movie = kSamples + "/rle8_160x120.avi";
  // Slots opened by a caller that records no opener (this test) are never taken back.
  r = RunVuro({"decode", movie, "--format", "null", "--slot-wait", "0.2", "-q"});
  EXPECT_EQ(r.code, 5) << "a full table is its own fault, not bad input";
  EXPECT_NE(r.err.find("all 16 instances in use"), std::string::npos) << r.err;

  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    mod(&handles[15], MMIOM_CODEC_CLOSE);
  });
  r = RunVuro({"decode", movie, "--format", "null", "--slot-wait", "60", "-q"});
  release.join();
  EXPECT_EQ(r.code, 0) << r.err;
  for (ULONG& h : handles)
    if (h != 0) mod(&h, MMIOM_CODEC_CLOSE);
}

TEST(Help, EveryCommandHasHelp) {
  for (const char* cmd : {"info", "decode", "sheet", "modules", "slots"}) {
    // Help that was asked for is a success: exit code 0 and text on standard output. The Usage
    // test covers the failing side, with code 1 and text on standard error.
    const CliRun r = RunVuro({cmd, "--help"});
    EXPECT_EQ(r.code, 0) << cmd;
    EXPECT_NE(r.out.find(std::string("usage: vuro ") + cmd), std::string::npos) << r.out;
  }
  const CliRun r = RunVuro({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Exit codes"), std::string::npos);
}

TEST(Usage, MistakesOnTheCommandLineExitWithOne) {
  const std::string movie = kSamples + "/rle8_160x120.avi";
  // Each entry is the argument list after the program name, so the first one runs vuro with no
  // command at all. Most have a single mistake in an otherwise plausible command, so that the
  // mistake itself has to cause the exit code.
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"frobnicate"},
      {"decode"},
      {"decode", movie},  // no -o and no --format
      {"decode", movie, "--format", "gif", "-o", "x.gif"},
      {"decode", movie, "--frames", "5:2", "--format", "null"},
      {"decode", movie, "--format", "null", "-j", "0"},
      {"decode", movie, movie, "-o", "one.raw"},  // several files need a folder
      {"decode", movie, "--bogus"},
      {"sheet", movie},
      {"info"},
      // Each command takes only its own options.
      {"decode", movie, "--format", "null", "--count", "4"},
      {"sheet", movie, "-o", "s.png", "-j", "2"},
      {"info", movie, "-o", "x.png"},
      {"info", movie, "--frames", "0:1"},
      {"modules", "--format", "md5"},
      {"slots", "--width=8"},
  };
  for (const auto& args : kCases) {
    const CliRun r = RunVuro(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.code, 1) << joined << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << joined;
  }
}

TEST(Info, ShowsCodecModuleSizeFramesAndPaletteChanges) {
  const CliRun r = RunVuro({"info", kSamples + "/rle8_pc_320x240.avi"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The numbers agree with each other: 30 frames at 10 frames/s last 3.000 s. The texts include
  // the listing's own spacing, so a change in its column layout fails here too.
  for (const char* text : {"RLE8 (compression 1), module VURORLE", "320 x 240", "8 (256 palette",
                           "30 (header: 30)", "10.000 frames/s", "3.000 s", "palette changes:  2"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

// ---- Bad input ----

enum class Make { kEmpty, kNotRiff, kRiffNotAvi, kTruncated, kHuge, kNoFrames, kXvid, kDirectory, kLastEntryWrong };

// Writes one broken movie as in.avi in the given folder and returns its path. The caller's TempDir
// has to outlive every use of that path.
std::string MakeInput(const TempDir& dir, Make kind) {
  const std::string path = dir / "in.avi";
  // The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
  // the file closed before vuro opens it. Opening it again replaces the earlier contents.
  auto write = [&](const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  // Makes a well-formed AVI with the given compression, size and frame count. The frames are 16
  // zero bytes each, so what is wrong with the movie lies in its headers or is added afterwards.
  auto build = [&](FourCC compression, int32_t w, int32_t h, int frames) {
    avibuilder::Options o;
    o.compression = compression;
    o.handler = compression;
    o.bitCount = 24;
    o.width = w;
    o.height = h;
    avibuilder::AviWriter writer(path, o);
    const uint8_t frame[16] = {0};
    for (int i = 0; i < frames; ++i) writer.AddFrame(frame, sizeof frame);
    writer.Finish();
  };
  switch (kind) {
    case Make::kEmpty:
      write("");
      break;
    case Make::kNotRiff:
      write("This is a text file, not a movie at all.\n");
      break;
    // The string is built with an explicit length of 20 because it contains zero bytes, where a
    // plain C string would end. The RIFF size of 28 counts WAVE, the 8-byte chunk header and its
    // 16 bytes.
    case Make::kRiffNotAvi:
      // "RIFF", size 28, "WAVE", then a 16-byte "fmt " chunk.
      write(std::string("RIFF\x1c\0\0\0WAVEfmt \x10\0\0\0", 20) + std::string(16, '\0'));
      break;
    case Make::kTruncated: {
      const std::string whole = Slurp(kSamples + "/cinepak_320x240.avi");
      // Half of a real movie still holds whole frames before the cut, which is what allows it to
      // be salvaged.
      write(whole.substr(0, whole.size() / 2));
      break;
    }
    case Make::kHuge:
      // Only the header claims 65535 x 65535; the file itself stays tiny. The size has to be
      // refused from the header.
      build(MakeFourCC("cvid"), 65535, 65535, 1);
      break;
    case Make::kNoFrames:
      build(MakeFourCC("cvid"), 32, 32, 0);
      break;
    case Make::kXvid:
      build(MakeFourCC("XVID"), 32, 32, 2);
      break;
    case Make::kDirectory:
      fs::create_directory(path);
      break;
    case Make::kLastEntryWrong: {
      // Four frames; the idx1 entry of the last one points 2 bytes into its chunk.
      build(MakeFourCC("cvid"), 32, 32, 4);
      std::string bytes = Slurp(path);
      const size_t idx1 = bytes.find("idx1");
      // Eight bytes of chunk id and size, three whole entries of 16 bytes, then 8 bytes of id and
      // flags inside entry 3: the offset field starts 64 bytes after the start of idx1.
      const size_t offset = idx1 + 8 + 3 * 16 + 8;  // entry 3: id, flags, offset, size
      if (idx1 == std::string::npos || offset + 4 > bytes.size()) break;
      // AVI numbers are little-endian, so the first byte of the field is its lowest and adding 2
      // there moves the offset by 2 bytes.
      bytes[offset] = static_cast<char>(bytes[offset] + 2);
      write(bytes);
      break;
    }
  }
  return path;
}

struct BadCase {
  // Also becomes the test's name in GoogleTest, so it may hold only letters, digits and
  // underscores.
  const char* name;
  Make make;
  const char* message;  // part of what stderr must say
  // Damage that is decoded as far as it goes, with a warning and exit 4, unless --strict.
  bool salvaged = false;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, ExitsWithTwoNamingTheFileAndLeavesNoOutput) {
  REQUIRE_MODULE("VUROCVID");
  TempDir dir;
  const std::string input = MakeInput(dir, GetParam().make);
  // Output goes to a folder of its own, so that the input file beside it does not count when the
  // test asks whether the folder is empty.
  fs::create_directory(dir / "out");
  // The strict runs come first and must leave the folder empty, so the salvaging runs start clean.
  // Both formats are tried because png writes one file per frame and raw a single file for the
  // movie.
  for (const bool strict : {true, false}) {
    for (const char* format : {"png", "raw"}) {
      const std::string target = std::string(format) == "png" ? dir / "out/f_%d.png" : dir / "out/f.raw";
      std::vector<std::string> args = {"decode", input, "-o", target, "--quiet"};
      if (strict) args.push_back("--strict");
      const CliRun r = RunVuro(args);
      const std::string what = std::string(GetParam().name) + " " + format + (strict ? " --strict" : "");
      EXPECT_NE(r.err.find(input), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << what << ": " << r.err;
      if (GetParam().salvaged && !strict) {
        EXPECT_EQ(r.code, 4) << what << "\n" << r.err;
        EXPECT_NE(r.err.find("warning: " + input), std::string::npos) << r.err;
        EXPECT_FALSE(fs::is_empty(dir / "out")) << what;
        // A name starting with a dot would be a leftover temporary file. Salvaged output has to
        // appear under its final name.
        for (const auto& e : fs::directory_iterator(dir / "out"))
          EXPECT_NE(e.path().filename().string()[0], '.') << what << ": " << e.path();
        // Empties the folder for the next format, which would otherwise pass the check for written
        // output on the files of this one.
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        continue;
      }
      EXPECT_EQ(r.code, 2) << what << "\n" << r.err;
      EXPECT_TRUE(fs::is_empty(dir / "out")) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, BadInput,
    ::testing::Values(BadCase{"Empty", Make::kEmpty, ""}, BadCase{"NotRiff", Make::kNotRiff, ""},
                      BadCase{"RiffButNotAvi", Make::kRiffNotAvi, ""},
                      BadCase{"Truncated", Make::kTruncated, "", true},
                      BadCase{"Size65535", Make::kHuge, "65535"},
                      BadCase{"NoFrames", Make::kNoFrames, "no frames"},
                      BadCase{"UnsupportedCompression", Make::kXvid, "XVID"},
                      BadCase{"Directory", Make::kDirectory, "directory"},
                      BadCase{"LastIndexEntryWrong", Make::kLastEntryWrong, "'idx1' entry 3", true}),
    [](const auto& param) { return std::string(param.param.name); });

// The frame count comes from idx1 before the chunks are checked; with --strict, damage
// after the chosen frames, or a range past the end of a damaged file, still fails as
// damage. Salvaged, the frames asked for are written and the damage after them is reported.
TEST(BadInput, DamageAfterTheChosenFramesStillFails) {
  REQUIRE_MODULE("VUROCVID");
  TempDir dir;
  const std::string input = MakeInput(dir, Make::kLastEntryWrong);
  // 0:1 lies wholly before the damaged entry and 9 lies past the end of the movie. Strict runs
  // have to report the damage in both cases.
  for (const char* frames : {"0:1", "9"}) {
    const CliRun r = RunVuro({"decode", input, "--frames", frames, "--format", "md5", "--quiet", "--strict"});
    EXPECT_EQ(r.code, 2) << frames << "\n" << r.err;
    EXPECT_NE(r.err.find("'idx1' entry 3"), std::string::npos) << frames << ": " << r.err;
    EXPECT_EQ(r.out, "") << frames;
  }
  CliRun r = RunVuro({"decode", input, "--frames", "0:1", "--format", "md5", "--quiet"});
  EXPECT_EQ(r.code, 4) << r.err;
  // The two threes count differently: entries 0, 1 and 2 are good, which makes three frames, and
  // entry 3 counted from 0 is the fourth.
  EXPECT_NE(r.err.find("the index is broken after frame 3 ('idx1' entry 3"), std::string::npos) << r.err;
  // One line for each of frames 0 and 1. The damage later in the file changes the exit code but
  // takes nothing from the output asked for.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  // The scan finds the fourth frame, so the file has 4 frames and 9 is none of them.
  r = RunVuro({"decode", input, "--frames", "9", "--format", "md5", "--quiet"});
  // Exit code 1, not 4: once the file is known to have 4 frames, asking for frame 9 is a mistake
  // in the command.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("has 4 frames"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(BadOutput, AFolderThatCannotBeWrittenExitsWithThree) {
  REQUIRE_MODULE("VURORLE");
  TempDir dir;
  // A regular file stands where a folder is needed, so creating anything below it fails for any
  // user. Removing write permission would not stop a test run as root.
  std::ofstream(dir / "file") << "a file, not a folder";
  const std::string movie = kSamples + "/rle8_160x120.avi";
  const std::vector<std::vector<std::string>> kCases = {
      {"decode", movie, "-o", dir / "file/f_%d.png"},
      {"decode", movie, "-o", dir / "file/out.y4m"},
      {"decode", movie, "-o", dir / "missing/sub/"},
      {"sheet", movie, "-o", dir / "file/sheet.png"},
  };
  for (const auto& args : kCases) {
    const CliRun r = RunVuro(args);
    // The output path is the fourth argument in all of these cases, so args[3] names the one that
    // failed.
    EXPECT_EQ(r.code, 3) << args[3] << "\n" << r.err;
    EXPECT_NE(r.err.find(dir.path()), std::string::npos) << r.err;
  }
  // Nothing may have been created on the way to the failure, not even the first level of
  // missing/sub/.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"file"});
}


// ---- QuickTime movies ----

// The sample's frames, byte for byte, as the AVI reader gives them.
struct SampleFrames {
  // The two vectors run in parallel: keys[i] tells whether data[i] is a key frame.
  std::vector<std::vector<uint8_t>> data;
  std::vector<bool> keys;
};
// Returns no frames when the movie cannot be opened, so callers check the count before they index
// into the result.
SampleFrames AviFrames(const std::string& file) {
  SampleFrames f;
  std::string error;
  auto reader = vuro::OpenMovie(kSamples + "/" + file, &error);
  if (reader == nullptr) return f;
  vuro::MovieChunk c;
  std::vector<uint8_t> data;
  while (reader->Next(&c)) {
    // Chunks that are not frames, and frames that cannot be read, are left out of both vectors
    // together, which keeps them in step.
    if (c.kind != vuro::MovieChunk::kFrame || !reader->Read(c, &data)) continue;
    f.data.push_back(data);
    f.keys.push_back(c.keyframe);
  }
  return f;
}

// Swaps the file name in checksum lines, so that the output of two files with the same frames can
// be compared as text. The search goes on after the inserted name, so it ends even when the new
// name contains the old one. The old name must not be empty.
std::string WithName(const std::string& md5Lines, const std::string& from, const std::string& to) {
  std::string out = md5Lines;
  for (size_t p = out.find(from); p != std::string::npos; p = out.find(from, p + to.size())) out.replace(p, from.size(), to);
  return out;
}

// The bundled movie holds the AVI sample's frames in a file of an independent muxer:
// every decoded frame, the module's own bytes, must be the AVI's.
TEST(QuickTime, TheSampleDecodesToExactlyTheAviFrames) {
  REQUIRE_MODULE("VUROCVID");
  TempDir dir;
  const CliRun mov = RunVuro({"decode", kSamples + "/cinepak_320x240.mov", "-o", dir / "mov.raw", "--quiet"});
  ASSERT_EQ(mov.code, 0) << mov.err;
  const CliRun avi = RunVuro({"decode", kSamples + "/cinepak_320x240.avi", "-o", dir / "avi.raw", "--quiet"});
  ASSERT_EQ(avi.code, 0) << avi.err;
  const std::string a = Slurp(dir / "avi.raw"), m = Slurp(dir / "mov.raw");
  // Two empty files would compare equal below and prove nothing.
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(a.size(), m.size());
  // The raw files have no headers, so the frame size is found by dividing by the 30 frames.
  // Comparing frame by frame lets a failure name the frame that differs.
  const size_t frameBytes = a.size() / 30;  // 30 frames of one size
  ASSERT_EQ(a.size() % 30, 0u);
  for (size_t f = 0; f < 30; ++f)
    EXPECT_EQ(a.compare(f * frameBytes, frameBytes, m, f * frameBytes, frameBytes), 0) << "frame " << f;

  const CliRun info = RunVuro({"info", kSamples + "/cinepak_320x240.mov"});
  ASSERT_EQ(info.code, 0) << info.err;
  // 30 frames at 15 frames/s last 2.000 s.
  for (const char* text : {"container:        QuickTime", "Cinepak (compression 'cvid'), module VUROCVID",
                           "320 x 240", "30 (header: 30)", "15.000 frames/s", "2.000 s", "key frames:       2"})
    EXPECT_NE(info.out.find(text), std::string::npos) << text << "\n" << info.out;

  const CliRun sheet = RunVuro({"sheet", kSamples + "/cinepak_320x240.mov", "-o", dir / "sheet.png", "--quiet"});
  EXPECT_EQ(sheet.code, 0) << sheet.err;
  EXPECT_TRUE(fs::exists(dir / "sheet.png"));
  // -j: a QuickTime and an AVI movie at once, each with its own output.
  fs::copy_file(kSamples + "/cinepak_320x240.mov", dir / "q.mov");
  // The copy is called q.mov because outputs are named after the input's stem, and both movies
  // would otherwise write cinepak_320x240.md5. The md5 folder does not exist yet: one missing
  // level is created, while BadOutput expects two missing levels to fail.
  const CliRun both = RunVuro({"decode", "-j", "2", "--format", "md5", "-o", dir / "md5/", dir / "q.mov",
                               kSamples + "/cinepak_320x240.avi"});
  ASSERT_EQ(both.code, 0) << both.err;
  const std::string aviLines = Slurp(dir / "md5/cinepak_320x240.md5");
  // Comparing the two outputs alone would also accept two that are equally short, so the line
  // count is checked first.
  EXPECT_EQ(std::count(aviLines.begin(), aviLines.end(), '\n'), 30);
  EXPECT_EQ(Slurp(dir / "md5/q.md5"), WithName(aviLines, "cinepak_320x240.avi", "q.mov"));
}

struct QtLayoutCase {
  const char* name;
  // A plain function pointer is enough, since the lambdas in the table capture nothing.
  void (*set)(qtbuilder::Options*);
};

// The AVI sample's frames written into QuickTime files of each layout the reader takes:
// each decodes to the AVI's checksums.
TEST(QuickTime, EveryLayoutDecodesToTheAviChecksums) {
  REQUIRE_MODULE("VUROCVID");
  const SampleFrames frames = AviFrames("cinepak_320x240.avi");
  ASSERT_EQ(frames.data.size(), 30u);
  // The AVI is decoded in the same run as the reference, so this test compares the two containers
  // and does not depend on the stored checksums.
  const CliRun ref = RunVuro({"decode", kSamples + "/cinepak_320x240.avi", "--format", "md5", "--quiet"});
  ASSERT_EQ(ref.code, 0) << ref.err;
  const QtLayoutCase cases[] = {
      {"moov_after_mdat", [](qtbuilder::Options*) {}},
      {"moov_before_mdat", [](qtbuilder::Options* o) { o->moovFirst = true; }},
      {"co64", [](qtbuilder::Options* o) { o->co64 = true; o->mdatLargeSize = true; }},
      {"several_stsc_runs", [](qtbuilder::Options* o) { o->chunkPattern = {1, 4, 4, 2, 7}; }},
      {"no_stss", [](qtbuilder::Options* o) { o->stss = false; }},
      {"second_track_sound", [](qtbuilder::Options* o) { o->sound = true; o->soundFirst = true; }},
      {"size0_last_atom", [](qtbuilder::Options* o) { o->lastAtomSizeZero = true; }},
  };
  TempDir dir;
  for (const QtLayoutCase& c : cases) {
    // Fresh options for each case, so that one layout's settings do not carry over into the next.
    // The case's own changes are applied after the common ones.
    qtbuilder::Options o;
    o.width = 320;
    o.height = 240;
    o.timescale = 15;
    o.duration = 1;
    c.set(&o);
    const std::string path = dir / (std::string(c.name) + ".mov");
    {
      // The inner block ends the writer's life before vuro opens the file it wrote.
      qtbuilder::QtWriter w(path, o);
      const uint8_t sound[64] = {};
      for (size_t i = 0; i < frames.data.size(); ++i) {
        // In the case with sound, a block of silence goes in before each video frame, so the
        // reader has to keep the two tracks apart.
        if (o.sound) w.AddSound(sound, sizeof sound);
        w.AddFrame(frames.data[i].data(), static_cast<uint32_t>(frames.data[i].size()), frames.keys[i]);
      }
      ASSERT_TRUE(w.Finish()) << w.error();
    }
    const CliRun r = RunVuro({"decode", path, "--format", "md5", "--quiet"});
    EXPECT_EQ(r.code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, WithName(ref.out, "cinepak_320x240.avi", std::string(c.name) + ".mov")) << c.name;
    if (o.sound) {
      // The sound track is written first, so it is stream 0 and the video is not: the reader has
      // to pick the video by its type, not its position.
      const CliRun info = RunVuro({"info", path});
      EXPECT_NE(info.out.find("other stream:     stream 0: audio, format 'twos', 2 channels, 22050 Hz"),
                std::string::npos)
          << info.out;
    }
  }
}

// Fixed-size samples: 'stsz' with one size, here the sample's first frame over and over.
TEST(QuickTime, FixedSampleSizesAndVaryingDurationsArePlayedAndReported) {
  REQUIRE_MODULE("VUROCVID");
  const SampleFrames frames = AviFrames("cinepak_320x240.avi");
  ASSERT_FALSE(frames.data.empty());
  TempDir dir;
  qtbuilder::Options o;
  o.width = 320;
  o.height = 240;
  o.fixedSize = true;
  // The two durations average 30 units, which is 20 frames/s at 600 units a second, the rate
  // expected from info below.
  o.durations = {20, 40};
  const std::string path = dir / "fixed.mov";
  {
    qtbuilder::QtWriter w(path, o);
    // The first frame is a key frame and needs no earlier picture, so each repeat decodes to the
    // same image and the same checksum.
    for (int i = 0; i < 4; ++i) w.AddFrame(frames.data[0].data(), static_cast<uint32_t>(frames.data[0].size()), true);
    ASSERT_TRUE(w.Finish());
  }
  const CliRun r = RunVuro({"decode", path, "--format", "md5", "--quiet"});
  ASSERT_EQ(r.code, 0) << r.err;
  const CliRun ref = RunVuro({"decode", kSamples + "/cinepak_320x240.avi", "--frames", "0", "--format", "md5", "-q"});
  // Takes what follows the last space of the single line, which is the digest together with its
  // newline. That is why the lines built below add no newline of their own.
  const std::string md5 = ref.out.substr(ref.out.rfind(' ') + 1);
  std::string want;
  for (int i = 0; i < 4; ++i) want += "fixed.mov " + std::to_string(i) + " " + md5;
  EXPECT_EQ(r.out, want);
  const CliRun info = RunVuro({"info", path});
  EXPECT_NE(info.out.find("20.000 frames/s on average (20/1; frame durations vary)"), std::string::npos) << info.out;
}

struct QtBadCase {
  const char* name;
  void (*set)(qtbuilder::Options*);
  // Damages the built file: (bytes, writer) -> nothing; null for none.
  void (*damage)(std::string*, const qtbuilder::QtWriter&);
  // Exit code of a strict decode. A salvaging decode gives the same code unless the case is marked
  // as salvaged.
  int code;
  const char* message;
  // Damage that is decoded as far as it goes (exit 4 and a warning) unless --strict.
  bool salvaged = false;
};

// Writes v with its highest byte first, the byte order of QuickTime files: 0x7FFFFFF0 becomes 7F
// FF FF F0. The four bytes must already exist in the string.
void PutBe32(std::string* b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
// Each byte goes through uint8_t first, since a signed char of 0x80 or more would spread its sign
// over the higher bits. The top byte is widened to 32 bits before the shift because a shift by 24
// could overflow an int.
uint32_t GetBe32(const std::string& b, uint64_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 | static_cast<uint8_t>(b[at + 1]) << 16 |
         static_cast<uint8_t>(b[at + 2]) << 8 | static_cast<uint8_t>(b[at + 3]);
}

TEST(QuickTime, UnsupportedOrDamagedMoviesExitWithTwoAndWriteNothing) {
  REQUIRE_MODULE("VUROCVID");
  const SampleFrames frames = AviFrames("cinepak_320x240.avi");
  ASSERT_GE(frames.data.size(), 3u);
  const auto none = [](qtbuilder::Options*) {};
  // Damage is placed by offsets within atoms. The entries of stco start after 16 bytes (size,
  // type, version and flags, count), so 4 * 2 more reaches the third chunk. Those of stsz start
  // after 20, as a common sample size comes before the count, and 4 * 1 reaches the second sample.
  // An atom's size is its first field. In hdlr, 16 bytes lead to the handler type. Messages count
  // samples from 0 and chunks from 1.
  const QtBadCase cases[] = {
      {"rle", [](qtbuilder::Options* o) { o->format = MakeFourCC("rle "); o->depth = 8; }, nullptr, 2,
       "unsupported compression 'rle ' (supported in QuickTime movies: cvid)"},
      {"raw", [](qtbuilder::Options* o) { o->format = MakeFourCC("raw "); }, nullptr, 2, "unsupported compression 'raw '"},
      {"jpeg", [](qtbuilder::Options* o) { o->format = MakeFourCC("jpeg"); }, nullptr, 2, "unsupported compression 'jpeg'"},
      {"SVQ1", [](qtbuilder::Options* o) { o->format = MakeFourCC("SVQ1"); }, nullptr, 2, "unsupported compression 'SVQ1'"},
      {"Video 1 fourcc in QuickTime", [](qtbuilder::Options* o) { o->format = MakeFourCC("CRAM"); o->depth = 16; },
       nullptr, 2, "unsupported compression 'CRAM'"},
      {"chunk offset past the end", none,
       [](std::string* b, const qtbuilder::QtWriter& w) { PutBe32(b, w.At("stco") + 16 + 4 * 2, 0x7FFFFFF0); }, 2,
       "sample 2 (chunk 3 of 'stco' at offset", true},
      {"sample size past the end", none,
       [](std::string* b, const qtbuilder::QtWriter& w) { PutBe32(b, w.At("stsz") + 20 + 4 * 1, 0x10000000); }, 2,
       "of 268435456 bytes at offset", true},
      {"mdat past the end", [](qtbuilder::Options* o) { o->moovFirst = true; },
       [](std::string* b, const qtbuilder::QtWriter& w) { PutBe32(b, w.At("mdat"), GetBe32(*b, w.At("mdat")) + 100); },
       2, "(cut short?)", true},
      {"stbl larger than minf", none,
       [](std::string* b, const qtbuilder::QtWriter& w) { PutBe32(b, w.At("stbl"), GetBe32(*b, w.At("stbl")) + 8); }, 2,
       "more than its parent 'minf' at offset"},
      {"moov cut short", none, [](std::string* b, const qtbuilder::QtWriter&) { b->resize(b->size() - 10); }, 2,
       "atom 'moov' at offset"},
      {"no video track", none, [](std::string* b, const qtbuilder::QtWriter& w) { b->replace(w.At("hdlr") + 16, 4, "soun"); },
       2, "no video track"},
  };
  for (const QtBadCase& c : cases) {
    // Adds the case's name to each failure reported inside the loop, since the checks themselves
    // do not say which case they belong to.
    SCOPED_TRACE(c.name);
    TempDir dir;
    qtbuilder::Options o;
    o.width = 320;
    o.height = 240;
    c.set(&o);
    const std::string path = dir / "in.mov";
    {
      qtbuilder::QtWriter w(path, o);
      for (size_t i = 0; i < 3; ++i)
        w.AddFrame(frames.data[i].data(), static_cast<uint32_t>(frames.data[i].size()), frames.keys[i]);
      ASSERT_TRUE(w.Finish());
      // The damage is applied while the writer still exists, because it is the writer that knows
      // where each atom begins. Finish has to come first so that the whole file is there to be
      // read back.
      if (c.damage != nullptr) {
        std::string bytes = Slurp(path);
        c.damage(&bytes, w);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      }
    }
    fs::create_directory(dir / "out");
    // The strict run goes first and must leave the folder empty, so whatever is found there after
    // the second run was written by the salvaging one.
    const CliRun r = RunVuro({"decode", path, "-o", dir / "out/f_%d.png", "--quiet", "--strict"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(path + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    // Salvaged, the frames before the damage are written; otherwise the same refusal.
    const CliRun salvaged = RunVuro({"decode", path, "-o", dir / "out/f_%d.png", "--quiet"});
    // Cases with damaged sample data salvage to exit code 4. Those with an unsupported format or a
    // broken atom structure have no frames to fall back on and are refused as before.
    EXPECT_EQ(salvaged.code, c.salvaged ? 4 : c.code) << salvaged.err;
    EXPECT_NE(salvaged.err.find(path + ": "), std::string::npos) << salvaged.err;
    if (c.salvaged) {
      EXPECT_NE(salvaged.err.find("warning: " + path + ": cut short after frame"), std::string::npos) << salvaged.err;
      EXPECT_FALSE(fs::is_empty(dir / "out"));
    } else {
      EXPECT_NE(salvaged.err.find(c.message), std::string::npos) << salvaged.err;
      EXPECT_TRUE(fs::is_empty(dir / "out"));
    }
    // info describes what a salvaging decode would play, with the same warning.
    const CliRun info = RunVuro({"info", path});
    EXPECT_EQ(info.code, c.salvaged ? 4 : 2) << info.err;
    if (c.salvaged) {
      EXPECT_NE(info.err.find("warning: " + path + ": cut short after frame"), std::string::npos) << info.err;
      // With --strict, info has to refuse a damaged movie with the same message as decode, so the
      // two commands agree on what is playable.
      const CliRun strict = RunVuro({"info", path, "--strict"});
      EXPECT_EQ(strict.code, 2) << strict.err;
      EXPECT_NE(strict.err.find(c.message), std::string::npos) << strict.err;
    }
  }
}

// Cuts through every part of the bundled movie: each is refused naming the file.
TEST(QuickTime, PrefixesOfTheSampleAreRefused) {
  REQUIRE_MODULE("VUROCVID");
  // In this movie the moov atom, which describes the frames, comes after mdat, so every cut loses
  // at least part of it. That is why even the prefix one byte short is refused with code 2,
  // without --strict, and nothing is salvaged.
  const std::string whole = Slurp(kSamples + "/cinepak_320x240.mov");
  TempDir dir;
  const std::string path = dir / "cut.mov";
  // The header atoms, into mdat, mdat's end, into moov and its tables, one byte short.
  for (size_t n : {size_t{0}, size_t{7}, size_t{20}, size_t{36}, size_t{5000}, size_t{224162}, size_t{224170},
                   size_t{224600}, size_t{224900}, whole.size() - 1}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << whole.substr(0, n);
    const CliRun r = RunVuro({"decode", path, "--format", "md5", "--quiet"});
    EXPECT_EQ(r.code, 2) << n << "\n" << r.err;
    // Searching backwards from position 0 can match only at the very start, so the message has to
    // open with the program and file name and not with a warning.
    EXPECT_EQ(r.err.rfind("vuro: " + path + ": ", 0), 0u) << n << ": " << r.err;
    EXPECT_EQ(r.out, "") << n;
  }
}

}  // namespace
