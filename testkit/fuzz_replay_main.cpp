// Runs a fuzz target's entry over its inputs, so every corpus input and every regression
// input is also an ordinary test in every build.
//
//   <target>_replay CORPUS... [--regressions DIR...]
//
// Each CORPUS (a folder or a file) must exist, and a folder must hold at least one input:
// a wrong or missing path fails the run instead of passing with nothing replayed. A
// regression folder fills up as findings are fixed, so it may be absent; when present it
// is replayed like the rest.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exact_copy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

int RunFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  testkit::ExactCopy exact(bytes);
  LLVMFuzzerTestOneInput(exact.data(), exact.size());
  return 1;
}

// The number of inputs replayed under path; -1 when it does not exist.
int RunPath(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return RunFile(path);
  int n = 0;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const int got = RunPath(path + "/" + name);
      if (got > 0) n += got;
    }
    closedir(d);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s CORPUS... [--regressions DIR...]\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  bool regressions = false;
  int corpus = 0, regress = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    if (path == "--regressions") {
      regressions = true;
      continue;
    }
    const int n = RunPath(path);
    if (regressions) {
      if (n < 0) printf("%s: no regression inputs yet\n", path.c_str());
      regress += n > 0 ? n : 0;
    } else if (n <= 0) {
      fprintf(stderr, "%s: %s\n", path.c_str(), n < 0 ? "no such corpus" : "corpus holds no input");
      return 1;
    } else {
      corpus += n;
    }
  }
  if (corpus == 0) {
    fprintf(stderr, "no corpus given\n");
    return 1;
  }
  printf("replayed %d corpus and %d regression inputs\n", corpus, regress);
  return 0;
}
