// RTP header encoding, field by field, and the silence payloads.
#include "rtp_packet.h"

#include <cstring>

#include "codec.h"
#include "qxbytes.h"

const u8 g723SilenceFrame[G723_SILENCE_BYTES] = {
    0xf0, 0x3a, 0xbe, 0x06, 0x0a, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30,
    0x46, 0xbf, 0xdb, 0x43, 0x29, 0x2b, 0xf4, 0xd0, 0xc5, 0x02, 0x00, 0x00,
};

void RtpEncodeHeader(u8* out, u8 payloadType, u16 seq, u32 timestamp) {
    if (out == nullptr) {
        return;
    }
    out[0] = RTP_FIRST_BYTE;
    // The mask keeps the marker bit, the top bit of this byte, at 0 whatever payloadType holds:
    // 0x88 is written as 0x08.
    out[1] = static_cast<u8>(payloadType & 0x7F);
    PutBe16(out + 2, seq);
    PutBe32(out + 4, timestamp);
    PutBe32(out + 8, 0);
}

void RtpFillSilence(u8* out, u8 codec, u32 bytes) {
    if (out == nullptr) {
        return;
    }
    // Both tests are needed: the frame is copied only when exactly its 24 bytes are asked, so a
    // G.723 call of any other size gets the 0xFF fill.
    if (codec == CODEC_G723 && bytes == G723_SILENCE_BYTES) {
        std::memcpy(out, g723SilenceFrame, G723_SILENCE_BYTES);
    } else {
        // The caller must provide `bytes` writable bytes at out.
        std::memset(out, SILENCE_FILL, bytes);
    }
}
