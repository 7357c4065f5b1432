// What the service holds of a channel (socket, song file, playlist) and the one place each is let
// go. Below the channel operations, the playlist read and the song input, which all use it.
#pragma once
#include <atomic>

#include "qovampapi.h"
#include "qxtypes.h"

enum : u16 {
    SONG_OPEN_FAILURES_PER_TICK = 8,   // song files a channel may fail to open in one tick
};

// What only the service may use of a channel. The shared block is writable by the service's
// group, so the service keeps these values in its own memory and never follows, closes, indexes
// with or sends to one read back from the block; the record's fields of the same names only show
// them.
struct ChannelOwn {
    PlaylistEntry* playlist;   // heap array; when not null it holds at least songCount entries
    u16 songCount;             // playlist entries; kept when the playlist is freed
    s32 udpSocket;             // -1 = none
    OsFile songFile;           // id 0 = none
    u16 openFailures;          // consecutive song files that failed to open; ends the tries
    bool justLoaded;           // the playlist was loaded for the play that comes next
    SockAddr destination{0, 0, 0};  // where the packets go; from the registry at the enable
    u16 srcPort = 0;           // network order; the source port, from the registry at the enable
    u16 boundPort = 0;         // network order; the port udpSocket is bound to, 0 = not bound
    // The state machine's: songs that may still fail to open in this tick (one after a load of
    // the playlist by a play), and whether a play is part way through the playlist's songs (the
    // channel IDLE at the song to try next).
    u16 openTriesLeft = SONG_OPEN_FAILURES_PER_TICK;
    bool playPending = false;
    // An enable that waits for the loader (the channel ENABLE_PENDING, its requests left for
    // later), the ticket of its load, and whether it began on a DISABLED channel.
    bool loadWaiting = false;
    u32 loadTicket = 0;
    bool enableFromDisabled = false;
    u16 rememberedSong = 0;    // currentSong when the enable began; the play it may start keeps it
    u16 localPort = 0;         // network order; the port the system chose for a bind to port 0
    u32 sendFailures = 0;      // datagrams the channel failed to send since it was set up
};

// One load of a field of the block that another process may change at any moment: a value that
// bounds a memory access is checked and used as this one value.
template <typename T>
T loadOnce(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// True when the shared block is attached and the channel is 0..2.
bool validChannel(u8 channel);
// The channel's record in the shared block; globalShared must be set and the channel 0..2.
ChannelRecord& channelRecord(u8 channel);
// The service's own values of a channel (0..2).
ChannelOwn& channelOwn(u8 channel);
// Writes the channel's own values into its record, for display.
void showChannelOwn(u8 channel);
// Writes the channel's own destination and source port into its record, for display.
void showChannelRoute(u8 channel);

// Each does nothing when the channel holds none, else releases it, marks it gone and shows that in
// the record. closeChannelSocket returns the result of osTCPClose (RESULT_SUCCESS without one).
u32 closeChannelSocket(u8 channel);
void closeChannelSongFile(u8 channel);
// songCount stays.
void freeChannelPlaylist(u8 channel);
