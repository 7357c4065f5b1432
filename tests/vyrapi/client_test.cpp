// libvyrapi against a manager double: the frames requests produce, acknowledgements, the messages
// the callback gets, lying frames, connection loss, close while a callback runs, concurrent senders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager_double.h"
#include "message_recorder.h"
#include "send_fault.h"
#include "vyrapi/vyrapi.h"

namespace {

class VyrClient : public ::testing::Test {
protected:
    void SetUp() override {
        ResetRecorder();
        unsetenv("QX_ZRV_ACK_TIMEOUT_MS");
    }
    void TearDown() override {
        VyrConnectionClose();
        gRec.hook = nullptr;
    }
};

TEST_F(VyrClient, OpenChecksItsArgumentsAndTheManager) {
    EXPECT_EQ(VyrConnectionOpen(1, RecordingCallback), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(VyrConnectionOpen(0, nullptr), RESULT_INVALID_PARAMETER);
    setenv("QX_ZRV_SOCKET", "/nonexistent/zrv.sock", 1);
    EXPECT_EQ(VyrConnectionOpen(0, RecordingCallback), VYR_ERR_CONNECT_FAILED);
    EXPECT_EQ(VyrConfigurationQuery(0), VYR_ERR_NOT_CONNECTED);
    EXPECT_EQ(VyrConnectionClose(), VYR_ERR_NOT_CONNECTED);

    ManagerDouble manager;
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    EXPECT_EQ(VyrConnectionOpen(0, RecordingCallback), VYR_ERR_ALREADY_OPEN);
    const auto frames = manager.WaitFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.op, VYR_OP_HELLO);
    EXPECT_EQ(frames[0].frame.version, VYR_PROTO_VERSION);
    EXPECT_EQ(VyrConnectionClose(), RESULT_SUCCESS);
    EXPECT_EQ(VyrConnectionClose(), VYR_ERR_NOT_CONNECTED);
}

TEST_F(VyrClient, ManagerRefusingTheConnectionGivesItsCodeAndNoMessage) {
    ManagerDouble manager([](const VyrFrame& f) { return f.op == VYR_OP_HELLO ? 77ull : 0ull; });
    EXPECT_EQ(VyrConnectionOpen(0, RecordingCallback), 77u);
    EXPECT_EQ(VyrConfigurationQuery(0), VYR_ERR_NOT_CONNECTED);
    EXPECT_EQ(VyrConnectionClose(), VYR_ERR_NOT_CONNECTED);
    std::lock_guard<std::mutex> guard(gRec.m);
    EXPECT_TRUE(gRec.messages.empty());
}

// Each request, and the fields its frame must carry.
struct RequestCase {
    const char* name;
    std::function<u32()> call;
    VyrFrame expected;
    std::vector<u8> data;
};

TEST_F(VyrClient, EachRequestSendsItsFrame) {
    static u8 filter[VYR_FILTER_BYTES] = {0x72, 0x72, 0x72, 0x72};
    static u8 block[VYR_MEDIA_CONFIG_BYTES];
    for (u32 i = 0; i < sizeof(block); ++i) block[i] = u8(i);
    static const u8 fump[14] = {0x72, 0x0E, 4, 3, 2, 1, 0xFF, 0xFF, 0xC0, 7, 1, 9, 0x24, 1};
    auto frame = [](u16 op, u32 context, u16 channel, u32 type, u32 reserved, u32 mask) {
        VyrFrame f{};
        f.op = op;
        f.context = context;
        f.channel = channel;
        f.type = type;
        f.reserved = reserved;
        f.mask = mask;
        return f;
    };
    const RequestCase cases[] = {
        {"config query", [] { return VyrConfigurationQuery(11); }, frame(VYR_OP_CONFIG_QUERY, 11, 0, 0, 0, 0), {}},
        {"signalling open", [] { return VyrSignalingChannelOpen(0, 5); }, frame(VYR_OP_SIG_OPEN, 0, 0, 0, 5, 0), {}},
        {"client address", [] { return VyrClientAddressAssign(3); }, frame(VYR_OP_CLIENT_ADDRESS, 3, 0, 0, 0, 0), {}},
        {"filter", [] { return VyrSignalingChannelConfigure(0, 0x0102, filter); },
         frame(VYR_OP_SIG_CONFIGURE, 0, 0x0102, 0, 0, 0), std::vector<u8>(filter, filter + sizeof(filter))},
        {"data send", [] { return VyrSignalingChannelDataSend(2, 9, fump, sizeof(fump)); },
         frame(VYR_OP_SIG_DATA_SEND, 2, 9, 0, 0, 0), std::vector<u8>(fump, fump + sizeof(fump))},
        {"media open", [] { return VyrMediaChannelOpen(1, 64, 0); }, frame(VYR_OP_MEDIA_OPEN, 1, 0, 64, 0, 0), {}},
        {"media query", [] { return VyrMediaChannelQuery(2, 0xBEEF); }, frame(VYR_OP_MEDIA_QUERY, 2, 0xBEEF, 0, 0, 0), {}},
        {"media configure", [] { return VyrMediaChannelConfigure(0, 0x101, block, 4, 15); },
         frame(VYR_OP_MEDIA_CONFIGURE, 0, 0x101, 0, 4, 15), std::vector<u8>(block, block + sizeof(block))},
    };
    ManagerDouble manager;
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    size_t expectedFrames = 1;  // the hello
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), RESULT_SUCCESS);
        const auto frames = manager.WaitFrames(++expectedFrames);
        ASSERT_EQ(frames.size(), expectedFrames);
        const ReceivedFrame& got = frames.back();
        EXPECT_EQ(got.frame.op, c.expected.op);
        EXPECT_EQ(got.frame.context, c.expected.context);
        EXPECT_EQ(got.frame.channel, c.expected.channel);
        EXPECT_EQ(got.frame.type, c.expected.type);
        EXPECT_EQ(got.frame.reserved, c.expected.reserved);
        EXPECT_EQ(got.frame.mask, c.expected.mask);
        EXPECT_EQ(got.data, c.data);
    }
}

