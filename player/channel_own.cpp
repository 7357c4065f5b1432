// The service's own values of each channel and their release.
#include "channel_own.h"

#include <cstdlib>

#include "kesta/kesta.h"

namespace {

// The three starting rows: no playlist, no songs, socket -1 (none), file id 0 (none), no open
// failures, not just loaded. Every later field takes its default from ChannelOwn.
ChannelOwn ownValues[QOVAMP_MAX_CHANNELS] = {
    {nullptr, 0, -1, {0, 0}, 0, false},
    {nullptr, 0, -1, {0, 0}, 0, false},
    {nullptr, 0, -1, {0, 0}, 0, false}};

}  // namespace

bool validChannel(u8 channel) {
    return globalShared != nullptr && channel < QOVAMP_MAX_CHANNELS;
}

ChannelRecord& channelRecord(u8 channel) { return globalShared->channels[channel]; }

// The modulo keeps any number inside the array, so channel 3 reaches channel 0's values. Callers
// that must refuse such numbers check validChannel first.
ChannelOwn& channelOwn(u8 channel) { return ownValues[channel % QOVAMP_MAX_CHANNELS]; }

void showChannelOwn(u8 channel) {
    if (!validChannel(channel)) {
        return;
    }
    const ChannelOwn& own = channelOwn(channel);
    ChannelRecord& rec = channelRecord(channel);
    rec.playlist = own.playlist;
    rec.songCount = own.songCount;
    rec.udpSocket = own.udpSocket;
    rec.songFile = own.songFile;
    rec.openFailures = own.openFailures;
}

void showChannelRoute(u8 channel) {
    if (!validChannel(channel)) {
        return;
    }
    const ChannelOwn& own = channelOwn(channel);
    ChannelRecord& rec = channelRecord(channel);
    rec.dstPort = own.destination.port;
    rec.dstZero = 0;
    rec.dstAddr = own.destination.addr;
    // A port the system chose for a bind to port 0 wins over the configured source port, so the
    // record shows the port in use.
    rec.srcPort = own.localPort != 0 ? own.localPort : own.srcPort;
}

u32 closeChannelSocket(u8 channel) {
    ChannelOwn& own = channelOwn(channel);
    if (own.udpSocket == -1) {
        return RESULT_SUCCESS;
    }
    const u32 closed = osTCPClose(own.udpSocket);
    // The handle and both ports are cleared even when osTCPClose fails, so a later call never
    // closes the same socket again. The failure is only passed back.
    own.udpSocket = -1;
    own.boundPort = 0;
    own.localPort = 0;
    showChannelOwn(channel);
    return closed;
}

void closeChannelSongFile(u8 channel) {
    ChannelOwn& own = channelOwn(channel);
    if (own.songFile.id != 0) {
        osCloseFile(own.songFile);
        own.songFile = OsFile{0, 0};
        showChannelOwn(channel);
    }
}

void freeChannelPlaylist(u8 channel) {
    ChannelOwn& own = channelOwn(channel);
    if (own.playlist != nullptr) {
        std::free(own.playlist);
        own.playlist = nullptr;
        showChannelOwn(channel);
    }
}
