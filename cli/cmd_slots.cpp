// vuro slots: the system-wide instance slots in use of the modules that share their table,
// who opened each and whether that process is still there; --reclaim closes the slots of
// openers that are gone.
#include <stddef.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec_driver.h"
#include "commands.h"
#include "console.h"
#include "shared_tables.h"
#include "vuro_platform.h"

namespace vuro::cli {

const char kSlotsHelp[] =
    "usage: vuro slots [--reclaim]\n"
    "Lists the instance slots in use, across all processes, of VUROMSVC and\n"
    "VURORLE, whose instance tables are system-wide: for each, the process that\n"
    "opened it and whether it is still alive (no opener is shown for slots of\n"
    "programs that do not record it), and the modules' attach count beside the\n"
    "live processes attached. Modules not loaded anywhere have none. Loads\n"
    "nothing, and never waits long for a process that holds something (a\n"
    "stopped one is named).\n"
    "  --reclaim        close the slots whose opener is gone (the next vuro that\n"
    "                   finds the table full does this too), then list\n";

namespace {

std::string ProcessText(ULONG pid) {
  char text[160] = {0};
  PlatDescribeProcess(pid, text, sizeof text);
  return text;
}

// One module's slots from the got bytes of its shared area that could be read.
template <typename Shared, typename Describe>
void PrintSlots(const char* module, bool records, ULONG got, const Shared& area, Describe describe) {
  ULONG live = 0;
  char note[512] = {0};
  const bool exists = PlatQueryAreaUsers(module, &live, note, sizeof note) != 0;
  if (got < offsetof(Shared, aInstances)) {
    if (exists && note[0] != 0)
      printf("%s: %s\n", module, note);
    else
      printf("%s: not loaded by any process\n", module);
    return;
  }
  std::vector<std::string> lines;
  ULONG gone = 0;
  for (ULONG i = 0; i < CODEC_MAX_INSTANCES; ++i) {
    if (offsetof(Shared, aInstances) + (i + 1) * sizeof area.aInstances[0] > got) break;
    if (area.aInstances[i].ulInUse == 0) continue;
    std::string line = "  handle " + std::to_string(i + 1) + ": " + describe(area.aInstances[i]);
    PLATOPENER opener{};
    if (records && PlatQueryOpener(module, i + 1, &opener) != 0) {
      if (opener.fAlive != 0) {
        line += "; opened by " + ProcessText(opener.ulPid);
      } else {
        line += "; opened by process " + std::to_string(opener.ulPid) + ", which is gone";
        ++gone;
      }
    } else {
      line += "; opener not recorded";
    }
    lines.push_back(line);
  }
  printf("%s: %zu of %u slots in use, attach count %d, %u live process%s attached\n", module, lines.size(),
         CODEC_MAX_INSTANCES, area.lAttachCount, live, live == 1 ? "" : "es");
  for (const std::string& line : lines) printf("%s\n", line.c_str());
  if (const ULONG holder = records ? PlatSemHolder(area.hmtxLock) : 0; holder != 0)
    printf("  its lock is held by %s\n", ProcessText(holder).c_str());
  if (gone != 0)
    printf("  %u slot%s of processes that are gone: `vuro slots --reclaim` closes them\n", gone, gone == 1 ? "" : "s");
}

// Closes the slots of openers that are gone in each module loaded somewhere.
int Reclaim() {
  ModuleSet modules;
  int code = 0;
  for (const CodecKind kind : {CodecKind::kVideo1, CodecKind::kRle8}) {
    const CodecInfo& codec = CodecFor(kind);
    ULONG live = 0;
    char note[512] = {0};
    // Loading a module nobody has loaded would only make its table, empty.
    if (PlatQueryAreaUsers(codec.module, &live, note, sizeof note) == 0 || live == 0) continue;
    std::vector<uint32_t> closed;
    const Status s = ReclaimSlots(modules, codec, &closed);
    if (!s.ok()) {
      SayError(s.message);
      code = std::max(code, ExitCode(s.fault));
      continue;
    }
    std::string list;
    for (const uint32_t h : closed) list += (list.empty() ? "" : ", ") + std::to_string(h);
    printf("%s: %s\n", codec.module,
           closed.empty() ? "no slot of a process that is gone"
                          : ("closed handle" + std::string(closed.size() == 1 ? " " : "s ") + list +
                             ", whose opener is gone")
                                .c_str());
  }
  return code;
}

}  // namespace

int RunSlots(const Args& a) {
  if (!a.files.empty()) return Usage("slots takes no FILE", kSlotsHelp);
  // An inspection must not hang on a process that holds something and does not let go.
  PlatSetWaitLimit(1000);
  int code = 0;
  if (a.has("--reclaim")) code = Reclaim();
  // The opener records live in the namespace's control area; one being set up by a
  // process that does not finish is said once, not waited for at every slot.
  ULONG live = 0;
  char note[512] = {0};
  const bool control = PlatQueryAreaUsers("DOSCALLS", &live, note, sizeof note) != 0;
  const bool records = control && note[0] == 0 && live != 0;
  if (control && note[0] != 0) printf("opener records: %s\n", note);
  // The contract's records give the layout of the modules' shared areas.
  CRAMSHARED cram{};
  const ULONG cramBytes = PlatPeekSharedData("VUROMSVC", &cram, sizeof cram);
  PrintSlots("VUROMSVC", records, cramBytes, cram, [](const CRAMINSTANCE& s) {
    return std::to_string(s.ulSrcWidth) + " x " + std::to_string(s.ulSrcHeight) +
           (s.fSrc16Bit != 0 ? ", 16-bit" : ", 8-bit");
  });
  RLESHARED rle{};
  const ULONG rleBytes = PlatPeekSharedData("VURORLE", &rle, sizeof rle);
  PrintSlots("VURORLE", records, rleBytes, rle, [](const RLEINSTANCE& s) {
    return std::to_string(s.ulWidth) + " x " + std::to_string(s.ulHeight);
  });
  if (FinishStandardOutput() != 0) code = std::max(code, ExitCode(Fault::kOutput));
  return code;
}

}  // namespace vuro::cli
