// The table of vuro's commands and the main help: what main() dispatches on and what the
// manual page is written from.
#include "commands.h"

namespace vuro::cli {

// Holds the main help text and the table that ties each command's name to its help, its options
// and the function that runs it. A new command needs a row in the table and a line in the help
// text, as neither is made from the other. The same goes for a new option and its command's own
// help.
const char kMainHelp[] =
    "usage: vuro COMMAND [OPTIONS] ...\n"
    "       vuro --version\n"
    "\n"
    "Commands:\n"
    "  info FILE...            codec, module, size, depth, frames, rate, duration,\n"
    "                          key frames and palette changes of each movie\n"
    "  decode FILE... -o OUT   decode frames into PNG, Y4M, raw or MD5 output\n"
    "  sheet FILE -o OUT.png   contact sheet of evenly spaced frames\n"
    "  modules                 load each codec module and show its display name\n"
    "  slots                   system-wide instance slots in use of VUROMSVC and VURORLE\n"
    "  help COMMAND            the same as vuro COMMAND --help\n"
    "  --version, -V           vuro's version and each module's display name\n"
    "\n"
    "Options of every command:\n"
    "  --quiet, -q             no progress bar and no summary lines\n"
    "  --verbose, -v           more detail, including the modules' tones (not with --quiet)\n"
    "  --tones=wait|report     wait for the modules' tones (wait) or only report them\n"
    "                          with --verbose (report, the default)\n"
    "  --help, -h              help for a command: vuro COMMAND --help\n"
    "\n"
    "Exit codes: 0 success, 1 usage (also: an output that exists or is an input),\n"
    "2 bad or unsupported input, 3 output not written, 4 decoded with damage (a file cut\n"
    "short or with a broken index, frames with data the decoder did not recognise; what\n"
    "could be decoded is written), 128+N stopped by signal N (no temporary file is left).\n"
    "Environment: VURO_MODULE_PATH (module folders, ':' separated; default: the\n"
    "modules folder beside the platform library's, build/modules or, installed,\n"
    "PREFIX/lib/vuro/modules), VURO_NAMESPACE (system-wide object namespace).\n";

// One line without a closing newline or the program's name, so whoever prints it adds them.
const char kSummary[] = "decode AVI and QuickTime movies through the Cinepak, Video 1 and RLE8 modules";

// The table is built at the first call and lives until the program ends, so pointers to its rows
// stay valid. In the option lists a name alone takes a value, a character adds the short form, and
// a final true makes a flag: {"--strict", 0, true} is a flag without a short form.
const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"info", kInfoHelp, {{"--strict", 0, true}}, RunInfo},
      {"decode", kDecodeHelp,
       {{"--output", 'o'}, {"--format"}, {"--frames"}, {"--jobs", 'j'}, {"--slot-wait"}, {"--png-level"},
        {"--overwrite", 'y', true}, {"--no-overwrite", 'n', true}, {"--strict", 0, true}},
       RunDecode},
      {"sheet", kSheetHelp,
       {{"--output", 'o'}, {"--count"}, {"--columns"}, {"--width"}, {"--frames"},
        {"--overwrite", 'y', true}, {"--no-overwrite", 'n', true}, {"--strict", 0, true}},
       RunSheet},
      {"modules", kModulesHelp, {}, RunModules},
      {"slots", kSlotsHelp, {}, RunSlots},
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
