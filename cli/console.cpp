#include "console.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
thread_local std::string* t_sink = nullptr;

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
  // Sleeping in 10 ms steps lets a signal cut a long tone short; without waitTones the loop body
  // never runs.
  while (g_settings.waitTones && Interrupted() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

void SetMessageSink(std::string* sink) { t_sink = sink; }

void Say(const std::string& line) {
  // No lock is needed here, because the pointer belongs to this thread; two threads must not be
  // given the same string.
  if (t_sink != nullptr) {
    *t_sink += line + "\n";
    return;
  }
  std::lock_guard<std::mutex> lock(g_errMutex);
  fprintf(stderr, "%s\n", line.c_str());
}

void SayError(const std::string& message) { Say("vuro: " + message); }

std::string HelpCommand(const char* help) {
  static const char kPrefix[] = "usage: vuro ";
  const std::string text = help;
  // sizeof counts the terminating zero, so the prefix compared is 12 characters long.
  if (text.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return "";
  const size_t end = text.find_first_of(" \n", sizeof kPrefix - 1);
  // If no space or newline follows, end is npos and the length is still huge, so substr takes the
  // rest of the text.
  return text.substr(sizeof kPrefix - 1, end - (sizeof kPrefix - 1));
}

int Usage(const std::string& message, const char* help) {
  SayError(message);
  const std::string command = HelpCommand(help);
  // COMMAND is the placeholder of a general usage line, not something a user could type, so it
  // gets the general hint.
  Say(command.empty() || command == "COMMAND" ? "Try 'vuro --help'" : "Try 'vuro " + command + " --help'");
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

std::string WithoutPath(const std::string& path, const std::string& message) {
  if (message.compare(0, path.size() + 2, path + ": ") == 0) return message.substr(path.size() + 2);
  return message;
}

namespace {
std::atomic<bool> g_stdoutFailed{false};
}  // namespace

void SayStandardOutputFault(int err) {
  StopIfStandardOutputClosed(err);
  if (g_stdoutFailed.exchange(true)) return;
  SayError(std::string("standard output: write failed") + (err != 0 ? ": " + std::string(strerror(err)) : ""));
}

bool StandardOutputFailed() { return g_stdoutFailed.load(); }

int FinishStandardOutput() {
  errno = 0;
  const bool flushFailed = fflush(stdout) != 0;
  const int err = errno;
  if (!flushFailed && ferror(stdout) == 0 && !StandardOutputFailed()) return 0;
  // An earlier write may have failed and this flush not: its errno is gone by now.
  SayStandardOutputFault(flushFailed ? err : 0);
  return ExitCode(Fault::kOutput);
}

std::string FileExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "a.b/movie" gives "", while "a.b/movie.AVI"
  // gives "avi".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return ext;
}

unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Only the pointer is kept, so the string must stay alive until another pointer or null replaces
// it.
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
  // Otherwise the loader's own default: the modules folder beside the platform library's
  // folder, build/modules in the build tree and LIBDIR/vuro/modules installed.
  if (const char* path = getenv("VURO_MODULE_PATH"); path != nullptr && path[0] != 0) PlatSetModulePath(path);
  PlatSetToneSink(ToneSink, nullptr);
  return true;
}

}  // namespace vuro::cli
