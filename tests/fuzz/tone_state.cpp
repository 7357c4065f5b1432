// The tone server's state for its fuzz targets.
#include "tone_state.h"

#include <cstring>

#include "vyrapi_double.h"
#include "platform_double.h"
#include "tone_config.h"
#include "tone_log.h"

namespace qxfuzz {

// The input is read in a fixed order that must match TONE_STATE_BYTES: 4 for the address, 1 and 1
// for the levels, 12 per channel (1+2+4+2+1+1+1), then 2, 2, 2 and 1. A short input reads as zeros
// from where it ends.
void ToneStateFrom(ByteReader& input) {
    LogFileRelease();
    qxdouble::reset();
    vyrdouble::reset();
    vyrdouble::notePlatformCalls(false);
    std::memset(toneGlobalData.serviceName, 0, sizeof toneGlobalData.serviceName);
    // The name field is zeroed first, so every byte after the copied name is zero.
    std::strcpy(toneGlobalData.serviceName, "Beldrin");
    toneGlobalData.lastResult = 0;
    exitRequested = 0;
    myIpAddr = input.u32();
    logLevel = input.u8();
    // Only values 0 to 3 are kept, and each channel's start only 0 to 2.
    externalSpeaker = static_cast<u8>(input.u8() % 4);
    for (ToneChannelConfig& c : toneGlobalData.channels) {
        c.start = static_cast<u16>(input.u8() % 3);
        c.tn = 0;
        c.listenPort = input.u16();
        c.sourceAddress = input.u32();
        c.sourcePort = input.u16();
        c.payload = input.u8();
        c.fpp = input.u8();
        c.toneId = input.u8();
    }
    toneGlobalData.connected = 1;
    toneGlobalData.fumpChannel = input.u16();
    const u16 lad = input.u16();
    const u16 stnx = input.u16();
    ToneSetClientAddress(lad, stnx);
    // A byte of 6 gives 6 % 4 = 2, so "VyrMediaChannelQuery" is refused with 1462. A byte of 0 or
    // 4 leaves every request to the double's default.
    const u32 refusal = input.u8() % 4u;
    if (refusal != 0) {
        // Every request of one kind refused, with a code of its own.
        static const char* const OPS[] = {"VyrSignalingChannelDataSend", "VyrMediaChannelQuery",
                                           "VyrMediaChannelConfigure"};
        vyrdouble::setResult(OPS[refusal - 1], 1460 + refusal);
    }
    LogFileReset();
}

}  // namespace qxfuzz
