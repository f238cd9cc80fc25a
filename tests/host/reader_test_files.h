// What the container reader tests share: the sample movies, whole files as bytes, a
// folder of files that goes away with each test, the check of a damaged file's error, and
// whether AddressSanitizer watches (so that a test can check which bytes a view leaves
// poisoned).
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "movie_reader.h"

#if defined(__SANITIZE_ADDRESS__)
#define READER_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define READER_TEST_ASAN 1
#endif
#endif
#ifdef READER_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace readertest {

using Bytes = std::vector<uint8_t>;

inline std::string SamplePath(const std::string& name) {
  const std::string local = std::string(VURO_SAMPLES_DIR) + "/" + name;
  if (access(local.c_str(), R_OK) == 0) return local;
  return "/work/shared/samples/" + name;
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first n bytes.
inline void WriteFile(const std::string& path, const Bytes& bytes, size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
}

// The numbers of a file's bytes, for tests that patch them: little-endian in RIFF,
// big-endian in QuickTime atoms.
inline uint32_t GetLe32(const Bytes& b, uint64_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline void PutLe32(Bytes* b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetBe32(const Bytes& b, uint64_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}
inline void PutBe32(Bytes* b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// size bytes that differ from frame to frame (i) and within the frame.
inline Bytes FrameData(int i, uint32_t size) {
  Bytes d(size);
  for (uint32_t j = 0; j < size; ++j) d[j] = static_cast<uint8_t>(i * 31 + j);
  return d;
}

// A folder of its own per test; the files named through Path() are removed with it.
class FilesTest : public testing::Test {
 public:
  void SetUp() override {
    char dir[] = "/tmp/reader_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string Path(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }
  std::string Write(const std::string& name, const Bytes& bytes) {
    const std::string p = Path(name);
    WriteFile(p, bytes, bytes.size());
    return p;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// A damaged file, written as name into t's folder, is refused at open (Reader::Open gives
// null) or, when the fault shows only in the walk, opens and walk(r) hands out `before`
// chunks, then fails with an error that stays until Rewind(). Either way the message
// starts with the file's path and holds every part.
template <typename Reader, typename Walk>
void ExpectDamageError(FilesTest* t, const std::string& name, const Bytes& damaged, bool failsAtOpen, size_t before,
                       const std::vector<std::string>& parts, Walk walk) {
  const std::string path = t->Write(name, damaged);
  std::string error;
  const auto opened = Reader::Open(path, &error);
  Reader* r = opened.get();
  if (failsAtOpen) {
    ASSERT_EQ(r, nullptr);
  } else {
    ASSERT_NE(r, nullptr) << error;
    EXPECT_EQ(walk(r), before);
    error = r->error();
    vuro::MovieChunk after;
    EXPECT_FALSE(r->Next(&after));  // an error stays until Rewind()
  }
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  for (const std::string& part : parts) EXPECT_NE(error.find(part), std::string::npos) << error;
}

#ifdef READER_TEST_ASAN
// Each chunk a view hands out is readable to its last byte and poisoned just after it, so a
// read past it is caught; `chunks` are handed out in all.
inline void ExpectViewsEndPoisoned(vuro::MovieReader* r, int chunks) {
  vuro::MovieChunk c;
  int n = 0;
  while (r->Next(&c)) {
    const uint8_t* data = nullptr;
    ASSERT_TRUE(r->View(c, &data));
    EXPECT_EQ(__asan_region_is_poisoned(const_cast<uint8_t*>(data), c.size), nullptr) << n;
    EXPECT_TRUE(__asan_address_is_poisoned(data + c.size)) << n;
    ++n;
  }
  EXPECT_EQ(n, chunks);
}
#endif

}  // namespace readertest
