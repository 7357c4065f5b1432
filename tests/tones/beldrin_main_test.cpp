// Beldrin's start-up, wait and shutdown, driven with the platform doubles and the library double.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "beldrin_main.h"
#include "test_helpers.h"
#include "tone_client.h"
#include "tone_config.h"
#include "tone_log.h"
#include "tone_test_support.h"

using namespace tonetest;

namespace {

// Registry key that the platform double holds the service-wide values under; channel values sit
// under subkeys made by appending "\\00", "\\01" or "\\02".
const char SERVICE_KEY[] = "\\Services\\Beldrin\\Parameters";
// The signals the program must handle as a plain process; the plain-process test treats SIGHUP,
// the last one, as the last handler installed.
const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGQUIT, SIGTSTP, SIGHUP};
// Forty-six dashes, the first entry every run writes.
const std::string DASHES(46, '-');

// Reads the signal's current disposition without changing it, since the new-action argument is
// null.
void (*HandlerOf(int signalNumber))(int) {
    struct sigaction current = {};
    sigaction(signalNumber, nullptr, &current);
    return current.sa_handler;
}

// Restores the default handlers so that what one run installs cannot leak into the next check;
// SIGPIPE is included because a normal run is expected to leave it ignored.
void DefaultSignals() {
    for (int s : STOP_SIGNALS) {
        signal(s, SIG_DFL);
    }
    signal(SIGPIPE, SIG_DFL);
}

// Position of the first recorded platform call of `op` with `args` ("" = any), or npos.
size_t PlatformCallIndex(const std::string& op, const std::string& args = "") {
    const std::vector<qxdouble::Call>& calls = qxdouble::calls();
    for (size_t i = 0; i < calls.size(); i++) {
        // An empty `args` matches any arguments of the operation.
        if (calls[i].op == op && (args.empty() || calls[i].args == args)) {
            return i;
        }
    }
    // npos as "never called" has an effect in the order checks below: a missing left-hand call
    // makes EXPECT_LT fail, while a missing right-hand call satisfies it.
    return std::string::npos;
}

// Platform calls recorded before the first request `op` of the library double.
size_t PlatformCallsBefore(const std::string& op) {
    // `platformCalls` is compared against platform call positions, so a request made before call i
    // has a value of at most i.
    const std::vector<vyrdouble::Request> r = vyrdouble::requestsOf(op);
    // npos when the library double never saw the operation.
    return r.empty() ? std::string::npos : r[0].platformCalls;
}

// Delivers a message to the callback the program installed, as the library's thread would.
int32_t Deliver(const Msg& m) { return vyrdouble::callback()(m.ptr()); }

// Acknowledgement code of the switch's answer to each deregistration; -1: no answer.
int deregisterAnswer = 0;

// Answers every request at once as the manager and the switch would: the whole start-up chain runs
// inside the signalling-channel request, and the stop comes once it has registered every tone.
void ManagerAndSwitch(const vyrdouble::Request& r) {
    // For media-channel requests the first argument is the channel number, as the expected
    // requests {0, 64, 0} and {1, 64, 0} show; requests with no arguments use 0.
    const uint32_t context = r.args.empty() ? 0 : r.args[0];
    // Deliver calls the program's callback synchronously, so each answer lets the program send its
    // next request while this call is still running. The whole chain nests inside the open
    // request, and the stop is triggered only after every tone has been registered.
    if (r.op == "VyrSignalingChannelOpen") {
        Deliver(Response(VYR_RESP_SIG_OPEN, 0, 0).U16(16, 0x2A));
        qxdouble::triggerServiceStop();
    } else if (r.op == "VyrClientAddressAssign") {
        // These two values come back in the log as "LAD 0102, STNX 0304".
        Deliver(Response(VYR_RESP_CLIENT_ADDRESS, 0, 0).U16(14, 0x0102).U16(16, 0x0304));
    } else if (r.op == "VyrSignalingChannelConfigure") {
        Deliver(Response(VYR_RESP_SIG_CONFIGURE, 0, 0));
    } else if (r.op == "VyrMediaChannelOpen") {
        // Media handles are 0x100 plus the channel: channel 0 gets 0x100 and channel 1 gets 0x101,
        // which the log shows as "(100)" and "(101)".
        Deliver(Response(VYR_RESP_MEDIA_OPEN, context, 0).U16(14, static_cast<uint16_t>(0x100 + context)));
    } else if (r.op == "VyrMediaChannelQuery") {
        // Echoes the queried handle and reports 0x1234, which the log prints as Tn=0x1234 and
        // which ends each tone frame as "12 34".
        Deliver(Response(VYR_RESP_MEDIA_QUERY, context, 0).U16(14, static_cast<uint16_t>(r.args[1])).U16(26, 0x1234));
    } else if (r.op == "VyrMediaChannelConfigure") {
        Deliver(Response(VYR_RESP_MEDIA_CONFIGURE, context, 0));
    } else if (r.op == "VyrSignalingChannelDataSend" && r.data.size() == 16) {
        // Byte 12 is the command (0x01 in the deregistration frames checked below, Cmd=0x01 in the
        // log), and byte 13 is the tone id.
        const bool deregistration = r.data[12] == 1;
        // A negative answer code leaves a deregistration unanswered, as a silent switch would.
        if (deregistration && deregisterAnswer < 0) {
            return;
        }
        // Registrations are always acknowledged with code 0. Deregistrations carry
        // `deregisterAnswer`, so setting it to 5 makes every deregistration a refusal.
        const uint8_t code = deregistration ? static_cast<uint8_t>(deregisterAnswer) : 0;
        // The reply is a 17-byte event on handle 0x2A. Its byte 12 is 3 for a deregistration and 2
        // for a registration, followed by the tone id, the two Tn bytes and the code.
        Deliver(Event(VYR_EVT_SIG_DATA, 0x2A,
                      {0x72, 0x11, r.data[2], r.data[3], 0xC0, 0x00, 0xFF, 0xFF, r.data[4], r.data[5], 0x01, 0x47,
                       static_cast<uint8_t>(deregistration ? 3 : 2), r.data[13], r.data[14], r.data[15], code}));
    }
}

