// FUMP tone registration, paging speaker and the switch's answers.
#include "tone_fump.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "qxbytes.h"
#include "tone_config.h"
#include "tone_log.h"
#include "vyrapi/vyrapi.h"

namespace {

bool ChannelEnabled(u8 channel) { return toneGlobalData.channels[channel].start != 0; }

// Guards the changes of every channel's `registration`, so that the stop's wait for the switch's
// answers misses none (registrationCv).
std::mutex registrationLock;
std::condition_variable registrationCv;

// Moves the channel's registration from `from` to `to`; false (nothing changed) when it stands
// elsewhere: an answer nobody awaits changes nothing.
bool MoveRegistration(u8 channel, ToneRegistration from, ToneRegistration to) {
    {
        std::lock_guard<std::mutex> guard(registrationLock);
        std::atomic<u8>& state = toneGlobalData.channels[channel].registration;
        if (state != from) {
            return false;
        }
        state = to;
    }
    registrationCv.notify_all();
    return true;
}

// Moves the registration of the first channel with tone id `toneId` that stands at `from` to `to`.
// The answers name only the tone id, which a channel that is off may share with one that is on.
void MoveAwaitingRegistration(u8 toneId, ToneRegistration from, ToneRegistration to) {
    for (u8 channel = 0; channel < TONE_CHANNELS; channel++) {
        if (toneGlobalData.channels[channel].toneId == toneId && MoveRegistration(channel, from, to)) {
            return;
        }
    }
}

// Whether the switch may hold the channel's tone (a registration sent and not known released or
// refused); a deregistration under way counts.
bool MayBeRegistered(u8 state) {
    return state == TONE_REG_SENT || state == TONE_REG_HELD || state == TONE_REG_DEREG_SENT;
}

// Builds the 12-byte header and sends the frame, or refuses without a client address. `trace` is
// the level-15 text logged between the two.
s32 FumpSendFrame(u8 channel, u8* frame, u8 length, u16 destination, u8 msgClass, const char* trace) {
    const ToneClientAddress address = ToneGetClientAddress();
    if (address.lad == 0) {
        LogStringFormat(TONE_LOG_ERROR, "Channel [%d] - Cannot send message - no client address", channel);
        return RESULT_INVALID_DATA;
    }
    frame[0] = FUMP_FRAME_START;
    frame[1] = length;
    PutBe16(frame + 2, address.stnx);
    PutBe16(frame + 4, address.lad);
    frame[6] = 0xFF;
    frame[7] = 0xFF;
    PutBe16(frame + 8, destination);
    frame[10] = 0x01;
    frame[11] = msgClass;
    LogStringAdd(trace, TONE_LOG_TRACE, 0);
    const u32 result = VyrSignalingChannelDataSend(channel, toneGlobalData.fumpChannel, frame, length);
    if (result != 0) {
        LogStringFormat(TONE_LOG_ERROR, "Channel [%d] - Tx message failed", channel);
        LogSystemErrorAdd(static_cast<s32>(result));
        return static_cast<s32>(result);
    }
    return RESULT_SUCCESS;
}

// Logs the answer to a registration by its acknowledgement code.
void LogRegisterAnswer(int channel, u8 ackCode, u8 answerToneId) {
    switch (ackCode) {
    case 0:
        LogStringFormat(TONE_LOG_TRACE, "Channel [%d] - Rx TONE_REGISTER ACK ToneId=%d", channel,
                        toneGlobalData.channels[channel].toneId.load());
        break;
    case 1:
        LogStringFormat(TONE_LOG_ERROR, "Channel [%d] - Rx TONE_REGISTER NACK - Invalid TN", channel);
        break;
    case 2:
        LogStringFormat(TONE_LOG_ERROR, "Channel [%d] - Rx TONE_REGISTER NACK - Invalid ToneId", channel);
        break;
    case 3:
        LogStringFormat(TONE_LOG_ERROR, "Channel [%d] - Rx TONE_REGISTER NACK - Restricted ToneId", channel);
        break;
    case 4:
        LogStringFormat(TONE_LOG_ERROR, "Channel [%d] - Rx TONE_REGISTER NACK - ToneId (%d) already registered",
                        channel, answerToneId);
        break;
    case 5:
        LogStringFormat(TONE_LOG_ERROR, "Channel [%d] - Rx TONE_REGISTER NACK - Already registered", channel);
        break;
    default:
        LogStringFormat(TONE_LOG_ERROR, "Channel [%d] - Rx TONE_REGISTER NACK 0x%x", channel, ackCode);
        break;
    }
}

}  // namespace