TEST_F(VyrClient, RefusedRequestReturnsTheManagersCode) {
    ManagerDouble manager([](const VyrFrame& f) { return f.context == 7 ? 1234ull : 0ull; });
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    EXPECT_EQ(VyrConfigurationQuery(7), 1234u);
    EXPECT_EQ(VyrMediaChannelOpen(7, 64, 0), 1234u);
    EXPECT_EQ(VyrConfigurationQuery(0), RESULT_SUCCESS);
}

TEST_F(VyrClient, BadArgumentsSendNothing) {
    ManagerDouble manager;
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    std::vector<u8> big(VYR_SEND_MAX_DATA + 1, 0x72);
    EXPECT_EQ(VyrSignalingChannelConfigure(0, 1, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(VyrSignalingChannelDataSend(0, 1, nullptr, 16), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(VyrSignalingChannelDataSend(0, 1, big.data(), 0), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(VyrSignalingChannelDataSend(0, 1, big.data(), u16(big.size())), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(VyrMediaChannelConfigure(0, 1, nullptr, 0, 15), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(VyrConfigurationQuery(0), RESULT_SUCCESS);
    const auto frames = manager.WaitFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].frame.op, VYR_OP_CONFIG_QUERY);
}

TEST_F(VyrClient, RequestDataIsCopiedBeforeTheRequestReturns) {
    ManagerDouble manager;
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    std::vector<u8> frame = {0x72, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const std::vector<u8> original = frame;
    ASSERT_EQ(VyrSignalingChannelDataSend(0, 1, frame.data(), u16(frame.size())), RESULT_SUCCESS);
    std::fill(frame.begin(), frame.end(), 0xEE);
    frame.clear();
    frame.shrink_to_fit();
    EXPECT_EQ(manager.WaitFrames(2).back().data, original);
}

TEST_F(VyrClient, ResponsesAndEventsReachTheCallbackInTheirLayout) {
    ManagerDouble manager;
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    manager.Send(ResponseFrame(VYR_RESP_CLIENT_ADDRESS, 0, 0, {0x01, 0x02, 0x03, 0x04}));
    manager.Send(ResponseFrame(VYR_RESP_MEDIA_QUERY, 2, 0, {0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}));
    manager.Send(ResponseFrame(VYR_RESP_MEDIA_OPEN, 1, 0x0BADF00D, {0, 0}));
    const std::vector<u8> fump(17, 0x72);
    manager.Send(EventFrame(VYR_EVT_SIG_DATA, 3, fump));
    const auto messages = WaitMessages(4);
    ASSERT_EQ(messages.size(), 4u);

    EXPECT_EQ(GetHost16(messages[0].data() + VYR_OFF_KIND), VYR_KIND_RESPONSE);
    EXPECT_EQ(GetHost16(messages[0].data() + VYR_OFF_MSG_ID), VYR_RESP_CLIENT_ADDRESS);
    EXPECT_EQ(GetHost16(messages[0].data() + 14), 0x0102);
    EXPECT_EQ(GetHost16(messages[0].data() + 16), 0x0304);

    EXPECT_EQ(GetHost32(messages[1].data() + VYR_OFF_CONTEXT), 2u);
    EXPECT_EQ(GetHost16(messages[1].data() + 14), 0x0101);
    EXPECT_EQ(GetHost16(messages[1].data() + 26), 0x1234);

    EXPECT_EQ(GetHost32(messages[2].data() + VYR_OFF_CONTEXT), 1u);
    EXPECT_EQ(GetHost32(messages[2].data() + VYR_OFF_RESULT), 0x0BADF00Du);
    EXPECT_EQ(GetHost16(messages[2].data() + 14), 0);

    EXPECT_EQ(GetHost16(messages[3].data() + VYR_OFF_KIND), VYR_KIND_EVENT);
    EXPECT_EQ(GetHost16(messages[3].data() + VYR_OFF_EVT_HANDLE), 3);
    EXPECT_EQ(GetHost16(messages[3].data() + VYR_OFF_EVT_LENGTH), 17);
    EXPECT_EQ(std::vector<u8>(messages[3].begin() + VYR_OFF_EVT_DATA, messages[3].end()), fump);
}

TEST_F(VyrClient, MalformedFramesAreSkippedAndTheStreamGoesOn) {
    ManagerDouble manager;
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    // An event whose inner length (20) claims more than the frame holds (4 bytes).
    manager.SendRaw({0, 0, 0, 16, 0x02, 0x03, 0x20, 0x11, 0, 1, 0, 20, 0x72, 0x10, 0, 0});
    // An unknown operation, then a manager-sent 0x2001, which only the library may report.
    manager.SendRaw({0, 0, 0, 8, 0x7F, 0x7F, 0, 0});
    manager.Send(EventFrame(VYR_EVT_DISCONNECTED, 0, {}));
    manager.Send(EventFrame(VYR_EVT_SIG_DATA, 1, {0x72, 0x01}));
    const auto messages = WaitMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(GetHost16(messages[0].data() + VYR_OFF_EVT_LENGTH), 2);
    EXPECT_EQ(VyrConfigurationQuery(0), RESULT_SUCCESS);  // still connected
}

// Ways the connection can end under the library: each gives exactly one 0x2001.
struct LossCase {
    const char* name;
    std::function<void(ManagerDouble&)> cause;
};

TEST_F(VyrClient, ConnectionLossIsReportedOnceAndLaterRequestsFail) {
    const LossCase cases[] = {
        {"manager closes", [](ManagerDouble& m) { m.Drop(); }},
        {"impossible frame length", [](ManagerDouble& m) { m.SendRaw({0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x03}); }},
        {"frame length below the header", [](ManagerDouble& m) { m.SendRaw({0, 0, 0, 2, 0, 0}); }},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ManagerDouble manager;
        ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
        c.cause(manager);
        auto messages = WaitMessages(1);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(GetHost16(messages[0].data() + VYR_OFF_MSG_ID), VYR_EVT_DISCONNECTED);
        EXPECT_EQ(GetHost16(messages[0].data() + VYR_OFF_KIND), VYR_KIND_EVENT);
        EXPECT_EQ(VyrConfigurationQuery(0), VYR_ERR_NOT_CONNECTED);
        EXPECT_EQ(VyrSignalingChannelDataSend(0, 1, messages[0].data(), 4), VYR_ERR_NOT_CONNECTED);
        EXPECT_EQ(VyrConnectionClose(), RESULT_SUCCESS);
        std::lock_guard<std::mutex> guard(gRec.m);
        EXPECT_EQ(CountId(gRec.messages, VYR_EVT_DISCONNECTED), 1u);
    }
}

TEST_F(VyrClient, ResponsesShorterThanTheirMessageAreDroppedNotPadded) {
    ManagerDouble manager;
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    // A client address without its STNX, and one without any data, would erase the address.
    manager.Send(ResponseFrame(VYR_RESP_CLIENT_ADDRESS, 0, 0, {0x01, 0x02}));
    manager.Send(ResponseFrame(VYR_RESP_CLIENT_ADDRESS, 0, 0, {}));
    manager.Send(ResponseFrame(VYR_RESP_MEDIA_QUERY, 1, 0, {0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12}));
    manager.Send(ResponseFrame(VYR_RESP_CONFIG_QUERY, 0, 5, {10, 1, 2}));
    manager.Send(ResponseFrame(VYR_RESP_SIG_CONFIGURE, 0, 0, {}));  // needs no data
    manager.Send(ResponseFrame(VYR_RESP_CLIENT_ADDRESS, 0, 0, {0x05, 0x06, 0x07, 0x08}));
    const auto messages = WaitMessages(2);  // messages keep their order: the last one came last
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(GetHost16(messages[0].data() + VYR_OFF_MSG_ID), VYR_RESP_SIG_CONFIGURE);
    EXPECT_EQ(GetHost16(messages[1].data() + 14), 0x0506);
    EXPECT_EQ(GetHost16(messages[1].data() + 16), 0x0708);
    EXPECT_EQ(VyrConfigurationQuery(0), RESULT_SUCCESS);  // still connected
}

TEST_F(VyrClient, AcknowledgementTimeoutCountsAsLostConnection) {
    setenv("QX_ZRV_ACK_TIMEOUT_MS", "200", 1);
    // The manager stops answering after the configuration query (a hung manager).
    ManagerDouble manager([](const VyrFrame& f) { return f.op == VYR_OP_HELLO ? 0ull : 0x100000000ull; });
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    EXPECT_EQ(VyrConfigurationQuery(0), VYR_ERR_TIMEOUT);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VyrClientAddressAssign(0), VYR_ERR_NOT_CONNECTED);
    EXPECT_EQ(VyrMediaChannelOpen(0, 64, 0), VYR_ERR_NOT_CONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));  // no wait
    const auto messages = WaitMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(GetHost16(messages[0].data() + VYR_OFF_MSG_ID), VYR_EVT_DISCONNECTED);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> guard(gRec.m);
    EXPECT_EQ(gRec.messages.size(), 1u);
}

TEST_F(VyrClient, PartialWriteCountsAsLostConnection) {
    ManagerDouble manager;
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    const std::vector<u8> fump(333, 0x72);
    ArmPartialSend(VYR_FRAME_HEADER_BYTES + 12 + fump.size());  // this data-send's whole frame
    EXPECT_EQ(VyrSignalingChannelDataSend(0, 1, fump.data(), u16(fump.size())), VYR_ERR_SEND_FAILED);
    // Half a frame went out: the stream is out of step, so nothing more may follow it.
    const auto messages = WaitMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(GetHost16(messages[0].data() + VYR_OFF_MSG_ID), VYR_EVT_DISCONNECTED);
    EXPECT_EQ(VyrConfigurationQuery(0), VYR_ERR_NOT_CONNECTED);
}

TEST_F(VyrClient, AcknowledgementBehindAFloodReachesTheCallbacksRequest) {
    setenv("QX_ZRV_ACK_TIMEOUT_MS", "2000", 1);
    // The manager sends a flood of signalling data ahead of its acknowledgement of the client-address
    // request, more than the library keeps for the callback.
    constexpr u32 FLOOD_FRAMES = 3000;
    ManagerDouble* self = nullptr;
    ManagerDouble manager([&](const VyrFrame& f) {
        if (f.op == VYR_OP_CLIENT_ADDRESS) {
            for (u32 i = 0; i < FLOOD_FRAMES; ++i) self->Send(EventFrame(VYR_EVT_SIG_DATA, 1, {0x72, u8(i)}));
        }
        return 0ull;
    });
    self = &manager;
    std::atomic<u32> requestResult{99};
    std::atomic<bool> responseSent{false};
    gRec.hook = [&](const u8* m) {
        if (GetHost16(m + VYR_OFF_MSG_ID) != VYR_RESP_SIG_OPEN) return;
        requestResult = VyrClientAddressAssign(0);
        // The callback stays busy until the response has arrived behind the flood.
        for (int i = 0; i < 300 && !responseSent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    manager.Send(ResponseFrame(VYR_RESP_SIG_OPEN, 0, 0, {0, 0, 0, 1}));
    for (int i = 0; i < 500 && requestResult == 99; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(requestResult, RESULT_SUCCESS);
    manager.Send(ResponseFrame(VYR_RESP_CLIENT_ADDRESS, 0, 0, {1, 2, 3, 4}));
    responseSent = true;
    // Every message the callback gets is whole and in order; the response is never the one dropped.
    std::vector<std::vector<u8>> messages;
    for (int i = 0; i < 500; ++i) {
        messages = WaitMessages(1);
        if (CountId(messages, VYR_RESP_CLIENT_ADDRESS) == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(CountId(messages, VYR_RESP_CLIENT_ADDRESS), 1u);
    EXPECT_EQ(GetHost16(messages.back().data() + VYR_OFF_MSG_ID), VYR_RESP_CLIENT_ADDRESS);
    EXPECT_EQ(GetHost16(messages.back().data() + 14), 0x0102);
    const size_t events = CountId(messages, VYR_EVT_SIG_DATA);
    EXPECT_GT(events, 0u);
    EXPECT_LT(events, FLOOD_FRAMES);  // the queue is bounded: the excess of the flood was dropped
    u8 last = 0;
    for (const auto& m : messages) {
        if (GetHost16(m.data() + VYR_OFF_MSG_ID) != VYR_EVT_SIG_DATA) continue;
        EXPECT_EQ(GetHost16(m.data() + VYR_OFF_EVT_LENGTH), 2);
        EXPECT_EQ(m[VYR_OFF_EVT_DATA + 1], last++);
    }
    EXPECT_EQ(VyrConfigurationQuery(0), RESULT_SUCCESS);
}

TEST_F(VyrClient, SteadyFloodIsReportedOnceWhenDroppingStartsAndOnceWhenTheCallbackCatchesUp) {
    // The flood keeps coming while a slow callback works the queue down one message at a time.
    constexpr u32 FLOOD_FRAMES = 6000;
    gRec.hook = [](const u8*) { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    ManagerDouble manager;
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    ::testing::internal::CaptureStderr();
    for (u32 i = 0; i < FLOOD_FRAMES; ++i) manager.Send(EventFrame(VYR_EVT_SIG_DATA, 1, {0x72, u8(i)}));
    manager.Send(ResponseFrame(VYR_RESP_SIG_CONFIGURE, 0, 0, {}));  // marks the end of the flood
    size_t delivered = 0;
    for (int i = 0; i < 1000; ++i) {
        const auto messages = WaitMessages(1);
        delivered = messages.size();
        if (CountId(messages, VYR_RESP_SIG_CONFIGURE) == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(VyrConnectionClose(), RESULT_SUCCESS);
    const std::string text = ::testing::internal::GetCapturedStderr();
    ASSERT_LT(delivered, FLOOD_FRAMES + 1) << "no message was dropped: the flood shows nothing";
    size_t starts = 0, ends = 0;
    unsigned long total = 0;
    for (size_t at = 0; (at = text.find("vyrapi: ", at)) != std::string::npos; ++at) {
        const size_t line = text.find('\n', at);
        if (text.substr(at, line - at).find("messages wait for the callback; dropping") != std::string::npos) ++starts;
        unsigned long n = 0;
        if (std::sscanf(text.c_str() + at, "vyrapi: dropped %lu messages while", &n) == 1) {
            ++ends;
            total += n;
        }
    }
    EXPECT_EQ(starts, 1u) << text.substr(0, 2000);
    EXPECT_EQ(ends, 1u) << text.substr(0, 2000);
    EXPECT_EQ(total, FLOOD_FRAMES + 1 - delivered);
}

TEST_F(VyrClient, CallbackCanSendRequestsButNotClose) {
    std::atomic<u32> requestResult{99}, closeResult{99};
    gRec.hook = [&](const u8* m) {
        if (GetHost16(m + VYR_OFF_MSG_ID) != VYR_RESP_SIG_OPEN) return;
        requestResult = VyrClientAddressAssign(0);
        closeResult = VyrConnectionClose();
    };
    ManagerDouble manager;
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    manager.Send(ResponseFrame(VYR_RESP_SIG_OPEN, 0, 0, {0, 0, 0, 1}));
    const auto frames = manager.WaitFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].frame.op, VYR_OP_CLIENT_ADDRESS);
    for (int i = 0; i < 500 && closeResult == 99; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(requestResult, RESULT_SUCCESS);
    EXPECT_EQ(closeResult, RESULT_INVALID_PARAMETER);
    EXPECT_EQ(VyrConfigurationQuery(0), RESULT_SUCCESS);
}

TEST_F(VyrClient, CloseWaitsForTheCallbackInProgress) {
    std::mutex gate;  // held by the test until the callback may finish
    std::atomic<bool> entered{false}, callbackDone{false};
    gate.lock();
    gRec.hook = [&](const u8*) {
        entered = true;
        std::lock_guard<std::mutex> wait(gate);
        // A request from the callback while the close is under way fails cleanly.
        EXPECT_EQ(VyrConfigurationQuery(0), VYR_ERR_NOT_CONNECTED);
        callbackDone = true;
    };
    ManagerDouble manager;
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    manager.Send(EventFrame(VYR_EVT_SIG_DATA, 1, {0x72}));
    for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(entered);
    std::atomic<bool> doneWhenClosed{false};
    std::thread closer([&] {
        EXPECT_EQ(VyrConnectionClose(), RESULT_SUCCESS);
        doneWhenClosed = callbackDone.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.unlock();
    closer.join();
    EXPECT_TRUE(doneWhenClosed);
}

TEST_F(VyrClient, ConcurrentSendersEachGetTheirOwnAcknowledgement) {
    // The manager acknowledges each query with its context, so a crossed acknowledgement shows.
    ManagerDouble manager([](const VyrFrame& f) { return f.op == VYR_OP_CONFIG_QUERY ? f.context : 0ull; });
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    constexpr u32 PER_THREAD = 200;
    std::atomic<u32> wrong{0};
    auto sender = [&](u32 base) {
        for (u32 i = 1; i <= PER_THREAD; ++i) {
            if (VyrConfigurationQuery(base + i) != base + i) ++wrong;
        }
    };
    std::thread a(sender, 1000), b(sender, 2000);
    // Messages keep arriving meanwhile.
    for (u32 i = 0; i < 50; ++i) manager.Send(EventFrame(VYR_EVT_SIG_DATA, 1, {u8(i)}));
    a.join();
    b.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(manager.WaitFrames(1 + 2 * PER_THREAD).size(), 1 + 2 * PER_THREAD);
    EXPECT_EQ(WaitMessages(50).size(), 50u);
}

}  // namespace

namespace {

TEST(VyrClientExit, ProgramEndingWithoutCloseExitsNormally) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ManagerDouble manager;
            if (VyrConnectionOpen(0, RecordingCallback) != RESULT_SUCCESS) std::_Exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
