// The media-services client side of Beldrin: the message callback, its two handler tables and the
// eleven handlers that carry the start-up chain (signalling channel, client address, receive
// filter, then per channel media channel open, query, configure and tone registration).
//
// Messages are read field by field at the offsets of vyrapi/vyrapi.h (packed, host order).
#pragma once
#include <atomic>
#include <chrono>

#include "qxresult.h"
#include "qxtypes.h"
#include "vyrapi/vyrapi.h"

// One handler: takes the message, returns the result passed back to the library.
typedef s32 (*ToneMessageHandler)(const u8* message);

// One entry of a handler table.
struct ToneHandlerEntry {
    u16 messageId;
    ToneMessageHandler handler;
};

enum : u32 {
    TONE_RESPONSE_HANDLERS = 9,
    TONE_EVENT_HANDLERS = 2,
    TONE_FILTER_START_BYTES = 4,       // receive filter: bytes 0-3 are 0x72, the rest 0
    TONE_MEDIA_CONFIG_MASK = 15,       // mask argument of VyrMediaChannelConfigure
};

extern const ToneHandlerEntry responseHandlers[TONE_RESPONSE_HANDLERS];

// Set once the stop has begun: from then on the responses of the start-up chain are not acted on
// (nothing new is requested or registered). Set by ToneStopChain only.
extern std::atomic<bool> toneChainStopped;

// Stops the start-up chain: waits, until `deadline` at the latest, for a chain response still
// being handled (a request it sends included) to end, and sets toneChainStopped. True when no
// handler was left under way; false when one still was at the deadline.
bool ToneStopChain(std::chrono::steady_clock::time_point deadline);
extern const ToneHandlerEntry eventHandlers[TONE_EVENT_HANDLERS];

// The message callback given to VyrConnectionOpen. The handler's result; RESULT_INVALID_PARAMETER
// for a missing message; RESULT_NOT_SUPPORTED for another kind or a message id without a handler.
// Once the stop has begun (toneChainStopped) a response that carries the start-up chain on is
// only logged at level 15 ("Stop under way: response 0x.... not acted on") and gives 0; a media
// response whose context names no channel 0 to 2 that is on registers and requests nothing
// (logged, RESULT_INVALID_DATA).
s32 FumpClientPacketHandler(const void* message);

// Fills the VYR_MEDIA_CONFIG_BYTES-byte media configuration block of one channel (0 to 2).
void BuildMediaConfigBlock(u8 channel, u8* block);

// Handlers of the responses (message ids 0x1001 ... 0x1031) and of the two events.
s32 RespConfigQuery(const u8* message);
s32 RespSigChannelOpen(const u8* message);
s32 RespClientAddressAssign(const u8* message);
s32 RespSigChannelConfigure(const u8* message);
s32 RespMediaChannelOpen(const u8* message);
s32 RespMediaChannelQuery(const u8* message);
s32 RespMediaChannelConfigure(const u8* message);
s32 RespSigChannelDataSend(const u8* message);
s32 RespSigChannelClose(const u8* message);
s32 EvtSigChannelData(const u8* message);
s32 EvtDisconnected(const u8* message);
