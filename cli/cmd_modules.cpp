// vuro modules: each codec module loaded and asked its name; and vuro --version, which
// shows the same names.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "jobs.h"
#include "codec_driver.h"
#include "pipeline.h"
#include "vuro_platform.h"

namespace vuro::cli {

const char kModulesHelp[] =
    "usage: vuro modules [--slot-wait S]\n"
    "\n"
    "  --slot-wait S seconds to wait for a lock another process holds (default 30)\n"
    "\n"
    "Loads VUROCVID, VUROMSVC and VURORLE through the module loader and shows each\n"
    "one's display name, as its name queries give it. Exit codes: 0 every module\n"
    "answered, 2 one did not load or answer, 5 a lock held by a process that does\n"
    "not let go (stopped, say) kept one from loading, 3 standard output could not\n"
    "be written.\n";

namespace {

constexpr CodecKind kKinds[] = {CodecKind::kCinepak, CodecKind::kVideo1, CodecKind::kRle8};

// The module's display name through its two name queries; a fault says why not.
Status DisplayName(ModuleSet& modules, const CodecInfo& codec, std::string* name, ULONG* length) {
  PFNCODECENTRY entry = nullptr;
  Status s = modules.Entry(codec, &entry);
  // A load held up by another process stays its own fault (exit 5), not the module's.
  if (!s.ok()) return {s.fault, "not available: " + s.message};
  *length = 0;
  const LONG rc1 = entry(nullptr, MMIOM_CODEC_QUERYNAMELENGTH, reinterpret_cast<CODECPARAM>(length), 0);
  if (rc1 != CODEC_OK || *length > 255) {
    return Status::Input("name length query failed (result " + std::to_string(rc1) + ", length " +
                         std::to_string(*length) + ")");
  }
  std::vector<char> text(*length + 1, 0);
  ULONG copied = 0;
  const LONG rc2 = entry(nullptr, MMIOM_CODEC_QUERYNAME, reinterpret_cast<CODECPARAM>(text.data()),
                         reinterpret_cast<CODECPARAM>(&copied));
  if (rc2 != CODEC_OK || copied != *length) return Status::Input("name query failed (result " + std::to_string(rc2) + ")");
  text[*length] = 0;
  *name = text.data();
  return Status::Ok();
}

}  // namespace

int RunModules(const Args& a) {
  if (!a.files.empty()) return Usage("modules takes no FILE", kModulesHelp);
  uint32_t waitMs = DriverOptions{}.slotWaitMs;
  if (const int code = ReadSlotWait(a, kModulesHelp, &waitMs); code != 0) return code;
  PlatSetWaitLimit(waitMs);
  ModuleSet modules;
  Fault worst = Fault::kNone;
  for (const CodecKind kind : kKinds) {
    const CodecInfo& codec = CodecFor(kind);
    std::string name;
    ULONG length = 0;
    const Status s = DisplayName(modules, codec, &name, &length);
    if (!s.ok()) {
      printf("%-9s %-8s %s\n", codec.module, codec.name, s.message.c_str());
      worst = std::max(worst, s.fault);
      continue;
    }
    printf("%-9s %-8s %s\n", codec.module, codec.name, name.c_str());
    if (g_settings.verbose) printf("          entry %s, name length %u\n", codec.entry, length);
  }
  if (FinishStandardOutput() != 0) worst = std::max(worst, Fault::kOutput);
  return ExitCode(worst);
}

int PrintVersion() {
  printf("vuro %s\n", VURO_VERSION);
  ModuleSet modules;
  for (const CodecKind kind : kKinds) {
    const CodecInfo& codec = CodecFor(kind);
    std::string name;
    ULONG length = 0;
    const Status s = DisplayName(modules, codec, &name, &length);
    printf("  %-9s %-8s %s\n", codec.module, codec.name, s.ok() ? name.c_str() : s.message.c_str());
  }
  return FinishStandardOutput();
}

}  // namespace vuro::cli
