// vuro sheet: a contact sheet of evenly spaced frames.
#include <string>

#include "commands.h"
#include "console.h"
#include "counted.h"
#include "output_file.h"
#include "pipeline.h"
#include "progress.h"
#include "sheet.h"

namespace vuro::cli {

// Makes one PNG picture of thumbnails from a single movie. RunSheet checks the options and the
// target before any decoding, then passes a sheet writer to DecodeMovie, the same path that the
// decode command takes with its own writers. Warnings do not prevent the sheet, but they change
// the exit code to that of damage.
const char kSheetHelp[] =
    "usage: vuro sheet FILE -o OUT.png [--count N] [--columns C] [--width W] [--frames A:B]\n"
    "\n"
    "  -o OUT.png    the sheet, a PNG picture (a name with another extension is refused)\n"
    "  --count N     thumbnails, evenly spaced from the first to the last frame (12)\n"
    "  --columns C   thumbnails per row (4)\n"
    "  --width W     thumbnail width in pixels, at most the frame width (160)\n"
    "  --frames A:B  take the thumbnails from frames A to B only\n"
    "  -y, --overwrite     replace OUT.png if it exists (else it is refused)\n"
    "  -n, --no-overwrite  keep OUT.png if it exists, and make no sheet\n"
    "  --strict      refuse a damaged file instead of using what is there\n"
    "OUT may be - for standard output.\n";

int RunSheet(const Args& a) {
  if (a.files.size() != 1) return Usage("sheet takes one FILE", kSheetHelp);
  const std::string out = a.get("--output"), count = a.get("--count"), columns = a.get("--columns");
  const std::string width = a.get("--width"), frames = a.get("--frames");
  // Unlike decode, a sheet has no default destination, so both a missing and an empty name are
  // refused.
  if (!a.has("--output") || out.empty()) return Usage("sheet needs -o OUT.png", kSheetHelp);
  // A sheet is always PNG: a name that says otherwise would mislead whoever opens it.
  if (const std::string ext = FileExtension(out); !ext.empty() && ext != "png")
    return Usage("sheet writes PNG only: use a .png name, not " + out, kSheetHelp);
  // Options not given keep the defaults of SheetOptions, as ParseCount is then not called.
  SheetOptions sheet;
  if (!count.empty() && !ParseCount(count, 1, 1000, &sheet.thumbnails))
    return Usage("--count takes a number from 1 to 1000", kSheetHelp);
  if (!columns.empty() && !ParseCount(columns, 1, 100, &sheet.columns))
    return Usage("--columns takes a number from 1 to 100", kSheetHelp);
  if (!width.empty() && !ParseCount(width, 8, 4096, &sheet.thumbWidth))
    return Usage("--width takes a number from 8 to 4096", kSheetHelp);
  DecodeOptions options;
  if (!frames.empty() && !ParseFrameRange(frames, &options.range))
    return Usage("--frames takes A:B with A <= B, A:, :B or A", kSheetHelp);
  const std::string& input = a.files[0];
  if (const int code = ApplyOutputRules(a, a.files, kSheetHelp); code != 0) return code;
  options.salvage = !a.has("--strict");
  bool skip = false;
  // A refused or kept target is settled here, so no time is spent decoding for a sheet that will
  // not be written.
  if (const Status checked = CheckTarget(out, &skip); !checked.ok()) {
    SayError(checked.message);
    return ExitCode(checked.fault);
  }
  if (skip) {
    Say("vuro: " + out + " exists and is kept (-n); no sheet made");
    return 0;
  }
  SetCurrentFile(&input);
  // One file, so its progress index is 0. The bar needs standard error to be a terminal.
  Progress progress(1, !g_settings.quiet && isatty(2));
  if (progress.enabled())
    options.progress = [&progress](uint32_t done, uint32_t total) { progress.Update(0, done, total); };
  ModuleSet modules;
  std::unique_ptr<Writer> writer = MakeSheetWriter(out, sheet);
  DecodeReport report;
  const Status s = DecodeMovie(modules, input, *writer, options, &report);
  // The bar is taken down before messages are printed, and on each way out below.
  progress.Clear();
  SetCurrentFile(nullptr);
  // Tested before the status, so an interrupted run does not also report an error.
  if (Interrupted() != 0) return 0;  // main exits with 128 + the signal
  if (!s.ok()) {
    SayError(s.message);
    return ExitCode(s.fault);
  }
  for (const std::string& w : report.warnings) Say("vuro: warning: " + input + ": " + w);
  // The number is worked out again from the first and last frame of the report, as the range asked
  // for may differ from the one used.
  if (!g_settings.quiet)
    Say(input + ": sheet of " + Counted(SpacedFrames(report.first, report.last, sheet.thumbnails).size(), "frame") +
        " -> " + out);
  return report.warnings.empty() ? 0 : ExitCode(Fault::kDamage);
}

}  // namespace vuro::cli
