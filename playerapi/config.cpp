// Registry parameters of the player: service-wide values and each channel's values and defaults.
#include <cstdio>
#include <cstring>

#include "api_internal.h"
#include "qxbytes.h"

namespace {

// Default ports of channel 0; each further channel adds CHANNEL_PORT_STEP to both.
constexpr u16 DEFAULT_DST_PORT = 2216;
// Each further channel adds the step to both ports: channel 2 has a step of 8, so source 2226 and
// destination 2224.
constexpr u16 DEFAULT_SRC_PORT = 2218;
constexpr u16 CHANNEL_PORT_STEP = 4;
constexpr u8 DEFAULT_FPP = 3;
constexpr u8 DEFAULT_CODEC = 2;   // G.711 mu-law

}  // namespace

// A null service name returns success and reads nothing. Logging is read before the block is
// checked, so logLevel can be set even when the library is not attached.
u32 qovamp_SystemConfig(const char* serviceName) {
    if (serviceName == nullptr) {
        return RESULT_SUCCESS;
    }
    char key[API_TEXT_LEN];
    std::snprintf(key, sizeof key, API_SERVICE_KEY_FORMAT, serviceName);

    u32 value = 0;
    // The range 0..255 makes the u8 cast lossless; an absent or out-of-range value leaves logLevel
    // as it was.
    if (regReadDwordInRange(key, "Logging", 0, REG_U8_MAX, &value) == RESULT_SUCCESS) {
        logLevel = static_cast<u8>(value);
    }
    if (globalShared == nullptr) {
        return RESULT_SUCCESS;
    }
    // The block's 200 bytes are under what a registry text needs, so the read is always refused
    // and the fixed directory is what the block gets.
    regReadString(key, "DataPath", globalShared->dataPath, DATA_PATH_LEN);
    // snprintf cuts the path to DATA_PATH_LEN - 1 characters and always ends it with a terminator.
    std::snprintf(globalShared->dataPath, DATA_PATH_LEN, "%s", QOVAMP_DATA_PATH_REGISTRY);

    // Set before the read so that an absent or out-of-range MaxChannels leaves one channel. Zero
    // is inside the accepted range and is stored as it is.
    globalShared->maxChannels = 1;
    if (regReadDwordInRange(key, "MaxChannels", 0, QOVAMP_MAX_CHANNELS, &value) ==
        RESULT_SUCCESS) {
        qovamp_LogMsg("Read success", API_LOG_TRACE, 0);
        globalShared->maxChannels = static_cast<u8>(value);
    } else {
        qovamp_LogMsg("Read Failed", API_LOG_TRACE, 0);
    }
    return RESULT_SUCCESS;
}

void qovamp_ChannelDefaults(u8 channel, u32 myAddress, ChannelConfig* out) {
    if (channel >= QOVAMP_MAX_CHANNELS || out == nullptr) {
        return;
    }
    // The channel check above keeps the step small: at most 4 times the highest channel index.
    const u16 step = static_cast<u16>(CHANNEL_PORT_STEP * channel);
    *out = ChannelConfig{};
    out->state = STATE_IDLE;
    out->autoStart = 0;
    out->codec = DEFAULT_CODEC;
    out->fpp = DEFAULT_FPP;
    // Ports are stored in network byte order; the address below is stored as it was passed in.
    out->srcPort = HostToNet16(static_cast<u16>(DEFAULT_SRC_PORT + step));
    out->dstPort = HostToNet16(static_cast<u16>(DEFAULT_DST_PORT + step));
    out->dstAddr = myAddress;
}

