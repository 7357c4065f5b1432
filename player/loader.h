// Channel loads: what an enable reads from files, the channel's registry values and its playlist,
// read off the tick and handed to it ready. The service reads them on a loader thread; the tick
// only asks for a load and swaps it in once it is there, so its work does not grow with the files.
#pragma once
#include "playlist.h"
#include "qovampapi.h"
#include "qxtypes.h"

struct ChannelLoad {
    ChannelConfig config{};                     // defaults with the registry values over them
    u32 configRead = RESULT_INVALID_PARAMETER;  // qovamp_ReadChannelConfig's result
    PlaylistLoad playlist;   // read only when the values let the enable go on
};

// What ChannelLoadTake found.
enum : u32 {
    LOAD_READY = 0,     // *out holds the load
    LOAD_WAITING = 1,   // the loader is at it: the enable waits for a later tick
};

// Reads the channel's registry values and, when they let the enable go on ("start" present, a Mode
// with a codec), its playlist, on the calling thread. Touches neither the block nor the channel.
void ChannelLoadRead(u8 channel, ChannelLoad* out);
// Frees a load that is not handed over.
void ChannelLoadDiscard(ChannelLoad* load);

// Starts the loader thread; false when it cannot be started. Call before the timer starts.
bool LoaderStart(void);
// Ends the loader thread, once the load it is at is done, and frees every load not taken. Call
// once no tick runs.
void LoaderStop(void);

// Hands the channel's next enable a load read on the calling thread (the main thread's enables:
// read first, then handed over and carried out under channelLock, so the tick never waits for a
// file).
void ChannelLoadHand(u8 channel, ChannelLoad* load);
// The load for the channel's enable: the one handed over, else the one the loader finished for the
// enable that waits, else (no loader running) one read here. LOAD_WAITING, once the loader has been
// asked, when none is there yet.
u32 ChannelLoadTake(u8 channel, ChannelLoad* out);
