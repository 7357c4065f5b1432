// The subagent kit's reading of the AgentX stream from the master agent: byte 0 chooses the size
// of the reads the stream is cut into, byte 1 the payload limit (in units of 16 bytes), the rest is
// the stream. However it is cut, the PDUs found and where a PDU over the limit stops the reading
// must be the same as for the stream read whole, no PDU over the limit is reported, and what the
// session watch makes of them stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "subagent/subagent_internal.h"

namespace {

using qxfuzz::Require;

struct Reading {
    std::vector<AgentxPdu> pdus;
    u32 limit = 0;
};

void Collect(const AgentxPdu& pdu, void* context) {
    Reading* reading = static_cast<Reading*>(context);
    Require(pdu.payloadLength <= reading->limit);
    reading->pdus.push_back(pdu);
}

AgentxFeed Read(const uint8_t* data, size_t size, size_t piece, Reading* reading) {
    AgentxStreamReader reader = {};
    AgentxFeed feed = {false, 0};
    for (size_t at = 0; at < size && !feed.tooLong; at += piece) {
        feed = FeedAgentxStream(&reader, data + at, size - at < piece ? size - at : piece,
                                reading->limit, Collect, reading);
    }
    return feed;
}

bool Same(const AgentxPdu& a, const AgentxPdu& b) {
    return a.type == b.type && a.packetId == b.packetId && a.payloadLength == b.payloadLength &&
           a.error == b.error && a.closeReason == b.closeReason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t piece = data[0] % 64 + 1;
    const u32 limit = u32{data[1]} * 16;
    data += 2;
    size -= 2;
    Reading whole;
    whole.limit = limit;
    Reading cut;
    cut.limit = limit;
    const AgentxFeed wholeFeed = Read(data, size, size == 0 ? 1 : size, &whole);
    const AgentxFeed cutFeed = Read(data, size, piece, &cut);
    Require(wholeFeed.tooLong == cutFeed.tooLong);
    Require(!wholeFeed.tooLong || (wholeFeed.claimedLength == cutFeed.claimedLength &&
                                   wholeFeed.claimedLength > limit));
    Require(whole.pdus.size() == cut.pdus.size());
    AgentxSessionWatch watch = {};
    for (size_t i = 0; i < whole.pdus.size(); ++i) {
        Require(Same(whole.pdus[i], cut.pdus[i]));
        if (i % 2 == 0) {
            WatchSent(&watch, whole.pdus[i], static_cast<int64_t>(i));
        } else {
            WatchReceived(&watch, whole.pdus[i]);
        }
        Require(watch.pendingCount <= MAX_WATCHED_REQUESTS);
    }
    RegistrationUnanswered(&watch, static_cast<int64_t>(whole.pdus.size()), 1);
    return 0;
}
