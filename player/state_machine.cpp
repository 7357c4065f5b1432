// Channel state machine.
#include "state_machine.h"

#include "channel.h"
#include "log.h"
#include "qovampapi.h"

namespace {

// Carries out what a channel operation asked for once it returned, as a message of its own: so the
// entries and state changes are those of a message the operation had sent as its last step.
void follow(u32 followUp, u8 channel) {
    switch (followUp) {
        case FOLLOW_PLAY: MessageHandler(MSG_PLAY, channel, 0); break;
        case FOLLOW_STOP: MessageHandler(MSG_STOP, channel, 0); break;
        case FOLLOW_ENABLE: MessageHandler(MSG_ENABLE, channel, 0); break;
        default: break;
    }
}

// Stops the channel: closes its song file, and its socket unless the stop is a song change within
// a play, which keeps the socket bound for the next song.
void stopChannel(u8 channel, bool songChange) {
    ChannelRecord& rec = channelRecord(channel);
    ChannelOwn& own = channelOwn(channel);
    rec.state = STATE_STOP_REQUEST;
    if (own.udpSocket != -1 && own.songFile.id != 0) {
        if (songChange) {
            closeChannelSongFile(channel);
            LogFormat(LOG_TRACE, "Channel [%d] Stop Playing (socket kept)", channel);
        } else {
            const u32 closed = closeChannelSocket(channel);
            LogFormat(LOG_TRACE, "Channel [%d] Stop Playing (WSAcloseSocket=%4.4x)", channel, closed);
            closeChannelSongFile(channel);
        }
    } else {
        LogFormat(LOG_TRACE, "Error: Channel [%d] stop request on already closed session", channel);
        if (!songChange) {
            closeChannelSocket(channel);   // one kept through songs that would not open
        }
    }
    rec.state = STATE_IDLE;
    Log("Stop Channel ", LOG_TRACE, 0);
}

// Moves currentSong one song on or back (unchanged without songs), then stops the channel.
void changeSong(u8 channel, bool forward) {
    ChannelRecord& rec = channelRecord(channel);
    if (forward) {
        Log("Next Channel ", LOG_TRACE, 0);
    }
    const u16 count = channelOwn(channel).songCount;
    if (count > 0) {
        const u32 song = forward ? static_cast<u16>(rec.currentSong + 1u)
                                 : rec.currentSong + count - 1u;
        rec.currentSong = static_cast<u16>(song % count);
    }
    stopChannel(channel, true);
}

// MSG_PLAY. A song that fails to open asks for the next one; the songs are tried in this loop
// rather than through nested next and play messages, so a long playlist of missing files cannot
// exhaust the stack. Order, entries and outcome are those of the nested messages.
void playChannel(u8 channel) {
    ChannelRecord& rec = channelRecord(channel);
    for (;;) {
        LogFormat(LOG_TRACE, "Play Channel [%d] State=%d", channel, rec.state);
        if (rec.state == STATE_PAUSED) {
            rec.state = STATE_PLAYING;
            return;
        }
        if (rec.state != STATE_IDLE) {
            return;
        }
        const u32 followUp = cmdPlay(channel);
        if (followUp != FOLLOW_NEXT_SONG) {
            follow(followUp, channel);
            return;
        }
        changeSong(channel, true);
    }
}

void enableChannel(u8 channel) {
    ChannelRecord& rec = channelRecord(channel);
    LogFormat(LOG_TRACE, "Enable Channel %d", channel);
    rec.state = STATE_ENABLE_PENDING;
    // The enable lets go of what the channel holds, keeping a socket for the play that follows.
    follow(cmdEnableChannel(channel), channel);
    if (rec.state == STATE_DISABLED) {
        LogFormat(LOG_TRACE, "Channel %d DISABLED", channel);
    }
}

void pauseChannel(u8 channel) {
    ChannelRecord& rec = channelRecord(channel);
    LogFormat(LOG_TRACE, "Pause Channel %d", channel);
    if (rec.state == STATE_PAUSED) {
        rec.state = STATE_PLAYING;
    } else if (rec.state == STATE_PLAYING) {
        rec.state = STATE_PAUSED;
    }
}

}  // namespace

void MessageHandler(u32 message, u32 channel, u32 parameter) {
    (void)parameter;
    const u8 ch = static_cast<u8>(channel);
    if (!validChannel(ch)) {
        return;
    }
    ChannelRecord& rec = channelRecord(ch);
    if (rec.state == STATE_DISABLED) {
        if (message == MSG_ENABLE) {
            rec.state = STATE_ENABLE_PENDING;
            follow(cmdEnableChannel(ch), ch);
            Log("Enable Channel ", LOG_TRACE, 0);
        }
        return;
    }
    switch (message) {
        case MSG_ENABLE:
            enableChannel(ch);
            break;
        case MSG_DISABLE:
            rec.state = STATE_DISABLED;
            cmdDisableChannel(ch);
            LogFormat(LOG_TRACE, "Disable Channel %d", ch);
            break;
        case MSG_PLAY:
            playChannel(ch);
            break;
        case MSG_STOP:
            stopChannel(ch, false);
            break;
        case MSG_PAUSE:
            pauseChannel(ch);
            break;
        case MSG_NEXT:
            changeSong(ch, true);
            playChannel(ch);
            break;
        case MSG_PREVIOUS:
            changeSong(ch, false);
            playChannel(ch);
            break;
        default:
            break;
    }
}
