// Reading the AgentX byte stream between the agent library and the master agent: PDU boundaries,
// the payload bound, and what a session's master answered. Pure functions of their arguments.
#include <algorithm>
#include <cstring>
#include "subagent/subagent_internal.h"

namespace {

const u8 NETWORK_BYTE_ORDER = 0x10;  // header flag: multi-byte fields are big-endian

// Bytes 00 00 00 2C read as 44 big-endian and as 0x2C000000 little-endian.
u32 Field32(const u8* bytes, bool big) {
    return big ? (u32{bytes[0]} << 24 | u32{bytes[1]} << 16 | u32{bytes[2]} << 8 | bytes[3])
               : (u32{bytes[3]} << 24 | u32{bytes[2]} << 16 | u32{bytes[1]} << 8 | bytes[0]);
}

u16 Field16(const u8* bytes, bool big) {
    return static_cast<u16>(big ? (bytes[0] << 8 | bytes[1]) : (bytes[1] << 8 | bytes[0]));
}

// The PDU whose header and first payload bytes the reader holds.
AgentxPdu Summary(const AgentxStreamReader& reader) {
    // The byte order comes from the flags byte of each PDU's own header, so it can differ from one
    // PDU to the next.
    const bool big = (reader.header[2] & NETWORK_BYTE_ORDER) != 0;
    AgentxPdu pdu = {};
    pdu.type = reader.header[1];
    pdu.packetId = Field32(reader.header + 12, big);
    pdu.payloadLength = Field32(reader.header + 16, big);
    // The error field follows the 4-byte sysUpTime, so it is read only when 6 payload bytes are
    // held; otherwise it stays 0.
    if (pdu.type == AGENTX_RESPONSE_PDU && reader.headHave >= 6) {
        pdu.error = Field16(reader.head + 4, big);  // after sysUpTime
    }
    if (pdu.type == AGENTX_CLOSE_PDU && reader.headHave >= 1) {
        pdu.closeReason = reader.head[0];
    }
    return pdu;
}

}  // namespace

// The reader keeps its state between calls, so a PDU may arrive split over any number of chunks.
// One call may report several PDUs. Only the first sizeof head payload bytes are kept; the rest
// are only counted down.
AgentxFeed FeedAgentxStream(AgentxStreamReader* reader, const u8* data, size_t length, u32 limit,
                            void (*onPdu)(const AgentxPdu& pdu, void* context), void* context) {
    AgentxFeed feed = {false, 0};
    size_t at = 0;
    while (at < length) {
        if (reader->headerHave < AGENTX_HEADER_BYTES) {
            size_t take = std::min<size_t>(AGENTX_HEADER_BYTES - reader->headerHave, length - at);
            std::memcpy(reader->header + reader->headerHave, data + at, take);
            reader->headerHave += static_cast<u32>(take);
            at += take;
            // The chunk ended inside a header; the next call goes on filling it.
            if (reader->headerHave < AGENTX_HEADER_BYTES) {
                break;
            }
            const u32 payload = Summary(*reader).payloadLength;
            // The bound is checked as soon as the header is complete, before any payload is taken.
            // On failure the rest of the data is left unread, and the reader keeps its full
            // header.
            if (payload > limit) {
                feed.tooLong = true;
                feed.claimedLength = payload;
                return feed;
            }
            reader->payloadLeft = payload;
            reader->headHave = 0;
        }
        // A zero-length payload takes nothing and the PDU is reported at once.
        size_t take = std::min<size_t>(reader->payloadLeft, length - at);
        size_t headTake = std::min<size_t>(sizeof reader->head - reader->headHave, take);
        std::memcpy(reader->head + reader->headHave, data + at, headTake);
        reader->headHave += static_cast<u32>(headTake);
        reader->payloadLeft -= static_cast<u32>(take);
        at += take;
        if (reader->payloadLeft == 0) {
            if (onPdu != nullptr) {
                onPdu(Summary(*reader), context);
            }
            // headHave is reset only once the next header is complete.
            reader->headerHave = 0;
        }
    }
    return feed;
}

// Only register and ping requests are tracked. When the queue is full the oldest entry is dropped
// to make room.
void WatchSent(AgentxSessionWatch* watch, const AgentxPdu& pdu, int64_t nowMs) {
    if (pdu.type != AGENTX_REGISTER_PDU && pdu.type != AGENTX_PING_PDU) {
        return;
    }
    if (watch->pendingCount == MAX_WATCHED_REQUESTS) {
        std::memmove(watch->pending, watch->pending + 1,
                     sizeof watch->pending[0] * (MAX_WATCHED_REQUESTS - 1));
        --watch->pendingCount;
    }
    watch->pending[watch->pendingCount++] = {pdu.type, pdu.packetId, nowMs};
}

void WatchReceived(AgentxSessionWatch* watch, const AgentxPdu& pdu) {
    if (pdu.type == AGENTX_CLOSE_PDU) {
        // Only the first close is recorded; a later close keeps the first reason.
        if (!watch->closedByMaster) {
            watch->closedByMaster = true;
            watch->closeReason = pdu.closeReason;
        }
        return;
    }
    if (pdu.type != AGENTX_RESPONSE_PDU) {
        return;
    }
    // Set by any response with this error, even one whose packet ID matches no tracked request.
    if (pdu.error == AGENTX_ERROR_NOT_OPEN) {
        watch->notOpen = true;
    }
    // The first tracked request with the same packet ID is removed. A ping counts as answered only
    // when its response carries error 0.
    for (u32 i = 0; i < watch->pendingCount; ++i) {
        if (watch->pending[i].packetId == pdu.packetId) {
            if (watch->pending[i].type == AGENTX_PING_PDU && pdu.error == 0) {
                watch->pingAnswered = true;
            }
            std::memmove(watch->pending + i, watch->pending + i + 1,
                         sizeof watch->pending[0] * (watch->pendingCount - i - 1));
            --watch->pendingCount;
            return;
        }
    }
}

// True as soon as any tracked register has waited at least limitMs.
bool RegistrationUnanswered(const AgentxSessionWatch* watch, int64_t nowMs, int64_t limitMs) {
    for (u32 i = 0; i < watch->pendingCount; ++i) {
        if (watch->pending[i].type == AGENTX_REGISTER_PDU &&
            nowMs - watch->pending[i].sentMs >= limitMs) {
            return true;
        }
    }
    return false;
}

// Backoff starts at retryInterval and doubles, but once it reaches half the cap it jumps straight
// to the cap. With a cap of 60 and an interval of 20: 20, 40, 60, 60.
s32 NextBackoff(s32 previousSeconds, s32 retryInterval) {
    const s32 cap = std::max<s32>(MAX_BACKOFF_SECONDS, retryInterval);
    if (previousSeconds <= 0) {
        return retryInterval;
    }
    return previousSeconds >= cap / 2 ? cap : previousSeconds * 2;
}
