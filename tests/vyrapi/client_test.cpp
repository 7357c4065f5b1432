// libvyrapi against a manager double: the frames requests produce, acknowledgements, the messages
// the callback gets, lying frames, connection loss, the connection's deadline, close while a callback
// runs, concurrent senders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "manager_double.h"
#include "message_recorder.h"
#include "send_fault.h"
#include "test_helpers.h"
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

// Makes the request that response `responseId` answers, with `context`: the response is then
// awaited (the manager double accepts it).
void Ask(u16 responseId, u32 context) {
    static const u8 filter[VYR_FILTER_BYTES] = {};
    static const u8 block[VYR_MEDIA_CONFIG_BYTES] = {};
    static const u8 frame[16] = {0x72};
    u32 rc = 99;
    switch (responseId) {
        case VYR_RESP_CONFIG_QUERY: rc = VyrConfigurationQuery(context); break;
        case VYR_RESP_SIG_OPEN: rc = VyrSignalingChannelOpen(context, 0); break;
        case VYR_RESP_CLIENT_ADDRESS: rc = VyrClientAddressAssign(context); break;
        case VYR_RESP_SIG_CONFIGURE: rc = VyrSignalingChannelConfigure(context, 1, filter); break;
        case VYR_RESP_SIG_DATA_SEND: rc = VyrSignalingChannelDataSend(context, 1, frame, sizeof frame); break;
        case VYR_RESP_MEDIA_OPEN: rc = VyrMediaChannelOpen(context, 64, 0); break;
        case VYR_RESP_MEDIA_QUERY: rc = VyrMediaChannelQuery(context, 1); break;
        case VYR_RESP_MEDIA_CONFIGURE: rc = VyrMediaChannelConfigure(context, 1, block, 0, 15); break;
        default: break;
    }
    ASSERT_EQ(rc, RESULT_SUCCESS) << std::hex << responseId;
}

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

// A manager that listens but takes no connection (hung), and whose queue of connections waiting
// to be taken is full: a connect to it waits until the queue has room.
class ManagerNotAccepting {
public:
    ManagerNotAccepting() {
        listenFd_ = ListenOnTemporarySocket(0, &dir_, &path_);
        const sockaddr_un addr = SocketAddress(path_);
        for (;;) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
                close(fd);
                break;  // the queue is full
            }
            waiting_.push_back(fd);
        }
    }
    // Stops listening, which ends a connect still waiting.
    void Close() {
        if (listenFd_ >= 0) close(listenFd_);
        listenFd_ = -1;
    }
    ~ManagerNotAccepting() {
        Close();
        for (int fd : waiting_) close(fd);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

private:
    std::string dir_, path_;
    int listenFd_ = -1;
    std::vector<int> waiting_;
};

TEST_F(VyrClient, OpenToAManagerThatTakesNoConnectionEndsInTime) {
    setenv("QX_ZRV_ACK_TIMEOUT_MS", "300", 1);
    ManagerNotAccepting manager;
    std::atomic<u32> result{99};
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread opener([&] {
        result = VyrConnectionOpen(0, RecordingCallback);
        done = true;
    });
    const bool ended = qxtest::WaitUntil([&] { return done.load(); }, std::chrono::seconds(3));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ended) << "the open still waits for the manager to take the connection";
    manager.Close();
    opener.join();
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(result, VYR_ERR_TIMEOUT);
    EXPECT_EQ(VyrConfigurationQuery(0), VYR_ERR_NOT_CONNECTED);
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
    Ask(VYR_RESP_CLIENT_ADDRESS, 0);
    Ask(VYR_RESP_MEDIA_QUERY, 2);
    Ask(VYR_RESP_MEDIA_OPEN, 1);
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

