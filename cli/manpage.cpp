// Writes vuro(1) from the help texts that --help prints, so that the two never differ:
// vuro_manpage OUT.1
#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

#include "commands.h"

namespace {

using vuro::cli::Command;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line of text as roff shows it: backslashes and minus signs escaped, and no line read
// as a request.
std::string Roff(const std::string& line) {
  std::string out;
  for (const char c : line) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Help text kept as laid out, in the fixed-width font the terminal shows it in. Help lines
// are at most 78 columns; indented by 2 instead of man's usual 7, the page fits 80.
void Verbatim(std::string* page, const std::vector<std::string>& lines, size_t from) {
  while (from < lines.size() && lines[from].empty()) ++from;
  *page += ".nf\n.in 2n\n";
  for (size_t i = from; i < lines.size(); ++i) *page += lines[i].empty() ? ".sp\n" : Roff(lines[i]) + "\n";
  *page += ".in\n.fi\n";
}

// The help's usage lines: the first line and those right below it that continue it,
// another form ("       vuro ...") or the same one wrapped (indented further).
size_t UsageLines(const std::vector<std::string>& lines, std::vector<std::string>* usage) {
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    std::string l = lines[i];
    if (i == 0 && l.rfind("usage: ", 0) == 0)
      l = l.substr(7);
    else if (i > 0 && l.rfind("       vuro", 0) == 0)
      l = l.substr(7);
    else if (i > 0 && l.rfind("        ", 0) == 0 && l.find_first_not_of(' ') != std::string::npos)
      l = l.substr(7);
    else
      break;
    usage->push_back(l);
  }
  return i;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: vuro_manpage OUT.1\n");
    return 1;
  }
  std::string page = ".TH VURO 1 \"\" \"vuro " VURO_VERSION "\" \"User Commands\"\n";
  page += ".SH NAME\nvuro \\- " + Roff(vuro::cli::kSummary) + "\n";
  const std::vector<std::string> main = Lines(vuro::cli::kMainHelp);
  std::vector<std::string> synopsis;
  const size_t body = UsageLines(main, &synopsis);
  for (const Command& c : vuro::cli::Commands()) UsageLines(Lines(c.help), &synopsis);
  page += ".SH SYNOPSIS\n.nf\n.in 2n\n";
  for (const std::string& s : synopsis) page += Roff(s) + "\n";
  page += ".in\n.fi\n.SH DESCRIPTION\n";
  Verbatim(&page, main, body);
  page += ".SH COMMANDS\n";
  for (const Command& c : vuro::cli::Commands()) {
    const std::vector<std::string> lines = Lines(c.help);
    std::vector<std::string> usage;
    const size_t from = UsageLines(lines, &usage);
    page += ".SS " + Roff(usage.empty() ? std::string("vuro ") + c.name : usage[0]) + "\n";
    Verbatim(&page, lines, from);
  }
  page += ".SH SEE ALSO\nvuro help COMMAND, vuro COMMAND \\-\\-help: the same texts.\n";
  FILE* f = fopen(argv[1], "w");
  if (f == nullptr || fwrite(page.data(), 1, page.size(), f) != page.size() || fclose(f) != 0) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
