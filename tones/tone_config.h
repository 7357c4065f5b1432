// The tone server's state record and globals, filled from the registry and the host name.
//
// Threads: the main thread reads the configuration after the connection to ZRV is open, while the
// media-services library's callback may already run; the callback later writes the signalling
// channel, the client address and each channel's TN, which the main thread reads at shutdown. So
// every field that both threads touch is a std::atomic, and `lad` and `stnx` are also written and
// read as a pair under one lock (ToneSetClientAddress, ToneGetClientAddress). Fields written once
// before the connection opens (`serviceName`, `logLevel`, `externalSpeaker`) and `lastResult`
// (callback only) are plain.
#pragma once
#include <atomic>

#include "qxresult.h"
#include "qxtypes.h"
#include "tone_log.h"

enum : u32 {
    TONE_CHANNELS = 3,                // channels 0, 1 and 2
    TONE_NO_SPEAKER = 0xFF,           // externalSpeaker: no paging channel
    TONE_DEFAULT_PAYLOAD = 2,
    TONE_DEFAULT_FPP = 3,
    TONE_DEFAULT_LISTEN_PORT = 2216,  // + 2 x channel
    TONE_DEFAULT_SOURCE_PORT = 2218,  // + 2 x channel
    TONE_START_OWN_MEDIA = 2,         // the "start" value that makes the media values count
};

// Where a channel's tone stands at the switch, as far as Beldrin knows. The callback moves it on a
// registration and on the switch's answers; the main thread on the deregistration at the stop.
enum ToneRegistration : u8 {
    TONE_REG_NONE = 0,       // no registration sent
    TONE_REG_SENT,           // registration sent, no answer yet: may be registered
    TONE_REG_HELD,           // the switch acknowledged it (or answered that it was already)
    TONE_REG_REFUSED,        // the switch refused it: nothing to deregister
    TONE_REG_DEREG_SENT,     // deregistration sent, no acknowledgement yet
    TONE_REG_RELEASED,       // the switch acknowledged the deregistration
};

// One channel's parameters. Atomic: written by the main thread while the callback may read them.
struct ToneChannelConfig {
    std::atomic<u16> start;          // low 8 bits of "start"; 0 = channel off
    std::atomic<u16> tn;             // TN of the media channel, bytes exchanged from the report
    std::atomic<u16> listenPort;     // host order
    std::atomic<u32> sourceAddress;  // IPv4, network order
    std::atomic<u16> sourcePort;     // host order
    std::atomic<u8> payload;
    std::atomic<u8> fpp;             // frames per packet
    std::atomic<u8> toneId;
    std::atomic<u8> registration;    // ToneRegistration
};

// The tone server's one state record.
struct ToneGlobalData {
    char serviceName[96];                     // "Beldrin"; main thread only, before the connection
    s32 lastResult;                           // last result of the start-up chain; callback only
    ToneChannelConfig channels[TONE_CHANNELS];
    std::atomic<u32> connected;               // 1 while the connection to ZRV is open
    std::atomic<u16> fumpChannel;             // FUMP signalling channel handle, 0 = none
    std::atomic<u16> lad;                     // client address LAD, bytes exchanged; 0 = none;
                                              // changed with stnx under the client-address lock
    std::atomic<u16> stnx;                    // client address STNX, bytes exchanged
};

// A client address as the FUMP frames carry it (both values stored with their bytes exchanged).
struct ToneClientAddress {
    u16 lad;    // 0 = none
    u16 stnx;
};

extern ToneGlobalData toneGlobalData;
// logLevel, set here from "Logging", is declared by the log module (tone_log.h), whose filter reads it.
// Paging channel ("PageSpkr"); 0xFF or any value above 2 = none. Set before the connection opens.
extern u8 externalSpeaker;
// Stop flag: set to 1 by the stop callback or the signal handler, read by the main thread. Lock-free
// atomic, so a signal handler may set it.
extern std::atomic<u8> exitRequested;
// Own IPv4 address, network order, 0 = none yet. Written by the main thread (host name) and the
// callback (configuration response), read by the main thread's channel reads: atomic.
extern std::atomic<u32> myIpAddr;

// Sets `lad` and `stnx` together (under one lock, so a reader never sees half of a new address).
void ToneSetClientAddress(u16 lad, u16 stnx);
// Both client-address fields, taken together.
ToneClientAddress ToneGetClientAddress(void);

// Reads "Logging" and "PageSpkr" of the service-wide key of `serviceName`. Always 0. Here and in
// BeldrinReadConfig a value above what its field holds (255 for the 8-bit fields, 65535 for the
// ports) is reported at level 2 and the field keeps its default; a report made before the log
// module exists is held for BeldrinLogHeldReports.
s32 BeldrinGetSystemConfig(const char* serviceName);
// Writes the reports held while no log module was registered, once.
void BeldrinLogHeldReports(void);
// Fills one channel's record from its registry key. 0; a channel above 2 is refused with
// RESULT_INVALID_PARAMETER and nothing is read.
s32 BeldrinReadConfig(ToneChannelConfig& config, u8 channel);
// Reads one 32-bit value. 0 with *value stored; RESULT_INVALID_PARAMETER (logged at level 2, *value
// untouched) when absent.
s32 BeldrinRegReadDword(const char* key, const char* valueName, u32* value);
// Learns myIpAddr from the host name when it is still 0; an address that the configuration
// response stores during the lookup is kept.
void BeldrinReadMyIpAddress(void);
// Stores `address` (network order) in myIpAddr.
void BeldrinSetMyIpAddr(u32 address);
// Writes one 32-bit value (the registry refuses writes here); the registry's result.
s32 BeldrinRegWriteDword(const char* key, const char* valueName, u32 value);
// Writes one value of a channel's key; the registry's result, or RESULT_INVALID_PARAMETER for a
// channel above 2.
s32 BeldrinRegWrite(u8 channel, const char* valueName, u32 value);