s32 FumpChannelInitialized(void) {
    for (u8 channel = 0; channel < TONE_CHANNELS; channel++) {
        if (!ChannelEnabled(channel)) {
            continue;
        }
        LogStringFormat(TONE_LOG_TRACE, "Channel [%d] - Attempt to open MEDIA channel", channel);
        const u32 result = VyrMediaChannelOpen(channel, TONE_MEDIA_CHANNEL_TYPE, 0);
        if (result != 0) {
            LogStringFormat(TONE_LOG_ERROR, "Channel [%d] - Unable to open MEDIA channel", channel);
            LogSystemErrorAdd(static_cast<s32>(result));
            return static_cast<s32>(result);
        }
    }
    return RESULT_SUCCESS;
}

s32 MediaChannelInitialized(u8 channel) {
    if (channel >= TONE_CHANNELS) {
        LogStringFormat(TONE_LOG_TRACE, "Channel [%d] - Invalid Media Channel Index", channel);
        return RESULT_SUCCESS;
    }
    ToneChannelConfig& config = toneGlobalData.channels[channel];
    const s32 sent = SwitchToneAdmin(channel, FUMP_TONE_REGISTER, config.toneId, config.tn);
    // A request that timed out may still have reached the switch.
    if (sent == RESULT_SUCCESS || sent == static_cast<s32>(VYR_ERR_TIMEOUT)) {
        MoveRegistration(channel, static_cast<ToneRegistration>(config.registration.load()), TONE_REG_SENT);
    }
    if (externalSpeaker == channel) {
        PageSpkrAdmin(channel, FUMP_SPEAKER_ON);
    }
    return RESULT_SUCCESS;
}

void ChannelTearDown(void) {
    for (u8 channel = 0; channel < TONE_CHANNELS; channel++) {
        ToneChannelConfig& config = toneGlobalData.channels[channel];
        const u8 state = config.registration;
        if (!ChannelEnabled(channel) || state == TONE_REG_NONE) {
            continue;   // never registered: nothing to undo, the speaker was not switched on either
        }
        const bool registered = state == TONE_REG_SENT || state == TONE_REG_HELD;
        if (toneGlobalData.fumpChannel == 0) {
            if (registered) {
                LogStringFormat(TONE_LOG_ERROR, "Channel [%d] - ToneId %d not deregistered: no FUMP channel", channel,
                                config.toneId.load());
            }
            continue;
        }
        if (registered) {
            // Marked before it is sent, so that an answer that overtakes the send's return is taken.
            MoveRegistration(channel, static_cast<ToneRegistration>(state), TONE_REG_DEREG_SENT);
            if (SwitchToneAdmin(channel, FUMP_TONE_DEREGISTER, config.toneId, config.tn) != RESULT_SUCCESS) {
                MoveRegistration(channel, TONE_REG_DEREG_SENT, TONE_REG_HELD);
            }
        }
        if (externalSpeaker == channel) {
            PageSpkrAdmin(channel, FUMP_SPEAKER_OFF);
        }
    }
}

void ToneAwaitDeregistrations(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(registrationLock);
    registrationCv.wait_until(lock, deadline, [] {
        if (toneGlobalData.connected == 0 || toneGlobalData.fumpChannel == 0) {
            return true;  // no answer can come any more
        }
        for (const ToneChannelConfig& config : toneGlobalData.channels) {
            if (config.registration == TONE_REG_DEREG_SENT) {
                return false;
            }
        }
        return true;
    });
}

void ToneWakeStop(void) {
    { std::lock_guard<std::mutex> guard(registrationLock); }
    registrationCv.notify_all();
}

u32 ToneLogRegisteredTones(void) {
    u32 left = 0;
    for (u8 channel = 0; channel < TONE_CHANNELS; channel++) {
        const ToneChannelConfig& config = toneGlobalData.channels[channel];
        if (MayBeRegistered(config.registration)) {
            LogStringFormat(TONE_LOG_ERROR,
                            "Channel [%d] - ToneId %d may still be registered at the switch: no deregistration "
                            "was acknowledged",
                            channel, config.toneId.load());
            left++;
        }
    }
    return left;
}

