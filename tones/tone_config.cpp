// The tone server's configuration: service-wide and per-channel registry values, own address.
#include "tone_config.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "kesta/kesta.h"
#include "qxbytes.h"
#include "qxushared/qxushared.h"

ToneGlobalData toneGlobalData;
u8 externalSpeaker = TONE_NO_SPEAKER;
std::atomic<u8> exitRequested{0};
std::atomic<u32> myIpAddr{0};

static_assert(std::atomic<u8>::is_always_lock_free, "exitRequested is set from a signal handler");

namespace {

// Held while `lad` and `stnx` of toneGlobalData are written or read as a pair; never held across a
// call into a library.
std::mutex clientAddressLock;

// Key of one channel: "\Services\Beldrin\Parameters\NN".
void ChannelKey(char (&key)[64], u8 channel) {
    std::snprintf(key, sizeof key, "\\Services\\Beldrin\\Parameters\\%2.2d", channel);
}

}  // namespace

void ToneSetClientAddress(u16 lad, u16 stnx) {
    std::lock_guard<std::mutex> guard(clientAddressLock);
    toneGlobalData.lad = lad;
    toneGlobalData.stnx = stnx;
}

ToneClientAddress ToneGetClientAddress(void) {
    std::lock_guard<std::mutex> guard(clientAddressLock);
    return ToneClientAddress{toneGlobalData.lad, toneGlobalData.stnx};
}

s32 BeldrinRegReadDword(const char* key, const char* valueName, u32* value) {
    if (key == nullptr || valueName == nullptr || value == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    u32 number = 0;
    if (QxuGetRegEntryInt("", key, valueName, &number) == 0) {
        *value = number;
        return RESULT_SUCCESS;
    }
    LogStringFormat(TONE_LOG_ERROR, "Failed to Read the QxuGetRegEntry %s\\%s\n", key, valueName);
    return RESULT_INVALID_PARAMETER;
}

s32 BeldrinGetSystemConfig(const char* serviceName) {
    if (serviceName == nullptr) {
        return RESULT_SUCCESS;
    }
    const std::string key = std::string("\\Services\\") + serviceName + "\\Parameters";
    u32 value = 0;
    if (BeldrinRegReadDword(key.c_str(), "Logging", &value) == 0) {
        logLevel = static_cast<u8>(value);
    }
    if (BeldrinRegReadDword(key.c_str(), "PageSpkr", &value) == 0) {
        externalSpeaker = static_cast<u8>(value);
    }
    return RESULT_SUCCESS;
}

s32 BeldrinReadConfig(ToneChannelConfig& config, u8 channel) {
    if (channel >= TONE_CHANNELS) {
        return RESULT_INVALID_PARAMETER;
    }
    char key[64];
    ChannelKey(key, channel);

    // A channel without "start" is off; its probe is silent and nothing else is read.
    u32 value = 0;
    if (QxuGetRegEntryInt("", key, "start", &value) != 0) {
        config.start = 0;
        return RESULT_SUCCESS;
    }
    if (myIpAddr.load() == 0) {
        BeldrinReadMyIpAddress();
    }
    config.fpp = TONE_DEFAULT_FPP;
    config.payload = TONE_DEFAULT_PAYLOAD;
    config.listenPort = static_cast<u16>(TONE_DEFAULT_LISTEN_PORT + 2 * channel);
    config.sourcePort = static_cast<u16>(TONE_DEFAULT_SOURCE_PORT + 2 * channel);
    config.sourceAddress = myIpAddr.load();
    config.toneId = channel;
    config.start = 0;

    // Deliberate: "start" is read again, and each value absent below is logged as an error
    // although it has a default.
    if (BeldrinRegReadDword(key, "start", &value) == 0) {
        config.start = static_cast<u8>(value);
    }
    if (config.start == TONE_START_OWN_MEDIA) {
        if (BeldrinRegReadDword(key, "SourceAddress", &value) == 0) {
            config.sourceAddress = HostToNet32(value);
        }
        if (config.sourceAddress == 0) {
            config.sourceAddress = myIpAddr.load();
        }
        if (BeldrinRegReadDword(key, "Payload", &value) == 0) {
            config.payload = static_cast<u8>(value);
        }
        if (BeldrinRegReadDword(key, "Fpp", &value) == 0) {
            config.fpp = static_cast<u8>(value);
        }
        if (BeldrinRegReadDword(key, "ListenPort", &value) == 0) {
            config.listenPort = static_cast<u16>(value);
        }
        if (BeldrinRegReadDword(key, "SourcePort", &value) == 0) {
            config.sourcePort = static_cast<u16>(value);
        }
    }
    if (BeldrinRegReadDword(key, "ToneId", &value) == 0) {
        config.toneId = static_cast<u8>(value);
    }
    return RESULT_SUCCESS;
}

void BeldrinReadMyIpAddress(void) {
    if (myIpAddr.load() != 0) {
        return;
    }
    char hostName[256] = {};
    if (osTCPGetHostName(hostName, 255) != 0) {
        LogStringAdd("Error has occured in reading the Hostname", TONE_LOG_ERROR, 0);
        return;
    }
    hostName[255] = '\0';
    LogStringFormat(TONE_LOG_TRACE, "The host name is %s", hostName);
    OsHostEntry entry = {};
    const u32 result = osGetHostByName(hostName, &entry);
    if (result != 0) {
        LogStringFormat(TONE_LOG_ERROR, "An error has occured in reading the address (0x%2.2x)\n", result);
        return;
    }
    const u32 address = GetHost32(entry.firstAddr);
    // The configuration response may have stored ZRV's address during the lookup: that one stays.
    u32 unknown = 0;
    myIpAddr.compare_exchange_strong(unknown, address);
}

void BeldrinSetMyIpAddr(u32 address) { myIpAddr = address; }

s32 BeldrinRegWriteDword(const char* key, const char* valueName, u32 value) {
    if (key == nullptr || valueName == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    return static_cast<s32>(QxuSetRegEntryInt("", key, valueName, value));
}

s32 BeldrinRegWrite(u8 channel, const char* valueName, u32 value) {
    if (channel >= TONE_CHANNELS) {
        return RESULT_INVALID_PARAMETER;
    }
    char key[64];
    ChannelKey(key, channel);
    return BeldrinRegWriteDword(key, valueName, value);
}
