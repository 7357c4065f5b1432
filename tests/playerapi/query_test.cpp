// Channel status and RTP parameter queries.
#include "api_fixture.h"

namespace {

// Each test starts from an attached shared block with injected platform failures cleared, so a
// failure set by an earlier test cannot reach these queries.
class QueryTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        block = attach();
        ASSERT_NE(block, nullptr);
        qxdouble::clearFailures();
    }
    SharedBlock* block = nullptr;
};

TEST_F(QueryTest, StatusCopiesTheRecord) {
    ChannelRecord& rec = block->channels[2];
    rec.state = STATE_PAUSED;
    rec.currentSong = 513;
    rec.songCount = 700;
    rec.configState = CONFIG_CHANGED;
    rec.codec = 4;
    rec.autoStart = 1;
    rec.fileSize = 80000;
    // The remaining time expected below is (80000 - 24000) / 8000 = 7.
    rec.rtpTimestamp = 24000;
    ChannelStatus st{};
    ASSERT_EQ(qovamp_QryChannelStatus(2, &st), 0u);
    EXPECT_EQ(st.channel, 2);
    EXPECT_EQ(st.state, STATE_PAUSED);
    EXPECT_EQ(st.currentSong, 513);
    EXPECT_EQ(st.songCount, 700);
    EXPECT_EQ(st.configState, CONFIG_CHANGED);
    EXPECT_EQ(st.codec, 4);
    EXPECT_EQ(st.autoStart, 1);
    EXPECT_EQ(st.remaining, 7u);
    // The status query is expected to read the record without requesting the semaphore and without
    // writing a log entry.
    EXPECT_EQ(qxdouble::countOf("osRequestSemaphore"), 0u);
    EXPECT_TRUE(qxdouble::logEntries().empty());
}

TEST_F(QueryTest, RemainingSeconds) {
    // The expectations divide the bytes still to play by 8000 and drop the fraction: 15999 gives
    // 1, 7999 gives 0 and 0xFFFFFFFE gives 536870. A timestamp already past the size, as 8001
    // against 8000 or 0xFFFFFFFF against 0, is expected to give 1, while an equal one gives 0.
    struct Case {
        u32 fileSize;
        u32 timestamp;
        u32 remaining;
    } cases[] = {{8000, 8000, 0},        {0, 0, 0},
                 {16000, 0, 2},          {15999, 0, 1},
                 {7999, 0, 0},           {8000, 8001, 1},
                 {0, 0xFFFFFFFF, 1},     {0xFFFFFFFE, 0, 536870},
                 {0xFFFFFFFE, 0xFFFFFFFE, 0},
                 // A size that cannot be had gives no figure, whatever the timestamp.
                 {QOVAMP_SIZE_UNKNOWN, 0, QOVAMP_REMAINING_UNKNOWN},
                 {QOVAMP_SIZE_UNKNOWN, 0xFFFFFFFF, QOVAMP_REMAINING_UNKNOWN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fileSize) + "/" + std::to_string(c.timestamp));
        // Channel 0 is rewritten for each case, so nothing from an earlier case is left in it.
        block->channels[0].fileSize = c.fileSize;
        block->channels[0].rtpTimestamp = c.timestamp;
        ChannelStatus st{};
        ASSERT_EQ(qovamp_QryChannelStatus(0, &st), 0u);
        EXPECT_EQ(st.remaining, c.remaining);
    }
}

TEST_F(QueryTest, RtpParametersInHostOrder) {
    setBytes(&block->myAddress, {192, 168, 1, 10});
    ChannelRecord& rec = block->channels[1];
    setBytes(&rec.srcPort, {0x13, 0x8C});   // 5004
    setBytes(&rec.dstPort, {0x08, 0xAC});   // 2220
    setBytes(&rec.dstAddr, {10, 1, 2, 3});
    // All ones here would fail the zero2 check if the query copied this field instead of writing
    // zero.
    rec.dstZero = 0xFFFF;
    rec.fpp = 6;
    rec.codec = 1;
    ChannelRtpParam p;
    // The 0xAB fill exposes any field the query leaves unwritten, which is how zero1 and zero2 are
    // shown to be written as 0.
    std::memset(&p, 0xAB, sizeof p);
    ASSERT_EQ(qovamp_QryChannelRtpParam(1, &p), 0u);
    EXPECT_EQ(p.srcAddr, 0xC0A8010Au);
    EXPECT_EQ(p.srcPort, 5004);
    EXPECT_EQ(p.zero1, 0);
    EXPECT_EQ(p.dstAddr, 0x0A010203u);
    EXPECT_EQ(p.dstPort, 2220);
    EXPECT_EQ(p.zero2, 0);
    EXPECT_EQ(p.fpp, 6);
    EXPECT_EQ(p.codec, 1);
}

TEST_F(QueryTest, DefaultsAndRegistryComeBackInHostOrder) {
    qxdouble::setRegInt(channelKey(0), "start", 1);
    qxdouble::setRegString(channelKey(0), "DestinationAddress", "10.1.2.3");
    qxdouble::setRegInt(channelKey(0), "DestinationPort", 6000);
    // Port 2218, fpp 3 and codec 2 are not in the registry, so they must come from the defaults,
    // while the destination address and port come from the registry values written above.
    qovamp_ReadMyIpAddress();
    qovamp_SetDefaults(0);
    ASSERT_EQ(qovamp_ReadConfig(0, "QovAmp"), 0u);
    ChannelRtpParam p{};
    ASSERT_EQ(qovamp_QryChannelRtpParam(0, &p), 0u);
    EXPECT_EQ(p.srcAddr, 0xC0A8010Au);
    EXPECT_EQ(p.srcPort, 2218);
    EXPECT_EQ(p.dstAddr, 0x0A010203u);
    EXPECT_EQ(p.dstPort, 6000);
    EXPECT_EQ(p.fpp, 3);
    EXPECT_EQ(p.codec, 2);
}

TEST_F(QueryTest, ChannelAboveTwoLeavesTheResultUntouched) {
    // Both 3, the first channel past the last, and 255, the top of the u8 range, are refused.
    for (u8 channel : {u8{3}, u8{255}}) {
        ChannelStatus st;
        ChannelRtpParam p;
        // The 0xAB fill and the byte-by-byte comparison show that a refused call writes nothing
        // into either result.
        std::memset(&st, 0xAB, sizeof st);
        std::memset(&p, 0xAB, sizeof p);
        const std::vector<u8> stBefore = bytesOf(st);
        const std::vector<u8> pBefore = bytesOf(p);
        EXPECT_EQ(qovamp_QryChannelStatus(channel, &st), u32{RESULT_INVALID_PARAMETER});
        EXPECT_EQ(qovamp_QryChannelRtpParam(channel, &p), u32{RESULT_INVALID_PARAMETER});
        EXPECT_EQ(bytesOf(st), stBefore);
        EXPECT_EQ(bytesOf(p), pBefore);
    }
    // A null result pointer is refused even on a valid channel.
    EXPECT_EQ(qovamp_QryChannelStatus(0, nullptr), u32{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(qovamp_QryChannelRtpParam(0, nullptr), u32{RESULT_INVALID_PARAMETER});
}

}  // namespace
