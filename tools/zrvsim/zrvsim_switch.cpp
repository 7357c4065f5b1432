// The switch behind the signalling channel: answers each Tone Admin Request with a tone response.
#include "zrvsim.h"

u16 ZrvToneAnswer(const ZrvScenario& scenario, const u8* frame, u16 length, u8* answer) {
    // A Tone Admin Request: 0x72, length 16, class 0x47 at byte 11, command 0 or 1 at byte 12.
    if (frame == nullptr || length < 16 || frame[0] != 0x72 || frame[1] != 16 || frame[11] != 0x47 ||
        frame[12] > 1) {
        return 0;
    }
    const bool reg = frame[12] == 0;
    const u8 toneId = frame[13];
    const u8 out[17] = {
        0x72, 17,
        frame[2], frame[3],      // the client's STNX, as sent
        0xC0, 0x00,              // from tone administration
        0xFF, 0xFF,
        frame[4], frame[5],      // to the client's LAD, as sent
        0x01, 0x47,
        u8(reg ? 2 : 3),         // sub-command: answer to a registration or a deregistration
        toneId,
        frame[14], frame[15],    // TN
        reg ? scenario.registerAck[toneId] : scenario.deregisterAck[toneId],
    };
    for (u16 i = 0; i < sizeof(out); ++i) answer[i] = out[i];
    return sizeof(out);
}
