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

// Every message but a pause (and the unknown ones).
bool decidesWhatPlays(u32 message) {
    switch (message) {
        case MSG_ENABLE:
        case MSG_DISABLE:
        case MSG_PLAY:
        case MSG_STOP:
        case MSG_NEXT:
        case MSG_PREVIOUS: return true;
        default: return false;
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

void logPlay(u8 channel) {
    LogFormat(LOG_TRACE, "Play Channel [%d] State=%d", channel, channelRecord(channel).state);
}

// Plays the current song of an IDLE channel. A song that fails to open moves the channel on to the
// next one, with the entries and state changes of nested next and play messages; the songs are
// tried in this loop rather than through nesting, so that a long playlist of missing files cannot
// exhaust the stack. Once the channel has used up this tick's tries it waits, IDLE at the song to
// try next, and the next tick goes on (continuePlay): so such a playlist holds no tick up. A play
// that loads the playlist again (marked changed) has the rest of the tick for one song, or a
// process marking it without pause would have it loaded for every song tried.
void playSongs(u8 channel) {
    ChannelOwn& own = channelOwn(channel);
    for (;;) {
        if (own.openTriesLeft == 0) {
            own.playPending = true;
            return;
        }
        const u32 followUp = cmdPlay(channel);
        if (followUp == FOLLOW_ENABLE) {
            own.openTriesLeft = 1;
        }
        if (followUp != FOLLOW_NEXT_SONG) {
            follow(followUp, channel);
            return;
        }
        own.openTriesLeft--;
        changeSong(channel, true);
        logPlay(channel);
    }
}

// MSG_PLAY.
void playChannel(u8 channel) {
    ChannelRecord& rec = channelRecord(channel);
    logPlay(channel);
    if (rec.state == STATE_PAUSED) {
        rec.state = STATE_PLAYING;
    } else if (rec.state == STATE_IDLE) {
        playSongs(channel);
    }
}

// Carries the channel's enable out with its load, or leaves it ENABLE_PENDING until the loader
// has read it (continuePlay goes on with it then): entries and state changes as one enable.
void carryOutEnable(u8 channel) {
    const u32 followUp = cmdEnableChannel(channel);
    if (followUp == FOLLOW_WAIT_LOAD) {
        return;
    }
    follow(followUp, channel);
    if (channelOwn(channel).enableFromDisabled) {
        Log("Enable Channel ", LOG_TRACE, 0);
    } else if (channelRecord(channel).state == STATE_DISABLED) {
        LogFormat(LOG_TRACE, "Channel %d DISABLED", channel);
    }
}

void enableChannel(u8 channel, bool fromDisabled) {
    if (!fromDisabled) {
        LogFormat(LOG_TRACE, "Enable Channel %d", channel);
    }
    channelRecord(channel).state = STATE_ENABLE_PENDING;
    channelOwn(channel).enableFromDisabled = fromDisabled;
    carryOutEnable(channel);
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
    // Every message but a pause decides anew what the channel plays: a play left part way through
    // its songs by an earlier tick ends here (a play, next or previous starts its own).
    if (decidesWhatPlays(message)) {
        channelOwn(ch).playPending = false;
    }
    if (rec.state == STATE_DISABLED) {
        if (message == MSG_ENABLE) {
            enableChannel(ch, true);
        }
        return;
    }
    switch (message) {
        case MSG_ENABLE:
            enableChannel(ch, false);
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

void continuePlay(u8 channel) {
    if (!validChannel(channel)) {
        return;
    }
    ChannelOwn& own = channelOwn(channel);
    own.openTriesLeft = SONG_OPEN_FAILURES_PER_TICK;
    if (own.loadWaiting) {
        carryOutEnable(channel);
        return;
    }
    const bool pending = own.playPending;
    own.playPending = false;
    // The play entry of this song was written when the previous one failed. A state written into
    // the block meanwhile ends the play.
    if (pending && channelRecord(channel).state == STATE_IDLE) {
        playSongs(channel);
    }
}
