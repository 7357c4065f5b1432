// The kit's reading of the AgentX stream: PDU boundaries however the stream is cut into reads,
// the payload bound, and what a session's master answered or left unanswered.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "subagent/subagent_internal.h"

namespace {

// One PDU's bytes: header in the given byte order, then the payload.
std::vector<u8> Pdu(u8 type, u32 packetId, const std::vector<u8>& payload, bool big,
                    u32 claimedLength = UINT32_MAX) {
    // Writes v most significant byte first when big, and least significant byte first otherwise.
    auto put32 = [big](std::vector<u8>& out, u32 v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (big ? 24 - 8 * i : 8 * i)));
    };
    // Version 1, the type, a flags byte of 0x10 for big-endian (the AgentX network-byte-order bit)
    // or 0 otherwise, and a reserved byte; the full header is 20 bytes.
    std::vector<u8> out = {1, type, static_cast<u8>(big ? 0x10 : 0), 0};
    put32(out, 7);  // session
    put32(out, 9);  // transaction
    put32(out, packetId);
    // UINT32_MAX stands for the real payload size, so a header can claim any length except that
    // one.
    put32(out, claimedLength == UINT32_MAX ? static_cast<u32>(payload.size()) : claimedLength);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A Response's payload: sysUpTime, error, index.
std::vector<u8> ResponsePayload(u16 error, bool big) {
    // Eight bytes: a zero sysUpTime, the error in the PDU's byte order, and a zero index.
    std::vector<u8> out = {0, 0, 0, 0};
    out.push_back(static_cast<u8>(big ? error >> 8 : error));
    out.push_back(static_cast<u8>(big ? error : error >> 8));
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Callback for FeedAgentxStream: context is the vector each completed PDU is copied into.
void Collect(const AgentxPdu& pdu, void* context) {
    static_cast<std::vector<AgentxPdu>*>(context)->push_back(pdu);
}

// Feeds stream in pieces of `piece` bytes; the PDUs completed and whether it stopped as too long.
std::vector<AgentxPdu> FeedInPieces(const std::vector<u8>& stream, size_t piece, u32 limit,
                                    AgentxFeed* last) {
    // One reader serves every call, so a PDU cut between pieces is finished from its state;
    // feeding stops at a too-long header, and last holds the result of the final call.
    AgentxStreamReader reader = {};
    std::vector<AgentxPdu> seen;
    // The final piece is shorter when piece does not divide the stream size.
    for (size_t at = 0; at < stream.size(); at += piece) {
        size_t n = std::min(piece, stream.size() - at);
        *last = FeedAgentxStream(&reader, stream.data() + at, n, limit, Collect, &seen);
        if (last->tooLong) break;
    }
    return seen;
}

TEST(AgentxStream, FindsEveryPduHoweverTheReadsCutTheStream) {
    for (bool big : {true, false}) {
        std::vector<u8> stream;
        for (auto pdu : {Pdu(AGENTX_RESPONSE_PDU, 5, ResponsePayload(AGENTX_ERROR_NOT_OPEN, big), big),
                         Pdu(AGENTX_CLOSE_PDU, 0, {6, 0, 0, 0}, big),
                         Pdu(AGENTX_PING_PDU, 11, {}, big),
                         Pdu(AGENTX_RESPONSE_PDU, 12, ResponsePayload(263, big), big)}) {
            stream.insert(stream.end(), pdu.begin(), pdu.end());
        }
        // The stream is 28 + 24 + 20 + 28 = 100 bytes: pieces of 1 and 3 cut inside fields, 20
        // ends the first read exactly at the first header's end, 27 ends it one byte short of the
        // first PDU, and the last size delivers everything in one read.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{20}, size_t{27}, stream.size()}) {
            SCOPED_TRACE(std::string(big ? "big-endian, " : "little-endian, ") + std::to_string(piece));
            AgentxFeed feed;
            std::vector<AgentxPdu> seen = FeedInPieces(stream, piece, MAX_AGENTX_PAYLOAD, &feed);
            ASSERT_FALSE(feed.tooLong);
            ASSERT_EQ(seen.size(), 4u);
            EXPECT_EQ(seen[0].type, AGENTX_RESPONSE_PDU);
            EXPECT_EQ(seen[0].packetId, 5u);
            EXPECT_EQ(seen[0].error, AGENTX_ERROR_NOT_OPEN);
            EXPECT_EQ(seen[1].type, AGENTX_CLOSE_PDU);
            EXPECT_EQ(seen[1].closeReason, 6);
            EXPECT_EQ(seen[2].type, AGENTX_PING_PDU);
            EXPECT_EQ(seen[2].payloadLength, 0u);
            EXPECT_EQ(seen[3].error, 263);
        }
    }
}

TEST(AgentxStream, StopsAtAHeaderClaimingAPayloadOverTheLimit) {
    struct Case {
        const char* name;
        u32 claimed;
        bool tooLong;
    } cases[] = {
        {"at the limit", MAX_AGENTX_PAYLOAD, false},
        {"one over", MAX_AGENTX_PAYLOAD + 1, true},
        {"nearly 2 GiB", 0x7FFFFF00u, true},
        {"the largest", UINT32_MAX - 1, true},
    };
    for (const Case& c : cases) {
        for (bool big : {true, false}) {
            SCOPED_TRACE(c.name);
            // The header alone, then what a hostile master streams after it.
            std::vector<u8> stream = Pdu(AGENTX_RESPONSE_PDU, 1, std::vector<u8>(4096, 0), big, c.claimed);
            AgentxFeed feed;
            std::vector<AgentxPdu> seen = FeedInPieces(stream, 7, MAX_AGENTX_PAYLOAD, &feed);
            EXPECT_EQ(feed.tooLong, c.tooLong);
            EXPECT_TRUE(seen.empty());
            if (c.tooLong) {
                // The too-long result reports the length the header claimed.
                EXPECT_EQ(feed.claimedLength, c.claimed);
            }
        }
    }
}