// On the signalling-channel request: the chain reaches the client address, then the stop comes.
void ChainThenStop(const vyrdouble::Request& r) {
    // Only the open and the client address are answered. The signalling-channel configure request
    // that follows gets no reply, and the test using this handler expects no tone frame to be
    // sent.
    if (r.op == "VyrSignalingChannelOpen") {
        Deliver(Response(VYR_RESP_SIG_OPEN, 0, 0).U16(16, 0x2A));
        Deliver(Response(VYR_RESP_CLIENT_ADDRESS, 0, 0).U16(14, 0x0102).U16(16, 0x0304));
        qxdouble::triggerServiceStop();
    }
}

// As ChainThenStop, with the connection lost before the stop.
void ChainLostThenStop(const vyrdouble::Request& r) {
    if (r.op == "VyrSignalingChannelOpen") {
        Deliver(Response(VYR_RESP_SIG_OPEN, 0, 0).U16(16, 0x2A));
        Deliver(Response(VYR_RESP_CLIENT_ADDRESS, 0, 0).U16(14, 0x0102).U16(16, 0x0304));
        // The loss arrives after the address and before the stop, so shutdown starts with no
        // connection.
        Deliver(Event(VYR_EVT_DISCONNECTED, 0, {}));
        qxdouble::triggerServiceStop();
    }
}

// Stops at once and never answers the open, which ends start-up right after the configuration
// reads.
void StopAtSignallingRequest(const vyrdouble::Request& r) {
    if (r.op == "VyrSignalingChannelOpen") {
        qxdouble::triggerServiceStop();
    }
}

// Most state lives in globals of the program and in the two doubles, so each test, and each table
// row, must reset it before running.
class BeldrinMainTest : public ::testing::Test {
protected:
    // The `root` variable chooses the instance name that is checked, so it is cleared before every
    // test.
    void SetUp() override {
        ResetTone();
        LogFileRelease();
        qxdouble::reset();
        logLevel = TONE_DEFAULT_LOG_LEVEL;
        unsetenv("root");
        DefaultSignals();
    }
    // The handlers are cleared so that a handler a test installed cannot answer a later test's
    // requests.
    void TearDown() override {
        deregisterAnswer = 0;
        unsetenv("root");
        DefaultSignals();
        qxdouble::onSleep(nullptr);
        vyrdouble::onRequest(nullptr);
    }

    // Channels 0 and 1 on with tone ids 0 and 1, channel 1 driving the speaker, full trace.
    static void TwoChannels() {
        // Logging 15 lets every entry through, up to the level-15 trace lines.
        qxdouble::setRegInt(SERVICE_KEY, "Logging", 15);
        // PageSpkr 1 makes channel 1 send the PageSpkr requests (Mode=1 after registration, Mode=0
        // at teardown).
        qxdouble::setRegInt(SERVICE_KEY, "PageSpkr", 1);
        qxdouble::setRegInt(std::string(SERVICE_KEY) + "\\00", "start", 1);
        qxdouble::setRegInt(std::string(SERVICE_KEY) + "\\00", "ToneId", 0);
        qxdouble::setRegInt(std::string(SERVICE_KEY) + "\\01", "start", 1);
        qxdouble::setRegInt(std::string(SERVICE_KEY) + "\\01", "ToneId", 1);
    }

    // BeldrinMain is called with argc 1 and an argv that ends with a null entry, as a shell would
    // pass it.
    static int Run() {
        char name[] = "Beldrin";
        char* argv[] = {name, nullptr};
        return BeldrinMain(1, argv);
    }
};

// ---- Instance check ----

