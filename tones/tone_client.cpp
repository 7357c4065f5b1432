// Dispatch of the media-services messages and the handlers of the start-up chain.
#include "tone_client.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "qxbytes.h"
#include "tone_config.h"
#include "tone_fump.h"
#include "tone_log.h"

namespace {

// Offsets of the response data that the handlers read.
enum : u32 {
    // Each response type lays out its data differently, so several names share one offset; a
    // handler reads only the names of its own response.
    OFF_SIG_OPEN_CHECK = VYR_OFF_RESP_DATA,        // u16, must be 0
    OFF_SIG_OPEN_HANDLE = VYR_OFF_RESP_DATA + 2,   // u16
    OFF_HANDLE = VYR_OFF_RESP_DATA,                // u16: media channel, closed signalling channel
    OFF_MEDIA_TN = VYR_OFF_RESP_DATA + 12,         // u16
    OFF_LAD = VYR_OFF_RESP_DATA,                   // u16
    OFF_STNX = VYR_OFF_RESP_DATA + 2,              // u16
    OFF_OWN_ADDRESS = VYR_OFF_RESP_DATA,           // u32, network order
};
// Compilation fails if the furthest field a handler reads (the 2-byte tn at data + 12) would end
// past VYR_RESPONSE_MIN_BYTES.
static_assert(OFF_MEDIA_TN + 2 <= VYR_RESPONSE_MIN_BYTES, "handlers read only what every response holds");

// The media handlers take this as the channel number; RespSigChannelDataSend prints it as the
// request ID.
u32 Context(const u8* message) { return GetHost32(message + VYR_OFF_CONTEXT); }

// The result as the logs print it ("%ld") and lastResult keeps it.
s32 Result(const u8* message) { return static_cast<s32>(GetHost32(message + VYR_OFF_RESULT)); }

// Chain responses being handled (each may send the next request), guarded by chainLock with
// toneChainStopped's test: once the stop has set the flag no handler begins, and it waits on
// chainIdle for those under way to end. A count, not a lock held across the handler, so that a
// request answered before it returns nests.
std::mutex chainLock;
std::condition_variable chainIdle;
// Changed only under chainLock. Once toneChainStopped is set, it can only go down, so reaching 0
// means no chain handler will run again.
u32 chainBusy = 0;

// The responses that carry the start-up chain on (each handler may send the next request).
bool CarriesTheChain(u16 messageId) {
    // The configuration query, data-send and close responses are left out, so they are still
    // handled during the stop; a close can still call ToneWakeStop.
    switch (messageId) {
    case VYR_RESP_SIG_OPEN:
    case VYR_RESP_CLIENT_ADDRESS:
    case VYR_RESP_SIG_CONFIGURE:
    case VYR_RESP_MEDIA_OPEN:
    case VYR_RESP_MEDIA_QUERY:
    case VYR_RESP_MEDIA_CONFIGURE:
        return true;
    default:
        return false;
    }
}

// The channel a media response's context names: 0 to 2, and on. Otherwise logged, and false.
bool MediaChannelOf(u32 context, const char* what, u8* channel) {
    // The range test comes first, so channels[context] is never read past the array. A channel
    // that is off (start 0) is refused too.
    if (context >= TONE_CHANNELS || toneGlobalData.channels[context].start == 0) {
        LogStringFormat(TONE_LOG_ERROR, "%s response for an unknown channel (context %lu)", what,
                        static_cast<unsigned long>(context));
        return false;
    }
    *channel = static_cast<u8>(context);
    return true;
}

}  // namespace

std::atomic<bool> toneChainStopped{false};

// The flag is set under the same lock the dispatcher takes. A response either was counted before
// the flag was set, and is waited for, or sees the flag and is not acted on. wait_until gives the
// predicate's value, so the result is false only if chainBusy is still above 0 at the deadline.
bool ToneStopChain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(chainLock);
    toneChainStopped = true;
    return chainIdle.wait_until(lock, deadline, [] { return chainBusy == 0; });
}

