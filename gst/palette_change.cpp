#include "palette_change.h"

namespace vurogst {

bool ParsePaletteChange(const uint8_t* data, size_t size, PaletteChange* change) {
  if (data == nullptr || size < 8) return false;
  const uint32_t first = data[0];
  const uint32_t count = data[1] == 0 ? 256 : data[1];
  if (data[2] != 0 || data[3] != 0) return false;
  if (size != 4 + 4 * size_t{count}) return false;
  // With first at 250 only 6 entries remain, so a count of 10 is refused.
  if (256 - first < count) return false;
  change->first = first;
  change->count = count;
  change->entries = data + 4;
  return true;
}

}  // namespace vurogst