TEST_F(BeldrinMainTest, InstanceCheckName) {
    // Each row gives a value for `root` and the name the instance check must look up.
    struct Row {
        const char* root;   // null: unset
        std::string checked;
    };
    // The 14-letter root is checked as its first 9 letters. The copy call gets a limit of 10, and
    // the rows show the result is 9 letters. An empty root falls back to "Beldrin" as an unset one
    // does.
    const std::vector<Row> rows = {
        {nullptr, "Beldrin"},
        {"", "Beldrin"},
        {"QovTone", "QovTone"},
        {"ABCDEFGHIJKLMN", "ABCDEFGHI"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.root ? row.root : "(unset)");
        // The row loop runs inside one test, so both doubles are reset by hand for each row.
        qxdouble::reset();
        vyrdouble::reset();
        if (row.root) {
            setenv("root", row.root, 1);
        } else {
            unsetenv("root");
        }
        // Marking the expected name as running makes the instance check end the run with 1242.
        qxdouble::setProcessState(row.checked, 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Run(), 1242);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Another instance of Beldrin is running\n");
        // The copy call receives the whole root together with the limit 10; the cut shows only in
        // the name that is looked up.
        EXPECT_EQ(qxdouble::callsOf("osLStrCpyn").at(0).args, (row.root && *row.root ? row.root : "Beldrin") +
                                                                  std::string(",10"));
        EXPECT_EQ(qxdouble::callsOf("osGetProcessState").at(0).args, row.checked);
    }
}

// Each row ends at the instance check, before any module registration, service start, registry
// read, log entry or library request.
TEST_F(BeldrinMainTest, SecondInstanceOrUnreadableStateEndsWith1242) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::string printed;
    };
    // A state of 0 is reported as another instance in the same way as state 1. A failed state read
    // prints the error instead.
    const std::vector<Row> rows = {
        {"another instance", [] { qxdouble::setProcessState("Beldrin", 1); }, "Another instance of Beldrin is running\n"},
        {"state 0", [] { qxdouble::setProcessState("Beldrin", 0); }, "Another instance of Beldrin is running\n"},
        {"unreadable", [] { qxdouble::failOp("osGetProcessState", KESTA_ERR_NOT_FOUND); }, "osGetProcessState error 2\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qxdouble::reset();
        vyrdouble::reset();
        row.arrange();
        testing::internal::CaptureStdout();
        EXPECT_EQ(Run(), 1242);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.printed);
        EXPECT_EQ(qxdouble::countOf("QxuDiagRegisterModule"), 0u);
        EXPECT_EQ(qxdouble::countOf("QxuServiceStartService"), 0u);
        EXPECT_EQ(qxdouble::countOf("QxuGetRegEntryInt"), 0u);
        EXPECT_TRUE(qxdouble::logEntries().empty());
        EXPECT_TRUE(vyrdouble::requests().empty());
    }
}

// ---- A normal run ----

