/*
 * Turns a stream of decoded frames into one RGB canvas of labelled thumbnails and writes it as a
 * PNG. Begin comes first: it picks the frames, works out the grid and allocates the canvas. Frame
 * then ignores each index but the next chosen one, averages that picture down into its cell and
 * draws the frame number below. Both steps work in memory, and the output file is created, written
 * and committed only in Finish. Indexes must arrive in ascending order, because Frame compares
 * against a single position in the chosen list.
 */
#include "sheet.h"

#include <string.h>

#include <algorithm>

#include "convert.h"

namespace vuro {

namespace {

// Digits 0 to 9, five rows of three bits each, the top row first, bit 2 the left column.
constexpr uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

constexpr uint8_t kBackground[3] = {24, 24, 24};
constexpr uint8_t kLabel[3] = {240, 240, 240};
constexpr uint32_t kGap = 4;
// One picture that is kept: worth the time of a smaller file.
constexpr int kSheetPngLevel = 6;
constexpr uint32_t kFontScale = 2;
// 5 * 2 + 4 = 14 rows: ten for the digits and four spare. Frame starts the digits two rows below
// the thumbnail, which leaves two rows under them.
constexpr uint32_t kLabelHeight = 5 * kFontScale + 4;

void Fill(uint8_t* rgb, size_t pixels, const uint8_t colour[3]) {
  for (size_t i = 0; i < pixels; ++i, rgb += 3) memcpy(rgb, colour, 3);
}

class SheetWriter : public Writer {
 public:
  SheetWriter(std::string target, const SheetOptions& options)
      : target_(std::move(target)), options_(options) {}

  Status Begin(const StreamDesc& stream) override {
    bool skip = false;
    Status checked = CheckTarget(target_, &skip);
    if (!checked.ok()) return checked;
    if (skip) return Status::Usage(target_ + ": already exists");
    layout_ = stream.layout;
    chosen_ = SpacedFrames(stream.first, stream.last, std::max<uint32_t>(options_.thumbnails, 1));
    next_ = 0;
    // Never wider than the picture, so Shrink always has at least one source column for each
    // thumbnail column.
    thumbW_ = std::min(std::max<uint32_t>(options_.thumbWidth, 1), layout_.width);
    // Height in proportion, rounded to nearest in 64 bits: 320 x 180 at width 100 gives (18000 +
    // 160) / 320 = 56. A very flat picture still gets one row.
    thumbH_ = std::max<uint32_t>(
        1, static_cast<uint32_t>((uint64_t{layout_.height} * thumbW_ + layout_.width / 2) /
                                 layout_.width));
    // With fewer frames than columns the sheet narrows instead of leaving empty cells.
    columns_ = std::min<uint32_t>(std::max<uint32_t>(options_.columns, 1),
                                  static_cast<uint32_t>(chosen_.size()));
    // Rounds up, so 5 frames in 4 columns take (5 + 3) / 4 = 2 rows.
    const uint32_t rows = static_cast<uint32_t>((chosen_.size() + columns_ - 1) / columns_);
    // One gap before the first column and one after each: 4 columns of 160 give 4 + 4 * 164 = 660.
    sheetW_ = kGap + columns_ * (thumbW_ + kGap);
    sheetH_ = kGap + rows * (thumbH_ + kLabelHeight + kGap);
    // Checked in 64 bits and before the canvas is allocated.
    if (uint64_t{sheetW_} * sheetH_ * 3 > kMaxFrameBytes)
      return Status::Usage(target_ + ": the sheet would be too large; use fewer or smaller thumbnails");
    sheet_.resize(size_t{sheetW_} * sheetH_ * 3);
    Fill(sheet_.data(), size_t{sheetW_} * sheetH_, kBackground);
    rgb_.resize(RgbBytes(layout_));
    return Status::Ok();
  }

  Status Frame(uint32_t index, const uint8_t* frame) override {
    if (next_ >= chosen_.size() || chosen_[next_] != index) return Status::Ok();
    const uint32_t cell = static_cast<uint32_t>(next_++);
    ToRgb(layout_, frame, rgb_.data());
    const uint32_t cx = kGap + (cell % columns_) * (thumbW_ + kGap);
    const uint32_t cy = kGap + (cell / columns_) * (thumbH_ + kLabelHeight + kGap);
    Shrink(cx, cy);
    DrawNumber(sheet_.data(), sheetW_, sheetH_, cx, cy + thumbH_ + 2, index, kFontScale, kLabel);
    return Status::Ok();
  }

