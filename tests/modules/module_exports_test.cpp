// What a host sees of each module: loaded by name, its codec procedure and names.
#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Loads the built codec modules from the test folder and checks them from outside, through the
// codec procedure and by looking up symbols. Both tests walk the same table and pass over a module
// whose file is not there, so a partial build still passes.
struct Expected {
  const char* module;
  const char* name;
};
const Expected kModules[] = {
    {"VUROCVID", "VuroCVID by Talumek"},
    {"VUROMSVC", "VuroMSVC by Talumek"},
    {"VURORLE", "VuroRLE by Talumek"},
};

bool Built(const char* module) {
  struct stat st;
  return stat((std::string(VURO_TEST_MODULE_DIR) + "/" + module + ".so").c_str(), &st) == 0;
}

TEST(ModuleExports, EachModuleLoadsByNameAndAnswersItsNameQueries) {
  for (const Expected& e : kModules) {
    SCOPED_TRACE(e.module);
    if (!Built(e.module)) continue;
    testsupport::LoadedModule m(e.module);
    ASSERT_TRUE(m.ok()) << m.error();
    char name[64] = {0};
    ULONG len = 0;
    EXPECT_EQ(m(nullptr, MMIOM_CODEC_QUERYNAME, reinterpret_cast<CODECPARAM>(name), reinterpret_cast<CODECPARAM>(&len)),
              CODEC_OK);
    EXPECT_STREQ(name, e.name);
    EXPECT_EQ(len, strlen(e.name));
    EXPECT_EQ(m(nullptr, 0x0EC5), CODEC_ERR_UNSUPPORTED);
  }
}

TEST(ModuleExports, NothingButTheEntryAndTheLoadRoutineIsVisible) {
  for (const Expected& e : kModules) {
    SCOPED_TRACE(e.module);
    if (!Built(e.module)) continue;
    void* dl = dlopen((std::string(VURO_TEST_MODULE_DIR) + "/" + e.module + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(dl, nullptr) << dlerror();
    EXPECT_NE(dlsym(dl, testsupport::EntryNameFor(e.module)), nullptr);
    EXPECT_NE(dlsym(dl, MODULE_INITTERM_NAME), nullptr);
    // Every name is looked up in each module, whichever one defines it, and dlsym also searches
    // the libraries a module depends on. The last name is the mangled form of cvid::g_aInstances,
    // since dlsym does not know the C++ spelling.
    for (const char* internal : {"CvidDecodeFramePlain", "CvidDecodeFrameBswap", "CramDecodeFrame8",
                                 "CramDecodeFrame16", "RleDecodeFrame", "_ZN4cvid12g_aInstancesE"})
      EXPECT_EQ(dlsym(dl, internal), nullptr) << internal;
    dlclose(dl);
  }
}

}  // namespace
