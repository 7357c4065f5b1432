// The message callback: dispatch, the eleven handlers (result, log, stored state, next request),
// the receive filter and the media configuration block.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>

#include "tone_client.h"
#include "tone_config.h"
#include "tone_log.h"
#include "tone_test_support.h"

using namespace tonetest;

namespace {

// Stands for an open signalling channel. The value 0x2B is used in the cases as some other
// channel's handle, which must be refused.
const uint16_t FUMP_HANDLE = 0x2A;   // the signalling channel's handle in these tests

class ToneClient : public ::testing::Test {
protected:
    // The loops below also call ResetTone() for each row, because SetUp runs only once for each
    // TEST_F.
    void SetUp() override { ResetTone(); }
};

// ---- Dispatch ----

TEST_F(ToneClient, DispatchResults) {
    // Each row builds a response with the given id, overwrites its kind field, and checks what the
    // dispatcher returns.
    struct Row {
        const char* name;
        uint16_t kind;
        uint16_t id;
        int32_t result;
    };
    // Kinds 3 and 0 are neither response nor event. An id is looked up only in the table that
    // matches the kind, so an event id under the response kind is unsupported, and so is the
    // reverse.
    const std::vector<Row> rows = {
        {"kind 3", 3, VYR_RESP_CONFIG_QUERY, RESULT_NOT_SUPPORTED},
        {"kind 0", 0, VYR_EVT_DISCONNECTED, RESULT_NOT_SUPPORTED},
        {"response id without handler", VYR_KIND_RESPONSE, 0x1099, RESULT_NOT_SUPPORTED},
        {"event id among responses", VYR_KIND_RESPONSE, VYR_EVT_DISCONNECTED, RESULT_NOT_SUPPORTED},
        {"response id among events", VYR_KIND_EVENT, VYR_RESP_CONFIG_QUERY, RESULT_NOT_SUPPORTED},
        {"event id without handler", VYR_KIND_EVENT, 0x2002, RESULT_NOT_SUPPORTED},
        {"handled response", VYR_KIND_RESPONSE, VYR_RESP_SIG_DATA_SEND, 0},
        {"handled event", VYR_KIND_EVENT, VYR_EVT_DISCONNECTED, 0},
    };
    for (const Row& row : rows) {
        ResetTone();
        // A known handle lets the later check show that an unsupported message leaves stored state
        // untouched.
        toneGlobalData.fumpChannel = FUMP_HANDLE;
        Msg m = Response(row.id, 0, 0);
        // Response() sets one kind. Overwriting the field at VYR_OFF_KIND lets the same builder
        // produce events and invalid kinds.
        m.U16(VYR_OFF_KIND, row.kind);
        EXPECT_EQ(FumpClientPacketHandler(m.ptr()), row.result) << row.name;
        // Only unsupported rows are checked for an empty log and an unchanged handle, because
        // handled rows are allowed to log.
        if (row.result == int32_t{RESULT_NOT_SUPPORTED}) {
            EXPECT_TRUE(qxdouble::logEntries().empty()) << row.name;
            EXPECT_EQ(toneGlobalData.fumpChannel, FUMP_HANDLE) << row.name;
        }
    }
    // A null message gives invalid parameter, not not-supported, so this check is separate from
    // the table.
    EXPECT_EQ(FumpClientPacketHandler(nullptr), int32_t{RESULT_INVALID_PARAMETER});
}

TEST_F(ToneClient, HandlerTablesInTheirStoredOrder) {
    // The ids are not in numeric order (0x1015 comes before 0x1011). The test therefore pins the
    // exact position of each of the nine response entries and two event entries, not just that
    // they are present.
    const std::vector<std::pair<uint16_t, ToneMessageHandler>> responses = {
        {0x1001, RespConfigQuery},         {0x1015, RespSigChannelDataSend},  {0x1011, RespSigChannelOpen},
        {0x1014, RespSigChannelConfigure}, {0x1012, RespSigChannelClose},     {0x1031, RespClientAddressAssign},
        {0x1021, RespMediaChannelOpen},    {0x1023, RespMediaChannelQuery},   {0x1024, RespMediaChannelConfigure},
    };
    for (size_t i = 0; i < responses.size(); i++) {
        EXPECT_EQ(responseHandlers[i].messageId, responses[i].first) << i;
        EXPECT_EQ(responseHandlers[i].handler, responses[i].second) << i;
    }
    EXPECT_EQ(eventHandlers[0].messageId, 0x2011);
    EXPECT_EQ(eventHandlers[0].handler, EvtSigChannelData);
    EXPECT_EQ(eventHandlers[1].messageId, 0x2001);
    EXPECT_EQ(eventHandlers[1].handler, EvtDisconnected);
}

// ---- Handlers, one row per case ----

struct HandlerCase {
    // arrange runs before the message is delivered. log and requests are the complete lists
    // expected from the delivery. check inspects the globals afterwards.
    const char* name;
    std::function<void()> arrange;
    Msg message;
    int32_t result;
    std::vector<Logged> log;
    std::vector<Req> requests;
    std::function<void()> check;   // state after the message
};

// Switches a channel on with start 1, payload 2 and fpp 3, and ports taken from its index. For
// example, channel 2 gets listen port 2220 and source port 2222, while channel 0's 2216 and 2218
// equal the registry defaults in the configuration test.
void EnableChannel(int channel, uint8_t toneId, uint16_t tn) {
    ToneChannelConfig& c = toneGlobalData.channels[channel];
    c.start = 1;
    c.toneId = toneId;
    c.tn = tn;
    c.listenPort = static_cast<uint16_t>(2216 + 2 * channel);
    c.sourcePort = static_cast<uint16_t>(2218 + 2 * channel);
    c.payload = 2;
    c.fpp = 3;
}

// The state a running chain has reached: signalling channel and client address known.
void Connected() {
    // These are the byte-exchanged values that a client address response carrying 0x0102 and
    // 0x0304 leaves behind.
    toneGlobalData.connected = 1;
    toneGlobalData.fumpChannel = FUMP_HANDLE;
    toneGlobalData.lad = 0x0201;
    toneGlobalData.stnx = 0x0403;
}

// A tone answer from the switch to the client address 0x0201 (written high byte first).
std::vector<uint8_t> ToneAnswer(uint8_t sub, uint8_t toneId, uint8_t code) {
    // Only sub, toneId and code vary. The cases below pass sub 2 and 3 and check the receiver's
    // log text for each.
    return {0x72, 0x11, 0x04, 0x03, 0x00, 0x01, 0xFF, 0xFF, 0x02, 0x01, 0x01, 0x47, sub, toneId, 0x12, 0x34, code};
}

std::vector<HandlerCase> HandlerCases() {
    // The address is written as 32 bits at offset 14. The log prints it in lowercase hex without
    // leading zeros, so 0x0A0B0C0D appears as "a0b0c0d".
    const Msg addressMsg = Response(VYR_RESP_CONFIG_QUERY, 0, 0).U32(14, 0x0A0B0C0D);
    return {
        {"configuration response stores the reported address", [] {}, addressMsg, 0,
         {{15, "IP address from VyrApi is a0b0c0d\r "}}, {}, [] { EXPECT_EQ(myIpAddr, 0x0A0B0C0Du); }},
        {"configuration response with a failure still stores the address", [] { myIpAddr = 1; },
         Response(VYR_RESP_CONFIG_QUERY, 0, 5).U32(14, 0xC0A80001), 0, {{15, "IP address from VyrApi is c0a80001\r "}},
         {}, [] { EXPECT_EQ(myIpAddr, 0xC0A80001u); }},
        {"configuration response with a failure and no address keeps the own address", [] { myIpAddr = 0x0100007F; },
         Response(VYR_RESP_CONFIG_QUERY, 0, 5), 0, {{15, "IP address from VyrApi is 0\r "}}, {},
         [] { EXPECT_EQ(myIpAddr, 0x0100007Fu); }},

        {"signalling channel refused", [] { toneGlobalData.fumpChannel = 7; },
         Response(VYR_RESP_SIG_OPEN, 0, 1225).U16(16, 9), 1225,
         {{15, "Channel [FUMP] - FUMP channel open response - result 1225\r\n"}, SystemError(1225)}, {},
         [] {
             // A refused open records the code in lastResult but keeps the earlier handle 7
             // instead of taking 9 from offset 16.
             EXPECT_EQ(toneGlobalData.lastResult, 1225);
             EXPECT_EQ(toneGlobalData.fumpChannel, 7);
         }},
        {"signalling channel with a non-zero check value", [] { toneGlobalData.fumpChannel = 7; },
         Response(VYR_RESP_SIG_OPEN, 0, 0).U16(14, 1).U16(16, 9), RESULT_INVALID_DATA,
         {{2, "Unexpected signalling channel has been open"}}, {},
         [] {
             // A non-zero value at offset 14 is refused with invalid data before lastResult or the
             // handle is written.
             EXPECT_EQ(toneGlobalData.fumpChannel, 7);
             EXPECT_EQ(toneGlobalData.lastResult, 0);
         }},
        {"signalling channel open asks for a client address", [] { toneGlobalData.lastResult = 4; },
         Response(VYR_RESP_SIG_OPEN, 0, 0).U16(16, FUMP_HANDLE), 0, {{15, "Channel [FUMP] - FUMP channel open (2A)"}},
         {{"VyrClientAddressAssign", {0}}},
         [] {
             // A successful open takes the handle from offset 16 and clears the lastResult of 4
             // that arrange set.
             EXPECT_EQ(toneGlobalData.fumpChannel, FUMP_HANDLE);
             EXPECT_EQ(toneGlobalData.lastResult, 0);
         }},
        {"client address request refused", [] { vyrdouble::setResult("VyrClientAddressAssign", 1231); },
         Response(VYR_RESP_SIG_OPEN, 0, 0).U16(16, FUMP_HANDLE), 1231, {{15, "Channel [FUMP] - FUMP channel open (2A)"}},
         {{"VyrClientAddressAssign", {0}}}, [] { EXPECT_EQ(toneGlobalData.lastResult, 1231); }},

        {"client address refused", [] { toneGlobalData.fumpChannel = FUMP_HANDLE; },
         Response(VYR_RESP_CLIENT_ADDRESS, 0, 7).U16(14, 0x0102).U16(16, 0x0304), 7,
         {{15, "Client address assign response - result 7\r\n"}, SystemError(7)}, {},
         [] {
             // On a refused assignment, lad and stnx stay 0 even though the message carries
             // address values.
             EXPECT_EQ(toneGlobalData.lad, 0);
             EXPECT_EQ(toneGlobalData.stnx, 0);
             EXPECT_EQ(toneGlobalData.lastResult, 7);
         }},
        {"client address stored with its bytes exchanged, filter asked for",
         [] { toneGlobalData.fumpChannel = FUMP_HANDLE; },
         Response(VYR_RESP_CLIENT_ADDRESS, 0, 0).U16(14, 0x0102).U16(16, 0x0304), 0,
         {{3, "Client address: LAD 0102, STNX 0304"}}, {{"VyrSignalingChannelConfigure", {0, FUMP_HANDLE}}},
         [] {
             // The stored values are the wire values with their bytes exchanged: 0x0102 becomes
             // 0x0201 and 0x0304 becomes 0x0403. The log still prints the wire order.
             EXPECT_EQ(toneGlobalData.lad, 0x0201);
             EXPECT_EQ(toneGlobalData.stnx, 0x0403);
             EXPECT_EQ(toneGlobalData.lastResult, 0);
         }},
        {"filter request refused",
         [] {
             toneGlobalData.fumpChannel = FUMP_HANDLE;
             // The handler returns the forced failure of the filter request, yet the exchanged
             // address is kept (0xABCD becomes 0xCDAB, 0x00EF becomes 0xEF00).
             vyrdouble::setResult("VyrSignalingChannelConfigure", 1231);
         },
         Response(VYR_RESP_CLIENT_ADDRESS, 0, 0).U16(14, 0xABCD).U16(16, 0x00EF), 1231,
         {{3, "Client address: LAD ABCD, STNX 00EF"}}, {{"VyrSignalingChannelConfigure", {0, FUMP_HANDLE}}},
         [] {
             EXPECT_EQ(toneGlobalData.lad, 0xCDAB);
             EXPECT_EQ(toneGlobalData.stnx, 0xEF00);
             EXPECT_EQ(toneGlobalData.lastResult, 1231);
         }},

        {"filter set opens the enabled channels' media channels",
         [] {
             // The 9 shows that a successful filter response clears lastResult. Channel 1 stays
             // off, so only channels 0 and 2 get media open requests.
             toneGlobalData.lastResult = 9;
             EnableChannel(0, 0, 0);
             EnableChannel(2, 2, 0);
         },
         Response(VYR_RESP_SIG_CONFIGURE, 0, 0), 0,
         {{15, "FUMP filter configured"},
          {15, "Channel [0] - Attempt to open MEDIA channel"},
          {15, "Channel [2] - Attempt to open MEDIA channel"}},
         {{"VyrMediaChannelOpen", {0, 64, 0}}, {"VyrMediaChannelOpen", {2, 64, 0}}},
         [] { EXPECT_EQ(toneGlobalData.lastResult, 0); }},
        {"failed filter stops the chain", [] { EnableChannel(0, 0, 0); }, Response(VYR_RESP_SIG_CONFIGURE, 0, 31), 0,
         {{2, "Failed to set FUMP filter - result 31\r\n"}, SystemError(31), {2, "Error occured and exiting"}}, {},
         [] { EXPECT_EQ(toneGlobalData.lastResult, 31); }},

        {"media channel refused", [] { toneGlobalData.lastResult = 9; },
         Response(VYR_RESP_MEDIA_OPEN, 1, 0x4CF).U16(14, 0x33), 0,
         {{2, "Channel [1] - Failed to open Media channel (RC=4CF)"}}, {},
         [] { EXPECT_EQ(toneGlobalData.lastResult, 9); }},
        {"media channel open is queried", [] { EnableChannel(2, 2, 0); }, Response(VYR_RESP_MEDIA_OPEN, 2, 0).U16(14, 0x33), 0,
         {{15, "Channel [2] - Media channel open (33)"}}, {{"VyrMediaChannelQuery", {2, 0x33}}}, [] {}},
        {"media channel query refused",
         [] {
             // Channel 2 must be on, because a media open response for an off channel is refused
             // as unknown before any query is sent.
             EnableChannel(2, 2, 0);
             vyrdouble::setResult("VyrMediaChannelQuery", 1231);
         },
         Response(VYR_RESP_MEDIA_OPEN, 2, 0).U16(14, 0x33), 1231,
         {{15, "Channel [2] - Media channel open (33)"},
          {2, "Channel [2] - Unable to Query Media channel"},
          SystemError(1231)},
         {{"VyrMediaChannelQuery", {2, 0x33}}}, [] {}},

        {"media query failed", [] { EnableChannel(0, 0, 0x5555); }, Response(VYR_RESP_MEDIA_QUERY, 0, 3).U16(26, 0x1234),
         0, {{2, "Channel [0] - Failed to Query Media Channel - result 3\r\n"}, SystemError(3)}, {},
         [] {
             // A failed query keeps the earlier TN 0x5555 rather than storing the 0x1234 from
             // offset 26.
             EXPECT_EQ(toneGlobalData.lastResult, 3);
             EXPECT_EQ(toneGlobalData.channels[0].tn, 0x5555);
         }},
        {"media query stores TN with its bytes exchanged and configures", [] { EnableChannel(1, 1, 0); },
         Response(VYR_RESP_MEDIA_QUERY, 1, 0).U16(14, 0x44).U16(26, 0x1234), 0, {},
         {{"VyrMediaChannelConfigure", {1, 0x44, 0, 15}}},
         [] { EXPECT_EQ(toneGlobalData.channels[1].tn, 0x3412); }},
        {"media configuration refused",
         [] {
             // The TN is stored before the configure request is made, so it survives the refusal.
             EnableChannel(1, 1, 0);
             vyrdouble::setResult("VyrMediaChannelConfigure", 1231);
         },
         Response(VYR_RESP_MEDIA_QUERY, 1, 0).U16(14, 0x44).U16(26, 0x1234), 1231,
         {{2, "Channel [1] - Unable to configure the media channel"}, SystemError(1231)},
         {{"VyrMediaChannelConfigure", {1, 0x44, 0, 15}}},
         [] { EXPECT_EQ(toneGlobalData.channels[1].tn, 0x3412); }},
        {"media query for no channel touches nothing",
         [] {
             // All three channels are on, so refusing context 3 shows that contexts map only to
             // channels 0 to 2.
             for (int c = 0; c < 3; c++) {
                 EnableChannel(c, static_cast<uint8_t>(c), 0x0101);
             }
         },
         Response(VYR_RESP_MEDIA_QUERY, 3, 0).U16(14, 0x44).U16(26, 0x1234), RESULT_INVALID_DATA,
         {{2, "Media channel query response for an unknown channel (context 3)"}}, {},
         [] {
             // A TN that is still 0x0101 on every channel proves the unknown context wrote
             // nowhere.
             for (const ToneChannelConfig& c : toneGlobalData.channels) {
                 EXPECT_EQ(c.tn, 0x0101);
             }
         }},
        {"media query for a huge context touches nothing", [] {},
         Response(VYR_RESP_MEDIA_QUERY, 0xFFFFFFFF, 0).U16(26, 0x1234), RESULT_INVALID_DATA,
         {{2, "Media channel query response for an unknown channel (context 4294967295)"}}, {}, [] {}},

        {"configured channel registers its tone",
         [] {
             // The stored TN 0x3412 is logged as Tn=0x1234, its bytes exchanged back, and the
             // registration frame is 16 bytes long.
             Connected();
             EnableChannel(2, 5, 0x3412);
         },
         Response(VYR_RESP_MEDIA_CONFIGURE, 2, 0), 0,
         {{15, "Channel [2] - Tx Tone Admin Request ToneId=5 Tn=0x1234 Cmd=0x00"}},
         {{"VyrSignalingChannelDataSend", {2, FUMP_HANDLE, 16}}},
         [] { EXPECT_EQ(toneGlobalData.channels[2].registration, TONE_REG_SENT); }},
        {"configured paging channel registers and switches the speaker on",
         [] {
             // externalSpeaker holds a channel number. Because it equals this channel, a second
             // 14-byte frame follows the registration.
             Connected();
             EnableChannel(1, 1, 0x3412);
             externalSpeaker = 1;
         },
         Response(VYR_RESP_MEDIA_CONFIGURE, 1, 0), 0,
         {{15, "Channel [1] - Tx Tone Admin Request ToneId=1 Tn=0x1234 Cmd=0x00"},
          {15, "Channel [1] - Tx PageSpkr Request Mode=1 "}},
         {{"VyrSignalingChannelDataSend", {1, FUMP_HANDLE, 16}}, {"VyrSignalingChannelDataSend", {1, FUMP_HANDLE, 14}}}, [] {}},
        {"media configuration failed",
         [] {
             // A configure failure sends no registration, stores 8 in lastResult, and logs the
             // problem line as well as the system error.
             Connected();
             EnableChannel(0, 0, 0x3412);
         },
         Response(VYR_RESP_MEDIA_CONFIGURE, 0, 8), 0,
         {{2, "Channel [0] - Failed to configure Media Channel - result 8\r\n"},
          SystemError(8),
          {2, "Problem in Configuring Media Channel -result 8 \r "}},
         {}, [] { EXPECT_EQ(toneGlobalData.lastResult, 8); }},
        {"configuration after an earlier failure registers and reports the problem",
         [] {
             // An earlier non-zero lastResult makes a successful configuration still log the
             // problem line, showing the current result 0. lastResult stays 3.
             Connected();
             EnableChannel(2, 2, 0x3412);
             toneGlobalData.lastResult = 3;
         },
         Response(VYR_RESP_MEDIA_CONFIGURE, 2, 0), 0,
         {{15, "Channel [2] - Tx Tone Admin Request ToneId=2 Tn=0x1234 Cmd=0x00"},
          {2, "Problem in Configuring Media Channel -result 0 \r "}},
         {{"VyrSignalingChannelDataSend", {2, FUMP_HANDLE, 16}}}, [] { EXPECT_EQ(toneGlobalData.lastResult, 3); }},
        // Contexts that name no channel that is on register nothing (256 is not channel 0).
        {"configuration for channel 3", [] { Connected(); }, Response(VYR_RESP_MEDIA_CONFIGURE, 3, 0),
         RESULT_INVALID_DATA, {{2, "Media channel configure response for an unknown channel (context 3)"}}, {}, [] {}},
        {"configuration for context 256",
         [] {
             Connected();
             EnableChannel(0, 0, 0x3412);
         },
         Response(VYR_RESP_MEDIA_CONFIGURE, 256, 0), RESULT_INVALID_DATA,
         {{2, "Media channel configure response for an unknown channel (context 256)"}}, {},
         [] { EXPECT_EQ(toneGlobalData.channels[0].registration, TONE_REG_NONE); }},
        {"configuration for a channel that is off",
         [] {
             // Channel 1 is on but the response names channel 0, which is off. Off channels are
             // treated the same as unknown contexts.
             Connected();
             EnableChannel(1, 1, 0x3412);
         },
         Response(VYR_RESP_MEDIA_CONFIGURE, 0, 0), RESULT_INVALID_DATA,
         {{2, "Media channel configure response for an unknown channel (context 0)"}}, {},
         [] { EXPECT_EQ(toneGlobalData.channels[0].registration, TONE_REG_NONE); }},
        {"media channel open for a channel that is off", [] { EnableChannel(2, 2, 0); },
         Response(VYR_RESP_MEDIA_OPEN, 1, 0).U16(14, 0x33), RESULT_INVALID_DATA,
         {{2, "Media channel open response for an unknown channel (context 1)"}}, {}, [] {}},

        // Once the stop has begun, the chain's responses change nothing and send nothing.
        {"filter set after the stop began",
         [] {
             // With the stop flag set, a successful filter response only logs its id at level 15
             // and opens no media channel.
             EnableChannel(0, 0, 0);
             toneChainStopped = true;
         },
         Response(VYR_RESP_SIG_CONFIGURE, 0, 0), 0, {{15, "Stop under way: response 0x1014 not acted on"}}, {}, [] {}},
        {"media configuration after the stop began",
         [] {
             // The channel is fully ready, so the unchanged TONE_REG_NONE afterwards is due only
             // to the stop flag.
             Connected();
             EnableChannel(2, 5, 0x3412);
             toneChainStopped = true;
         },
         Response(VYR_RESP_MEDIA_CONFIGURE, 2, 0), 0, {{15, "Stop under way: response 0x1024 not acted on"}}, {},
         [] { EXPECT_EQ(toneGlobalData.channels[2].registration, TONE_REG_NONE); }},
        {"client address after the stop began", [] { toneChainStopped = true; },
         Response(VYR_RESP_CLIENT_ADDRESS, 0, 0).U16(14, 0x0102).U16(16, 0x0304), 0,
         {{15, "Stop under way: response 0x1031 not acted on"}}, {}, [] { EXPECT_EQ(toneGlobalData.lad, 0); }},

        {"data send failed", [] {}, Response(VYR_RESP_SIG_DATA_SEND, 1, 1231), 0,
         {{2, "Error sending FUMP - request ID 1 - result 1231\r\n"}, SystemError(1231)}, {}, [] {}},
        {"data send succeeded", [] {}, Response(VYR_RESP_SIG_DATA_SEND, 1, 0), 0, {}, {}, [] {}},

        {"close refused", [] { toneGlobalData.fumpChannel = FUMP_HANDLE; }, Response(VYR_RESP_SIG_CLOSE, 0, 6).U16(14, FUMP_HANDLE),
         0, {{15, "FUMP channel close response - result 6\r\n"}, SystemError(6)}, {},
         [] { EXPECT_EQ(toneGlobalData.fumpChannel, FUMP_HANDLE); }},
        {"close of the signalling channel", [] { toneGlobalData.fumpChannel = FUMP_HANDLE; },
         Response(VYR_RESP_SIG_CLOSE, 0, 0).U16(14, FUMP_HANDLE), 0,
         {{3, "FUMP channel closed\r\n"},
          {2, "Channel [FUMP] - ZRV closed the FUMP channel: no tone can be registered or deregistered"}},
         {},
         [] { EXPECT_EQ(toneGlobalData.fumpChannel, 0); }},
        {"close of another channel", [] { toneGlobalData.fumpChannel = FUMP_HANDLE; },
         Response(VYR_RESP_SIG_CLOSE, 0, 0).U16(14, 0x2B), RESULT_INVALID_DATA,
         {{2, "Unexpected signaling channel has been closed"}}, {},
         [] { EXPECT_EQ(toneGlobalData.fumpChannel, FUMP_HANDLE); }},

        {"data on another signalling channel", [] { Connected(); }, Event(VYR_EVT_SIG_DATA, 0x2B, ToneAnswer(2, 0, 0)),
         RESULT_INVALID_DATA, {{2, "Channel [FUMP] - Unexpected signaling channel data has been received"}}, {},
         [] {}},
        {"data on the signalling channel goes to the FUMP receiver", [] { Connected(); },
         Event(VYR_EVT_SIG_DATA, FUMP_HANDLE, ToneAnswer(2, 0, 0)), 0,
         {{4, "72 11 04 03 00 01 FF FF 02 01 01 47 02 00 12 34 00 ", 16},
          {15, "Channel [0] - Rx TONE_REGISTER ACK ToneId=0"}},
         {}, [] {}},
        {"data with handle 0 before the signalling channel is known", [] {},
         Event(VYR_EVT_SIG_DATA, 0,
               {0x72, 0x11, 0, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x47, 3, 0, 0x12, 0x34, 4}),
         0,
         {{4, "72 11 00 00 00 00 FF FF 00 00 01 47 03 00 12 34 04 ", 16},
          {15, "Channel [0] - Rx TONE_DEREGISTER ToneId=0 AckCode=4"}},
         {}, [] {}},

        {"connection lost", [] { Connected(); }, Event(VYR_EVT_DISCONNECTED, 0, {}), 0,
         {{2, "ZRV terminated connection\r\n"}}, {},
         [] {
             // A lost connection clears the handle, the connected flag and both address halves
             // together.
             EXPECT_EQ(toneGlobalData.fumpChannel, 0);
             EXPECT_EQ(toneGlobalData.connected, 0u);
             EXPECT_EQ(toneGlobalData.lad, 0);
             EXPECT_EQ(toneGlobalData.stnx, 0);
         }},
    };
}

TEST_F(ToneClient, Handlers) {
    for (const HandlerCase& c : HandlerCases()) {
        // SCOPED_TRACE labels every failure with the case's name. Requests and state are checked
        // after the log comparison for the same delivery.
        SCOPED_TRACE(c.name);
        ExpectLog(c.arrange, [&c] { EXPECT_EQ(FumpClientPacketHandler(c.message.ptr()), c.result); }, c.log);
        ExpectRequests(c.requests);
        c.check();
    }
}

// ---- Data handed to the library ----

TEST_F(ToneClient, ReceiveFilterBytes) {
    // Without a known handle the filter request could not name FUMP_HANDLE.
    toneGlobalData.fumpChannel = FUMP_HANDLE;
    FumpClientPacketHandler(Response(VYR_RESP_CLIENT_ADDRESS, 0, 0).U16(14, 0x0102).U16(16, 0x0304).ptr());
    const std::vector<vyrdouble::Request> r = vyrdouble::requestsOf("VyrSignalingChannelConfigure");
    ASSERT_EQ(r.size(), 1u);
    // The comparison covers the whole VYR_FILTER_BYTES copy that the fake recorded.
    EXPECT_EQ(Hex(r[0].data), "72 72 72 72 00 00 00 00 00 00 00 00 00 00 00 00");
}

// The block of channel 0 with the default registry values ("start" 1) and the own address
// 192.168.1.10, in the byte order of a little-endian host.
TEST_F(ToneClient, MediaConfigurationBlockForDefaultChannel0) {
    // The expected multi-byte fields are written low byte first, so on any other host the build
    // stops here.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "expected bytes are those of a little-endian host");
    // Only start is set, so the record takes the defaults the configuration test shows: payload 2,
    // fpp 3, ports 2216 and 2218, and the own address.
    qxdouble::setRegInt("\\Services\\Beldrin\\Parameters\\00", "start", 1);
    BeldrinReadConfig(toneGlobalData.channels[0], 0);
    // This is asserted first, so a wrong address lookup is reported as such instead of as a
    // mismatch in the block.
    ASSERT_EQ(toneGlobalData.channels[0].sourceAddress, htonl(0xC0A8010Au));
    FumpClientPacketHandler(Response(VYR_RESP_MEDIA_QUERY, 0, 0).U16(14, 0x44).U16(26, 0x1234).ptr());
    const std::vector<vyrdouble::Request> r = vyrdouble::requestsOf("VyrMediaChannelConfigure");
    ASSERT_EQ(r.size(), 1u);
    std::vector<uint8_t> expected = {
        0x02, 0x00, 0x00, 0x00,   // payload 2
        0x03, 0x00, 0x00, 0x00,   // 3
        0x02, 0x00,               // flags
        0x01, 0x00,               // 1
        0xA8, 0x08, 0xA9, 0x08,   // listen port 2216, 2217
        0xA8, 0x08, 0xA9, 0x08,   // listen port 2216, 2217
        0xC0, 0xA8, 0x01, 0x0A,   // source address, network order
        0xAA, 0x08, 0xAB, 0x08,   // source port 2218, 2219
        0x03, 0x00,               // fpp 3
        0x14, 0x00, 0x10, 0x00, 0x05, 0x00, 0x05, 0x00, 0x12, 0x00, 0x12, 0x00,
    };
    // Every byte after the listed ones is expected to be zero.
    expected.resize(VYR_MEDIA_CONFIG_BYTES, 0x00);
    EXPECT_EQ(Hex(r[0].data), Hex(expected));
}

// With ports of 0xFFFF, the second port of each pair wraps to 0, giving FF FF 00 00. The source
// address is 0 because EnableChannel leaves it unset.
TEST_F(ToneClient, MediaConfigurationPortsWrapAt16Bits) {
    EnableChannel(2, 2, 0);
    toneGlobalData.channels[2].listenPort = 0xFFFF;
    toneGlobalData.channels[2].sourcePort = 0xFFFF;
    toneGlobalData.channels[2].payload = 0xFE;
    toneGlobalData.channels[2].fpp = 0xFF;
    uint8_t block[VYR_MEDIA_CONFIG_BYTES];
    BuildMediaConfigBlock(2, block);
    // Only the first 30 bytes are compared, which is up to and including fpp.
    const std::vector<uint8_t> bytes(block, block + 30);
    EXPECT_EQ(Hex(bytes), "FE 00 00 00 03 00 00 00 02 00 01 00 FF FF 00 00 FF FF 00 00 00 00 00 00 FF FF 00 00 FF 00");
}

// The whole chain through the callback for three channels, channel 1 driving the paging speaker.
TEST_F(ToneClient, ChainForThreeChannels) {
    for (int c = 0; c < 3; c++) {
        // The tone ids 10, 11 and 12 appear as 0A, 0B and 0C in the registration frames, and the
        // TNs start at 0.
        EnableChannel(c, static_cast<uint8_t>(10 + c), 0);
    }
    externalSpeaker = 1;
    auto deliver = [](const Msg& m) { return FumpClientPacketHandler(m.ptr()); };
    EXPECT_EQ(deliver(Response(VYR_RESP_SIG_OPEN, 0, 0).U16(16, FUMP_HANDLE)), 0);
    EXPECT_EQ(deliver(Response(VYR_RESP_CLIENT_ADDRESS, 0, 0).U16(14, 0x0102).U16(16, 0x0304)), 0);
    EXPECT_EQ(deliver(Response(VYR_RESP_SIG_CONFIGURE, 0, 0)), 0);
    for (uint32_t c = 0; c < 3; c++) {
        // The media handles are 0x50 plus the channel number. Each query response must repeat its
        // channel's handle at offset 14.
        EXPECT_EQ(deliver(Response(VYR_RESP_MEDIA_OPEN, c, 0).U16(14, static_cast<uint16_t>(0x50 + c))), 0);
    }
    for (uint32_t c = 0; c < 3; c++) {
        // The TN at offset 26 is 0x1200 plus the channel number, stored exchanged and sent back in
        // each channel's registration frame.
        EXPECT_EQ(deliver(Response(VYR_RESP_MEDIA_QUERY, c, 0)
                              .U16(14, static_cast<uint16_t>(0x50 + c))
                              .U16(26, static_cast<uint16_t>(0x1200 + c))),
                  0);
    }
    for (uint32_t c = 0; c < 3; c++) {
        EXPECT_EQ(deliver(Response(VYR_RESP_MEDIA_CONFIGURE, c, 0)), 0);
    }
    // The requests come in phases: all opens, then all queries, then all configures, then the
    // frames. Channel 1's 14-byte speaker frame comes right after its own registration.
    ExpectRequests({
        {"VyrClientAddressAssign", {0}},
        {"VyrSignalingChannelConfigure", {0, FUMP_HANDLE}},
        {"VyrMediaChannelOpen", {0, 64, 0}},
        {"VyrMediaChannelOpen", {1, 64, 0}},
        {"VyrMediaChannelOpen", {2, 64, 0}},
        {"VyrMediaChannelQuery", {0, 0x50}},
        {"VyrMediaChannelQuery", {1, 0x51}},
        {"VyrMediaChannelQuery", {2, 0x52}},
        {"VyrMediaChannelConfigure", {0, 0x50, 0, 15}},
        {"VyrMediaChannelConfigure", {1, 0x51, 0, 15}},
        {"VyrMediaChannelConfigure", {2, 0x52, 0, 15}},
        {"VyrSignalingChannelDataSend", {0, FUMP_HANDLE, 16}},
        {"VyrSignalingChannelDataSend", {1, FUMP_HANDLE, 16}},
        {"VyrSignalingChannelDataSend", {1, FUMP_HANDLE, 14}},
        {"VyrSignalingChannelDataSend", {2, FUMP_HANDLE, 16}},
    });
    const std::vector<vyrdouble::Request> frames = vyrdouble::requestsOf("VyrSignalingChannelDataSend");
    // There are three registrations and one speaker frame.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(Hex(frames[0].data), "72 10 04 03 02 01 FF FF C0 00 01 47 00 0A 12 00");
    EXPECT_EQ(Hex(frames[1].data), "72 10 04 03 02 01 FF FF C0 00 01 47 00 0B 12 01");
    EXPECT_EQ(Hex(frames[2].data), "72 0E 04 03 02 01 FF FF C0 07 01 09 24 01");
    EXPECT_EQ(Hex(frames[3].data), "72 10 04 03 02 01 FF FF C0 00 01 47 00 0C 12 02");
    // Channel 0's media-configuration block took its ports; no level-2 entry along the way.
    for (const Logged& l : LoggedEntries()) {
        // A level-2 entry anywhere would mean some step of the chain reported a failure.
        EXPECT_NE(l.level, 2) << l.text;
    }
}

TEST_F(ToneClient, ClosedSignallingChannelRefusesItsData) {
    Connected();
    // Closing the signalling channel clears the stored handle, so data arriving on the old handle
    // no longer matches.
    EXPECT_EQ(FumpClientPacketHandler(Response(VYR_RESP_SIG_CLOSE, 0, 0).U16(14, FUMP_HANDLE).ptr()), 0);
    EXPECT_EQ(FumpClientPacketHandler(Event(VYR_EVT_SIG_DATA, FUMP_HANDLE, ToneAnswer(2, 0, 0)).ptr()),
              int32_t{RESULT_INVALID_DATA});
}

TEST_F(ToneClient, SecondClientAddressReplacesTheFirstAndAsksAgain) {
    toneGlobalData.fumpChannel = FUMP_HANDLE;
    FumpClientPacketHandler(Response(VYR_RESP_CLIENT_ADDRESS, 0, 0).U16(14, 0x0102).U16(16, 0x0304).ptr());
    FumpClientPacketHandler(Response(VYR_RESP_CLIENT_ADDRESS, 0, 0).U16(14, 0x0A0B).U16(16, 0x0C0D).ptr());
    // The second assignment overwrites the first, again with its bytes exchanged, and a new filter
    // request is sent each time.
    EXPECT_EQ(toneGlobalData.lad, 0x0B0A);
    EXPECT_EQ(toneGlobalData.stnx, 0x0D0C);
    EXPECT_EQ(vyrdouble::requestsOf("VyrSignalingChannelConfigure").size(), 2u);
}

}  // namespace