TEST_F(VyrClient, SuccessfulResponsesShorterThanTheirMessageAreDroppedNotPadded) {
    ManagerDouble manager;
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    // Each was asked for once: a dropped one leaves its request awaiting the response.
    for (u16 id : {VYR_RESP_CLIENT_ADDRESS, VYR_RESP_CONFIG_QUERY, VYR_RESP_SIG_CONFIGURE}) Ask(id, 0);
    Ask(VYR_RESP_MEDIA_QUERY, 1);
    // A client address without its STNX, and one without any data, would erase the address.
    manager.Send(ResponseFrame(VYR_RESP_CLIENT_ADDRESS, 0, 0, {0x01, 0x02}));
    manager.Send(ResponseFrame(VYR_RESP_CLIENT_ADDRESS, 0, 0, {}));
    manager.Send(ResponseFrame(VYR_RESP_MEDIA_QUERY, 1, 0, {0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12}));
    manager.Send(ResponseFrame(VYR_RESP_CONFIG_QUERY, 0, 0, {10, 1, 2}));
    manager.Send(ResponseFrame(VYR_RESP_SIG_CONFIGURE, 0, 0, {}));  // needs no data
    manager.Send(ResponseFrame(VYR_RESP_CLIENT_ADDRESS, 0, 0, {0x05, 0x06, 0x07, 0x08}));
    const auto messages = WaitMessages(2);  // messages keep their order: the last one came last
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(GetHost16(messages[0].data() + VYR_OFF_MSG_ID), VYR_RESP_SIG_CONFIGURE);
    EXPECT_EQ(GetHost16(messages[1].data() + 14), 0x0506);
    EXPECT_EQ(GetHost16(messages[1].data() + 16), 0x0708);
    EXPECT_EQ(VyrConfigurationQuery(0), RESULT_SUCCESS);  // still connected
}

TEST_F(VyrClient, FailedResponsesReachTheCallbackWhateverDataTheyCarry) {
    // A failure needs no data: each reaches its handler, zero past what was sent (a field cut in
    // two included), never taken for a value the manager sent.
    struct Case {
        u16 id;
        std::vector<u8> data;
    };
    const Case cases[] = {
        {VYR_RESP_CONFIG_QUERY, {}}, {VYR_RESP_SIG_OPEN, {}},    {VYR_RESP_SIG_CLOSE, {}},
        {VYR_RESP_MEDIA_OPEN, {}},   {VYR_RESP_MEDIA_QUERY, {}}, {VYR_RESP_CLIENT_ADDRESS, {0x01, 0x02, 0x03}},
    };
    ManagerDouble manager;
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    for (const Case& c : cases) {
        if (c.id != VYR_RESP_SIG_CLOSE) Ask(c.id, 2);  // the close answers no request
    }
    u32 result = 0x100;
    for (const Case& c : cases) manager.Send(ResponseFrame(c.id, 2, result++, c.data));
    const auto messages = WaitMessages(std::size(cases));
    ASSERT_EQ(messages.size(), std::size(cases));
    result = 0x100;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(GetHost16(messages[i].data() + VYR_OFF_MSG_ID), cases[i].id);
        EXPECT_EQ(GetHost32(messages[i].data() + VYR_OFF_CONTEXT), 2u);
        EXPECT_EQ(GetHost32(messages[i].data() + VYR_OFF_RESULT), result++);
    }
    EXPECT_EQ(GetHost16(messages[5].data() + 14), 0x0102);  // the LAD that was sent whole
    EXPECT_EQ(GetHost16(messages[5].data() + 16), 0);       // the STNX cut in two
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(std::vector<u8>(messages[i].begin() + 14, messages[i].end()), std::vector<u8>(18, 0)) << i;
    }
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
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // on purpose: no second report may come
    std::lock_guard<std::mutex> guard(gRec.m);
    EXPECT_EQ(gRec.messages.size(), 1u);
}

