// Double-buffered song input: each channel reads its song file through two InputBuffers, one being
// sent while the other holds the next stretch of the file.
#pragma once
#include "qxtypes.h"

enum : u32 {
    SONG_READ_TIMEOUT = 10,   // last argument of osReadFile for song fills
};

// Clears filled, dataLength, readPos and lastBuffer of both buffers of the channel; curBuffer and
// the data bytes stay. Channels above 2 are ignored.
void inputBufferInit(u8 channel);
// Fills one buffer (0 or 1) with up to bytesPerRead bytes of the channel's song file. A short read
// ends the song in this buffer: the rest of the fill range becomes 0xFF and lastBuffer 1. A failed
// read is logged and leaves filled, readPos and lastBuffer as they were.
void inputReadBuffer(u8 channel, u8 buffer);
// Makes the other buffer current, empties the old one and refills it unless the new one holds the
// end of the file.
void toggleReadBuffer(u8 channel);
