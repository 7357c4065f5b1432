// Channel queries: status and RTP parameters, read from the block without the semaphore.
#include "api_internal.h"
#include "qxbytes.h"

namespace {

// The remaining time counts the RTP timestamp as bytes played at this rate.
constexpr u32 BYTES_PER_SECOND = 8000;

}  // namespace

u32 qovamp_QryChannelStatus(u8 channel, ChannelStatus* out) {
    if (channel >= QOVAMP_MAX_CHANNELS || out == nullptr || globalShared == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    const ChannelRecord& rec = globalShared->channels[channel];
    out->channel = channel;
    out->state = rec.state;
    out->currentSong = rec.currentSong;
    out->songCount = rec.songCount;
    out->configState = rec.configState;
    out->codec = rec.codec;
    out->autoStart = rec.autoStart;
    const u32 fileSize = rec.fileSize;
    const u32 timestamp = rec.rtpTimestamp;
    if (fileSize == QOVAMP_SIZE_UNKNOWN) {
        out->remaining = QOVAMP_REMAINING_UNKNOWN;
    } else {
        out->remaining = fileSize >= timestamp ? (fileSize - timestamp) / BYTES_PER_SECOND : 1;
    }
    return RESULT_SUCCESS;
}

u32 qovamp_QryChannelRtpParam(u8 channel, ChannelRtpParam* out) {
    if (channel >= QOVAMP_MAX_CHANNELS || out == nullptr || globalShared == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    const ChannelRecord& rec = globalShared->channels[channel];
    out->srcAddr = NetToHost32(globalShared->myAddress);
    out->srcPort = NetToHost16(rec.srcPort);
    out->zero1 = 0;
    out->dstAddr = NetToHost32(rec.dstAddr);
    out->dstPort = NetToHost16(rec.dstPort);
    out->zero2 = 0;
    out->fpp = rec.fpp;
    out->codec = rec.codec;
    return RESULT_SUCCESS;
}