u32 qovamp_ReadChannelConfig(u8 channel, const char* serviceName, ChannelConfig* config) {
    if (channel >= QOVAMP_MAX_CHANNELS || serviceName == nullptr || config == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    char key[API_TEXT_LEN];
    std::snprintf(key, sizeof key, API_CHANNEL_KEY_FORMAT, serviceName, channel);
    config->state = STATE_IDLE;

    // "start" decides whether the channel is in service: a number out of range is there, and
    // leaves the channel stopped (its default) rather than cut to one that plays.
    u32 value = 0;
    // With no readable "start", the channel is DISABLED and the other values are never read, so
    // the rest of *config keeps what the caller put there.
    if (regReadDword(key, "start", &value) != RESULT_SUCCESS) {
        config->state = STATE_DISABLED;
        return RESULT_INVALID_PARAMETER;
    }
    if (regReadDwordInRange(key, "start", 0, REG_U8_MAX, &value) == RESULT_SUCCESS) {
        config->autoStart = static_cast<u8>(value);
    }
    if (regReadDwordInRange(key, "SourcePort", 0, REG_U16_MAX, &value) == RESULT_SUCCESS) {
        config->srcPort = HostToNet16(static_cast<u16>(value));
    }
    if (regReadDwordInRange(key, "DestinationPort", 0, REG_U16_MAX, &value) == RESULT_SUCCESS) {
        config->dstPort = HostToNet16(static_cast<u16>(value));
    }
    // Read without a range because it fills all 32 bits; it is converted to network order like the
    // ports.
    if (regReadDword(key, "DestinationAddress", &value) == RESULT_SUCCESS) {
        config->dstAddr = HostToNet32(value);
    }
    if (regReadDwordInRange(key, "Mode", 0, REG_U8_MAX, &value) == RESULT_SUCCESS) {
        config->codec = static_cast<u8>(value);
    }
    if (regReadDwordInRange(key, "Fpp", 0, REG_U8_MAX, &value) == RESULT_SUCCESS) {
        config->fpp = static_cast<u8>(value);
    }
    // Success even when some values are absent or out of range; those fields keep their earlier
    // contents.
    return RESULT_SUCCESS;
}

void qovamp_ShowChannelConfig(u8 channel, const ChannelConfig* config) {
    if (channel >= QOVAMP_MAX_CHANNELS || globalShared == nullptr || config == nullptr) {
        return;
    }
    ChannelRecord& rec = globalShared->channels[channel];
    // Only these seven fields are written; the record's other fields stay as they were.
    rec.state = config->state;
    rec.autoStart = config->autoStart;
    rec.codec = config->codec;
    rec.fpp = config->fpp;
    rec.srcPort = config->srcPort;
    rec.dstPort = config->dstPort;
    rec.dstAddr = config->dstAddr;
}

u32 qovamp_ReadConfig(u8 channel, const char* serviceName) {
    if (channel >= QOVAMP_MAX_CHANNELS || serviceName == nullptr || globalShared == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    // Absent values keep what the record holds, normally its defaults.
    const ChannelRecord& rec = globalShared->channels[channel];
    ChannelConfig config{rec.state, rec.autoStart, rec.codec, rec.fpp, rec.srcPort, rec.dstPort,
                         rec.dstAddr};
    const u32 result = qovamp_ReadChannelConfig(channel, serviceName, &config);
    // The record is written even on failure, so a missing "start" leaves the channel DISABLED in
    // the block with its other fields unchanged.
    qovamp_ShowChannelConfig(channel, &config);
    return result;
}

void qovamp_SetDefaults(u8 channel) {
    if (channel >= QOVAMP_MAX_CHANNELS || globalShared == nullptr) {
        return;
    }
    // Fully set by qovamp_ChannelDefaults, because the same channel check has already passed
    // above.
    ChannelConfig config;
    qovamp_ChannelDefaults(channel, globalShared->myAddress, &config);
    qovamp_ShowChannelConfig(channel, &config);
    ChannelRecord& rec = globalShared->channels[channel];
    // These are fields that ChannelConfig does not carry: no socket, no pending configuration
    // change, and the first song.
    rec.udpSocket = -1;
    rec.configState = CONFIG_NONE;
    rec.currentSong = 0;
}
