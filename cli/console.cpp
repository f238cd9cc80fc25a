#include "console.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "args.h"
#include "codec_driver.h"
#include "output_file.h"
#include "vuro_platform.h"

namespace vuro::cli {

Settings g_settings;
std::mutex g_errMutex;

namespace {

thread_local const std::string* t_currentFile = nullptr;
thread_local uint32_t t_tones = 0;

void ToneSink(ULONG hz, ULONG ms, void*) {
  ++t_tones;
  HeardTone(hz, ms);
  if (g_settings.verbose) {
    const std::string file = t_currentFile != nullptr ? *t_currentFile + ": " : "";
    Say(file + "tone " + std::to_string(hz) + " Hz for " + std::to_string(ms) + " ms" +
        (g_settings.waitTones ? "" : " (not waited for)"));
  }
  // A signal ends the wait, so that the run stops at once.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (g_settings.waitTones && Interrupted() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_errMutex);
  fprintf(stderr, "%s\n", line.c_str());
}

void SayError(const std::string& message) { Say("vuro: " + message); }

int Usage(const std::string& message, const char* help) {
  SayError(message);
  fprintf(stderr, "%s", help);
  return ExitCode(Fault::kUsage);
}

int ApplyOutputRules(const Args& a, const std::vector<std::string>& inputs, const char* help) {
  if (a.has("--overwrite") && a.has("--no-overwrite"))
    return Usage("-y (--overwrite) and -n (--no-overwrite) contradict each other", help);
  SetOverwrite(a.has("--overwrite")      ? Overwrite::kReplace
               : a.has("--no-overwrite") ? Overwrite::kSkip
                                         : Overwrite::kRefuse);
  for (const std::string& input : inputs) ProtectInput(input);
  return 0;
}

void SetCurrentFile(const std::string* file) { t_currentFile = file; }
uint32_t TonesHeard() { return t_tones; }
void ResetTones() { t_tones = 0; }

bool SetUpPlatform(std::string* error) {
  if (const char* ns = getenv("VURO_NAMESPACE"); ns != nullptr && ns[0] != 0) {
    if (PlatSetNamespace(ns) != 0) {
      *error = std::string("VURO_NAMESPACE: \"") + ns +
               "\" is not a valid namespace (1 to 40 of A-Z a-z 0-9 _ -)";
      return false;
    }
  }
  if (const char* path = getenv("VURO_MODULE_PATH"); path != nullptr && path[0] != 0) {
    PlatSetModulePath(path);
  } else {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      std::string dir(exe, static_cast<size_t>(n));
      dir.erase(dir.find_last_of('/') + 1);
      PlatSetModulePath((dir + "../modules").c_str());
    }
  }
  PlatSetToneSink(ToneSink, nullptr);
  return true;
}

}  // namespace vuro::cli
