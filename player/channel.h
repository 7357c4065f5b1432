// Channel operations carried out by the state machine: enable, disable and play.
#pragma once
#include <atomic>

#include "qovampapi.h"
#include "qxtypes.h"

// What cmdPlay asks of its caller.
enum : u32 {
    PLAY_DONE = 0,          // the play has been carried out, or has failed for good
    PLAY_NEXT_SONG = 1,     // the current song would not open: move on to the next one and play it
};

// What only the service may use of a channel. The shared block is writable by the service's
// group, so the service keeps these values in its own memory and never follows, closes or indexes
// with one read back from the block; the record's fields of the same names only show them.
struct ChannelOwn {
    PlaylistEntry* playlist;   // heap array; when not null it holds at least songCount entries
    u16 songCount;             // playlist entries; kept when the playlist is freed
    s32 udpSocket;             // -1 = none
    OsFile songFile;           // id 0 = none
};

// One load of a field of the block that another process may change at any moment: a value that
// bounds a memory access is checked and used as this one value.
template <typename T>
T loadOnce(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// The service's own values of a channel (0..2).
ChannelOwn& channelOwn(u8 channel);
// Writes the channel's own values into its record, for display.
void showChannelOwn(u8 channel);

// Start-up values of a channel record: ENABLE_REQUEST, no request, song 0, no socket, no file,
// no playlist, empty buffers, buffer 0 current. Channels above 2 are ignored.
void channelRecordInit(u8 channel);
// Loads the channel: defaults, registry values, codec settings and playlist; then plays (start 1
// and songs in the playlist) or stops. A channel without "start", or whose Mode has no codec, is
// left DISABLED.
void cmdEnableChannel(u8 channel);
// Closes the channel's socket and song file and frees its playlist; songCount and state stay.
void cmdDisableChannel(u8 channel);
// Starts the current song: socket, bind, song file, buffers, then PLAYING. A playlist marked
// changed re-enables the channel instead. PLAY_NEXT_SONG when the song file would not open and
// other songs of the playlist remain to be tried (currentSong is then as it was); PLAY_DONE
// otherwise.
u32 cmdPlay(u8 channel);
// After a failed play: closes the socket and song file and advances currentSong by one.
void HandlePlayRequestError(ChannelRecord* record, u8 channel);
