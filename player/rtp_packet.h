// RTP packets of the player: the 12-byte header and the silence payloads.
#pragma once
#include "qxtypes.h"

enum : u32 {
    RTP_HEADER_BYTES = 12,
    RTP_MAX_PAYLOAD = 240,          // the largest codec packet
    RTP_TIMESTAMP_STEP = 240,       // per packet, whatever the codec
    G723_SILENCE_BYTES = 24,
};

enum : u8 {
    RTP_FIRST_BYTE = 0x80,          // version 2, no padding, no extension, no contributing sources
    SILENCE_FILL = 0xFF,
};

// The fixed G.723.1 silence frame sent for Mode 0.
extern const u8 g723SilenceFrame[G723_SILENCE_BYTES];

// Writes the header into out[0..11]: 0x80, the payload type (marker 0), the sequence number and
// timestamp most significant byte first, synchronisation source 0.
void RtpEncodeHeader(u8* out, u8 payloadType, u16 seq, u32 timestamp);
// Writes `bytes` bytes of silence for the codec (Mode) into out: the G.723.1 frame for Mode 0,
// 0xFF otherwise. Mode 0 with another size than the frame's gets 0xFF as well.
void RtpFillSilence(u8* out, u8 codec, u32 bytes);