TEST_F(VyrClient, DeadlineCanOnlyBeBroughtNearerAndEndsARequestUnderWay) {
    // Only the hello is acknowledged: a query waits for its acknowledgement until its time is up.
    ManagerDouble manager([](const VyrFrame& f) { return f.op == VYR_OP_HELLO ? 0ull : 0x100000000ull; });
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VyrConnectionDeadlineSet(200), RESULT_SUCCESS);
    EXPECT_EQ(VyrConnectionDeadlineSet(60000), RESULT_SUCCESS);
    EXPECT_EQ(VyrConfigurationQuery(0), VYR_ERR_TIMEOUT);
    // Ended by the deadline, long before the 5 s acknowledgement timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(VyrClient, PastTheDeadlineRequestsFailAtOnceAndNothingIsSent) {
    EXPECT_EQ(VyrConnectionDeadlineSet(0), VYR_ERR_NOT_CONNECTED);
    ManagerDouble manager;  // acknowledges every request at once
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    EXPECT_EQ(VyrConnectionDeadlineSet(0), RESULT_SUCCESS);
    EXPECT_EQ(VyrConfigurationQuery(0), VYR_ERR_TIMEOUT);
    EXPECT_EQ(VyrMediaChannelOpen(1, 64, 0), VYR_ERR_TIMEOUT);
    EXPECT_EQ(VyrConnectionDeadlineSet(60000), RESULT_SUCCESS);  // the moment passed stays passed
    EXPECT_EQ(VyrClientAddressAssign(0), VYR_ERR_TIMEOUT);
    EXPECT_EQ(VyrConnectionClose(), RESULT_SUCCESS);
    const auto frames = manager.FramesUntilHangUp();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.op, VYR_OP_HELLO);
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
        // The callback stays busy until the library has read the response behind the flood.
        EXPECT_TRUE(qxtest::WaitUntil([&] { return responseSent.load(); }, std::chrono::seconds(3)));
        EXPECT_TRUE(self->WaitAllRead()) << "the library never read the response";
    };
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    Ask(VYR_RESP_SIG_OPEN, 0);
    manager.Send(ResponseFrame(VYR_RESP_SIG_OPEN, 0, 0, {0, 0, 0, 1}));
    EXPECT_TRUE(qxtest::WaitUntil([&] { return requestResult != 99; })) << "the callback's request never returned";
    EXPECT_EQ(requestResult, RESULT_SUCCESS);
    manager.Send(ResponseFrame(VYR_RESP_CLIENT_ADDRESS, 0, 0, {1, 2, 3, 4}));
    responseSent = true;
    // Every message the callback gets is whole and in order; the response is never the one dropped.
    std::vector<std::vector<u8>> messages;
    qxtest::WaitUntil([&] {
        messages = WaitMessages(1);
        return CountId(messages, VYR_RESP_CLIENT_ADDRESS) == 1;
    });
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
    gRec.hook = [](const u8*) { std::this_thread::sleep_for(std::chrono::microseconds(200)); };  // slow on purpose
    ManagerDouble manager;
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    Ask(VYR_RESP_SIG_CONFIGURE, 0);
    ::testing::internal::CaptureStderr();
    for (u32 i = 0; i < FLOOD_FRAMES; ++i) manager.Send(EventFrame(VYR_EVT_SIG_DATA, 1, {0x72, u8(i)}));
    manager.Send(ResponseFrame(VYR_RESP_SIG_CONFIGURE, 0, 0, {}));  // marks the end of the flood
    size_t delivered = 0;
    qxtest::WaitUntil([&] {
        const auto messages = WaitMessages(1);
        delivered = messages.size();
        return CountId(messages, VYR_RESP_SIG_CONFIGURE) == 1;
    }, std::chrono::seconds(10));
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

// Standard error as a pipe nobody reads, already full: a write to it would block for good.
class FullStderr {
public:
    FullStderr() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_ = fds[0];
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const std::vector<char> block(4096, 'x');
        while (write(fds[1], block.data(), block.size()) > 0) {
        }
        fcntl(fds[1], F_SETFL, 0);
        saved_ = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
    }
    // Standard error back as it was; a write still stuck in the pipe is let go by reading the pipe
    // until no writer is left.
    void Restore() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::vector<char> sink(1 << 16);
        while (read(read_, sink.data(), sink.size()) > 0) {
        }
        close(read_);
    }

private:
    int read_ = -1;
    int saved_ = -1;
};

