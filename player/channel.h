// Channel operations carried out by the state machine: enable, disable and play. They never send
// messages themselves: enable and play return what the state machine does next, as their last step.
#pragma once
#include "channel_own.h"
#include "qovampapi.h"
#include "qxtypes.h"

// What cmdEnableChannel and cmdPlay ask of the state machine once they have returned.
enum : u32 {
    FOLLOW_NONE = 0,        // nothing: the operation has been carried out, or has failed for good
    FOLLOW_NEXT_SONG = 1,   // the current song would not open: move on to the next one and play it
    FOLLOW_PLAY = 2,        // play the channel
    FOLLOW_STOP = 3,        // stop the channel
    FOLLOW_ENABLE = 4,      // load the channel again
    FOLLOW_WAIT_LOAD = 5,   // nothing yet: the enable waits for its load (ChannelLoadTake)
};

// Start-up values of a channel record: ENABLE_REQUEST, no request, song 0, no socket, no file,
// no playlist, empty buffers, buffer 0 current. Channels above 2 are ignored.
void channelRecordInit(u8 channel);
// Loads the channel: defaults, registry values, codec settings and playlist, from the load that
// ChannelLoadTake hands it. FOLLOW_PLAY when "start" is 1 and the playlist holds songs, FOLLOW_STOP
// otherwise; FOLLOW_NONE when the registry lacks "start", the Mode has no codec or the playlist
// file is missing (the channel is then left DISABLED); FOLLOW_WAIT_LOAD, with nothing done, while
// the load is not there yet.
u32 cmdEnableChannel(u8 channel);
// Closes the channel's socket and song file and frees its playlist; songCount and state stay.
void cmdDisableChannel(u8 channel);
// Starts the current song: socket, bind, song file, size, buffers, then PLAYING. A size that cannot
// be had (a failed query, a song of 4 GiB or more) is shown as QOVAMP_SIZE_UNKNOWN. FOLLOW_ENABLE, and
// nothing else done, for a playlist marked changed. FOLLOW_NEXT_SONG when the song file would not
// open and other songs of the playlist remain to be tried (currentSong is then as it was);
// FOLLOW_STOP when every song has failed in a row; FOLLOW_NONE otherwise.
u32 cmdPlay(u8 channel);
// After a failed play: closes the socket and song file and advances currentSong by one.
void HandlePlayRequestError(ChannelRecord* record, u8 channel);
