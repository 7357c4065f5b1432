// The status and RTP blocks that qovampctl prints.
#include <cstdio>

#include "qovampapi.h"
#include "qovampctl.h"
#include "qxbytes.h"

namespace {

const char* const INVALID_CHANNEL = "STATE:ERROR - INVALID CHANID\n";

// The printed name of a channel state; values without a name print as UNKNOWN.
const char* stateName(u8 state) {
    switch (state) {
        case STATE_DISABLED: return "DISABLED\n";
        case STATE_IDLE: return "IDLE\n";
        case STATE_PLAY_REQUEST: return "PLAY_REQUEST\n";
        case STATE_PLAYING: return "PLAYING\n";
        case STATE_PAUSED: return "PAUSED\n";
        case STATE_STOP_REQUEST: return "STOP_REQUEST\n";
        case STATE_STOP_AND_GO: return "STOP_AND_GO\n";
        case STATE_ENABLE_REQUEST: return "ENABLE_REQUEST\n";
        case STATE_ENABLE_PENDING: return "ENABLE_PENDING\n";
        default: return "UNKNOWN\n";
    }
}

// One "RTP_xxx:a.b.c.d PORT:nnnn" line; addr is in host order, most significant octet first.
void printEndpoint(const char* label, u32 addr, u16 port) {
    printf("%s:%s PORT:%4.4d\n", label, FormatDotted(HostToNet32(addr)).text, static_cast<int>(port));
}

}  // namespace

void printChannelStatus(u8 channel) {
    ChannelStatus status{};
    if (qovamp_QryChannelStatus(channel, &status) != RESULT_SUCCESS) {
        printf("%s", INVALID_CHANNEL);
        return;
    }
    const u8 maxChannels = globalShared != nullptr ? globalShared->maxChannels : 0;
    printf("STATE:");
    printf("%s", stateName(status.state));
    printf("CONFIG:%1.1d\n", static_cast<int>(status.configState));
    printf("CHANID:%2.2d\n", static_cast<int>(status.channel));
    printf("CURRENT_SONG:%2.2d\n", static_cast<int>(status.currentSong));
    printf("CODEC:%2.2d\n", static_cast<int>(status.codec));
    printf("STARTUP:%2.2d\n", static_cast<int>(status.autoStart));
    printf("MAX_SONG:%2.2d\n", static_cast<int>(status.songCount));
    printf("MAX_CHAN:%2.2d\n", static_cast<int>(maxChannels));
    // A time that cannot be had prints as -0001, in the line's own format.
    const long remaining = status.remaining == QOVAMP_REMAINING_UNKNOWN
                               ? -1L
                               : static_cast<long>(status.remaining);
    printf("REMAINING: %4.4ld\n", remaining);
    printf("\n");
}

void printChannelRtp(u8 channel) {
    ChannelRtpParam rtp{};
    if (qovamp_QryChannelRtpParam(channel, &rtp) != RESULT_SUCCESS) {
        printf("%s", INVALID_CHANNEL);
        return;
    }
    printEndpoint("RTP_SRC", rtp.srcAddr, rtp.srcPort);
    printEndpoint("RTP_DST", rtp.dstAddr, rtp.dstPort);
    printf("\n");
}
