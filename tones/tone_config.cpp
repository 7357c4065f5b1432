// The tone server's configuration: service-wide and per-channel registry values, own address.
#include "tone_config.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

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

// Out-of-range reports made while no log module is registered (the service-wide values are read
// before it exists), written by BeldrinLogHeldReports. Main thread only.
std::vector<std::string> heldReports;
constexpr size_t HELD_REPORTS_MAX = 8;

// Reads a value into a field that holds at most `max`. 0 with *value stored; RESULT_INVALID_PARAMETER
// when absent (logged by BeldrinRegReadDword); RESULT_INVALID_DATA, reported at level 2 and *value
// untouched, when above `max`: the field keeps its default rather than a number cut to its width.
s32 RegReadField(const char* key, const char* valueName, u32 max, u32* value) {
    u32 number = 0;
    const s32 result = BeldrinRegReadDword(key, valueName, &number);
    if (result != RESULT_SUCCESS) {
        return result;
    }
    if (number > max) {
        char text[256];
        std::snprintf(text, sizeof text, "Registry value %s\\%s = %lu is out of range (0 to %lu); the default is used",
                      key, valueName, static_cast<unsigned long>(number), static_cast<unsigned long>(max));
        if (hQxuDiagHandle.load() == 0) {
            if (heldReports.size() < HELD_REPORTS_MAX) {
                heldReports.emplace_back(text);
            }
        } else {
            LogStringAdd(text, TONE_LOG_ERROR, 0);
        }
        return RESULT_INVALID_DATA;
    }
    *value = number;
    return RESULT_SUCCESS;
}

}  // namespace

void BeldrinLogHeldReports(void) {
    for (const std::string& text : heldReports) {
        LogStringAdd(text.c_str(), TONE_LOG_ERROR, 0);
    }
    heldReports.clear();
}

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
    if (RegReadField(key.c_str(), "Logging", 0xFF, &value) == 0) {
        logLevel = static_cast<u8>(value);
    }
    if (RegReadField(key.c_str(), "PageSpkr", 0xFF, &value) == 0) {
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
    if (RegReadField(key, "start", 0xFF, &value) == 0) {
        config.start = static_cast<u8>(value);
    }
    if (config.start == TONE_START_OWN_MEDIA) {
        if (BeldrinRegReadDword(key, "SourceAddress", &value) == 0) {
            config.sourceAddress = HostToNet32(value);
        }
        if (config.sourceAddress == 0) {
            config.sourceAddress = myIpAddr.load();
        }
        if (RegReadField(key, "Payload", 0xFF, &value) == 0) {
            config.payload = static_cast<u8>(value);
        }
        if (RegReadField(key, "Fpp", 0xFF, &value) == 0) {
            config.fpp = static_cast<u8>(value);
        }
        if (RegReadField(key, "ListenPort", 0xFFFF, &value) == 0) {
            config.listenPort = static_cast<u16>(value);
        }
        if (RegReadField(key, "SourcePort", 0xFFFF, &value) == 0) {
            config.sourcePort = static_cast<u16>(value);
        }
    }
    if (RegReadField(key, "ToneId", 0xFF, &value) == 0) {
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