// Looked up by a linear search on messageId, so the order of entries does not matter.
const ToneHandlerEntry responseHandlers[TONE_RESPONSE_HANDLERS] = {
    {VYR_RESP_CONFIG_QUERY, RespConfigQuery},
    {VYR_RESP_SIG_DATA_SEND, RespSigChannelDataSend},
    {VYR_RESP_SIG_OPEN, RespSigChannelOpen},
    {VYR_RESP_SIG_CONFIGURE, RespSigChannelConfigure},
    {VYR_RESP_SIG_CLOSE, RespSigChannelClose},
    {VYR_RESP_CLIENT_ADDRESS, RespClientAddressAssign},
    {VYR_RESP_MEDIA_OPEN, RespMediaChannelOpen},
    {VYR_RESP_MEDIA_QUERY, RespMediaChannelQuery},
    {VYR_RESP_MEDIA_CONFIGURE, RespMediaChannelConfigure},
};

const ToneHandlerEntry eventHandlers[TONE_EVENT_HANDLERS] = {
    {VYR_EVT_SIG_DATA, EvtSigChannelData},
    {VYR_EVT_DISCONNECTED, EvtDisconnected},
};

s32 FumpClientPacketHandler(const void* message) {
    if (message == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    const u8* bytes = static_cast<const u8*>(message);
    const u16 kind = GetHost16(bytes + VYR_OFF_KIND);
    const ToneHandlerEntry* table = nullptr;
    u32 entries = 0;
    if (kind == VYR_KIND_RESPONSE) {
        table = responseHandlers;
        entries = TONE_RESPONSE_HANDLERS;
    } else if (kind == VYR_KIND_EVENT) {
        table = eventHandlers;
        entries = TONE_EVENT_HANDLERS;
    } else {
        return RESULT_NOT_SUPPORTED;
    }
    const u16 messageId = GetHost16(bytes + VYR_OFF_MSG_ID);
    for (u32 i = 0; i < entries; i++) {
        if (table[i].messageId != messageId) {
            continue;
        }
        // Events and responses that do not carry the chain run uncounted, even after the stop has
        // begun.
        if (kind != VYR_KIND_RESPONSE || !CarriesTheChain(messageId)) {
            return table[i].handler(bytes);
        }
        bool admitted = false;
        {
            std::lock_guard<std::mutex> guard(chainLock);
            if (!toneChainStopped) {
                chainBusy++;
                admitted = true;
            }
        }
        if (!admitted) {
            LogStringFormat(TONE_LOG_TRACE, "Stop under way: response 0x%04X not acted on", messageId);
            return RESULT_SUCCESS;
        }
        // The handler runs outside chainLock, so a response to a request it sends can be
        // dispatched, and counted, before it returns.
        const s32 result = table[i].handler(bytes);
        {
            std::lock_guard<std::mutex> guard(chainLock);
            chainBusy--;
        }
        // Notified after the lock is released. ToneStopChain rechecks chainBusy == 0 on waking, so
        // a wake while another handler is still counted only makes it wait again.
        chainIdle.notify_all();
        return result;
    }
    return RESULT_NOT_SUPPORTED;
}

s32 RespConfigQuery(const u8* message) {
    const u32 address = GetHost32(message + OFF_OWN_ADDRESS);
    LogStringFormat(TONE_LOG_TRACE, "IP address from VyrApi is %x\r ", address);
    // A failed response need carry no address (the library gives 0 then): the own address stays.
    if (address == 0 && Result(message) != 0) {
        return RESULT_SUCCESS;
    }
    BeldrinSetMyIpAddr(address);
    return RESULT_SUCCESS;
}

s32 RespSigChannelOpen(const u8* message) {
    const s32 result = Result(message);
    // On failure nothing further is requested, so the start-up chain ends here, with the failure
    // kept in lastResult.
    if (result != 0) {
        LogStringFormat(TONE_LOG_TRACE, "Channel [FUMP] - FUMP channel open response - result %ld\r\n",
                        static_cast<long>(result));
        LogSystemErrorAdd(result);
        toneGlobalData.lastResult = result;
        return result;
    }
    if (GetHost16(message + OFF_SIG_OPEN_CHECK) != 0) {
        LogStringAdd("Unexpected signalling channel has been open", TONE_LOG_ERROR, 0);
        return RESULT_INVALID_DATA;
    }
    const u16 handle = GetHost16(message + OFF_SIG_OPEN_HANDLE);
    LogStringFormat(TONE_LOG_TRACE, "Channel [FUMP] - FUMP channel open (%X)", handle);
    // The handle is kept for the filter request, for the data-event check and for the
    // close-response check.
    toneGlobalData.fumpChannel = handle;
    // The next step of the chain: what the send returns, not the later response, becomes
    // lastResult and the handler's result.
    toneGlobalData.lastResult = static_cast<s32>(VyrClientAddressAssign(0));
    return toneGlobalData.lastResult;
}

s32 RespClientAddressAssign(const u8* message) {
    const s32 result = Result(message);
    if (result != 0) {
        LogStringFormat(TONE_LOG_TRACE, "Client address assign response - result %ld\r\n", static_cast<long>(result));
        LogSystemErrorAdd(result);
        toneGlobalData.lastResult = result;
        return result;
    }
    const u16 reportedLad = GetHost16(message + OFF_LAD);
    const u16 reportedStnx = GetHost16(message + OFF_STNX);
    LogStringFormat(TONE_LOG_ADDRESS, "Client address: LAD %04X, STNX %04X", reportedLad, reportedStnx);
    // Logged as received, stored byte-swapped. Both halves are written together under
    // clientAddressLock, so a reader never sees a new LAD with an old STNX.
    ToneSetClientAddress(SwapBytes16(reportedLad), SwapBytes16(reportedStnx));

    u8 filter[VYR_FILTER_BYTES] = {};
    // Only the first TONE_FILTER_START_BYTES bytes are set to FUMP_FRAME_START; the rest of the
    // filter stays 0.
    std::memset(filter, FUMP_FRAME_START, TONE_FILTER_START_BYTES);
    toneGlobalData.lastResult = static_cast<s32>(VyrSignalingChannelConfigure(0, toneGlobalData.fumpChannel, filter));
    return toneGlobalData.lastResult;
}

s32 RespSigChannelConfigure(const u8* message) {
    const s32 result = Result(message);
    if (result == 0) {
        LogStringAdd("FUMP filter configured", TONE_LOG_TRACE, 0);
        toneGlobalData.lastResult = 0;
        // Success is the only path that continues the chain, and it clears lastResult.
        FumpChannelInitialized();
        return RESULT_SUCCESS;
    }
    LogStringFormat(TONE_LOG_ERROR, "Failed to set FUMP filter - result %ld\r\n", static_cast<long>(result));
    LogSystemErrorAdd(result);
    toneGlobalData.lastResult = result;
    // Without the filter no answer of the switch would reach us: the chain stops here.
    LogStringAdd("Error occured and exiting", TONE_LOG_ERROR, 0);
    return RESULT_SUCCESS;
}

s32 RespMediaChannelOpen(const u8* message) {
    const s32 context = static_cast<s32>(Context(message));
    const s32 result = Result(message);
    // A failed open is logged and given 0; that channel gets no query, so it stops there.
    if (result != 0) {
        LogStringFormat(TONE_LOG_ERROR, "Channel [%d] - Failed to open Media channel (RC=%X)", context,
                        static_cast<u32>(result));
        return RESULT_SUCCESS;
    }
    u8 channel = 0;
    if (!MediaChannelOf(Context(message), "Media channel open", &channel)) {
        return RESULT_INVALID_DATA;
    }
    const u16 handle = GetHost16(message + OFF_HANDLE);
    LogStringFormat(TONE_LOG_TRACE, "Channel [%d] - Media channel open (%X)", context, handle);
    // The channel number goes as the first argument; RespMediaChannelQuery then checks the context
    // of its response with MediaChannelOf.
    const u32 queried = VyrMediaChannelQuery(channel, handle);
    if (queried != 0) {
        LogStringFormat(TONE_LOG_ERROR, "Channel [%d] - Unable to Query Media channel", context);
        LogSystemErrorAdd(static_cast<s32>(queried));
    }
    return static_cast<s32>(queried);
}

void BuildMediaConfigBlock(u8 channel, u8* block) {
    // With a null block or a channel out of range nothing is written. RespMediaChannelQuery calls
    // this only after MediaChannelOf has validated the channel, so its block is always filled.
    if (block == nullptr || channel >= TONE_CHANNELS) {
        return;
    }
    const ToneChannelConfig& config = toneGlobalData.channels[channel];
    const u16 listenPort = config.listenPort;
    const u16 sourcePort = config.sourcePort;
    // Bytes not written below stay 0.
    std::memset(block, 0, VYR_MEDIA_CONFIG_BYTES);
    PutHost32(block + 0, config.payload);
    PutHost32(block + 4, 3);
    PutHost16(block + 8, 2);    // flags: value-2 flag set, value-1 flag clear
    PutHost16(block + 10, 1);
    PutHost16(block + 12, listenPort);
    // Each port is followed by the next one up: listenPort 5000 gives 5000 and 5001. The u16 cast
    // wraps 0xFFFF + 1 to 0. Default ports step by 2 per channel, so neighbouring channels' pairs
    // do not overlap.
    PutHost16(block + 14, static_cast<u16>(listenPort + 1));
    PutHost16(block + 16, listenPort);
    PutHost16(block + 18, static_cast<u16>(listenPort + 1));
    PutHost32(block + 20, config.sourceAddress);
    PutHost16(block + 24, sourcePort);
    PutHost16(block + 26, static_cast<u16>(sourcePort + 1));
    PutHost16(block + 28, config.fpp);
    PutHost16(block + 30, 20);
    PutHost16(block + 32, 16);
    PutHost16(block + 34, 5);
    PutHost16(block + 36, 5);
    PutHost16(block + 38, 18);
    PutHost16(block + 40, 18);
}

s32 RespMediaChannelQuery(const u8* message) {
    const u32 context = Context(message);
    const s32 result = Result(message);
    if (result != 0) {
        LogStringFormat(TONE_LOG_ERROR, "Channel [%d] - Failed to Query Media Channel - result %ld\r\n",
                        static_cast<s32>(context), static_cast<long>(result));
        LogSystemErrorAdd(result);
        toneGlobalData.lastResult = result;
        return RESULT_SUCCESS;
    }
    // Our own queries carry only the channels 0 to 2 that are on; any other context names no record.
    u8 channel = 0;
    if (!MediaChannelOf(context, "Media channel query", &channel)) {
        return RESULT_INVALID_DATA;
    }
    // Byte-swapped like the client address before it is stored.
    toneGlobalData.channels[channel].tn = SwapBytes16(GetHost16(message + OFF_MEDIA_TN));
    u8 block[VYR_MEDIA_CONFIG_BYTES];
    BuildMediaConfigBlock(channel, block);
    // The context and media handle are taken from this response, not from the channel record.
    const u32 configured = VyrMediaChannelConfigure(context, GetHost16(message + OFF_HANDLE), block, 0,
                                                    TONE_MEDIA_CONFIG_MASK);
    if (configured != 0) {
        LogStringFormat(TONE_LOG_ERROR, "Channel [%d] - Unable to configure the media channel", channel);
        LogSystemErrorAdd(static_cast<s32>(configured));
        return static_cast<s32>(configured);
    }
    return RESULT_SUCCESS;
}

s32 RespMediaChannelConfigure(const u8* message) {
    const u32 context = Context(message);
    const s32 result = Result(message);
    if (result == 0) {
        u8 channel = 0;
        if (!MediaChannelOf(context, "Media channel configure", &channel)) {
            return RESULT_INVALID_DATA;
        }
        MediaChannelInitialized(channel);
    } else {
        LogStringFormat(TONE_LOG_ERROR, "Channel [%d] - Failed to configure Media Channel - result %ld\r\n",
                        static_cast<s32>(context), static_cast<long>(result));
        LogSystemErrorAdd(result);
        toneGlobalData.lastResult = result;
    }
    // lastResult is not cleared on success, so an earlier failure on any channel makes a later
    // successful configure log this line, with result 0.
    if (toneGlobalData.lastResult != 0) {
        LogStringFormat(TONE_LOG_ERROR, "Problem in Configuring Media Channel -result %d \r ", result);
    }
    return RESULT_SUCCESS;
}

s32 RespSigChannelDataSend(const u8* message) {
    const s32 result = Result(message);
    if (result != 0) {
        // The context is printed as a signed request ID; a failed send is only logged and still
        // gives 0.
        LogStringFormat(TONE_LOG_ERROR, "Error sending FUMP - request ID %ld - result %ld\r\n",
                        static_cast<long>(static_cast<s32>(Context(message))), static_cast<long>(result));
        LogSystemErrorAdd(result);
    }
    return RESULT_SUCCESS;
}

s32 RespSigChannelClose(const u8* message) {
    const s32 result = Result(message);
    // A failed close is only logged; fumpChannel keeps its handle.
    if (result != 0) {
        LogStringFormat(TONE_LOG_TRACE, "FUMP channel close response - result %ld\r\n", static_cast<long>(result));
        LogSystemErrorAdd(result);
        return RESULT_SUCCESS;
    }
    // A close for any other handle leaves the stored channel untouched.
    if (GetHost16(message + OFF_HANDLE) != toneGlobalData.fumpChannel) {
        LogStringAdd("Unexpected signaling channel has been closed", TONE_LOG_ERROR, 0);
        return RESULT_INVALID_DATA;
    }
    LogStringAdd("FUMP channel closed\r\n", TONE_LOG_ADDRESS, 0);
    // Trouble, not a step: the switch's answers can no longer arrive, nor can the stop deregister.
    LogStringAdd("Channel [FUMP] - ZRV closed the FUMP channel: no tone can be registered or deregistered",
                 TONE_LOG_ERROR, 0);
    // The handle is cleared before ToneWakeStop is called.
    toneGlobalData.fumpChannel = 0;
    ToneWakeStop();
    return RESULT_SUCCESS;
}

s32 EvtSigChannelData(const u8* message) {
    // Data is accepted only from the stored FUMP channel. The payload and the length from the
    // event header go to FumpMessageReceive, whose result is passed back to the library.
    if (GetHost16(message + VYR_OFF_EVT_HANDLE) != toneGlobalData.fumpChannel) {
        LogStringAdd("Channel [FUMP] - Unexpected signaling channel data has been received", TONE_LOG_ERROR, 0);
        return RESULT_INVALID_DATA;
    }
    return FumpMessageReceive(message + VYR_OFF_EVT_DATA, GetHost16(message + VYR_OFF_EVT_LENGTH));
}

s32 EvtDisconnected(const u8* /*message*/) {
    LogStringAdd("ZRV terminated connection\r\n", TONE_LOG_ERROR, 0);
    toneGlobalData.fumpChannel = 0;
    toneGlobalData.connected = 0;
    // Goes through ToneSetClientAddress, so the pair is cleared under its lock, before
    // ToneWakeStop is called.
    ToneSetClientAddress(0, 0);
    ToneWakeStop();
    return RESULT_SUCCESS;
}
