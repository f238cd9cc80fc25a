// What an element learns of its stream from the movie file itself, read with our own
// readers: which of the buffers the demuxer hands on are palette changes, each frame's
// own number, and the colours in force at every point of the stream.
//
// avidemux gives every chunk of the stream (frames and palette changes alike) a buffer
// whose offset is the chunk's entry number in the stream, and a timestamp slot of its own;
// nothing else tells a palette change from a frame. The file's chunk list does.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "codec_contract.h"
#include "movie_reader.h"

namespace vurogst {

class StreamMap {
 public:
  // Reads the video stream's chunk list and palette changes from the AVI file at path.
  // False, with *error saying why, for a file that cannot be read so, or that is not AVI
  // (no other container hands palette changes on).
  bool Load(const std::string& path, std::string* error);

  const vuro::VideoStreamInfo& video() const { return video_; }
  uint64_t entries() const { return sizes_.size(); }
  // Whether entry e (an entry of the file: e < entries()) is a palette change.
  bool IsPaletteChange(uint64_t e) const;
  uint32_t Size(uint64_t e) const { return sizes_[e]; }
  // The frames before entry e: entry e's frame number when it is a frame, the next
  // frame's when it is a palette change. Any e, also past the end.
  uint64_t FramesBefore(uint64_t e) const;
  // The number of the first frame after entry e that the demuxer hands on: empty frames
  // (no buffer comes for them) are passed over, so that a frame lasts through them.
  uint64_t NextFrameWithData(uint64_t e) const;
  // Frame n's entry: n plus the palette changes before it. Any n, also past the end.
  uint64_t EntryOfFrame(uint64_t n) const;
  // The colours in force at entry e: the stream's own with every change before e applied.
  // False where the file's palette history was not kept (more changes than kept).
  bool PaletteAt(uint64_t e, std::array<RGB2, 256>* palette) const;
  bool AnyPaletteChange() const { return !changes_.empty(); }
  uint64_t frames() const { return sizes_.size() - changes_.size(); }
  // The file's key frames (with data: an empty frame is no place to start) at or before,
  // and at or after, frame n; false when there is none, or the file marks none (a file
  // without an index).
  bool KeyFrameAtOrBefore(uint64_t n, uint64_t* key) const;
  bool KeyFrameAtOrAfter(uint64_t n, uint64_t* key) const;

  // The palette history keeps a copy of the colours after each change, up to this many
  // bytes; beyond, PaletteAt refuses the entries after the last kept copy.
  static constexpr size_t kHistoryBytes = size_t{16} << 20;

 private:
  vuro::VideoStreamInfo video_;
  std::array<RGB2, 256> initial_{};
  std::vector<uint32_t> sizes_;
  std::vector<uint64_t> changes_;  // entry numbers of the palette changes, in stream order
  std::vector<uint64_t> keys_;     // frame numbers of the key frames, when the file marks them
  // The colours after each of the first changes, as long as they fit kHistoryBytes.
  std::vector<std::array<RGB2, 256>> after_;
};

}  // namespace vurogst
