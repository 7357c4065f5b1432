// Timer tick: request intake and RTP sending.
#include "tick.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "channel_own.h"
#include "kesta/kesta.h"
#include "log.h"
#include "qovampapi.h"
#include "rtp_packet.h"
#include "song_input.h"
#include "state_machine.h"

std::mutex channelLock;

namespace {

// The message of a request byte; 0 for a byte without one.
u32 messageOf(u8 action) {
    switch (action) {
        case ACTION_DISABLE: return MSG_DISABLE;
        case ACTION_ENABLE: return MSG_ENABLE;
        case ACTION_PLAY: return MSG_PLAY;
        case ACTION_STOP: return MSG_STOP;
        case ACTION_PAUSE: return MSG_PAUSE;
        case ACTION_NEXT: return MSG_NEXT;
        case ACTION_PREVIOUS: return MSG_PREVIOUS;
        default: return 0;
    }
}

// Sends from the channel's own socket to its own destination, never to or from one read back
// from the block. A datagram that cannot be sent (a route gone, a full send queue) is counted, and
// logged at the first failure and every SEND_FAILURE_LOG_EVERY after, so that a channel streaming
// into nothing shows.
void sendPacket(u8 channel, const u8* packet, u32 length) {
    ChannelOwn& own = channelOwn(channel);
    u32 sent = 0;
    const u32 result = osTCPSendTo(own.udpSocket, packet, length, 0, &own.destination, &sent);
    if (result == RESULT_SUCCESS && sent == length) {
        return;
    }
    if (own.sendFailures % SEND_FAILURE_LOG_EVERY == 0) {
        LogFormat(LOG_ERROR, "ERROR: Channel (%d) - send failed, error %d (%u Failures)", channel,
                  LogResult(result), own.sendFailures + 1);
    }
    own.sendFailures++;
}

// Gives the song up: END_OF_SONG, then the next song. The channel sends nothing in this tick.
void endSong(ChannelRecord& rec, u8 channel) {
    rec.state = STATE_END_OF_SONG;
    MessageHandler(MSG_NEXT, channel, 0);
}

// Writes the RTP header of the channel's next packet; returns its payload size, or 0 when the
// channel has no size that fits a packet.
u32 startPacket(ChannelRecord& rec, u8* packet) {
    const u32 payload = loadOnce(rec.bytesPerPacket);
    if (payload == 0 || payload > RTP_MAX_PAYLOAD) {
        return 0;
    }
    RtpEncodeHeader(packet, rec.payloadType, rec.rtpSeq, rec.rtpTimestamp);
    return payload;
}

// One packet of a PLAYING channel: audio from the current buffer, or silence on underrun; or none
// when the channel moves to its next song instead.
void sendAudio(u8 channel) {
    ChannelRecord& rec = channelRecord(channel);
    u8 packet[RTP_HEADER_BYTES + RTP_MAX_PAYLOAD];
    const u32 payload = startPacket(rec, packet);
    if (payload == 0) {
        return;
    }

    InputBuffer* buffer = &rec.buffers[rec.curBuffer & 1];
    if (buffer->readPos >= buffer->dataLength) {
        if (buffer->lastBuffer == 1) {
            endSong(rec, channel);
            return;
        }
        toggleReadBuffer(channel);
        buffer = &rec.buffers[rec.curBuffer & 1];
    }
    // A buffer left over from a failed fill may hold a position of another codec's packets, and
    // the block is writable from outside: the position is checked and used as one value.
    const u32 readPos = loadOnce(buffer->readPos);
    if (buffer->filled && readPos <= INPUT_BUFFER_BYTES - payload) {
        std::memcpy(packet + RTP_HEADER_BYTES, buffer->data + readPos, payload);
        buffer->readPos = readPos + payload;
        rec.underrunStrikes = 0;
    } else {
        const u32 strikes = rec.underrunStrikes;
        if (strikes % UNDERRUN_LOG_EVERY == 0) {
            LogFormat(LOG_ERROR, "ERROR: Channel (%d) - underrun file input buffers (%d Strikes)",
                      channel, LogResult(strikes));
            if (strikes > UNDERRUN_GIVE_UP) {
                rec.underrunStrikes = strikes + 1;
                endSong(rec, channel);
                return;
            }
        }
        rec.underrunStrikes = strikes + 1;
        RtpFillSilence(packet + RTP_HEADER_BYTES, rec.codec, payload);
    }
    sendPacket(channel, packet, RTP_HEADER_BYTES + payload);
    rec.rtpSeq = static_cast<u16>(rec.rtpSeq + 1);
    rec.rtpTimestamp += RTP_TIMESTAMP_STEP;
}

// One packet of a PAUSED channel: silence with the held sequence number and timestamp.
void sendPause(u8 channel) {
    ChannelRecord& rec = channelRecord(channel);
    u8 packet[RTP_HEADER_BYTES + RTP_MAX_PAYLOAD];
    const u32 payload = startPacket(rec, packet);
    if (payload == 0) {
        return;
    }
    RtpFillSilence(packet + RTP_HEADER_BYTES, rec.codec, payload);
    sendPacket(channel, packet, RTP_HEADER_BYTES + payload);
}

}  // namespace

void testForActionEvent(u8 channel) {
    if (!validChannel(channel)) {
        return;
    }
    if (channelOwn(channel).loadWaiting) {
        return;
    }
    ChannelRecord& rec = channelRecord(channel);
    // The control tool posts from another process; taking the byte with one exchange leaves a
    // request posted while this one is carried out for the next tick.
    const u8 action = std::atomic_ref<u8>(rec.action).exchange(ACTION_NONE);
    if (action == ACTION_NONE) {
        return;
    }
    char text[LOG_TEXT_MAX + 1];
    std::snprintf(text, sizeof text, "Channel [%d] Action:%d", channel, action);
    Log(text, LOG_ERROR, 0);
    const u32 message = messageOf(action);
    if (rec.state == STATE_DISABLED) {
        if (action == ACTION_ENABLE) {
            MessageHandler(MSG_ENABLE, channel, 0);
        }
    } else if (message != 0) {
        MessageHandler(message, channel, 0);
    } else {
        LogFormat(LOG_ERROR, "%s UNKNOWN", text);
    }
}

void MultiMediaTimeRequest(u32 timerId, u32 arg) {
    (void)timerId;
    (void)arg;
    u32 result = osSetTaskPolicy(KESTA_TASK_SELF, TASK_POLICY);
    if (result != RESULT_SUCCESS) {
        LogFormat(LOG_ERROR, "Task policy not set - error %d", LogResult(result));
        return;
    }
    result = osSetTaskPriority(KESTA_TASK_SELF, TASK_PRIORITY);
    if (result != RESULT_SUCCESS) {
        LogFormat(LOG_ERROR, "Could't set the High Priority  %d ", LogResult(result));
        return;
    }
    std::lock_guard<std::mutex> hold(channelLock);
    if (globalShared == nullptr) {
        return;
    }
    // A channel that moves to its next song sends nothing in this tick, but the channels after it
    // are still served: one short or empty song must not silence the others.
    for (u8 channel = 0; channel < QOVAMP_MAX_CHANNELS; channel++) {
        continuePlay(channel);
        testForActionEvent(channel);
        const u8 state = channelRecord(channel).state;
        if (state == STATE_PLAYING) {
            sendAudio(channel);
        } else if (state == STATE_PAUSED) {
            sendPause(channel);
        }
    }
}