TEST_F(BeldrinMainTest, NormalRunUnderTheServiceManager) {
    TwoChannels();
    // ManagerAndSwitch drives the whole run, from start-up through registration to the stop and
    // teardown.
    vyrdouble::onRequest(ManagerAndSwitch);
    EXPECT_EQ(Run(), 0);

    EXPECT_STREQ(toneGlobalData.serviceName, "Beldrin");
    // The callback the program hands the library must be FumpClientPacketHandler, the one that
    // Deliver calls.
    EXPECT_EQ(vyrdouble::callback(), FumpClientPacketHandler);
    // At teardown one deadline covers every request. The deregistrations go out in channel order,
    // the PageSpkr Mode=0 frame is sent last, and the close follows.
    ExpectRequests({
        {"VyrConnectionOpen", {0}},
        {"VyrConfigurationQuery", {0}},
        {"VyrSignalingChannelOpen", {0, 0}},
        {"VyrClientAddressAssign", {0}},
        {"VyrSignalingChannelConfigure", {0, 0x2A}},
        {"VyrMediaChannelOpen", {0, 64, 0}},
        {"VyrMediaChannelQuery", {0, 0x100}},
        {"VyrMediaChannelConfigure", {0, 0x100, 0, 15}},
        {"VyrSignalingChannelDataSend", {0, 0x2A, 16}},
        {"VyrMediaChannelOpen", {1, 64, 0}},
        {"VyrMediaChannelQuery", {1, 0x101}},
        {"VyrMediaChannelConfigure", {1, 0x101, 0, 15}},
        {"VyrSignalingChannelDataSend", {1, 0x2A, 16}},
        {"VyrSignalingChannelDataSend", {1, 0x2A, 14}},
        {"VyrConnectionDeadlineSet", {BELDRIN_STOP_REQUESTS_MS}},  // one time limit for the whole teardown
        {"VyrSignalingChannelDataSend", {0, 0x2A, 16}},
        {"VyrSignalingChannelDataSend", {1, 0x2A, 16}},
        {"VyrSignalingChannelDataSend", {1, 0x2A, 14}},
        {"VyrConnectionClose", {}},
    });
    const std::vector<vyrdouble::Request> frames = vyrdouble::requestsOf("VyrSignalingChannelDataSend");
    // Six frames: two registrations and PageSpkr Mode=1 at start-up, then the same three at
    // teardown.
    ASSERT_EQ(frames.size(), 6u);
    // Byte 1 is the frame length: 0x10 = 16 for these two frames and 0x0E = 14 for the PageSpkr
    // frame. Byte 13 is the tone id, 00 then 01.
    EXPECT_EQ(Hex(frames[3].data), "72 10 04 03 02 01 FF FF C0 00 01 47 01 00 12 34");
    EXPECT_EQ(Hex(frames[4].data), "72 10 04 03 02 01 FF FF C0 00 01 47 01 01 12 34");
    EXPECT_EQ(Hex(frames[5].data), "72 0E 04 03 02 01 FF FF C0 07 01 09 24 00");
    // Every channel must be marked released once its deregistration is acknowledged with code 0.
    for (const ToneChannelConfig& c : {std::cref(toneGlobalData.channels[0]), std::cref(toneGlobalData.channels[1])}) {
        EXPECT_EQ(c.registration, TONE_REG_RELEASED);
    }
    ExpectWritten({
        {1, DASHES},
        {1, "Beldrin Starting\r"},
        {1, "Initializing the Service..."},
        {1, "Connected to ZRV"},
        {15, "ZRV Config Query completed"},
        {15, "Attempt to read configuration 0 of 3."},
        {15, "Attempt to read configuration 1 of 3."},
        {15, "Attempt to read configuration 2 of 3."},
        {15, "Channel [FUMP] - FUMP channel open (2A)"},
        {3, "Client address: LAD 0102, STNX 0304"},
        {15, "FUMP filter configured"},
        {15, "Channel [0] - Attempt to open MEDIA channel"},
        {15, "Channel [0] - Media channel open (100)"},
        {15, "Channel [0] - Tx Tone Admin Request ToneId=0 Tn=0x1234 Cmd=0x00"},
        {15, "Channel [0] - Rx TONE_REGISTER ACK ToneId=0"},
        {15, "Channel [1] - Attempt to open MEDIA channel"},
        {15, "Channel [1] - Media channel open (101)"},
        {15, "Channel [1] - Tx Tone Admin Request ToneId=1 Tn=0x1234 Cmd=0x00"},
        {15, "Channel [1] - Rx TONE_REGISTER ACK ToneId=1"},
        {15, "Channel [1] - Tx PageSpkr Request Mode=1 "},
        {15, "Channel [0] - Tx Tone Admin Request ToneId=0 Tn=0x1234 Cmd=0x01"},
        {15, "Channel [0] - Rx TONE_DEREGISTER ToneId=0 AckCode=0"},
        {15, "Channel [1] - Tx Tone Admin Request ToneId=1 Tn=0x1234 Cmd=0x01"},
        {15, "Channel [1] - Rx TONE_DEREGISTER ToneId=1 AckCode=0"},
        {15, "Channel [1] - Tx PageSpkr Request Mode=0 "},
        {1, "Beldrin Terminating"},
        {15, "Disconnected from ZRV"},
    });
    // The log entries follow the written order above, so entry 25 is "Beldrin Terminating", with
    // its own event id and category.
    const std::vector<qxdouble::LogEntry>& log = qxdouble::logEntries();
    EXPECT_EQ(log[0].eventId, 256u);
    EXPECT_EQ(log[1].eventId, 257u);
    EXPECT_EQ(log[2].eventId, 256u);
    EXPECT_EQ(log[3].eventId, 256u);
    EXPECT_EQ(log[25].eventId, 258u);
    EXPECT_EQ(log[25].category, 4);

    // The service is started under its name with the three numbers shown.
    EXPECT_EQ(qxdouble::callsOf("QxuServiceStartService").at(0).args, "Beldrin,0,0,3");
    EXPECT_TRUE(qxdouble::serviceInitializedCalled());
    EXPECT_TRUE(qxdouble::serviceStopCalled());
    // Every log handle the run opened must be closed by the end.
    EXPECT_TRUE(qxdouble::openLogHandles().empty());
    EXPECT_EQ(toneGlobalData.connected, 0u);
    // After the run, none of the stop signals may still point at SignalHandler.
    for (int s : STOP_SIGNALS) {
        EXPECT_NE(HandlerOf(s), SignalHandler) << s;
    }
    EXPECT_EQ(HandlerOf(SIGPIPE), SIG_IGN);   // a gone reader makes a write fail, not the program end
    // Start-up and shutdown order across the layers.
    EXPECT_LT(PlatformCallIndex("QxuDiagRegisterModule"), PlatformCallIndex("QxuServiceStartService"));
    EXPECT_LT(PlatformCallIndex("QxuServiceStartService"), PlatformCallsBefore("VyrConnectionOpen"));
    // The configuration query must be sent before channel 00's start value is read. An answer that
    // arrives during the query can then reach the channels, as
    // ReportedAddressReachesChannelsReadAfterIt checks.
    EXPECT_LT(PlatformCallsBefore("VyrConfigurationQuery"),
              PlatformCallIndex("QxuGetRegEntryInt", std::string(SERVICE_KEY) + "\\00,start") + 1);
    // QxuServiceInitialized must be recorded no later than the first platform call after the close
    // request.
    EXPECT_LE(PlatformCallIndex("QxuServiceInitialized"), vyrdouble::requestsOf("VyrConnectionClose")[0].platformCalls);
    // The log module is deregistered after the close request and before the service is stopped.
    EXPECT_LT(PlatformCallIndex("QxuDiagDeregisterModule"), PlatformCallIndex("QxuServiceStopService"));
    EXPECT_GE(PlatformCallIndex("QxuDiagDeregisterModule"), vyrdouble::requestsOf("VyrConnectionClose")[0].platformCalls);
}

