// qovamp_CmdChannel: posts a channel request into the block under the named semaphore.
#include <atomic>
#include <chrono>

#include "api_internal.h"

namespace {

// Wait for the semaphore, in the platform layer's units (10 ms each).
constexpr u32 SEMAPHORE_WAIT = 10;
// After posting, the semaphore is kept for at most five pauses of one microsecond; the pause ends
// early once the service has taken the request byte. It spins on the clock: a sleep of one
// microsecond lasts 20 to 100 microseconds on Linux (timer slack, wake-up), and with the semaphore
// held that long, a few dozen tools posting at once queue past their wait and lose their posts.
constexpr auto POST_PAUSE = std::chrono::microseconds(5);

// The request byte that a command posts, or false for a command that posts none.
bool requestFor(u8 command, u8* action) {
    switch (command) {
        case CMD_ENABLE: *action = ACTION_ENABLE; return true;
        case CMD_DISABLE: *action = ACTION_DISABLE; return true;
        case CMD_PLAY: *action = ACTION_PLAY; return true;
        case CMD_PAUSE: *action = ACTION_PAUSE; return true;
        case CMD_STOP: *action = ACTION_STOP; return true;
        case CMD_SKIP_FORWARD: *action = ACTION_NEXT; return true;
        case CMD_SKIP_BACKWARD: *action = ACTION_PREVIOUS; return true;
        default: return false;
    }
}

// A play from a given track: the song before the track becomes current, so that the service's
// next-song step lands on it. Without songs the current song stays as it is.
void postTrack(ChannelRecord& rec, u16 trackIndex) {
    const u32 count = std::atomic_ref<u16>(rec.songCount).load(std::memory_order_relaxed);
    if (count != 0) {
        const u32 before = (u32{trackIndex} + count - 1) % count;
        std::atomic_ref<u16>(rec.currentSong).store(static_cast<u16>(before),
                                                    std::memory_order_relaxed);
    }
}

// Writes the command into the record; false for a command that is not valid.
bool postCommand(ChannelRecord& rec, u8 command, CmdParam param) {
    if (command == CMD_CONFIG_CHANGED) {
        std::atomic_ref<u8>(rec.configState).store(CONFIG_CHANGED);
        return true;
    }
    u8 action = ACTION_NONE;
    if (!requestFor(command, &action)) {
        return false;
    }
    if (command == CMD_PLAY && param.withTrack == 1) {
        postTrack(rec, param.trackIndex);
        action = ACTION_NEXT;
    }
    // The release store makes currentSong visible to the tick that exchanges the byte away.
    std::atomic_ref<u8>(rec.action).store(action);
    const auto end = std::chrono::steady_clock::now() + POST_PAUSE;
    while (std::atomic_ref<u8>(rec.action).load() == action &&
           std::chrono::steady_clock::now() < end) {
    }
    return true;
}

// Posts the command; a semaphore that was not had answers with the wait's result, *outNotHad true.
u32 postChannel(u8 channel, u8 command, CmdParam param, bool* outNotHad) {
    *outNotHad = false;
    qovamp_LogMsg("Cmd Attempt", API_LOG_TRACE, 0);
    if (channel >= QOVAMP_MAX_CHANNELS) {
        apiLogf(API_LOG_TRACE, 0, "Cmd Attempt- Invalid Channel Id %d", channel);
        return RESULT_INVALID_PARAMETER;
    }
    if (globalShared == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }

    const u32 created = osCreateSemaphore(QOVAMP_SEMAPHORE_NAME, 0, &Sem_Id);
    if (Sem_Id == 0) {
        qovamp_LogMsg("Failed to create the Semaphore", API_LOG_ERROR, 0);
        return created;
    }
    const u32 wait = osRequestSemaphore(Sem_Id, SEMAPHORE_WAIT);
    if (wait != RESULT_SUCCESS && wait != RESULT_ABANDONED) {
        // Not held: nothing to release.
        if (wait == RESULT_WAIT_FAILED) {
            apiLogf(API_LOG_ERROR, 0, "Wait Failed Code: %4.4x", wait);
        } else if (wait == RESULT_WAIT_TIMEOUT) {
            qovamp_LogMsg("Error: Timeout on Mutex", API_LOG_ERROR, 0);
        }
        *outNotHad = true;
        return wait;
    }

    const bool valid = postCommand(globalShared->channels[channel], command, param);
    osReleaseSemaphore(Sem_Id);
    return valid ? u32{RESULT_SUCCESS} : u32{RESULT_INVALID_PARAMETER};
}

}  // namespace

u32 qovamp_PostChannel(u8 channel, u8 command, CmdParam param) {
    bool notHad = false;
    return postChannel(channel, command, param, &notHad);
}

u32 qovamp_CmdChannel(u8 channel, u8 command, CmdParam param) {
    bool notHad = false;
    const u32 result = postChannel(channel, command, param, &notHad);
    return notHad ? u32{RESULT_SUCCESS} : result;
}
