// Fills and switches of the two input buffers of a channel.
#include "song_input.h"

#include <cstring>

#include "channel.h"
#include "kesta/kesta.h"
#include "log.h"
#include "qovampapi.h"
#include "rtp_packet.h"

void inputBufferInit(u8 channel) {
    if (globalShared == nullptr || channel >= QOVAMP_MAX_CHANNELS) {
        return;
    }
    // Only the counters and flags of both buffers are cleared; the data bytes stay, and a buffer
    // counts as empty by filled 0.
    for (InputBuffer& b : globalShared->channels[channel].buffers) {
        b.filled = 0;
        b.dataLength = 0;
        b.readPos = 0;
        b.lastBuffer = 0;
    }
}

void inputReadBuffer(u8 channel, u8 buffer) {
    if (globalShared == nullptr || channel >= QOVAMP_MAX_CHANNELS || buffer > 1) {
        return;
    }
    ChannelRecord& rec = globalShared->channels[channel];
    InputBuffer& b = rec.buffers[buffer];
    // Read once into a local, so the cap and the read use the same value of the shared field.
    u32 want = loadOnce(rec.bytesPerRead);
    if (want > INPUT_BUFFER_BYTES) {
        want = INPUT_BUFFER_BYTES;
    }
    u32 got = 0;
    const OsFile file = channelOwn(channel).songFile;
    // A failed read leaves the buffer's counters and flags as they were.
    if (osReadFile(file, b.data, want, &got, SONG_READ_TIMEOUT) != RESULT_SUCCESS) {
        LogFormat(LOG_ERROR, "Channel [%d]: Error in reading the file at index %d", channel,
                  buffer);
        return;
    }
    // Clamped so that want - got below never wraps.
    if (got > want) {
        got = want;
    }
    b.dataLength = got;
    // A short read is the end of the song: want 480 and got 100 give dataLength 100 and bytes
    // 100..479 set to 0xFF.
    if (got != want) {
        LogFormat(LOG_TRACE, "INFORMATION: Channel [%d] EOF", channel);
        std::memset(b.data + got, SILENCE_FILL, want - got);
        b.lastBuffer = 1;
    } else {
        b.lastBuffer = 0;
    }
    b.readPos = 0;
    b.filled = 1;
}

void toggleReadBuffer(u8 channel) {
    if (globalShared == nullptr || channel >= QOVAMP_MAX_CHANNELS) {
        return;
    }
    ChannelRecord& rec = globalShared->channels[channel];
    // Masked so any curBuffer value picks buffer 0 or 1.
    const u8 old = rec.curBuffer & 1;
    const u8 next = static_cast<u8>(old ^ 1);
    rec.curBuffer = next;
    rec.buffers[old].filled = 0;
    // The emptied buffer is refilled only while the one now current is not the song's last, so
    // nothing is read past the end of the file.
    if (rec.buffers[next].lastBuffer == 0) {
        inputReadBuffer(channel, old);
    }
}