// Fills only the PDU fields the session watch reads.
AgentxPdu Summary(u8 type, u32 packetId, u16 error = 0) {
    AgentxPdu pdu = {};
    pdu.type = type;
    pdu.packetId = packetId;
    pdu.error = error;
    return pdu;
}

TEST(AgentxSession, ARegistrationIsUnansweredOnlyPastTheLimit) {
    AgentxSessionWatch watch = {};
    // Sent at 0, 100 and 200. With a limit of 1000, the first registration becomes unanswered at
    // 1100 (1100 - 100 = 1000) but not at 1099, and the Open, already 1099 old at that point, is
    // not counted.
    WatchSent(&watch, Summary(AGENTX_OPEN_PDU, 1), 0);
    WatchSent(&watch, Summary(AGENTX_REGISTER_PDU, 2), 100);
    WatchSent(&watch, Summary(AGENTX_REGISTER_PDU, 3), 200);
    EXPECT_FALSE(RegistrationUnanswered(&watch, 1099, 1000));
    EXPECT_TRUE(RegistrationUnanswered(&watch, 1100, 1000));
    // An answer to another packet changes nothing; the answers to both end it.
    WatchReceived(&watch, Summary(AGENTX_RESPONSE_PDU, 99));
    EXPECT_TRUE(RegistrationUnanswered(&watch, 1100, 1000));
    // An error response still answers packet 2; at 1150 packet 3 is only 950 old, and at 1200 it
    // reaches 1000.
    WatchReceived(&watch, Summary(AGENTX_RESPONSE_PDU, 2, 263));  // refused is answered
    EXPECT_FALSE(RegistrationUnanswered(&watch, 1150, 1000));
    EXPECT_TRUE(RegistrationUnanswered(&watch, 1200, 1000));
    WatchReceived(&watch, Summary(AGENTX_RESPONSE_PDU, 3));
    EXPECT_FALSE(RegistrationUnanswered(&watch, 100000, 1000));
    EXPECT_FALSE(watch.notOpen);
    EXPECT_FALSE(watch.closedByMaster);
    EXPECT_FALSE(watch.pingAnswered) << "only a ping's answer shows the session alive";
}

TEST(AgentxSession, NotesPingsCloseAndNotOpen) {
    AgentxSessionWatch watch = {};
    WatchSent(&watch, Summary(AGENTX_PING_PDU, 4), 0);
    WatchReceived(&watch, Summary(AGENTX_RESPONSE_PDU, 4, AGENTX_ERROR_NOT_OPEN));
    // A not-open answer to a ping sets notOpen but does not count as the ping being answered.
    EXPECT_TRUE(watch.notOpen);
    EXPECT_FALSE(watch.pingAnswered);
    WatchSent(&watch, Summary(AGENTX_PING_PDU, 5), 0);
    WatchReceived(&watch, Summary(AGENTX_RESPONSE_PDU, 5));
    EXPECT_TRUE(watch.pingAnswered);
    AgentxPdu close = Summary(AGENTX_CLOSE_PDU, 0);
    close.closeReason = 5;
    // Reasons 5 and then 1 arrive, and only the first Close's reason is kept.
    WatchReceived(&watch, close);
    close.closeReason = 1;
    WatchReceived(&watch, close);
    EXPECT_TRUE(watch.closedByMaster);
    EXPECT_EQ(watch.closeReason, 5) << "the first Close's reason";
}

TEST(AgentxSession, AFullWatchDropsTheOldestRequest) {
    AgentxSessionWatch watch = {};
    // Packet 1 is sent at 0 and the rest at 5000. Past MAX_WATCHED_REQUESTS the oldest entries are
    // dropped, so at 5500 only requests 500 old remain and none of them is unanswered.
    for (u32 id = 1; id <= MAX_WATCHED_REQUESTS + 4; ++id) {
        WatchSent(&watch, Summary(AGENTX_REGISTER_PDU, id), id == 1 ? 0 : 5000);
    }
    EXPECT_EQ(watch.pendingCount, MAX_WATCHED_REQUESTS);
    EXPECT_FALSE(RegistrationUnanswered(&watch, 5500, 1000)) << "the old one was dropped";
}

TEST(AgentxSession, BacksOffByDoublingUpToTheCap) {
    struct Case {
        // The cases double the previous delay, start from retry when that is larger, and cap the
        // result at 300 unless retry is above 300: 160 doubles to 320 and gives 300, 0 with retry
        // 600 gives 600, and 600 stays 600.
        s32 previous, retry, next;
    } cases[] = {
        {0, 10, 10}, {10, 10, 20}, {160, 10, 300}, {300, 10, 300},
        {0, 1, 1},   {1, 1, 2},    {256, 1, 300},  {0, 600, 600}, {600, 600, 600},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NextBackoff(c.previous, c.retry), c.next) << c.previous << " " << c.retry;
    }
}

}  // namespace