  Status Finish() override {
    Status s = file_.Create(target_);
    if (s.ok()) s = WritePngRgb(&file_, sheet_.data(), sheetW_, sheetH_, kSheetPngLevel);
    if (s.ok()) s = file_.Commit();
    return s;
  }

  void Abort() override { file_.Discard(); }

 private:
  // Box filter: each thumbnail pixel is the mean of the picture pixels it covers.
  void Shrink(uint32_t cx, uint32_t cy) {
    const uint32_t w = layout_.width, h = layout_.height;
    for (uint32_t ty = 0; ty < thumbH_; ++ty) {
      const uint32_t y0 = static_cast<uint32_t>(uint64_t{ty} * h / thumbH_);
      // At least one source row, so the divisor n below cannot be zero.
      const uint32_t y1 = std::max(y0 + 1, static_cast<uint32_t>(uint64_t{ty + 1} * h / thumbH_));
      uint8_t* out = sheet_.data() + (size_t{cy + ty} * sheetW_ + cx) * 3;
      for (uint32_t tx = 0; tx < thumbW_; ++tx, out += 3) {
        const uint32_t x0 = static_cast<uint32_t>(uint64_t{tx} * w / thumbW_);
        const uint32_t x1 =
            std::max(x0 + 1, static_cast<uint32_t>(uint64_t{tx + 1} * w / thumbW_));
        uint64_t sum[3] = {0, 0, 0};
        for (uint32_t y = y0; y < y1; ++y) {
          const uint8_t* p = rgb_.data() + (size_t{y} * w + x0) * 3;
          for (uint32_t x = x0; x < x1; ++x, p += 3) {
            sum[0] += p[0];
            sum[1] += p[1];
            sum[2] += p[2];
          }
        }
        const uint64_t n = uint64_t{y1 - y0} * (x1 - x0);
        // Adding n / 2 rounds to nearest: a sum of 7 over 4 pixels gives 9 / 4 = 2.
        for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
      }
    }
  }

  std::string target_;
  SheetOptions options_;
  FrameLayout layout_;
  std::vector<uint32_t> chosen_;
  size_t next_ = 0;
  uint32_t thumbW_ = 0, thumbH_ = 0, columns_ = 1, sheetW_ = 0, sheetH_ = 0;
  std::vector<uint8_t> sheet_;
  std::vector<uint8_t> rgb_;
  OutputFile file_;
};

}  // namespace

std::vector<uint32_t> SpacedFrames(uint32_t first, uint32_t last, uint32_t count) {
  std::vector<uint32_t> out;
  if (last < first || count == 0) return out;
  // 64 bits, so that span + 1 cannot wrap for the full 32-bit range.
  const uint64_t span = uint64_t{last} - first;
  if (span + 1 <= count) {
    for (uint64_t i = 0; i <= span; ++i) out.push_back(static_cast<uint32_t>(first + i));
    return out;
  }
  // One frame has no interval to divide, and count - 1 would be a zero divisor below.
  if (count == 1) return {first};
  // Frames 0 to 10 with count 4 give (k * 10 + 1) / 3, that is 0, 3, 7, 10. Here span is at least
  // count, so the results strictly ascend, as Frame needs.
  for (uint64_t k = 0; k < count; ++k)
    out.push_back(static_cast<uint32_t>(first + (k * span + (count - 1) / 2) / (count - 1)));
  return out;
}

uint32_t DrawNumber(uint8_t* rgb, uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                    uint32_t number, uint32_t scale, const uint8_t colour[3]) {
  const std::string digits = std::to_string(number);
  const uint32_t advance = 4 * scale;
  for (size_t d = 0; d < digits.size(); ++d) {
    const uint8_t* glyph = kDigits[digits[d] - '0'];
    // Three columns of digit and one of space per character, in 64 bits so that a large x is
    // clipped and does not wrap round.
    const uint64_t left = x + d * uint64_t{advance};
    for (uint32_t row = 0; row < 5 * scale; ++row) {
      const uint64_t py = uint64_t{y} + row;
      if (py >= height) break;
      for (uint32_t col = 0; col < 3 * scale; ++col) {
        const uint64_t px = left + col;
        if (px >= width) break;
        if ((glyph[row / scale] >> (2 - col / scale)) & 1)
          memcpy(rgb + (py * width + px) * 3, colour, 3);
      }
    }
  }
  // Leaves out the space after the last digit: three digits at scale 2 give 3 * 8 - 2 = 22.
  // Clipping does not reduce the result.
  return static_cast<uint32_t>(digits.size()) * advance - scale;
}

std::unique_ptr<Writer> MakeSheetWriter(const std::string& target, const SheetOptions& options) {
  return std::make_unique<SheetWriter>(target, options);
}

}  // namespace vuro
