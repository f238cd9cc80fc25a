// vuro modules: each codec module loaded and asked its name.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "codec_driver.h"

namespace vuro::cli {

const char kModulesHelp[] =
    "usage: vuro modules\n"
    "Loads VUROCVID, VUROMSVC and VURORLE through the module loader and shows each\n"
    "one's display name, as its name queries give it.\n";

int RunModules(const Args& a) {
  if (!a.files.empty()) return Usage("modules takes no FILE", kModulesHelp);
  ModuleSet modules;
  Fault worst = Fault::kNone;
  for (const CodecKind kind : {CodecKind::kCinepak, CodecKind::kVideo1, CodecKind::kRle8}) {
    const CodecInfo& codec = CodecFor(kind);
    PFNCODECENTRY entry = nullptr;
    const Status s = modules.Entry(codec, &entry);
    if (!s.ok()) {
      printf("%-9s %-8s not available: %s\n", codec.module, codec.name, s.message.c_str());
      worst = std::max(worst, s.fault);
      continue;
    }
    ULONG length = 0;
    const LONG rc1 = entry(nullptr, MMIOM_CODEC_QUERYNAMELENGTH, reinterpret_cast<CODECPARAM>(&length), 0);
    if (rc1 != CODEC_OK || length > 255) {
      printf("%-9s %-8s name length query failed (result %d, length %u)\n", codec.module,
             codec.name, rc1, length);
      worst = std::max(worst, Fault::kInput);
      continue;
    }
    std::vector<char> name(length + 1, 0);
    ULONG copied = 0;
    const LONG rc2 = entry(nullptr, MMIOM_CODEC_QUERYNAME, reinterpret_cast<CODECPARAM>(name.data()),
                           reinterpret_cast<CODECPARAM>(&copied));
    if (rc2 != CODEC_OK || copied != length) {
      printf("%-9s %-8s name query failed (result %d)\n", codec.module, codec.name, rc2);
      worst = std::max(worst, Fault::kInput);
      continue;
    }
    name[length] = 0;
    printf("%-9s %-8s %s\n", codec.module, codec.name, name.data());
    if (g_settings.verbose) printf("          entry %s, name length %u\n", codec.entry, length);
  }
  fflush(stdout);
  return ExitCode(worst);
}

}  // namespace vuro::cli
