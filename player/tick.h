// The 30 ms tick: request intake and RTP sending for channels 0, 1 and 2.
#pragma once
#include <mutex>

#include "kesta/kesta.h"
#include "qxtypes.h"

enum : u32 {
    TICK_PERIOD_MS = 30,
    TASK_POLICY = KESTA_POLICY_FIFO,  // real-time FIFO, asked for at start-up and in every tick
    TASK_PRIORITY = 98,
    UNDERRUN_LOG_EVERY = 10,      // an underrun entry every this many underruns
    UNDERRUN_GIVE_UP = 499,       // above this many strikes the next logged underrun ends the song
    SEND_FAILURE_LOG_EVERY = 100, // a send-failure entry for the first failure and every this many
};

// Keeps the tick and the main thread's start-up enables apart: held by the tick while it serves
// the channels, by the main thread around each start-up enable and while it closes the channels
// at shutdown. Once the timer runs, the service writes channel records only under it.
extern std::mutex channelLock;

// The timer callback. Raises the calling task's scheduling, then for each channel takes up its
// request and sends one packet when it is PLAYING or PAUSED. A datagram that cannot be sent is
// counted per channel and logged at the first failure and every SEND_FAILURE_LOG_EVERY after. A channel that moves to its next song
// at the end of a song or after too many underruns sends nothing in that tick; the channels after
// it are served as in any tick.
void MultiMediaTimeRequest(u32 timerId, u32 arg);
// Takes the channel's pending request byte (an atomic exchange with ACTION_NONE, so a request
// posted meanwhile waits for the next tick) and carries out its message. While the channel's enable
// waits for its load the byte is left for a later tick: requests are carried out in their order.
void testForActionEvent(u8 channel);