TEST_F(VyrClient, ReportsNeverHoldUpTheThreadThatReadsTheManager) {
    setenv("QX_ZRV_ACK_TIMEOUT_MS", "1000", 1);
    setenv("QX_ZRV_TRACE", "1", 1);  // the dispatcher writes a line per message too
    ManagerDouble manager([](const VyrFrame& f) {
        return f.op == VYR_OP_CONFIG_QUERY ? 0x100000000ull : 0ull;  // acknowledged by the test
    });
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    unsetenv("QX_ZRV_TRACE");
    FullStderr full;
    // Each of these is reported on standard error.
    manager.SendRaw({0, 0, 0, 6, 0x7F, 0x7F});
    manager.Send(ResponseFrame(VYR_RESP_CLIENT_ADDRESS, 0, 0, {}));
    manager.Send(EventFrame(VYR_EVT_SIG_DATA, 1, {0x72}));
    std::atomic<u32> result{99};
    std::thread query([&] { result = VyrConfigurationQuery(0); });
    const auto frames = manager.WaitFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    manager.Send(AckFrame(frames[1].frame.seq, 0));
    const auto messages = WaitMessages(1);
    qxtest::WaitUntil([&] { return result != 99; }, std::chrono::seconds(3));
    const u32 got = result;
    full.Restore();
    query.join();
    EXPECT_EQ(got, RESULT_SUCCESS) << "the acknowledgement behind the reports was not read";
    EXPECT_EQ(messages.size(), 1u) << "the message behind the reports was not delivered";
}

// Frames the library cannot use, each of a kind it reports on standard error.
struct BadFrameCase {
    const char* name;
    std::vector<u8> bytes;
    const char* first;  // the report of the first one
};

TEST_F(VyrClient, BadFramesAreReportedOnceThenCounted) {
    ManagerDouble manager;
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    // Encoded once, sent 2000 times each.
    auto encode = [](const VyrFrame& f) {
        u8 bytes[VYR_FRAME_MAX_BYTES];
        u32 n = 0;
        VyrEncodeFrame(&f, bytes, sizeof(bytes), &n);
        return std::vector<u8>(bytes, bytes + n);
    };
    VyrFrame hello{};
    hello.op = VYR_OP_HELLO;
    const BadFrameCase cases[] = {
        {"undecodable", {0, 0, 0, 6, 0x7F, 0x7F}, "vyrapi: dropped a malformed frame (op 0x7F7F, 6 bytes, error 3)"},
        {"short response", encode(ResponseFrame(VYR_RESP_MEDIA_OPEN, 0, 0, {})),
         "vyrapi: dropped a malformed frame (op 0x0202, 18 bytes, error 6)"},
        {"request from the manager", encode(hello), "vyrapi: dropped an unexpected hello frame"},
        {"acknowledgement of a request never sent", encode(AckFrame(77, 0)),
         "vyrapi: ignored an acknowledgement of request 77, which was never sent (protocol error)"},
    };
    constexpr u32 REPEATS = 2000;
    ::testing::internal::CaptureStderr();
    for (const BadFrameCase& c : cases) {
        std::vector<u8> flood;
        for (u32 i = 0; i < REPEATS; ++i) flood.insert(flood.end(), c.bytes.begin(), c.bytes.end());
        manager.SendRaw(flood);
    }
    manager.Send(EventFrame(VYR_EVT_SIG_DATA, 1, {0x72}));  // the stream goes on behind them
    EXPECT_EQ(WaitMessages(1).size(), 1u);
    EXPECT_EQ(VyrConnectionClose(), RESULT_SUCCESS);  // the counts are written when it ends
    const std::string text = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    // The short responses are malformed frames too: counted behind the first undecodable one.
    const std::vector<std::string> expected = {
        cases[0].first,
        cases[2].first,
        cases[3].first,
        "vyrapi: dropped 3999 more malformed frames",
        "vyrapi: dropped 1999 more unexpected frames",
        "vyrapi: ignored 1999 more acknowledgements that no request awaited",
    };
    EXPECT_EQ(lines, expected) << text.substr(0, 2000);
}

