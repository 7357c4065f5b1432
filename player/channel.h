// Channel operations carried out by the state machine: enable, disable and play.
#pragma once
#include "qovampapi.h"
#include "qxtypes.h"

// What cmdPlay asks of its caller.
enum : u32 {
    PLAY_DONE = 0,          // the play has been carried out, or has failed for good
    PLAY_NEXT_SONG = 1,     // the current song would not open: move on to the next one and play it
};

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
