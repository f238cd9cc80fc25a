// The table of vuro's commands and the main help: what main() dispatches on and what the
// manual page is written from.
#include "commands.h"

namespace vuro::cli {

const char kMainHelp[] =
    "usage: vuro COMMAND [OPTIONS] ...\n"
    "       vuro --version\n"
    "\n"
    "Commands:\n"
    "  info FILE...           codec, module, size, depth, frames, rate, duration,\n"
    "                         key frames and palette changes of each movie\n"
    "  decode FILE... -o OUT  decode frames into PNG, Y4M, raw, MD5 or framemd5\n"
    "                         output\n"
    "  check FILE...          decode every frame, write nothing, say whether each\n"
    "                         movie is sound\n"
    "  sheet FILE -o OUT.png  contact sheet of evenly spaced frames\n"
    "  modules                load each codec module and show its display name\n"
    "  slots                  system-wide instance slots in use of VUROMSVC and\n"
    "                         VURORLE and who opened each (--reclaim closes those\n"
    "                         whose opener is gone)\n"
    "  help COMMAND           the same as vuro COMMAND --help\n"
    "  --version, -V          vuro's version and each module's display name\n"
    "\n"
    "Options of every command:\n"
    "  --quiet, -q            no progress bar and no summary lines\n"
    "  --verbose, -v          more detail, including the modules' tones (not with\n"
    "                         --quiet)\n"
    "  --tones=wait|report    wait for the modules' tones (wait) or only report\n"
    "                         them with --verbose (report, the default)\n"
    "  --help, -h             help for a command: vuro COMMAND --help\n"
    "\n"
    "Exit codes: 0 success, 1 usage (also: an output that exists or is an input),\n"
    "2 bad or unsupported input, 3 output not written, 4 decoded with damage (a\n"
    "file cut short or with a broken index, a bad palette-change record, frames\n"
    "with data the decoder did not recognise; what could be decoded is written),\n"
    "5 no instance to be had (all 16 slots in use for the whole --slot-wait, or\n"
    "a lock held by a process that does not let go; the message names it),\n"
    "128+N stopped by signal N (no temporary file is left; PNG frames already\n"
    "complete are kept); 141, SIGPIPE, also when the reader of standard output\n"
    "goes away (vuro ... | head): a quiet stop, nothing said.\n"
    "Environment: VURO_MODULE_PATH (module folders, ':' separated; default: the\n"
    "modules folder beside the platform library's, build/modules or, installed,\n"
    "PREFIX/" VURO_INSTALL_MODULE_DIR "),\n"
    "VURO_NAMESPACE (system-wide object namespace), XDG_RUNTIME_DIR (a folder\n"
    "of one's own: the system-wide objects are made in its vuro folder, where\n"
    "no other user can make a name, not in /dev/shm).\n";

// One line without a closing newline or the program's name, so whoever prints it adds them.
const char kSummary[] = "decode AVI and QuickTime movies through the Cinepak, Video 1 and RLE8 modules";

const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"info", kInfoHelp, {{"--strict", 0, true}, {"--json", 0, true}}, RunInfo},
      {"decode", kDecodeHelp,
       {{"--output", 'o'}, {"--format"}, {"--frames"}, {"--jobs", 'j'}, {"--slot-wait"}, {"--png-level"},
        {"--overwrite", 'y', true}, {"--no-overwrite", 'n', true}, {"--strict", 0, true}},
       RunDecode},
      {"check", kCheckHelp, {{"--json", 0, true}, {"--jobs", 'j'}, {"--slot-wait"}}, RunCheck},
      {"sheet", kSheetHelp,
       {{"--output", 'o'}, {"--count"}, {"--columns"}, {"--width"}, {"--frames"},
        {"--overwrite", 'y', true}, {"--no-overwrite", 'n', true}, {"--strict", 0, true}},
       RunSheet},
      {"modules", kModulesHelp, {{"--slot-wait"}}, RunModules},
      {"slots", kSlotsHelp, {{"--reclaim", 0, true}}, RunSlots},
  };
  return kCommands;
}

// Compares whole names, case included, so "dec" does not find decode. Returns a pointer into the
// table, which the caller must not free, or null for an unknown name.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : Commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace vuro::cli
