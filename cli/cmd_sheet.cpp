// vuro sheet: a contact sheet of evenly spaced frames.
#include <sys/stat.h>

#include <string>

#include "commands.h"
#include "console.h"
#include "counted.h"
#include "output_file.h"
#include "pipeline.h"
#include "progress.h"
#include "sheet.h"

namespace vuro::cli {

const char kSheetHelp[] =
    "usage: vuro sheet FILE -o OUT.png [--count N] [--columns C] [--width W]\n"
    "                  [--frames A:B] [-y | -n] [--strict]\n"
    "\n"
    "  -o OUT.png    the sheet, a PNG picture (another extension is refused)\n"
    "  --count N     thumbnails, evenly spaced from the first to the last frame\n"
    "                (12; 1 to 1000, at most one per frame, with a note)\n"
    "  --columns C   thumbnails per row (4; 1 to 100)\n"
    "  --width W     thumbnail width in pixels (160; 8 to 4096, at most the frame\n"
    "                width, with a note)\n"
    "  --frames A:B  take the thumbnails from frames A to B only\n"
    "  -y, --overwrite     replace OUT.png if it exists (else it is refused)\n"
    "  -n, --no-overwrite  keep OUT.png if it exists, and make no sheet\n"
    "  --strict      refuse a damaged file instead of using what is there\n"
    "OUT may be - for standard output.\n";

int RunSheet(const Args& a) {
  if (a.files.size() != 1) return Usage("sheet takes one FILE", kSheetHelp);
  const std::string out = a.get("--output"), count = a.get("--count"), columns = a.get("--columns");
  const std::string width = a.get("--width"), frames = a.get("--frames");
  if (!a.has("--output") || out.empty()) return Usage("sheet needs -o OUT.png", kSheetHelp);
  // A sheet is always PNG: a name that says otherwise would mislead whoever opens it.
  if (const std::string ext = FileExtension(out); !ext.empty() && ext != "png")
    return Usage("sheet writes PNG only: use a .png name, not " + out, kSheetHelp);
  SheetOptions sheet;
  if (!count.empty() && !ParseCount(count, 1, 1000, &sheet.thumbnails))
    return Usage("--count takes a number from 1 to 1000", kSheetHelp);
  if (!columns.empty() && !ParseCount(columns, 1, 100, &sheet.columns))
    return Usage("--columns takes a number from 1 to 100", kSheetHelp);
  if (!width.empty() && !ParseCount(width, 8, 4096, &sheet.thumbWidth))
    return Usage("--width takes a number from 8 to 4096", kSheetHelp);
  DecodeOptions options;
  if (a.has("--frames") && !ParseFrameRange(frames, &options.range))
    return Usage("--frames takes A:B with A <= B, A:, :B or A (frames counted from 0)", kSheetHelp);
  const std::string& input = a.files[0];
  if (const int code = ApplyOutputRules(a, a.files, kSheetHelp); code != 0) return code;
  options.salvage = !a.has("--strict");
  bool skip = false;
  if (const Status checked = CheckTarget(out, &skip); !checked.ok()) {
    SayError(checked.message);
    return ExitCode(checked.fault);
  }
  if (skip) {
    Say("vuro: " + out + " exists and is kept (-n); no sheet made");
    return 0;
  }
  SetCurrentFile(&input);
  Progress progress(1, !g_settings.quiet && isatty(2));
  if (progress.enabled())
    options.progress = [&progress](uint32_t done, uint32_t total) { progress.Update(0, done, total); };
  ModuleSet modules;
  std::unique_ptr<Writer> writer = MakeSheetWriter(out, sheet);
  DecodeReport report;
  const Status s = DecodeMovie(modules, input, *writer, options, &report);
  progress.Clear();
  SetCurrentFile(nullptr);
  // The sheet is one file: a run that stops leaves none of it, and says so.
  const std::string notWritten = "vuro: " + input + ": " + out + " not written (a single-file output is kept only whole)";
  struct stat st;
  const bool aFile = out != "-" && (stat(out.c_str(), &st) != 0 || S_ISREG(st.st_mode));  // not a device
  if (Interrupted() != 0) {
    if (aFile && report.framesWritten != 0) Say(notWritten);
    return 0;  // main exits with 128 + the signal
  }
  if (!s.ok()) {
    SayError(s.message);
    if (aFile && s.fault == Fault::kOutput) Say(notWritten);
    return ExitCode(s.fault);
  }
  for (const std::string& w : report.warnings) Say("vuro: warning: " + input + ": " + w);
  // What was asked for but could not be: said, not silently changed.
  const size_t made = SpacedFrames(report.first, report.last, sheet.thumbnails).size();
  if (made < sheet.thumbnails)
    Say("vuro: note: " + input + ": " + Counted(made, "thumbnail") + ", not " + std::to_string(sheet.thumbnails) +
        ": the frames " + std::to_string(report.first) + " to " + std::to_string(report.last) + " are all there are");
  if (report.layout.width < sheet.thumbWidth)
    Say("vuro: note: " + input + ": thumbnails " + std::to_string(report.layout.width) + " pixels wide, not " +
        std::to_string(sheet.thumbWidth) + ": no wider than the frames");
  if (!g_settings.quiet) Say(input + ": sheet of " + Counted(made, "frame") + " -> " + out);
  return report.warnings.empty() ? 0 : ExitCode(Fault::kDamage);
}

}  // namespace vuro::cli
