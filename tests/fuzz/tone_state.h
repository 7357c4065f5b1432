// The tone server's state for its fuzz targets: a clean start, then a state read from the input.
#pragma once
#include "fuzz_support.h"

namespace qxfuzz {

// Bytes of the input that ToneStateFrom reads.
constexpr size_t TONE_STATE_BYTES = 4 + 1 + 1 + 3 * 12 + 2 + 2 + 2 + 1;

// Platform doubles, media-services library double and every global of the tone server back to
// process start, the log module registered; then the logging level, the paging channel, each
// channel's values, the signalling channel and the client address are taken from the input
// (TONE_STATE_BYTES bytes), and the library double refuses one kind of request when the
// input says so.
void ToneStateFrom(ByteReader& input);

}  // namespace qxfuzz
