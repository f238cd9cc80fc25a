/*
 * Sorts the arguments after a command into files, option values and global settings. ParseArgs
 * tries the built-in options first, then the command's own: flags, short options with a value,
 * long options with a value. For an argument that fits none, OwnerOf searches the other commands,
 * so that the error can name the right one. On failure, what was already stored stays in place.
 */
#include "args.h"

#include <string.h>

#include "commands.h"
#include "console.h"
#include "pipeline.h"

namespace vuro::cli {

namespace {

bool IsShort(const std::string& arg, char name) { return name != 0 && arg.size() >= 2 && arg[0] == '-' && arg[1] == name; }

// Whether arg names the option, as "--name", "--name=...", or "-x..." for its short name.
bool Names(const OptionSpec& o, const std::string& arg) {
  if (IsShort(arg, o.shortName)) return true;
  const size_t n = strlen(o.name);
  return arg.compare(0, n, o.name) == 0 && (arg.size() == n || arg[n] == '=');
}

// The command (other than this one) that takes the option arg names, for the message.
const char* OwnerOf(const std::string& arg, const char* command) {
  for (const Command& c : Commands()) {
    // ParseArgs accepts a flag only without a value, so --flag=1 gets here even for the command's
    // own flag; without this skip the message would name the same command twice.
    if (strcmp(c.name, command) == 0) continue;
    for (const OptionSpec& o : c.options) {
      if (Names(o, arg)) return c.name;
    }
  }
  return nullptr;
}

}  // namespace

bool ParseArgs(int argc, char** argv, int start, const std::vector<OptionSpec>& options,
               const char* command, Args* a, std::string* error) {
  bool onlyFiles = false;
  for (int i = start; i < argc; ++i) {
    const std::string arg = argv[i];
    if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
      a->files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyFiles = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      a->help = true;
      continue;
    }
    if (arg == "--quiet" || arg == "-q") {
      g_settings.quiet = true;
      continue;
    }
    if (arg == "--verbose" || arg == "-v") {
      g_settings.verbose = true;
      continue;
    }
    // The prefix test also catches --tones= and misspellings such as --tonesX; v stays empty for
    // them and the check below rejects them.
    if (arg.rfind("--tones", 0) == 0) {
      std::string v;
      if (arg.size() > 8 && arg[7] == '=') {
        v = arg.substr(8);
      } else if (arg == "--tones" && i + 1 < argc) {
        v = argv[++i];
      }
      if (v != "wait" && v != "report") {
        *error = "--tones takes wait or report";
        return false;
      }
      g_settings.waitTones = v == "wait";
      continue;
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& o : options) {
      // IsShort also accepts -xyz, so the size test keeps short flags exact; joined ones are not
      // split.
      if (o.flag && (arg == o.name || (o.shortName != 0 && arg.size() == 2 && IsShort(arg, o.shortName)))) {
        a->values[o.name] = "";
        spec = &o;
        break;
      }
    }
    for (const OptionSpec& o : options) {
      if (spec != nullptr || o.flag) continue;
      if (IsShort(arg, o.shortName)) {
        spec = &o;
        if (arg.size() > 2) {
          a->values[o.name] = arg.substr(2);
        } else if (i + 1 < argc) {
          // Takes the next argument as it stands, even if it begins with a dash, and steps i past
          // it.
          a->values[o.name] = argv[++i];
        } else {
          *error = arg + " needs a value";
          return false;
        }
        break;
      }
    }
    for (size_t k = 0; spec == nullptr && k < options.size(); ++k) {
      const OptionSpec& o = options[k];
      if (o.flag) continue;
      const size_t n = strlen(o.name);
      if (arg.compare(0, n, o.name) != 0) continue;
      if (arg.size() == n) {
        if (i + 1 >= argc) {
          *error = arg + " needs a value";
          return false;
        }
        a->values[o.name] = argv[++i];
      } else if (arg[n] == '=') {
        a->values[o.name] = arg.substr(n + 1);
      } else {
        // With --sizes=3, the name --size matches as a prefix only, so a longer name later in the
        // list still gets its turn.
        continue;
      }
      spec = &o;
    }
    if (spec == nullptr) {
      const char* owner = OwnerOf(arg, command);
      *error = owner != nullptr ? arg + " is an option of " + owner + ", not of " + command
                                : "unknown option " + arg;
      return false;
    }
  }
  // One cannot have less output and more at once.
  if (g_settings.quiet && g_settings.verbose) {
    *error = "--quiet and --verbose cannot be used together";
    return false;
  }
  return true;
}

// Both bounds are inclusive, and value is written only on success, so a default set by the caller
// survives bad input.
bool ParseCount(const std::string& text, uint32_t lo, uint32_t hi, uint32_t* value) {
  uint32_t v = 0;
  if (!ParseDecimal(text, &v) || v < lo || v > hi) return false;
  *value = v;
  return true;
}

}  // namespace vuro::cli