s32 SwitchToneAdmin(u8 channel, u8 command, u8 toneId, u16 tn) {
    const u16 reportedTn = SwapBytes16(tn);
    u8 frame[FUMP_TONE_ADMIN_BYTES] = {};
    frame[12] = command;
    frame[13] = toneId;
    PutBe16(frame + 14, reportedTn);
    char trace[128];
    std::snprintf(trace, sizeof trace, "Channel [%d] - Tx Tone Admin Request ToneId=%d Tn=0x%4.4x Cmd=0x%2.2x",
                  channel, toneId, reportedTn, command);
    return FumpSendFrame(channel, frame, FUMP_TONE_ADMIN_BYTES, FUMP_DEST_TONE_ADMIN, FUMP_CLASS_TONE_ADMIN, trace);
}

s32 PageSpkrAdmin(u8 channel, u8 mode) {
    u8 frame[FUMP_PAGE_SPKR_BYTES] = {};
    frame[12] = FUMP_PAGE_SPKR_COMMAND;
    frame[13] = mode;
    char trace[96];
    std::snprintf(trace, sizeof trace, "Channel [%d] - Tx PageSpkr Request Mode=%d ", channel, mode);
    return FumpSendFrame(channel, frame, FUMP_PAGE_SPKR_BYTES, FUMP_DEST_PAGE_SPKR, FUMP_CLASS_PAGE_SPKR, trace);
}

s32 FumpMessageReceive(const u8* frame, u16 length) {
    if (frame == nullptr || length == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    // An answer is read up to byte 16: a shorter frame is no answer and is not read further.
    if (length < FUMP_TONE_RESPONSE_MIN_BYTES) {
        return RESULT_SUCCESS;
    }
    if (frame[0] != FUMP_FRAME_START || frame[11] != FUMP_CLASS_TONE_ADMIN ||
        GetBe16(frame + 8) != toneGlobalData.lad) {
        return RESULT_SUCCESS;
    }
    // Deliberate: dumped only above level 15, although the dump is then written at level 4.
    if (logLevel > TONE_LOG_TRACE) {
        logFumpMessage(frame, length);
    }
    const u8 toneId = frame[13];
    int channel = -1;
    for (u8 c = 0; c < TONE_CHANNELS && channel < 0; c++) {
        if (toneGlobalData.channels[c].toneId == toneId) {
            channel = c;
        }
    }
    if (channel < 0) {
        LogStringAdd("Channel [FUMP] - Unrecognized ToneId in the TONE response\r\n", TONE_LOG_ERROR, 0);
        return RESULT_INVALID_PARAMETER;
    }
    const u8 subCommand = frame[12];
    const u8 ackCode = frame[16];
    if (subCommand == FUMP_SUB_REGISTER) {
        LogRegisterAnswer(channel, ackCode, toneId);
        // Taken only while the registration awaits its answer. 5: already registered, so held.
        if (ackCode == 0 || ackCode == 5) {
            MoveAwaitingRegistration(toneId, TONE_REG_SENT, TONE_REG_HELD);
        } else if (ackCode <= 4) {
            MoveAwaitingRegistration(toneId, TONE_REG_SENT, TONE_REG_REFUSED);
        }
    } else if (subCommand == FUMP_SUB_DEREGISTER) {
        LogStringFormat(TONE_LOG_TRACE, "Channel [%d] - Rx TONE_DEREGISTER ToneId=%d AckCode=%d", channel,
                        toneGlobalData.channels[channel].toneId.load(), ackCode);
        // A refusal ends the wait too: the tone stays held.
        MoveAwaitingRegistration(toneId, TONE_REG_DEREG_SENT, ackCode == 0 ? TONE_REG_RELEASED : TONE_REG_HELD);
    } else {
        LogStringFormat(TONE_LOG_ERROR, "Channel [FUMP] - Invalid SUB_CMD (%d)", subCommand);
    }
    return RESULT_SUCCESS;
}

void logFumpMessage(const u8* frame, u16 length) {
    if (frame == nullptr || length == 0) {
        return;
    }
    const u16 count = length < FUMP_DUMP_MAX_BYTES ? length : static_cast<u16>(FUMP_DUMP_MAX_BYTES);
    static const char hexDigits[] = "0123456789ABCDEF";
    char text[3 * FUMP_DUMP_MAX_BYTES + 1];
    for (u16 i = 0; i < count; i++) {
        text[3 * i] = hexDigits[frame[i] >> 4];
        text[3 * i + 1] = hexDigits[frame[i] & 0x0F];
        text[3 * i + 2] = ' ';
    }
    text[3 * count] = '\0';
    LogStringAdd(text, TONE_LOG_DUMP, 0);
}
