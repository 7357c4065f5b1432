// The callback thread and the main thread at the same time: the own address during the channel
// reads and the host-name lookup, the client address and TN during the shutdown's frames. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "tone_client.h"
#include "tone_config.h"
#include "tone_fump.h"
#include "tone_log.h"
#include "test_helpers.h"
#include "tone_test_support.h"

using namespace tonetest;

namespace {

const uint16_t FUMP_HANDLE = 0x2A;
const int ROUNDS = 2000;

TEST(ToneThreads, CallbackAndMainThreadShareTheState) {
    ResetTone(0);   // nothing logged: the threads meet only in the tone server's state
    vyrdouble::notePlatformCalls(false);
    for (int c = 0; c < 3; c++) {
        qxdouble::setRegInt("\\Services\\Beldrin\\Parameters\\0" + std::to_string(c), "start", 1);
    }
    myIpAddr = 0x0100000A;
    toneGlobalData.fumpChannel = FUMP_HANDLE;

    std::atomic<bool> done{false};
    std::thread callbackThread([&done] {
        for (int i = 0; i < ROUNDS; i++) {
            const bool odd = (i & 1) != 0;
            FumpClientPacketHandler(Response(VYR_RESP_CONFIG_QUERY, 0, 0).U32(14, odd ? 0x0200000A : 0x0100000A).ptr());
            FumpClientPacketHandler(Response(VYR_RESP_CLIENT_ADDRESS, 0, 0)
                                        .U16(14, odd ? 0x0102 : 0x0A0B)
                                        .U16(16, odd ? 0x0304 : 0x0C0D)
                                        .ptr());
            FumpClientPacketHandler(Response(VYR_RESP_MEDIA_QUERY, static_cast<uint32_t>(i % 3), 0)
                                        .U16(14, 0x40)
                                        .U16(26, static_cast<uint16_t>(i))
                                        .ptr());
        }
        done = true;
    });
    int rounds = 0;
    while (!done || rounds == 0) {
        for (uint8_t c = 0; c < 3; c++) {
            BeldrinReadConfig(toneGlobalData.channels[c], c);
        }
        for (ToneChannelConfig& c : toneGlobalData.channels) {
            c.registration = TONE_REG_HELD;   // each round deregisters afresh
        }
        ChannelTearDown();
        rounds++;
    }
    callbackThread.join();

    // Every channel took one of the two addresses the configuration responses carried.
    for (const ToneChannelConfig& c : toneGlobalData.channels) {
        EXPECT_TRUE(c.sourceAddress == 0x0100000Au || c.sourceAddress == 0x0200000Au) << c.sourceAddress;
    }
    // Every frame carries one client address whole: never LAD of one response with STNX of the other.
    std::set<std::string> addresses;
    for (const vyrdouble::Request& r : vyrdouble::requestsOf("VyrSignalingChannelDataSend")) {
        ASSERT_EQ(r.data.size(), 16u);
        addresses.insert(Hex(std::vector<uint8_t>(r.data.begin() + 2, r.data.begin() + 6)));
    }
    for (const std::string& a : addresses) {
        EXPECT_TRUE(a == "04 03 02 01" || a == "0D 0C 0B 0A") << a;
    }
}

}  // namespace

// Holds the callback inside its registration's send until the test lets it go.
std::atomic<bool> inRegistration{false};
std::atomic<bool> letRegistrationGo{false};

void HoldRegistration(const vyrdouble::Request& r) {
    if (r.op == "VyrSignalingChannelDataSend" && r.data.size() == 16 && r.data[12] == FUMP_TONE_REGISTER) {
        inRegistration = true;
        EXPECT_TRUE(qxtest::WaitUntil([] { return letRegistrationGo.load(); })) << "the test never let it go";
    }
}

// A stop while the callback is registering a tone: the stop waits for that response's handling to
// end, so the registration is known to the teardown; a response after it registers nothing.
TEST(ToneThreads, StopWaitsForTheChainStepUnderWayThenNothingMoreIsRegistered) {
    ResetTone(0);
    vyrdouble::notePlatformCalls(false);
    toneGlobalData.connected = 1;
    toneGlobalData.fumpChannel = FUMP_HANDLE;
    ToneSetClientAddress(0x0201, 0x0403);
    for (uint8_t c = 0; c < 2; c++) {
        toneGlobalData.channels[c].start = 1;
        toneGlobalData.channels[c].toneId = static_cast<uint8_t>(c == 0 ? 0 : 7);
    }
    inRegistration = false;
    letRegistrationGo = false;
    vyrdouble::onRequest(HoldRegistration);
    std::thread callbackThread(
        [] { FumpClientPacketHandler(Response(VYR_RESP_MEDIA_CONFIGURE, 0, 0).ptr()); });
    if (!qxtest::WaitUntil([] { return inRegistration.load(); })) {
        letRegistrationGo = true;
        callbackThread.join();
        FAIL() << "the registration was never sent";
    }
    std::atomic<uint8_t> seenByTheStop{0xFF};
    std::atomic<bool> stopIdle{false};
    std::thread stopper([&] {
        stopIdle = ToneStopChain(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        seenByTheStop = toneGlobalData.channels[0].registration.load();
    });
    letRegistrationGo = true;
    stopper.join();
    callbackThread.join();
    vyrdouble::onRequest(nullptr);
    EXPECT_TRUE(stopIdle);
    EXPECT_EQ(seenByTheStop, TONE_REG_SENT);
    // The late response of channel 1 registers nothing; the teardown deregisters channel 0 only.
    FumpClientPacketHandler(Response(VYR_RESP_MEDIA_CONFIGURE, 1, 0).ptr());
    EXPECT_EQ(toneGlobalData.channels[1].registration, TONE_REG_NONE);
    ChannelTearDown();
    const std::vector<vyrdouble::Request> frames = vyrdouble::requestsOf("VyrSignalingChannelDataSend");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data[12], FUMP_TONE_REGISTER);
    EXPECT_EQ(frames[1].data[12], FUMP_TONE_DEREGISTER);
    EXPECT_EQ(frames[1].data[13], 0);
}

// Spins until `done` holds; false when it still does not after a generous bound.
template <typename Pred>
bool SpinUntil(Pred done) {
    for (long n = 0; n < 100000000L; n++) {
        if (done()) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

// The configuration response arrives while the main thread is still looking up the host name: the
// address ZRV reported is the one that stays, whichever thread writes last.
TEST(ToneThreads, ReportedAddressIsNotOverwrittenByTheHostName) {
    ResetTone(2);   // the lookup logs nothing at level 2; the callback's trace is filtered too
    const uint32_t reported = 0x0700000A;
    std::atomic<int> round{-1};
    std::atomic<int> delivered{-1};
    std::thread callbackThread([&] {
        for (int i = 0; i < ROUNDS && SpinUntil([&] { return round.load() == i; }); i++) {
            FumpClientPacketHandler(Response(VYR_RESP_CONFIG_QUERY, 0, 0).U32(14, reported).ptr());
            delivered = i;
        }
    });
    int overwritten = 0;
    for (int i = 0; i < ROUNDS; i++) {
        myIpAddr = 0;
        round = i;
        BeldrinReadMyIpAddress();
        if (!SpinUntil([&] { return delivered.load() == i; })) {
            ADD_FAILURE() << "no configuration response in round " << i;
            break;
        }
        if (myIpAddr.load() != reported) {
            overwritten++;
        }
    }
    callbackThread.join();
    EXPECT_EQ(overwritten, 0) << "of " << ROUNDS << " rounds";
}
