// What a frame asks of a decoder, counted from the stream itself: the units of work that
// the per-unit figures of the benchmarks divide by, so that a change in the mix of a
// workload does not pass for a change in speed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bench_support.h"

namespace bench {

// Coded units of one frame: for Cinepak the blocks written (V1 or V4; skipped blocks
// not counted), for RLE8 the codes read (runs, line ends, deltas, up to the end of
// picture). 0 for Video 1, which is not counted.
size_t CodedUnits(Codec codec, uint32_t cx, uint32_t cy, const uint8_t* data, size_t size);

}  // namespace bench
