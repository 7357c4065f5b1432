// FUMP tone and paging administration: the frames Beldrin sends to the telephone switch over the
// signalling channel of ZRV, and the answers it reads.
//
// Every frame begins with a 12-byte header, 16-bit fields high byte first:
//   0 0x72 | 1 length | 2-3 stnx | 4-5 lad | 6-7 FF FF | 8-9 destination | 10 0x01 | 11 class
// Tone Admin Request (16 bytes): 12 command (0 register, 1 deregister) | 13 tone id | 14-15 TN as
// reported. PageSpkr Request (14 bytes): 12 0x24 | 13 mode (1 on, 0 off).
#pragma once
#include <chrono>

#include "qxresult.h"
#include "qxtypes.h"

enum : u8 {
    FUMP_FRAME_START = 0x72,          // first byte of every frame
    FUMP_TONE_ADMIN_BYTES = 16,
    FUMP_PAGE_SPKR_BYTES = 14,
    FUMP_CLASS_TONE_ADMIN = 0x47,
    FUMP_CLASS_PAGE_SPKR = 0x09,
    FUMP_PAGE_SPKR_COMMAND = 0x24,
    FUMP_TONE_REGISTER = 0,           // command of a Tone Admin Request
    FUMP_TONE_DEREGISTER = 1,
    FUMP_SPEAKER_OFF = 0,             // mode of a PageSpkr Request
    FUMP_SPEAKER_ON = 1,
    FUMP_SUB_REGISTER = 2,            // sub-command of an answer
    FUMP_SUB_DEREGISTER = 3,
};

enum : u16 {
    FUMP_DEST_TONE_ADMIN = 0xC000,
    FUMP_DEST_PAGE_SPKR = 0xC007,
    FUMP_TONE_RESPONSE_MIN_BYTES = 17, // an answer is read up to byte 16
    FUMP_DUMP_MAX_BYTES = 170,         // bytes of a received frame written in its hex dump
};

enum : u32 {
    TONE_MEDIA_CHANNEL_TYPE = 64,      // type argument of VyrMediaChannelOpen
};

// Asks ZRV for a media channel for every enabled channel, 0 to 2. 0, or the code of the first
// refused request (the channels after it are not asked for).
s32 FumpChannelInitialized(void);

// Registers the channel's tone and, for the paging channel, switches the speaker on; the channel's
// registration is then TONE_REG_SENT. Always 0; a channel above 2 is only logged.
s32 MediaChannelInitialized(u8 channel);

// Deregisters the tone of every enabled channel whose registration was sent and not refused, and
// switches the speaker off for the paging channel when its registration was sent (the speaker
// went on with it). Without a FUMP channel nothing is
// sent, and each deregistration is logged as not sent. Waits for no answer.
void ChannelTearDown(void);

// Waits until the switch has acknowledged every deregistration sent, or no answer can come any more
// (connection lost, FUMP channel closed), or `deadline` has passed.
void ToneAwaitDeregistrations(std::chrono::steady_clock::time_point deadline);

// Wakes ToneAwaitDeregistrations to look again (the connection or the FUMP channel went away).
void ToneWakeStop(void);

// Logs (level 2) every channel whose tone the switch may still hold: registration sent and neither
// refused nor its deregistration acknowledged. Their number.
u32 ToneLogRegisteredTones(void);

// Sends one Tone Admin Request; `tn` as stored in the channel's record. 0 when the library accepted
// it, RESULT_INVALID_DATA without a client address, else the library's refusal code.
s32 SwitchToneAdmin(u8 channel, u8 command, u8 toneId, u16 tn);

// Sends one PageSpkr Request with `mode`. Results as SwitchToneAdmin.
s32 PageSpkrAdmin(u8 channel, u8 mode);

// Examines one frame received on the signalling channel; answers to Tone Admin Requests are logged
// for the first channel with the answer's tone id, and move the registration of the first channel
// with that tone id that awaits the answer (a channel that is off may share the tone id).
// RESULT_INVALID_PARAMETER for a missing or empty frame and for an answer whose tone id matches no
// channel; 0 otherwise (also for frames that are no answer, or too short to be one).
s32 FumpMessageReceive(const u8* frame, u16 length);

// Writes the hex dump of the first `length` bytes (at most 170) of a frame at level 4.
void logFumpMessage(const u8* frame, u16 length);
