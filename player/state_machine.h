// The channel state machine: every change of a channel's state after start-up goes through it.
#pragma once
#include "qxtypes.h"

// Channel messages.
enum : u32 {
    MSG_ENABLE = 1315,     // (re)load the channel from the registry and its playlist
    MSG_DISABLE = 1316,    // release the channel and take it out of service
    MSG_PLAY = 1317,       // play the current song, or resume
    MSG_STOP = 1318,       // stop streaming
    MSG_PAUSE = 1319,      // pause or resume (a toggle)
    MSG_NEXT = 1322,       // go to the next song and play it
    MSG_PREVIOUS = 1323,   // go to the previous song and play it
};

// Carries one message out completely for a channel (its low 8 bits count), nested messages
// included. Unknown messages, channels above 2 and, on a DISABLED channel, every message but
// MSG_ENABLE do nothing. A play that meets songs that will not open tries at most the channel's
// tries left in this tick (one song after it loaded the playlist again) and goes on in the next
// tick (continuePlay); every message but a pause ends such a play. An enable whose load the loader
// has not read yet leaves the channel ENABLE_PENDING and goes on in a later tick (continuePlay).
// `parameter` is not used.
void MessageHandler(u32 message, u32 channel, u32 parameter);
// Called by the tick for each channel before its request: gives the channel this tick's
// SONG_OPEN_FAILURES_PER_TICK tries and goes on with a play that stopped part way through a
// playlist of songs that would not open, or with an enable that waited for its load (which it
// carries out once the loader has read it).
void continuePlay(u8 channel);