TEST_F(BeldrinMainTest, StopBeforeAnyRegistrationDeregistersNothing) {
    TwoChannels();
    vyrdouble::onRequest(ChainThenStop);
    EXPECT_EQ(Run(), 0);
    // With no registration, teardown has nothing to deregister, so the close is the last request
    // and no warning about a tone still registered is written.
    EXPECT_TRUE(vyrdouble::requestsOf("VyrSignalingChannelDataSend").empty());
    EXPECT_EQ(vyrdouble::ops().back(), "VyrConnectionClose");
    EXPECT_FALSE(qxdouble::logged(
        "Channel [0] - ToneId 0 may still be registered at the switch: no deregistration was acknowledged"));
}

// The switch answers the deregistrations with a refusal: the status and the log say what stayed.
TEST_F(BeldrinMainTest, DeregistrationNotAcknowledgedEndsWithAFailureNamingTheTones) {
    TwoChannels();
    // Logging 2 keeps only the level-1 and level-2 entries, which leaves the warnings at the end
    // easy to see.
    qxdouble::setRegInt(SERVICE_KEY, "Logging", 2);
    // Any nonzero code refuses the deregistration; 5 is used here.
    deregisterAnswer = 5;
    vyrdouble::onRequest(ManagerAndSwitch);
    EXPECT_EQ(Run(), BELDRIN_EXIT_FAILURE);
    // All six frames are still sent; only the answers differ, and the run ends with
    // BELDRIN_EXIT_FAILURE.
    EXPECT_EQ(vyrdouble::requestsOf("VyrSignalingChannelDataSend").size(), 6u);
    ExpectWritten({
        {1, DASHES},
        {1, "Beldrin Starting\r"},
        {1, "Initializing the Service..."},
        {1, "Connected to ZRV"},
        {1, "Beldrin Terminating"},
        {2, "Channel [0] - ToneId 0 may still be registered at the switch: no deregistration was acknowledged"},
        {2, "Channel [1] - ToneId 1 may still be registered at the switch: no deregistration was acknowledged"},
    });
    EXPECT_TRUE(qxdouble::serviceStopCalled());
}

TEST_F(BeldrinMainTest, ServiceWideValuesAreReadBeforeTheLogModule) {
    // With Logging 0 and a host lookup that fails before the log module exists, nothing at all may
    // be logged.
    qxdouble::setRegInt(SERVICE_KEY, "Logging", 0);
    qxdouble::setHostName("nowhere");   // the lookup fails before the module exists: not logged
    vyrdouble::onRequest(StopAtSignallingRequest);
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(qxdouble::logEntries().empty());
    // Both the Logging read and the host lookup come before the log module is registered.
    EXPECT_LT(PlatformCallIndex("QxuGetRegEntryInt", std::string(SERVICE_KEY) + ",Logging"),
              PlatformCallIndex("QxuDiagRegisterModule"));
    EXPECT_LT(PlatformCallIndex("osGetHostByName"), PlatformCallIndex("QxuDiagRegisterModule"));
}

TEST_F(BeldrinMainTest, OutOfRangePageSpkrIsReportedInTheLogAndDrivesNoSpeaker) {
    TwoChannels();
    qxdouble::setRegInt(SERVICE_KEY, "Logging", 2);
    // 257 is outside 0 to 255, so the default is used instead of a truncated value.
    qxdouble::setRegInt(SERVICE_KEY, "PageSpkr", 257);   // cut to 8 bits it would be channel 1
    vyrdouble::onRequest(ManagerAndSwitch);
    EXPECT_EQ(Run(), 0);
    // No 14-byte frame may appear, meaning no channel drives the speaker.
    for (const vyrdouble::Request& r : vyrdouble::requestsOf("VyrSignalingChannelDataSend")) {
        EXPECT_EQ(r.data.size(), 16u) << "a PageSpkr Request was sent";
    }
    const std::vector<std::string> texts = qxdouble::logTexts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[1], "Beldrin Starting\r");
    // The range report is the first entry after "Beldrin Starting".
    EXPECT_EQ(texts[2], "Registry value \\Services\\Beldrin\\Parameters\\PageSpkr = 257 is out of range (0 to 255); "
                        "the default is used");
}

// The configuration response can arrive while the channels are read: channels read after it take
// the reported address.
void ReportAddressOnQuery(const vyrdouble::Request& r) {
    // Answers the query synchronously, during the request itself, with the address 0x0100000A at
    // offset 14, and then stops at the open like StopAtSignallingRequest.
    if (r.op == "VyrConfigurationQuery") {
        Deliver(Response(VYR_RESP_CONFIG_QUERY, 0, 0).U32(14, 0x0100000A));
    }
    StopAtSignallingRequest(r);
}

