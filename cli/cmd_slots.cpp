// vuro slots: the system-wide instance slots in use of the modules that share their table.
#include <stddef.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "shared_tables.h"
#include "vuro_platform.h"

namespace vuro::cli {

const char kSlotsHelp[] =
    "usage: vuro slots\n"
    "Lists the instance slots in use, across all processes, of VUROMSVC and VURORLE,\n"
    "whose instance tables are system-wide. Modules not loaded anywhere have none.\n";

namespace {

// One module's slots from the got bytes of its shared area that could be read.
template <typename Shared, typename Describe>
void PrintSlots(const char* module, ULONG got, const Shared& area, Describe describe) {
  if (got < offsetof(Shared, aInstances)) {
    printf("%s: not loaded by any process\n", module);
    return;
  }
  std::vector<std::string> lines;
  for (ULONG i = 0; i < CODEC_MAX_INSTANCES; ++i) {
    if (offsetof(Shared, aInstances) + (i + 1) * sizeof area.aInstances[0] > got) break;
    if (area.aInstances[i].ulInUse == 0) continue;
    lines.push_back("  handle " + std::to_string(i + 1) + ": " + describe(area.aInstances[i]));
  }
  printf("%s: %zu of %u slots in use, attached by %d process%s\n", module, lines.size(),
         CODEC_MAX_INSTANCES, area.lAttachCount, area.lAttachCount == 1 ? "" : "es");
  for (const std::string& line : lines) printf("%s\n", line.c_str());
}

}  // namespace

int RunSlots(const Args& a) {
  if (!a.files.empty()) return Usage("slots takes no FILE", kSlotsHelp);
  // The contract's records give the layout of the modules' shared areas.
  CRAMSHARED cram{};
  const ULONG cramBytes = PlatPeekSharedData("VUROMSVC", &cram, sizeof cram);
  PrintSlots("VUROMSVC", cramBytes, cram, [](const CRAMINSTANCE& s) {
    return std::to_string(s.ulSrcWidth) + " x " + std::to_string(s.ulSrcHeight) +
           (s.fSrc16Bit != 0 ? ", 16-bit" : ", 8-bit");
  });
  RLESHARED rle{};
  const ULONG rleBytes = PlatPeekSharedData("VURORLE", &rle, sizeof rle);
  PrintSlots("VURORLE", rleBytes, rle, [](const RLEINSTANCE& s) {
    return std::to_string(s.ulWidth) + " x " + std::to_string(s.ulHeight);
  });
  fflush(stdout);
  return 0;
}

}  // namespace vuro::cli