TEST_F(VyrClient, OnlyAnAwaitedResponseReachesTheCallback) {
    // Media opens of context 9 are refused; those of context 2 are acknowledged by the test.
    ManagerDouble manager([](const VyrFrame& f) {
        if (f.op != VYR_OP_MEDIA_OPEN) return 0ull;
        return f.context == 9 ? 5ull : f.context == 2 ? 0x100000000ull : 0ull;
    });
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    ::testing::internal::CaptureStderr();
    // Never asked for, and 2000 more of them: one line, then a count.
    manager.Send(ResponseFrame(VYR_RESP_MEDIA_CONFIGURE, 0, 0, {}));
    for (int i = 0; i < 2000; ++i) manager.Send(ResponseFrame(VYR_RESP_SIG_CONFIGURE, 0, 0, {}));
    // Asked for with context 1: another context, then the right one, then a second answer.
    Ask(VYR_RESP_MEDIA_CONFIGURE, 1);
    manager.Send(ResponseFrame(VYR_RESP_MEDIA_CONFIGURE, 257, 0, {}));
    manager.Send(ResponseFrame(VYR_RESP_MEDIA_CONFIGURE, 1, 0, {}));
    manager.Send(ResponseFrame(VYR_RESP_MEDIA_CONFIGURE, 1, 0, {}));
    // A refused request awaits nothing.
    EXPECT_EQ(VyrMediaChannelOpen(9, 64, 0), 5u);
    manager.Send(ResponseFrame(VYR_RESP_MEDIA_OPEN, 9, 0, {0x01, 0x09}));
    // A response ahead of its request's acknowledgement answers nothing; the next one does.
    std::atomic<u32> opened{99};
    std::thread open([&] { opened = VyrMediaChannelOpen(2, 64, 0); });
    const auto frames = manager.WaitFrames(4);
    ASSERT_EQ(frames.size(), 4u);
    manager.Send(ResponseFrame(VYR_RESP_MEDIA_OPEN, 2, 0, {0x01, 0x02}));
    manager.Send(AckFrame(frames[3].frame.seq, 0));
    open.join();
    EXPECT_EQ(opened, RESULT_SUCCESS);
    manager.Send(ResponseFrame(VYR_RESP_MEDIA_OPEN, 2, 0, {0x01, 0x22}));
    // The manager's notice of a closed signalling channel answers no request and always passes.
    manager.Send(ResponseFrame(VYR_RESP_SIG_CLOSE, 0, 0, {0x00, 0x01}));
    const auto messages = WaitMessages(3);
    EXPECT_EQ(VyrConnectionClose(), RESULT_SUCCESS);
    const std::string text = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(GetHost16(messages[0].data() + VYR_OFF_MSG_ID), VYR_RESP_MEDIA_CONFIGURE);
    EXPECT_EQ(GetHost32(messages[0].data() + VYR_OFF_CONTEXT), 1u);
    EXPECT_EQ(GetHost16(messages[1].data() + VYR_OFF_MSG_ID), VYR_RESP_MEDIA_OPEN);
    EXPECT_EQ(GetHost16(messages[1].data() + 14), 0x0122);
    EXPECT_EQ(GetHost16(messages[2].data() + VYR_OFF_MSG_ID), VYR_RESP_SIG_CLOSE);
    EXPECT_EQ(text,
              "vyrapi: dropped a response 0x1024 for context 0 that no request awaited (protocol error)\n"
              "vyrapi: dropped 2004 more responses that no request awaited\n");
}

// The manager acknowledges each request twice, with the results of the two policies.
struct DoubleAckCase {
    const char* name;
    unsigned long long first, second;
};

TEST_F(VyrClient, TheFirstAcknowledgementDecidesAndASecondIsReported) {
    const DoubleAckCase cases[] = {{"accepted, then refused", 0, 5}, {"refused, then accepted", 5, 0}};
    for (const DoubleAckCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ::testing::internal::CaptureStderr();
        {
            ManagerDouble manager([&](const VyrFrame& f) { return f.op == VYR_OP_HELLO ? 0 : c.first; },
                                  [&](const VyrFrame& f) { return f.op == VYR_OP_HELLO ? 0x100000000ull : c.second; });
            ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
            for (u32 i = 0; i < 5; ++i) EXPECT_EQ(VyrMediaChannelOpen(i, 64, 0), c.first) << i;
            EXPECT_EQ(VyrConnectionClose(), RESULT_SUCCESS);
        }
        const std::string text = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(text,
                  "vyrapi: ignored a second acknowledgement of request 2 (protocol error)\n"
                  "vyrapi: ignored 4 more acknowledgements that no request awaited\n");
    }
}