TEST_F(BeldrinMainTest, ReportedAddressReachesChannelsReadAfterIt) {
    // Only channel 02 is enabled. It is read after the query, so it must take the reported
    // address.
    qxdouble::setRegInt(std::string(SERVICE_KEY) + "\\02", "start", 1);
    vyrdouble::onRequest(ReportAddressOnQuery);
    EXPECT_EQ(Run(), 0);
    // Both the program-wide address and channel 2's source address hold the value reported by the
    // query.
    EXPECT_EQ(myIpAddr, 0x0100000Au);
    EXPECT_EQ(toneGlobalData.channels[2].sourceAddress, 0x0100000Au);
}

// ---- Configuration query retries ----

void StopOnSleep(uint32_t) { qxdouble::triggerServiceStop(); }

// With a 100 ms sleep after every refused try, accepted runs sleep (tries - 1) × 100 ms: 2
// refusals give 3 tries and 200 ms. The always-refused row also sleeps after its 20th try, which
// gives 2000 ms.
TEST_F(BeldrinMainTest, ConfigurationQueryTries) {
    struct Row {
        const char* name;
        int refusals;        // -1: every try
        size_t tries;
        uint64_t sleptMs;
        bool completed;
    };
    const std::vector<Row> rows = {
        {"accepted at once", 0, 1, 0, true},
        {"accepted at the third try", 2, 3, 200, true},
        {"accepted at the 20th try", 19, 20, 1900, true},
        {"refused 20 times", -1, 20, 2000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Repeats the fixture's reset for each row, because the rows share one test.
        SetUp();
        qxdouble::setRegInt(SERVICE_KEY, "Logging", 15);
        if (row.refusals != 0) {
            // The first `refusals` queries return 1231; -1 makes every try return it.
            vyrdouble::setResult("VyrConfigurationQuery", 1231, row.refusals);
        }
        vyrdouble::onRequest(StopAtSignallingRequest);
        EXPECT_EQ(Run(), 0);
        EXPECT_EQ(vyrdouble::requestsOf("VyrConfigurationQuery").size(), row.tries);
        EXPECT_EQ(qxdouble::sleptMs(), row.sleptMs);
        for (const qxdouble::Call& c : qxdouble::callsOf("osSleep")) {
            EXPECT_EQ(c.args, "100");
        }
        EXPECT_EQ(qxdouble::logged("ZRV Config Query completed"), row.completed);
        EXPECT_EQ(qxdouble::logged("VyrConfigurationQuery Problem in getting IPAddress 1231."), !row.completed);
        // Start-up goes on either way.
        EXPECT_TRUE(qxdouble::logged("Attempt to read configuration 2 of 3."));
        EXPECT_EQ(vyrdouble::requestsOf("VyrSignalingChannelOpen").size(), 1u);
    }
}

// The query is refused every time and the stop comes at the first sleep. All 20 tries are still
// made, and start-up still opens the signalling channel.
TEST_F(BeldrinMainTest, StopDuringTheQueryRetriesLetsStartUpFinish) {
    vyrdouble::setResult("VyrConfigurationQuery", 1231);
    qxdouble::onSleep(StopOnSleep);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(vyrdouble::requestsOf("VyrConfigurationQuery").size(), 20u);
    EXPECT_EQ(vyrdouble::requestsOf("VyrSignalingChannelOpen").size(), 1u);
    // From the stop on, what start-up still sends shares the stop's time limit.
    const std::vector<std::string> ops = vyrdouble::ops();
    ASSERT_GE(ops.size(), 3u);
    // The deadline is set right after the queries, before any other request, so everything
    // start-up still sends shares the stop's time limit.
    EXPECT_EQ(ops[1], "VyrConfigurationQuery");
    EXPECT_EQ(ops[2], "VyrConnectionDeadlineSet");
    EXPECT_EQ(vyrdouble::requestsOf("VyrConnectionDeadlineSet").at(0).args, std::vector<uint32_t>{BELDRIN_STOP_REQUESTS_MS});
    EXPECT_TRUE(qxdouble::serviceInitializedCalled());
    EXPECT_EQ(vyrdouble::ops().back(), "VyrConnectionClose");
}

// ---- Failure paths ----

TEST_F(BeldrinMainTest, ConnectionFailure) {
    struct Row {
        const char* name;
        bool refuseService;
    };
    // The same failure is checked once as a registered service and once as a plain process, which
    // is what a refused service start leads to.
    for (const Row& row : {Row{"registered", false}, Row{"plain process", true}}) {
        SCOPED_TRACE(row.name);
        SetUp();
        qxdouble::setServiceRefuse(row.refuseService);
        vyrdouble::setResult("VyrConnectionOpen", 1225);
        // The run ends with the library's own failure code, 1225.
        EXPECT_EQ(Run(), 1225);
        ExpectRequests({{"VyrConnectionOpen", {0}}});
        ExpectWritten({
            {1, DASHES},
            {1, "Beldrin Starting\r"},
            {1, "Initializing the Service..."},
            {1, "Sonvey Error: IP Gateway - initialization failure. Service shutting down."},
            SystemError(1225),
        });
        // Entry 3 is the initialization-failure entry, with its event id and category.
        EXPECT_EQ(qxdouble::logEntries()[3].eventId, 769u);
        EXPECT_EQ(qxdouble::logEntries()[3].category, 1);
        EXPECT_TRUE(qxdouble::openLogHandles().empty());
        // The service stop is called only when the service start succeeded, and
        // QxuServiceInitialized is never called on this path.
        EXPECT_EQ(qxdouble::serviceStopCalled(), !row.refuseService);
        EXPECT_FALSE(qxdouble::serviceInitializedCalled());
        EXPECT_EQ(toneGlobalData.connected, 0u);
    }
}

TEST_F(BeldrinMainTest, SignallingChannelFailure) {
    struct Row {
        const char* name;
        uint32_t closeResult;
        // The expected entries after "Connected to ZRV", which depend on whether the close
        // succeeds.
        std::vector<Logged> tail;   // after the configuration reads
    };
    const std::vector<Row> rows = {
        {"close succeeds", 0,
         {{1, "Sonvey Error: IP Gateway - unable to open the FUMP channel. Service shutting down."}, SystemError(1231)}},
        {"close fails too", 1168,
         {{1, "Sonvey Error: IP Gateway - unable to open the FUMP channel. Service shutting down."},
          SystemError(1231),
          {2, "Unable to disconnect from ZRV on Gateway Error"},
          SystemError(1168)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        TwoChannels();
        qxdouble::setRegInt(SERVICE_KEY, "Logging", 2);
        // The signalling channel fails to open. The close is still attempted, and when it fails
        // too, two more level-2 entries follow.
        vyrdouble::setResult("VyrSignalingChannelOpen", 1231);
        vyrdouble::setResult("VyrConnectionClose", row.closeResult);
        EXPECT_EQ(Run(), 1231);
        ExpectRequests({{"VyrConnectionOpen", {0}},
                        {"VyrConfigurationQuery", {0}},
                        {"VyrSignalingChannelOpen", {0, 0}},
                        {"VyrConnectionClose", {}}});
        std::vector<Logged> expected = {{1, DASHES},
                                        {1, "Beldrin Starting\r"},
                                        {1, "Initializing the Service..."},
                                        {1, "Connected to ZRV"}};
        expected.insert(expected.end(), row.tail.begin(), row.tail.end());
        ExpectWritten(expected);
        // Entry 4 is the FUMP-channel failure entry.
        EXPECT_EQ(qxdouble::logEntries()[4].eventId, 770u);
        EXPECT_EQ(qxdouble::logEntries()[4].category, 1);
        EXPECT_TRUE(qxdouble::openLogHandles().empty());
        EXPECT_TRUE(qxdouble::serviceStopCalled());
        EXPECT_FALSE(qxdouble::serviceInitializedCalled());
    }
}

TEST_F(BeldrinMainTest, FailureCodeWhoseLowByteIs0EndsWith1) {
    // A parent sees only the low 8 bits: 256 would read as a clean end, and systemd would not
    // restart the unit. Other codes stay what the request returned.
    struct Row {
        const char* op;
        uint32_t result;
        int exitCode;
    };
    // Only the low byte decides: 256, 0x1200 and 512 all have a low byte of 0 and end with 1,
    // while 0x1FF (low byte 0xFF) and 31 stay as they are.
    const std::vector<Row> rows = {
        {"VyrConnectionOpen", 256, 1},       {"VyrConnectionOpen", 0x1200, 1}, {"VyrConnectionOpen", 0x1FF, 0x1FF},
        {"VyrSignalingChannelOpen", 512, 1}, {"VyrSignalingChannelOpen", 31, 31},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.op) + " " + std::to_string(row.result));
        SetUp();
        // The library double is reset here because a result set in one row would otherwise carry
        // over into the next.
        vyrdouble::reset();
        vyrdouble::setResult(row.op, row.result);
        EXPECT_EQ(Run(), row.exitCode);
        // The system-error entry names the request's own result, not the exit code that replaced
        // it.
        EXPECT_TRUE(qxdouble::logged(SystemError(int32_t(row.result)).text));
    }
}

// A failed close at a normal shutdown is logged but still ends with 0. The connection stays
// counted as open, and "Disconnected from ZRV" is not written.
TEST_F(BeldrinMainTest, FailedCloseAtShutdownStillEndsWith0) {
    vyrdouble::onRequest(StopAtSignallingRequest);
    vyrdouble::setResult("VyrConnectionClose", 1168);
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(qxdouble::logged("Unable to disconnect from ZRV"));
    EXPECT_TRUE(qxdouble::logged(SystemError(1168).text));
    EXPECT_FALSE(qxdouble::logged("Disconnected from ZRV"));
    EXPECT_EQ(toneGlobalData.connected, 1u);
    EXPECT_TRUE(qxdouble::serviceStopCalled());
}

// The entries of a start-up whose connection is lost, then `rest`.
std::vector<Logged> LostAfterStart(const std::vector<Logged>& rest) {
    // The four start-up entries, followed by the level-2 entry for the lost connection.
    std::vector<Logged> all = {{1, DASHES},
                               {1, "Beldrin Starting\r"},
                               {1, "Initializing the Service..."},
                               {1, "Connected to ZRV"},
                               {2, "ZRV terminated connection\r\n"}};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// The connection is lost before any registration, so teardown sends nothing. The close is still
// attempted, fails, and is logged, yet the run ends with 0.
TEST_F(BeldrinMainTest, StopAfterTheConnectionWasLost) {
    TwoChannels();
    qxdouble::setRegInt(SERVICE_KEY, "Logging", 2);
    vyrdouble::onRequest(ChainLostThenStop);
    vyrdouble::setResult("VyrConnectionClose", 1168);
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(vyrdouble::requestsOf("VyrSignalingChannelDataSend").empty());
    ExpectWritten(LostAfterStart({
        {1, "Beldrin Terminating"},
        {2, "Unable to disconnect from ZRV"},
        SystemError(1168),
    }));
}

// The connection lost once the tones are registered: nothing can be sent, and the status and the
// log say that the switch may still hold them.
void RegisteredThenLost(const vyrdouble::Request& r) {
    // Hands every later request to ManagerAndSwitch, then runs the open through it, so the tones
    // are registered and the stop is triggered. Only after that is the loss delivered.
    if (r.op == "VyrSignalingChannelOpen") {
        vyrdouble::onRequest(ManagerAndSwitch);
        ManagerAndSwitch(r);
        Deliver(Event(VYR_EVT_DISCONNECTED, 0, {}));
    }
}

TEST_F(BeldrinMainTest, StopAfterTheConnectionWasLostWithTonesRegistered) {
    TwoChannels();
    qxdouble::setRegInt(SERVICE_KEY, "Logging", 2);
    vyrdouble::onRequest(RegisteredThenLost);
    EXPECT_EQ(Run(), BELDRIN_EXIT_FAILURE);
    // Three frames: two registrations and PageSpkr Mode=1. Teardown cannot send anything without
    // the FUMP channel.
    EXPECT_EQ(vyrdouble::requestsOf("VyrSignalingChannelDataSend").size(), 3u);   // the registrations only
    ExpectWritten(LostAfterStart({
        {2, "Channel [0] - ToneId 0 not deregistered: no FUMP channel"},
        {2, "Channel [1] - ToneId 1 not deregistered: no FUMP channel"},
        {1, "Beldrin Terminating"},
        {2, "Channel [0] - ToneId 0 may still be registered at the switch: no deregistration was acknowledged"},
        {2, "Channel [1] - ToneId 1 may still be registered at the switch: no deregistration was acknowledged"},
    }));
}

// ---- Plain process ----

TEST_F(BeldrinMainTest, PlainProcessEndsOnEachStopSignal) {
    // Each signal gets a fresh run on its own thread, started as a plain process because the
    // service start is refused.
    for (int s : STOP_SIGNALS) {
        SCOPED_TRACE(s);
        SetUp();
        qxdouble::setServiceRefuse(true);
        int exitCode = -1;
        std::thread program([&exitCode] { exitCode = Run(); });
        // Wait (bounded) until the last handler is installed, then send the signal.
        ASSERT_TRUE(qxtest::WaitUntil([] { return HandlerOf(SIGHUP) == SignalHandler; },
                                      std::chrono::seconds(10)))
            << "the handlers were never installed";
        for (int other : STOP_SIGNALS) {
            EXPECT_EQ(HandlerOf(other), SignalHandler) << other;
        }
        // raise delivers the signal to the test's own thread. The handler only sets the flag, and
        // the program thread notices it and shuts down.
        raise(s);
        program.join();
        EXPECT_EQ(exitCode, 0);
        // A plain process never touches the service calls, yet it still writes "Beldrin
        // Terminating" and ends with the close.
        EXPECT_EQ(exitRequested, 1);
        EXPECT_FALSE(qxdouble::serviceInitializedCalled());
        EXPECT_FALSE(qxdouble::serviceStopCalled());
        EXPECT_TRUE(qxdouble::logged("Beldrin Terminating"));
        EXPECT_EQ(vyrdouble::ops().back(), "VyrConnectionClose");
    }
}

TEST_F(BeldrinMainTest, StopRoutinesOnlySetTheFlag) {
    // Both stop routines are called directly, with no run around them. Each must only set
    // `exitRequested`, with no platform call or library request.
    ShutdownCallback();
    EXPECT_EQ(exitRequested, 1);
    // The flag is cleared between the two calls, so the second check shows that SignalHandler sets
    // it as well.
    exitRequested = 0;
    SignalHandler(SIGTERM);
    EXPECT_EQ(exitRequested, 1);
    EXPECT_TRUE(qxdouble::calls().empty());
    EXPECT_TRUE(vyrdouble::requests().empty());
}

}  // namespace
