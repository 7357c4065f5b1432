// FUMP frames byte for byte, the tone and paging senders, the switch's answers and the hex dump.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "tone_client.h"
#include "tone_config.h"
#include "tone_fump.h"
#include "tone_log.h"
#include "tone_test_support.h"

using namespace tonetest;

namespace {

// Signalling channel handle that Connected stores and that every expected
// VyrSignalingChannelDataSend request carries as its second argument.
const uint16_t FUMP_HANDLE = 0x2A;

// Fixture whose SetUp calls ResetTone, so each test starts from the tone state ResetTone sets up
// rather than what the previous test left behind.
class ToneFump : public ::testing::Test {
protected:
    void SetUp() override { ResetTone(); }
};

// Starts a channel with the given tone id and TN by writing toneGlobalData directly, bypassing the
// packet handlers; the channel's registration state is left as it is.
void Enable(int channel, uint8_t toneId, uint16_t tn) {
    toneGlobalData.channels[channel].start = 1;
    toneGlobalData.channels[channel].toneId = toneId;
    toneGlobalData.channels[channel].tn = tn;
}

// Signalling channel and the client address reported as LAD 0x0102, STNX 0x0304.
void Connected() {
    // These are the values the handlers store, already byte-swapped from the reported ones, so
    // every frame sent afterwards begins 72, length, 04 03 (STNX) and 02 01 (LAD).
    toneGlobalData.connected = 1;
    toneGlobalData.fumpChannel = FUMP_HANDLE;
    toneGlobalData.lad = 0x0201;
    toneGlobalData.stnx = 0x0403;
}

// Gathers the payload of every recorded VyrSignalingChannelDataSend call as hex text, in send
// order, so whole frames can be compared byte for byte.
std::vector<std::string> SentFrames() {
    std::vector<std::string> out;
    for (const vyrdouble::Request& r : vyrdouble::requestsOf("VyrSignalingChannelDataSend")) {
        out.push_back(Hex(r.data));
    }
    return out;
}

// The worked example: LAD 01 02, STNX 03 04 and TN 12 34 as reported, through the handlers that
// store them.
TEST_F(ToneFump, WorkedExampleFramesFromTheReportedValues) {
    // Channel 0 gets tone id 0 and channel 1 tone id 1; the TN of 0 given here is replaced by the
    // one the media query answer reports.
    Enable(0, 0, 0);
    Enable(1, 1, 0);
    toneGlobalData.fumpChannel = FUMP_HANDLE;
    // Offset 14 carries the LAD 0x0102 and offset 16 the STNX 0x0304. They reappear in the frames
    // as 04 03 in bytes 2-3 and 02 01 in bytes 4-5.
    FumpClientPacketHandler(Response(VYR_RESP_CLIENT_ADDRESS, 0, 0).U16(14, 0x0102).U16(16, 0x0304).ptr());
    // The TN 0x1234 at offset 26 becomes the channel 0 tn read back below, and it ends the
    // registration frame as 12 34.
    FumpClientPacketHandler(Response(VYR_RESP_MEDIA_QUERY, 0, 0).U16(14, 0x44).U16(26, 0x1234).ptr());
    // Drops the requests recorded while the answers were handled, so only the two sends below are
    // compared.
    vyrdouble::reset();
    EXPECT_EQ(SwitchToneAdmin(0, FUMP_TONE_REGISTER, 0, toneGlobalData.channels[0].tn), 0);
    EXPECT_EQ(PageSpkrAdmin(1, FUMP_SPEAKER_ON), 0);
    // Byte 1 is the frame length, 0x10 = 16 and 0x0E = 14, matching the byte counts in the
    // requests. Byte 12 of the first frame is the command (00 = register) and byte 13 the tone id;
    // the last byte of the second frame is the speaker mode, 01 for on.
    EXPECT_EQ(SentFrames(), (std::vector<std::string>{"72 10 04 03 02 01 FF FF C0 00 01 47 00 00 12 34",
                                                      "72 0E 04 03 02 01 FF FF C0 07 01 09 24 01"}));
    // Each send goes out on FUMP_HANDLE with its frame's byte count, in call order.
    ExpectRequests({{"VyrSignalingChannelDataSend", {0, FUMP_HANDLE, 16}}, {"VyrSignalingChannelDataSend", {1, FUMP_HANDLE, 14}}});
}

// With a client address present, every sender must return 0, write one level-15 trace and put
// exactly one frame on the channel.
TEST_F(ToneFump, SendersLogAndBuildEachFrame) {
    struct Row {
        const char* name;
        std::function<int32_t()> send;
        std::string frame;
        std::string trace;
    };
    // A TN passed as 0x3412 is traced as 0x1234 and framed as 12 34; 0x00FF becomes 0xff00 and FF
    // 00. So the stored value is swapped in both the trace and the frame. The speaker trace ends
    // with a space after the mode.
    const std::vector<Row> rows = {
        {"register", [] { return SwitchToneAdmin(2, 0, 7, 0x3412); }, "72 10 04 03 02 01 FF FF C0 00 01 47 00 07 12 34",
         "Channel [2] - Tx Tone Admin Request ToneId=7 Tn=0x1234 Cmd=0x00"},
        {"deregister", [] { return SwitchToneAdmin(1, 1, 255, 0x00FF); },
         "72 10 04 03 02 01 FF FF C0 00 01 47 01 FF FF 00", "Channel [1] - Tx Tone Admin Request ToneId=255 Tn=0xff00 Cmd=0x01"},
        {"never queried: TN 0", [] { return SwitchToneAdmin(0, 1, 0, 0); },
         "72 10 04 03 02 01 FF FF C0 00 01 47 01 00 00 00", "Channel [0] - Tx Tone Admin Request ToneId=0 Tn=0x0000 Cmd=0x01"},
        {"speaker off", [] { return PageSpkrAdmin(0, 0); }, "72 0E 04 03 02 01 FF FF C0 07 01 09 24 00",
         "Channel [0] - Tx PageSpkr Request Mode=0 "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ExpectLog(Connected, [&row] { EXPECT_EQ(row.send(), 0); }, {{15, row.trace}});
        EXPECT_EQ(SentFrames(), std::vector<std::string>{row.frame});
    }
}

// With only the FUMP handle set and no client address, both senders return RESULT_INVALID_DATA,
// write one level-2 entry each and make no request at all.
TEST_F(ToneFump, NoClientAddressSendsNothing) {
    ExpectLog(
        [] { toneGlobalData.fumpChannel = FUMP_HANDLE; },
        [] {
            EXPECT_EQ(SwitchToneAdmin(1, 0, 1, 0x3412), int32_t{RESULT_INVALID_DATA});
            EXPECT_EQ(PageSpkrAdmin(2, 1), int32_t{RESULT_INVALID_DATA});
        },
        {{2, "Channel [1] - Cannot send message - no client address"},
         {2, "Channel [2] - Cannot send message - no client address"}});
    EXPECT_TRUE(vyrdouble::requests().empty());
}

// The refusal code 1231 comes back unchanged, after a level-2 failure entry and the system error
// entry. Exactly one request is recorded, so a refused frame is not retried.
TEST_F(ToneFump, RefusedFrameIsReportedAndNotSentAgain) {
    ExpectLog(
        [] {
            Connected();
            vyrdouble::setResult("VyrSignalingChannelDataSend", 1231);
        },
        [] { EXPECT_EQ(SwitchToneAdmin(1, 0, 1, 0x3412), 1231); },
        {{15, "Channel [1] - Tx Tone Admin Request ToneId=1 Tn=0x1234 Cmd=0x00"},
         {2, "Channel [1] - Tx message failed"},
         SystemError(1231)});
    EXPECT_EQ(vyrdouble::requests().size(), 1u);
}

TEST_F(ToneFump, MediaChannelsAskedForInOrderUntilARefusal) {
    struct Row {
        const char* name;
        std::vector<int> enabled;
        std::string refuse;   // "" or the channel whose request is refused
        int32_t result;
        std::vector<Req> requests;
    };
    // Each enabled channel gets one VyrMediaChannelOpen with its index, 64 and 0, lowest index
    // first. When the first open is refused, the call returns 1231 at once, so channels 1 and 2
    // are never asked.
    const std::vector<Row> rows = {
        {"none enabled", {}, "", 0, {}},
        {"0 and 2", {0, 2}, "", 0, {{"VyrMediaChannelOpen", {0, 64, 0}}, {"VyrMediaChannelOpen", {2, 64, 0}}}},
        {"refused for 0 leaves 1 and 2 unasked", {0, 1, 2}, "first", 1231, {{"VyrMediaChannelOpen", {0, 64, 0}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ResetTone();
        for (int c : row.enabled) {
            Enable(c, static_cast<uint8_t>(c), 0);
        }
        if (!row.refuse.empty()) {
            // setResult makes every open return 1231, so the lowest enabled channel, 0, is the one
            // refused.
            vyrdouble::setResult("VyrMediaChannelOpen", 1231);
        }
        EXPECT_EQ(FumpChannelInitialized(), row.result);
        ExpectRequests(row.requests);
    }
    // Runs after the loop, so it sees the entries of the last row, the refused one: the open
    // failure for channel 0, and last of all the system error entry for 1231.
    EXPECT_TRUE(qxdouble::logged("Channel [0] - Unable to open MEDIA channel"));
    EXPECT_EQ(LoggedEntries().back().text, SystemError(1231).text);
}

// Index 3 gets a level-15 trace and a 0 result; no request is made.
TEST_F(ToneFump, MediaChannelInitializedForChannel3OnlyLogs) {
    ExpectLog(Connected, [] { EXPECT_EQ(MediaChannelInitialized(3), 0); },
              {{15, "Channel [3] - Invalid Media Channel Index"}});
    EXPECT_TRUE(vyrdouble::requests().empty());
}

// The registration send for channel 1 is refused, yet the call returns 0 and still sends the
// PageSpkr frame because externalSpeaker is 1, which gives two requests.
TEST_F(ToneFump, RegistrationResultsAreNotLookedAt) {
    Connected();
    Enable(1, 1, 0x3412);
    externalSpeaker = 1;
    vyrdouble::setResult("VyrSignalingChannelDataSend", 1231);
    EXPECT_EQ(MediaChannelInitialized(1), 0);
    EXPECT_EQ(vyrdouble::requests().size(), 2u);   // the speaker follows a refused registration
}

// Declared here so the tests above can build answer frames; the definition is in the answers
// section below.
std::vector<uint8_t> Answer(uint8_t sub, uint8_t toneId, uint8_t code);

// Enables the channel with its registration acknowledged by the switch.
void Registered(int channel, uint8_t toneId, uint16_t tn) {
    Enable(channel, toneId, tn);
    // TONE_REG_HELD is the state that tear-down deregisters and that ToneLogRegisteredTones
    // counts.
    toneGlobalData.channels[channel].registration = TONE_REG_HELD;
}

TEST_F(ToneFump, TearDownDeregistersEveryRegisteredChannel) {
    struct Row {
        const char* name;
        std::vector<int> enabled;
        uint8_t speaker;
        std::vector<std::string> frames;
    };
    // Tone ids are 10 + channel, so the deregistration frames carry command 01, tone ids 0A, 0B
    // and 0C, and TN 12 34. The speaker-off frame follows the deregistration of the channel that
    // externalSpeaker names, before the later channels, and it is sent only when that channel is
    // enabled.
    const std::vector<Row> rows = {
        {"three channels, speaker on 1",
         {0, 1, 2},
         1,
         {"72 10 04 03 02 01 FF FF C0 00 01 47 01 0A 12 34", "72 10 04 03 02 01 FF FF C0 00 01 47 01 0B 12 34",
          "72 0E 04 03 02 01 FF FF C0 07 01 09 24 00", "72 10 04 03 02 01 FF FF C0 00 01 47 01 0C 12 34"}},
        {"speaker 255: no PageSpkr Request",
         {0},
         255,
         {"72 10 04 03 02 01 FF FF C0 00 01 47 01 0A 12 34"}},
        {"speaker 3: no channel drives it",
         {0, 1, 2},
         3,
         {"72 10 04 03 02 01 FF FF C0 00 01 47 01 0A 12 34", "72 10 04 03 02 01 FF FF C0 00 01 47 01 0B 12 34",
          "72 10 04 03 02 01 FF FF C0 00 01 47 01 0C 12 34"}},
        {"paging channel not enabled", {0, 2}, 1,
         {"72 10 04 03 02 01 FF FF C0 00 01 47 01 0A 12 34", "72 10 04 03 02 01 FF FF C0 00 01 47 01 0C 12 34"}},
        {"no channel enabled", {}, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ResetTone();
        Connected();
        for (int c : row.enabled) {
            Registered(c, static_cast<uint8_t>(10 + c), 0x3412);
        }
        externalSpeaker = row.speaker;
        ChannelTearDown();
        EXPECT_EQ(SentFrames(), row.frames);
        // Every registered channel ends in TONE_REG_DEREG_SENT, waiting for the switch's answer.
        for (int c : row.enabled) {
            EXPECT_EQ(toneGlobalData.channels[c].registration, TONE_REG_DEREG_SENT) << c;
        }
    }
}

TEST_F(ToneFump, TearDownSendsOnlyWhatMayBeRegistered) {
    // Channel 0 registered and unanswered, 1 refused (its speaker went on all the same), 2 never
    // registered; the speaker is on 1.
    Connected();
    Enable(0, 10, 0x3412);
    Enable(1, 11, 0x3412);
    Enable(2, 12, 0x3412);
    toneGlobalData.channels[0].registration = TONE_REG_SENT;
    toneGlobalData.channels[1].registration = TONE_REG_REFUSED;
    externalSpeaker = 1;
    // Only channel 0, in TONE_REG_SENT, gets a deregistration frame. Channel 1, refused, gets only
    // the speaker-off frame, and channel 2 gets nothing; the refused and unregistered states are
    // kept as they were.
    ChannelTearDown();
    EXPECT_EQ(SentFrames(), (std::vector<std::string>{"72 10 04 03 02 01 FF FF C0 00 01 47 01 0A 12 34",
                                                      "72 0E 04 03 02 01 FF FF C0 07 01 09 24 00"}));
    EXPECT_EQ(toneGlobalData.channels[0].registration, TONE_REG_DEREG_SENT);
    EXPECT_EQ(toneGlobalData.channels[1].registration, TONE_REG_REFUSED);
    EXPECT_EQ(toneGlobalData.channels[2].registration, TONE_REG_NONE);
}

TEST_F(ToneFump, RefusedDeregistrationLeavesTheToneHeld) {
    ExpectLog(
        [] {
            Connected();
            Registered(0, 10, 0x3412);
            // The refused deregistration send leaves channel 0 in TONE_REG_HELD, so
            // ToneLogRegisteredTones still counts it. clearLog keeps the tear-down entries out of
            // the comparison.
            vyrdouble::setResult("VyrSignalingChannelDataSend", 1231);
            ChannelTearDown();
            EXPECT_EQ(toneGlobalData.channels[0].registration, TONE_REG_HELD);
            qxdouble::clearLog();
        },
        [] { EXPECT_EQ(ToneLogRegisteredTones(), 1u); },
              {{2, "Channel [0] - ToneId 10 may still be registered at the switch: no deregistration was acknowledged"}});
}

TEST_F(ToneFump, TearDownAfterTheConnectionWasLost) {
    ExpectLog(
        [] {
            Connected();
            Registered(0, 0, 0x3412);
            Registered(2, 2, 0x3412);
            externalSpeaker = 2;
            // The disconnect event, passed through the packet handler, leaves tear-down unable to
            // send. Each held channel gets one level-2 entry, and no request is made, not even the
            // speaker-off frame for channel 2.
            FumpClientPacketHandler(Event(VYR_EVT_DISCONNECTED, 0, {}).ptr());
            qxdouble::clearLog();
        },
        [] { ChannelTearDown(); },
        {{2, "Channel [0] - ToneId 0 not deregistered: no FUMP channel"},
         {2, "Channel [2] - ToneId 2 not deregistered: no FUMP channel"}});
    EXPECT_TRUE(vyrdouble::requests().empty());
}

// Nothing is sent on handle 0 once ZRV has closed the FUMP channel; the stop names what stayed.
TEST_F(ToneFump, TearDownAfterZrvClosedTheSignallingChannel) {
    ExpectLog(
        [] {
            Connected();
            Registered(1, 7, 0x3412);
            // The close answer names FUMP_HANDLE at offset 14; afterwards the stored handle can no
            // longer be used, so tear-down sends nothing.
            FumpClientPacketHandler(Response(VYR_RESP_SIG_CLOSE, 0, 0).U16(14, FUMP_HANDLE).ptr());
            qxdouble::clearLog();
        },
        [] {
            ChannelTearDown();
            // The deregistration was never sent, so channel 1 stays held and is counted and
            // reported once.
            EXPECT_EQ(ToneLogRegisteredTones(), 1u);
        },
        {{2, "Channel [1] - ToneId 7 not deregistered: no FUMP channel"},
         {2, "Channel [1] - ToneId 7 may still be registered at the switch: no deregistration was acknowledged"}});
    EXPECT_TRUE(vyrdouble::requests().empty());
}

// Only an answer that a registration or deregistration awaits moves the channel's registration.
TEST_F(ToneFump, RegistrationFollowsOnlyAwaitedAnswers) {
    struct Row {
        ToneRegistration before;
        uint8_t sub;
        uint8_t code;
        ToneRegistration after;
    };
    // Sub 2 answers a registration and moves only a channel in TONE_REG_SENT: codes 0 and 5 give
    // HELD, 1 and 4 give REFUSED, and 6 leaves it SENT. Sub 3 moves only TONE_REG_DEREG_SENT: code
    // 0 gives RELEASED and 5 gives HELD again. An answer arriving in any other state changes
    // nothing.
    const Row rows[] = {
        {TONE_REG_SENT, 2, 0, TONE_REG_HELD},         {TONE_REG_SENT, 2, 5, TONE_REG_HELD},
        {TONE_REG_SENT, 2, 1, TONE_REG_REFUSED},      {TONE_REG_SENT, 2, 4, TONE_REG_REFUSED},
        {TONE_REG_SENT, 2, 6, TONE_REG_SENT},         {TONE_REG_NONE, 2, 0, TONE_REG_NONE},
        {TONE_REG_DEREG_SENT, 2, 0, TONE_REG_DEREG_SENT}, {TONE_REG_DEREG_SENT, 3, 0, TONE_REG_RELEASED},
        {TONE_REG_DEREG_SENT, 3, 5, TONE_REG_HELD}, {TONE_REG_HELD, 3, 0, TONE_REG_HELD},
        {TONE_REG_SENT, 3, 0, TONE_REG_SENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << int(row.before) << " sub " << int(row.sub) << " code " << int(row.code));
        ResetTone();
        Connected();
        Enable(0, 10, 0x3412);
        toneGlobalData.channels[0].registration = row.before;
        const std::vector<uint8_t> frame = Answer(row.sub, 10, row.code);
        FumpMessageReceive(frame.data(), static_cast<uint16_t>(frame.size()));
        EXPECT_EQ(toneGlobalData.channels[0].registration, row.after);
    }
}

// A channel that is off (0, tone id 0 by default) ahead of the channel that registered the same
// tone id (1): the answers are logged for the first record, but move the channel that awaits them.
TEST_F(ToneFump, AnswerMovesTheChannelThatAwaitsItsToneId) {
    Connected();
    toneGlobalData.channels[0].toneId = 0;
    Enable(1, 0, 0x3412);
    Enable(2, 9, 0x3412);
    toneGlobalData.channels[1].registration = TONE_REG_SENT;
    toneGlobalData.channels[2].registration = TONE_REG_SENT;
    // Tone id 0 matches the off channel 0 first, but only channel 1, in TONE_REG_SENT, moves to
    // HELD; channel 2, with tone id 9, is untouched.
    const std::vector<uint8_t> registered = Answer(2, 0, 0);
    FumpMessageReceive(registered.data(), static_cast<uint16_t>(registered.size()));
    EXPECT_EQ(toneGlobalData.channels[0].registration, TONE_REG_NONE);
    EXPECT_EQ(toneGlobalData.channels[1].registration, TONE_REG_HELD);
    EXPECT_EQ(toneGlobalData.channels[2].registration, TONE_REG_SENT);
    // Tear-down moves channels 1 and 2 to TONE_REG_DEREG_SENT. The release answer for tone id 0
    // then frees channel 1 only.
    ChannelTearDown();
    const std::vector<uint8_t> released = Answer(3, 0, 0);
    FumpMessageReceive(released.data(), static_cast<uint16_t>(released.size()));
    EXPECT_EQ(toneGlobalData.channels[1].registration, TONE_REG_RELEASED);
    EXPECT_EQ(toneGlobalData.channels[2].registration, TONE_REG_DEREG_SENT);
}

// ToneAwaitDeregistrations returns before the 200 ms deadline when no channel is in
// TONE_REG_DEREG_SENT, when the connection is down or when the FUMP handle is 0. It waits out the
// deadline only while an answer is awaited and can still arrive.
TEST_F(ToneFump, WaitForDeregistrationsEndsWhenNoAnswerIsAwaitedOrCanCome) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        bool waitsOut;   // until the deadline
    };
    const std::vector<Row> rows = {
        {"nothing awaited", [] { Registered(0, 10, 0); }, false},
        {"a deregistration awaited", [] { toneGlobalData.channels[0].registration = TONE_REG_DEREG_SENT; }, true},
        {"connection lost",
         [] {
             toneGlobalData.channels[0].registration = TONE_REG_DEREG_SENT;
             toneGlobalData.connected = 0;
         },
         false},
        {"FUMP channel closed",
         [] {
             toneGlobalData.channels[0].registration = TONE_REG_DEREG_SENT;
             toneGlobalData.fumpChannel = 0;
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ResetTone();
        Connected();
        Enable(0, 10, 0);
        row.arrange();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        ToneAwaitDeregistrations(deadline);
        EXPECT_EQ(std::chrono::steady_clock::now() >= deadline, row.waitsOut);
    }
}

// ---- Answers of the switch ----

// An answer to the client address 0x0201 (bytes 8-9: 02 01).
std::vector<uint8_t> Answer(uint8_t sub, uint8_t toneId, uint8_t code) {
    // Byte 0 is the start byte 0x72 and byte 1 the length 0x11 = 17. Byte 11 is the class 0x47,
    // byte 12 the sub-command, byte 13 the tone id, bytes 14-15 the TN 12 34 and byte 16 the
    // answer code.
    return {0x72, 0x11, 0x04, 0x03, 0x00, 0x01, 0xFF, 0xFF, 0x02, 0x01, 0x01, 0x47, sub, toneId, 0x12, 0x34, code};
}

// Hex separates bytes with spaces; Dump adds the trailing space that the logged dump ends with, as
// in "A8 A9 ".
std::string Dump(const std::vector<uint8_t>& frame) { return Hex(frame) + " "; }

struct AnswerRow {
    const char* name;
    std::function<void()> arrange;
    std::vector<uint8_t> frame;
    int32_t result;
    std::vector<Logged> log;   // besides the dump of a frame that is an answer
    // True when the frame is taken as an answer and so is dumped before the row's own entries.
    bool answer;
};

std::vector<AnswerRow> AnswerRows() {
    // Channels 0, 1 and 2 with tone ids 10, 11 and 12.
    auto three = [] {
        Connected();
        Enable(0, 10, 0);
        Enable(1, 11, 0);
        Enable(2, 12, 0);
    };
    auto withClass = [](uint8_t cls) {
        std::vector<uint8_t> f = Answer(2, 10, 0);
        f[11] = cls;
        return f;
    };
    // Byte 9 set to 0x02 gives the address 02 02 instead of 02 01; the other frame's start byte
    // becomes 0x73.
    std::vector<uint8_t> otherLad = Answer(2, 10, 0);
    otherLad[9] = 0x02;
    std::vector<uint8_t> otherStart = Answer(2, 10, 0);
    otherStart[0] = 0x73;
    // The tone id picks the channel: 11 gives channel 1 and 12 gives channel 2. NACK codes 1 to 5
    // have their own texts, and other codes are printed in hex (6 as 0x6, 255 as 0xff). An unknown
    // tone id returns RESULT_INVALID_PARAMETER. A frame with another class, LAD or start byte
    // returns 0 and logs nothing.
    return {
        {"ack", three, Answer(2, 11, 0), 0, {{15, "Channel [1] - Rx TONE_REGISTER ACK ToneId=11"}}, true},
        {"nack 1", three, Answer(2, 12, 1), 0, {{2, "Channel [2] - Rx TONE_REGISTER NACK - Invalid TN"}}, true},
        {"nack 2", three, Answer(2, 10, 2), 0, {{2, "Channel [0] - Rx TONE_REGISTER NACK - Invalid ToneId"}}, true},
        {"nack 3", three, Answer(2, 10, 3), 0, {{2, "Channel [0] - Rx TONE_REGISTER NACK - Restricted ToneId"}}, true},
        {"nack 4 names the answer's tone id",
         [] {
             Connected();
             Enable(2, 7, 0);
             toneGlobalData.channels[0].toneId = 1;
             toneGlobalData.channels[1].toneId = 2;
         },
         Answer(2, 7, 4), 0, {{2, "Channel [2] - Rx TONE_REGISTER NACK - ToneId (7) already registered"}}, true},
        {"nack 5", three, Answer(2, 10, 5), 0, {{2, "Channel [0] - Rx TONE_REGISTER NACK - Already registered"}}, true},
        {"nack 6", three, Answer(2, 10, 6), 0, {{2, "Channel [0] - Rx TONE_REGISTER NACK 0x6"}}, true},
        {"nack 255", three, Answer(2, 10, 255), 0, {{2, "Channel [0] - Rx TONE_REGISTER NACK 0xff"}}, true},
        {"deregistration answer, any code", three, Answer(3, 12, 5), 0,
         {{15, "Channel [2] - Rx TONE_DEREGISTER ToneId=12 AckCode=5"}}, true},
        {"invalid sub-command", three, Answer(4, 10, 0), 0, {{2, "Channel [FUMP] - Invalid SUB_CMD (4)"}}, true},
        {"unrecognized tone id", three, Answer(2, 99, 0), RESULT_INVALID_PARAMETER,
         {{2, "Channel [FUMP] - Unrecognized ToneId in the TONE response\r\n"}}, true},
        {"same tone id on two channels: the lower wins",
         [] {
             Connected();
             Enable(1, 5, 0);
             Enable(2, 5, 0);
             toneGlobalData.channels[0].toneId = 9;
         },
         Answer(2, 5, 1), 0, {{2, "Channel [1] - Rx TONE_REGISTER NACK - Invalid TN"}}, true},
        {"a disabled channel's record takes part",
         [] {
             Connected();
             Enable(1, 0, 0);
         },
         Answer(2, 0, 0), 0, {{15, "Channel [0] - Rx TONE_REGISTER ACK ToneId=0"}}, true},
        {"class 0x09 is no answer", three, withClass(0x09), 0, {}, false},
        {"another LAD is no answer", three, otherLad, 0, {}, false},
        {"first byte not 0x72 is no answer", three, otherStart, 0, {}, false},
    };
}

TEST_F(ToneFump, AnswersOfTheSwitch) {
    for (const AnswerRow& row : AnswerRows()) {
        SCOPED_TRACE(row.name);
        std::vector<Logged> log;
        if (row.answer) {
            // An answer is first dumped at level 4 with 16 as the third field, matching the dump
            // being written only above configured level 15.
            log.push_back(Logged{4, Dump(row.frame), 16});
        }
        log.insert(log.end(), row.log.begin(), row.log.end());
        ExpectLog(row.arrange,
                  [&row] {
                      EXPECT_EQ(FumpMessageReceive(row.frame.data(), static_cast<uint16_t>(row.frame.size())),
                                row.result);
                  },
                  log);
        EXPECT_TRUE(vyrdouble::requests().empty());   // an answer leads to no request
    }
}

// Frames of 1 to 16 bytes that start like an answer: passed over, never read beyond their length
// (each lies in a heap block of exactly its size, so AddressSanitizer sees any read past it).
TEST_F(ToneFump, ShortFramesArePassedOver) {
    const std::vector<uint8_t> full = Answer(2, 0, 0);
    // Every length below FUMP_TONE_RESPONSE_MIN_BYTES returns 0 and logs nothing, not even a dump.
    // The full 17-byte frame is then handled as an ACK for channel 0.
    for (size_t length = 1; length < FUMP_TONE_RESPONSE_MIN_BYTES; length++) {
        ResetTone();
        Connected();
        std::unique_ptr<uint8_t[]> frame(new uint8_t[length]);
        std::copy(full.begin(), full.begin() + static_cast<long>(length), frame.get());
        EXPECT_EQ(FumpMessageReceive(frame.get(), static_cast<uint16_t>(length)), 0) << length;
        EXPECT_TRUE(qxdouble::logEntries().empty()) << length;
    }
    std::unique_ptr<uint8_t[]> exact(new uint8_t[full.size()]);
    std::copy(full.begin(), full.end(), exact.get());
    EXPECT_EQ(FumpMessageReceive(exact.get(), static_cast<uint16_t>(full.size())), 0);
    EXPECT_TRUE(qxdouble::logged("Channel [0] - Rx TONE_REGISTER ACK ToneId=0"));
}

TEST_F(ToneFump, MissingOrEmptyFrame) {
    const uint8_t one = 0x72;
    // Missing data or a zero length returns RESULT_INVALID_PARAMETER before anything is logged.
    EXPECT_EQ(FumpMessageReceive(nullptr, 17), int32_t{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(FumpMessageReceive(&one, 0), int32_t{RESULT_INVALID_PARAMETER});
    EXPECT_TRUE(qxdouble::logEntries().empty());
}

TEST_F(ToneFump, HexDumpIsCutAt170Bytes) {
    std::vector<uint8_t> frame(200);
    for (size_t i = 0; i < frame.size(); i++) {
        frame[i] = static_cast<uint8_t>(i);
    }
    logFumpMessage(frame.data(), static_cast<uint16_t>(frame.size()));
    ASSERT_EQ(qxdouble::logEntries().size(), 1u);
    const std::string& text = qxdouble::logEntries()[0].text;
    // 170 bytes at three characters each ("XX ") make 510. Offset 504 = 168 × 3 begins the last
    // two bytes, 168 and 169, which are 0xA8 and 0xA9.
    EXPECT_EQ(text.size(), 510u);
    EXPECT_EQ(text, Dump(std::vector<uint8_t>(frame.begin(), frame.begin() + 170)));
    EXPECT_EQ(text.substr(0, 12), "00 01 02 03 ");
    EXPECT_EQ(text.substr(504), "A8 A9 ");

    // Through the receiver: a 200-byte answer gives the same cut dump, only above level 15.
    std::vector<uint8_t> answer = Answer(3, 0, 0);
    // Padding with 0xEE to 200 bytes leaves the length byte at 0x11, yet the dump follows the size
    // passed in and is cut at 170. The frame is still read as a deregistration answer for tone id
    // 0.
    answer.resize(200, 0xEE);
    ExpectLog(Connected,
              [&answer] { FumpMessageReceive(answer.data(), static_cast<uint16_t>(answer.size())); },
              {{4, Dump(std::vector<uint8_t>(answer.begin(), answer.begin() + 170)), 16},
               {15, "Channel [0] - Rx TONE_DEREGISTER ToneId=0 AckCode=0"}});
}

}  // namespace