// Acknowledges, without reading, each request the client is waiting for: a manager that answers
// blind while what the client sends piles up in the socket.
class BlindAcknowledger {
public:
    explicit BlindAcknowledger(ManagerDouble& manager, std::atomic<u32>& answered)
        : thread_([&manager, &answered, this] {
              while (!stop_) {
                  manager.Send(AckFrame(answered + 2, 0));  // the hello was request 1
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));  // paces the answers
              }
          }) {}
    ~BlindAcknowledger() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(VyrClient, SendToAManagerThatStopsReadingEndsInTimeAndNothingWaitsBehindIt) {
    setenv("QX_ZRV_ACK_TIMEOUT_MS", "500", 1);
    std::atomic<u32> answered{0};
    std::atomic<u32> last{99}, behind{99};
    std::atomic<bool> senderDone{false}, behindDone{false};
    std::thread sender, other;
    ::testing::internal::CaptureStderr();
    {
        ManagerDouble manager([](const VyrFrame& f) { return f.op == VYR_OP_HELLO ? 0ull : 0x100000000ull; });
        ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
        manager.StopReading();
        BlindAcknowledger acks(manager, answered);
        const std::vector<u8> data(1000, 0x72);
        sender = std::thread([&] {
            for (u32 i = 0; i < 5000; ++i) {
                last = VyrSignalingChannelDataSend(0, 1, data.data(), u16(data.size()));
                if (last != RESULT_SUCCESS) break;
                ++answered;
            }
            senderDone = true;
        });
        // Once the socket is full the sender is stuck in its send; a request of another thread
        // then waits behind it. Stuck means no progress for 200 ms: that time passes on purpose.
        u32 seen = 0;
        for (int quiet = 0; quiet < 10 && !senderDone; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            quiet = answered == seen ? quiet + 1 : 0;
            seen = answered;
        }
        const auto asked = std::chrono::steady_clock::now();
        other = std::thread([&] {
            behind = VyrConfigurationQuery(0);
            behindDone = true;
        });
        qxtest::WaitUntil([&] { return senderDone && behindDone; });
        EXPECT_TRUE(senderDone) << "the send is still blocked";
        EXPECT_TRUE(behindDone) << "the request behind it still waits";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2500));
        EXPECT_GT(answered, 10u) << "the socket never filled";
        EXPECT_EQ(last, VYR_ERR_TIMEOUT);
        EXPECT_TRUE(behind == VYR_ERR_TIMEOUT || behind == VYR_ERR_NOT_CONNECTED) << behind;
        // The connection is given up as after a frame written in part.
        EXPECT_EQ(VyrConfigurationQuery(0), VYR_ERR_NOT_CONNECTED);
        const auto messages = WaitMessages(1);
        EXPECT_EQ(messages.size(), 1u);
        EXPECT_TRUE(!messages.empty() && GetHost16(messages[0].data() + VYR_OFF_MSG_ID) == VYR_EVT_DISCONNECTED);
    }  // the manager's end lets a send that is still stuck go on
    sender.join();
    other.join();
    ::testing::internal::GetCapturedStderr();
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
    Ask(VYR_RESP_SIG_OPEN, 0);
    manager.Send(ResponseFrame(VYR_RESP_SIG_OPEN, 0, 0, {0, 0, 0, 1}));
    const auto frames = manager.WaitFrames(3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].frame.op, VYR_OP_CLIENT_ADDRESS);
    EXPECT_TRUE(qxtest::WaitUntil([&] { return closeResult != 99; })) << "the callback never returned";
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
    ASSERT_TRUE(qxtest::WaitUntil([&] { return entered.load(); })) << "the callback was never called";
    std::atomic<bool> doneWhenClosed{false};
    std::thread closer([&] {
        EXPECT_EQ(VyrConnectionClose(), RESULT_SUCCESS);
        doneWhenClosed = callbackDone.load();
    });
    // The gate opens only once the closer is inside Close: it has shut the connection down, and
    // the manager sees the hang-up.
    EXPECT_TRUE(manager.WaitHangUp()) << "the closer never reached Close";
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
