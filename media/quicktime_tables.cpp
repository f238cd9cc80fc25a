// The played track's sample tables: their sizes checked at the open, then 'stsc',
// 'stco'/'co64', 'stsz' and 'stss' walked together, entry by entry, each through a window
// of its own; and the timing from 'stts'.
#include <numeric>

#include "quicktime_internal.h"

namespace vuro::qt {


bool Reader::ParseTable(const Atom& stbl, FourCC type, uint32_t headerBytes, uint32_t stride, Table* t) {
  bool found = false;
  if (!FindChild(stbl, type, &t->atom, &found)) return false;
  t->present = found;
  if (!found) return true;
  // Version and flags, then the entry count (the last word of the table's header).
  if (t->atom.dataSize() < headerBytes) {
    return Fail(t->Name() + " is too short (" + Num(t->atom.dataSize()) + " bytes of data, needs " +
                Num(headerBytes) + ")");
  }
  uint8_t h[12];
  if (!ReadAt(t->atom.data(), h, headerBytes)) return false;
  t->count = Be32(h + headerBytes - 4);
  t->stride = stride;
  t->first = t->atom.data() + headerBytes;
  if (stride != 0 && (t->atom.dataSize() - headerBytes) / stride < t->count) {
    return Fail(t->Name() + " claims " + Num(t->count) + " entries, more than its " + Num(t->atom.dataSize()) +
                " bytes hold");
  }
  return true;
}

bool Reader::Entry(const Table& t, TableWindow& w, uint32_t index, const uint8_t** e) {
  const uint64_t end = t.first + static_cast<uint64_t>(t.count) * t.stride;
  return file_->TableBytes(w, t.first + static_cast<uint64_t>(index) * t.stride, end, t.stride, e) ||
         Fail(file_->error());
}


bool Reader::ParseTiming(const Table& stts, uint32_t timescale) {
  timing_.timescale = timescale;
  if (!stts.present) return true;
  TableWindow w(kTableWindowBytes);
  uint64_t samples = 0, total = 0;
  bool any = false;
  for (uint32_t i = 0; i < stts.count; ++i) {
    const uint8_t* e;
    if (!Entry(stts, w, i, &e)) return false;
    const uint32_t count = Be32(e), delta = Be32(e + 4);
    if (count == 0) continue;
    if (!any || delta < timing_.minDuration) timing_.minDuration = delta;
    if (!any || delta > timing_.maxDuration) timing_.maxDuration = delta;
    any = true;
    samples += count;
    const uint64_t add = static_cast<uint64_t>(count) * delta;
    total = UINT64_MAX - total < add ? UINT64_MAX : total + add;
  }
  timing_.totalDuration = total;
  timing_.variable = any && timing_.minDuration != timing_.maxDuration;
  info_.variableFrameDurations = timing_.variable;
  if (!any || timescale == 0) return true;
  // Frames per second = rate / scale: timescale over the duration of a frame (on average,
  // when the durations vary).
  // Durations that add up past 64 bits leave no average to give: the rate stays unknown.
  if (timing_.variable && total == UINT64_MAX) return true;
  uint64_t rate = timescale;
  // The average rounded to the nearest, without adding to a total that may be near 2^64.
  const uint64_t rest = total % samples;
  uint64_t scale = timing_.variable ? total / samples + (rest >= samples - samples / 2) : timing_.minDuration;
  if (scale == 0) return true;
  const uint64_t g = std::gcd(rate, scale);
  rate /= g;
  scale /= g;
  if (scale > UINT32_MAX) return true;
  info_.rate = static_cast<uint32_t>(rate);
  info_.scale = static_cast<uint32_t>(scale);
  return true;
}

bool Reader::EnterStscEntry(uint32_t index) {
  const uint8_t* e;
  if (!Entry(stsc_, stscWindow_, index, &e)) return false;
  const uint32_t first = Be32(e);
  const uint32_t perChunk = Be32(e + 4);
  const uint32_t description = Be32(e + 8);
  const std::string where = stsc_.Name() + ": entry " + Num(index);
  if (index == 0 && first != 1) return Fail(where + " starts at chunk " + Num(first) + ", not at chunk 1");
  if (description == 0 || description > descriptions_) {
    return Fail(where + " names sample description " + Num(description) + ", but 'stsd' holds " +
                Num(descriptions_) + " (counted from 1)");
  }
  cur_.stscEntry = index;
  cur_.perChunk = perChunk;
  cur_.nextFirst = UINT64_MAX;
  if (index + 1 < stsc_.count) {
    const uint8_t* n;
    if (!Entry(stsc_, stscWindow_, index + 1, &n)) return false;
    const uint32_t next = Be32(n);
    if (next <= first) {
      return Fail(stsc_.Name() + ": entry " + Num(index + 1) + " starts at chunk " + Num(next) +
                  ", not after entry " + Num(index) + " (chunk " + Num(first) + ")");
    }
    cur_.nextFirst = next;
  }
  return true;
}

// Moves to the next chunk that holds samples.
bool Reader::NextChunk() {
  do {
    if (cur_.inChunk) {
      ++cur_.chunk;
    } else {
      cur_.inChunk = true;
      cur_.chunk = 0;
      if (!EnterStscEntry(0)) return false;
    }
    if (cur_.chunk >= stco_.count) {
      return Fail(stsc_.Name() + " and " + stco_.Name() + " place only " + Num(cur_.sample) + " of the " +
                  Num(stsz_.count) + " samples of " + stsz_.Name() + " in its " + Num(stco_.count) + " chunks");
    }
    // Chunks count from 1 in 'stsc'.
    while (static_cast<uint64_t>(cur_.chunk) + 1 >= cur_.nextFirst) {
      if (!EnterStscEntry(cur_.stscEntry + 1)) return false;
    }
    cur_.leftInChunk = cur_.perChunk;
  } while (cur_.leftInChunk == 0);
  const uint8_t* e;
  if (!Entry(stco_, stcoWindow_, cur_.chunk, &e)) return false;
  cur_.chunkPos = stco_.stride == 8 ? Be64(e) : Be32(e);
  return true;
}

bool Reader::Next(MovieChunk* chunk) {
  if (!failed_ && !cutShort_ && cur_.sample >= stsz_.count && damage_.cut.happened)
    damage_.cut.framesBefore = cur_.sample;  // every sample was there, in a file that claims more
  if (failed_ || cutShort_ || cur_.sample >= stsz_.count) return false;
  if (!cur_.started) {
    cur_.started = true;
    if (stss_.present && stss_.count > 0) {
      const uint8_t* e;
      if (!Entry(stss_, stssWindow_, 0, &e)) return false;
      cur_.nextSync = Be32(e);
      if (cur_.nextSync == 0) return Fail(stss_.Name() + ": entry 0 names sample 0 (they count from 1)");
    }
  }
  if (cur_.leftInChunk == 0 && !NextChunk()) return false;
  uint32_t size = fixedSize_;
  if (size == 0) {
    const uint8_t* e;
    if (!Entry(stsz_, stszWindow_, cur_.sample, &e)) return false;
    size = Be32(e);
  }
  const uint64_t offset = cur_.chunkPos;
  if (offset > size_ || size_ - offset < size) {
    const std::string what = "sample " + Num(cur_.sample) + " (chunk " + Num(cur_.chunk + 1) + " of " +
                             stco_.Name() + ") of " + Num(size) + " bytes at offset " + Num(offset) +
                             " lies past the end of the file (" + Num(size_) + " bytes)";
    if (options_.salvage) {
      cutShort_ = true;
      damage_.cut = MovieDamage::Event{true, offset, cur_.sample, what};
      return false;
    }
    return Fail(what);
  }
  bool key = true;
  if (stss_.present) {
    const uint32_t number = cur_.sample + 1;
    key = number == cur_.nextSync;
    if (key) {
      cur_.lastSync = cur_.nextSync;
      cur_.nextSync = 0;
      if (++cur_.stssEntry < stss_.count) {
        const uint8_t* e;
        if (!Entry(stss_, stssWindow_, cur_.stssEntry, &e)) return false;
        cur_.nextSync = Be32(e);
        if (cur_.nextSync <= cur_.lastSync) {
          return Fail(stss_.Name() + ": entry " + Num(cur_.stssEntry) + " (sample " + Num(cur_.nextSync) +
                      ") does not come after entry " + Num(cur_.stssEntry - 1) + " (sample " + Num(cur_.lastSync) +
                      ")");
        }
      }
    } else if (cur_.nextSync != 0 && cur_.nextSync < number) {
      return Fail(stss_.Name() + ": entry " + Num(cur_.stssEntry) + " (sample " + Num(cur_.nextSync) +
                  ") does not come after entry " + Num(cur_.stssEntry - 1));
    }
  }
  cur_.chunkPos = offset + size;
  --cur_.leftInChunk;
  ++cur_.sample;
  chunk->kind = MovieChunk::kFrame;
  chunk->offset = offset;
  chunk->size = size;
  chunk->keyframe = key;
  return true;
}

}  // namespace vuro::qt
