// The command line's arguments: each command declares the options it takes; the options of
// every command (--help, --quiet, --verbose, --tones) are taken by all.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace vuro::cli {

// An option with a value: "--name VALUE" or "--name=VALUE"; with a short name also "-x VALUE"
// and "-xVALUE". A flag is the name alone.
struct OptionSpec {
  const char* name;      // "--format"
  char shortName = 0;    // 'o' for -o, or 0
  bool flag = false;     // takes no value: "--overwrite" or "-y" alone; has() tells
};

struct Args {
  std::vector<std::string> files;            // operands, in order; "-" and all after "--" too
  std::map<std::string, std::string> values;  // by the option's long name
  bool help = false;

  bool has(const std::string& option) const { return values.count(option) != 0; }
  // The option's value, or "" when it was not given.
  std::string get(const std::string& option) const {
    const auto it = values.find(option);
    return it == values.end() ? std::string() : it->second;
  }
};

// Parses argv[start ...] for a command taking the given options; the settings of every
// command go to g_settings. An option of another command is refused by name. False with
// *error set.
bool ParseArgs(int argc, char** argv, int start, const std::vector<OptionSpec>& options,
               const char* command, Args* args, std::string* error);

// A decimal count from lo to hi.
bool ParseCount(const std::string& text, uint32_t lo, uint32_t hi, uint32_t* value);

}  // namespace vuro::cli
