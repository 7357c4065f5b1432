// Checks of the platform test doubles themselves: the behaviour other tests rely on.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform_double.h"
#include "test_helpers.h"

namespace {

// Each test starts from reset(), so recordings, failures, registry values and files from earlier
// tests cannot leak into it.
class Doubles : public ::testing::Test {
protected:
    void SetUp() override { qxdouble::reset(); }
};

// The key is stored with a leading backslash and looked up without it, and with other letter case
// in both the key and the value name.
TEST_F(Doubles, RegistryKeysIgnoreCaseAndLeadingBackslash) {
    qxdouble::setRegInt("\\Services\\QovAmp\\Parameters", "Logging", 5);
    struct Case {
        const char* key;
        const char* name;
    } cases[] = {{"\\Services\\QovAmp\\Parameters", "Logging"},
                 {"Services\\QovAmp\\Parameters", "logging"},
                 {"SERVICES\\qovamp\\PARAMETERS", "LOGGING"}};
    for (const Case& c : cases) {
        u32 v = 0;
        EXPECT_EQ(QxuGetRegEntryInt(nullptr, c.key, c.name, &v), 0u) << c.key;
        EXPECT_EQ(v, 5u);
    }
}

TEST_F(Doubles, RegistryNumbersParseAsTheRealRegistryDoes) {
    struct Case {
        const char* text;
        bool present;
        u32 value;
    } cases[] = {{"12", true, 12},
                 {"0x1F", true, 31},
                 {"10.1.2.3", true, 0x0A010203},
                 {"4294967295", true, 0xFFFFFFFF},
                 {"4294967296", false, 0},
                 {"10.1.2.300", false, 0},
                 {"12abc", false, 0},
                 {"", false, 0},
                 {"-1", false, 0}};
    for (const Case& c : cases) {
        qxdouble::setRegString("K", "V", c.text);
        u32 v = 77;
        u32 r = QxuGetRegEntryInt(nullptr, "K", "V", &v);
        EXPECT_EQ(r == 0, c.present) << c.text;
        EXPECT_EQ(v, c.present ? c.value : 77u) << c.text;
    }
}

// A 6-byte buffer cannot hold "abcdef" and its terminator, so the call fails and leaves buf
// unchanged. With 7 bytes the text fits.
TEST_F(Doubles, RegistryStringThatDoesNotFitCopiesNothing) {
    qxdouble::setRegString("K", "V", "abcdef");
    char buf[6] = "xxxxx";
    EXPECT_NE(QxuGetRegEntryString(nullptr, "K", "V", buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "xxxxx");
    char big[7];
    EXPECT_EQ(QxuGetRegEntryString(nullptr, "K", "V", big, sizeof big), 0u);
    EXPECT_STREQ(big, "abcdef");
    // Writing through the API is refused; tests fill the registry with setRegInt and setRegString
    // instead.
    EXPECT_EQ(QxuSetRegEntryInt(nullptr, "K", "N", 1), u32{QXU_ERR_ACCESS_DENIED});
}

// With times 2, the first two osSleep calls return 31 and the third runs normally. All three are
// recorded, with their arguments.
TEST_F(Doubles, FailOpCountsDownAndRecordsTheCall) {
    qxdouble::failOp("osSleep", 31, 2);
    EXPECT_EQ(osSleep(5), 31u);
    EXPECT_EQ(osSleep(6), 31u);
    EXPECT_EQ(osSleep(7), 0u);
    ASSERT_EQ(qxdouble::countOf("osSleep"), 3u);
    EXPECT_EQ(qxdouble::callsOf("osSleep")[1].args, "6");
    // The total is 7, not 18, because a forced failure does nothing else, so only the successful
    // osSleep(7) adds to it.
    EXPECT_EQ(qxdouble::sleptMs(), 7u);
}

// A second mapping of the same size gives the same zero-filled block, while another size is
// refused and leaves a null pointer.
TEST_F(Doubles, SharedMemoryOfAnotherSizeIsRefused) {
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(osShareMemory("X", 64, &a), 0u);
    EXPECT_EQ(osShareMemory("X", 32, &b), u32{KESTA_ERR_BAD_LENGTH});
    EXPECT_EQ(b, nullptr);
    ASSERT_EQ(osShareMemory("X", 64, &b), 0u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(static_cast<u8*>(a)[63], 0);
    EXPECT_EQ(qxdouble::sharedMemoryMappings("X"), 2);
    // Removing the name ends its existence for lookups, but both mappings stay writable until they
    // are unmapped.
    EXPECT_EQ(osRemoveSharedMemory("X"), 0u);
    EXPECT_FALSE(qxdouble::sharedMemoryExists("X"));
    static_cast<u8*>(a)[0] = 1;   // still mapped after the removal of the name
    EXPECT_EQ(osUnshareMemory(a, 64), 0u);
    EXPECT_EQ(osUnshareMemory(b, 64), 0u);
}

// Forced failures zero the out-parameters, and a failing osShareMemory makes no block.
TEST_F(Doubles, FailedCreationsGiveNoIdOrPointer) {
    qxdouble::failOp("osCreateSemaphore", 5);
    qxdouble::failOp("osShareMemory", 8);
    u32 id = 9;
    void* p = &id;
    EXPECT_EQ(osCreateSemaphore("S", 0, &id), 5u);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(osShareMemory("X", 8, &p), 8u);
    EXPECT_EQ(p, nullptr);
    EXPECT_FALSE(qxdouble::sharedMemoryExists("X"));

    // Handles and counts of failed calls read as "none", as the real layer leaves them.
    qxdouble::putFile("/a", "abc");
    // With times 1, only the next open fails. The later open of a missing file is a real failure,
    // not a forced one.
    qxdouble::failOp("osOpenFile", 5, 1);
    OsFile f{7, 7};
    EXPECT_EQ(osOpenFile("/a", "rb", &f), 5u);
    EXPECT_EQ(f.id, 0u);
    f = OsFile{7, 7};
    EXPECT_EQ(osOpenFile("/missing", "rb", &f), u32{KESTA_ERR_NOT_FOUND});
    EXPECT_EQ(f.id, 0u);
    ASSERT_EQ(osOpenFile("/a", "rb", &f), 0u);
    qxdouble::failOp("osReadFile", 31, 1);
    char buf[4];
    u32 n = 9;
    EXPECT_EQ(osReadFile(f, buf, 3, &n, 10), 31u);
    EXPECT_EQ(n, 0u);
    qxdouble::failOp("osTCPSocket", 8, 1);
    s32 s = 5;
    EXPECT_EQ(osTCPSocket(2, 2, &s), 8u);
    // A failing osTCPSocket gives -1, not 0, because 0 could be a socket.
    EXPECT_EQ(s, -1);
    ASSERT_EQ(osTCPSocket(2, 2, &s), 0u);
    qxdouble::failOp("osTCPSendTo", 31, 1);
    SockAddr to{};
    u32 sent = 9;
    EXPECT_EQ(osTCPSendTo(s, buf, 3, 0, &to, &sent), 31u);
    EXPECT_EQ(sent, 0u);
    // A forced send failure records no datagram.
    EXPECT_TRUE(qxdouble::datagrams().empty());
}

// Ownership belongs to a thread. A second request by the holder gives RESULT_WAIT_FAILED at once,
// with no wait.
TEST_F(Doubles, SemaphoreIsHeldByOneThreadOnly) {
    u32 id = 0;
    ASSERT_EQ(osCreateSemaphore("S", 0, &id), 0u);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(osRequestSemaphore(id, 10), 0u);
    EXPECT_TRUE(qxdouble::semaphoreHeld("S"));
    EXPECT_EQ(osRequestSemaphore(id, 10), u32{RESULT_WAIT_FAILED}) << "asked again by the holder";
    u32 other = 0;
    u32 otherRequest = 0;
    u32 otherCleanUp = 0;
    // The thread is joined at once, so its three calls run while the main thread still holds the
    // semaphore.
    std::thread([&] {
        otherRequest = osRequestSemaphore(id, 10);
        other = osReleaseSemaphore(id);
        otherCleanUp = osCleanUpSemaphore("S");
    }).join();
    EXPECT_EQ(otherRequest, u32{RESULT_WAIT_TIMEOUT});
    EXPECT_EQ(other, u32{KESTA_ERR_NOT_OWNER});
    EXPECT_EQ(otherCleanUp, u32{KESTA_ERR_NOT_OWNER});
    EXPECT_EQ(osReleaseSemaphore(id), 0u);
    EXPECT_FALSE(qxdouble::semaphoreHeld("S"));

    // A forced RESULT_ABANDONED still hands the semaphore over, so the release afterwards
    // succeeds.
    qxdouble::failOp("osRequestSemaphore", RESULT_ABANDONED, 1);
    EXPECT_EQ(osRequestSemaphore(id, 10), u32{RESULT_ABANDONED});
    EXPECT_TRUE(qxdouble::semaphoreHeld("S"));
    EXPECT_EQ(osReleaseSemaphore(id), 0u);

    // Once another process holds the semaphore, a request times out at once and a release is
    // refused. The clean-up drops only this process's id, so a request then sees an invalid handle
    // while the other process keeps it held.
    qxdouble::holdSemaphoreElsewhere("S");
    EXPECT_EQ(osRequestSemaphore(id, 10), u32{RESULT_WAIT_TIMEOUT});
    EXPECT_EQ(osReleaseSemaphore(id), u32{KESTA_ERR_NOT_OWNER});
    EXPECT_EQ(osCleanUpSemaphore("S"), 0u);
    EXPECT_EQ(osRequestSemaphore(id, 10), u32{KESTA_ERR_INVALID_HANDLE});
    EXPECT_TRUE(qxdouble::semaphoreHeld("S")) << "the other process keeps it";
}

// A clean-up by the holder frees the semaphore, so a new create of the same name gives an id that
// can be taken and released.
TEST_F(Doubles, CleanUpByTheHolderLetsTheSemaphoreGo) {
    u32 id = 0;
    ASSERT_EQ(osCreateSemaphore("S", 0, &id), 0u);
    ASSERT_EQ(osRequestSemaphore(id, 10), 0u);
    EXPECT_EQ(osCleanUpSemaphore("S"), 0u);
    EXPECT_FALSE(qxdouble::semaphoreHeld("S"));
    u32 again = 0;
    ASSERT_EQ(osCreateSemaphore("S", 0, &again), 0u);
    EXPECT_EQ(osRequestSemaphore(again, 10), 0u);
    EXPECT_EQ(osReleaseSemaphore(again), 0u);
}

// Each entry carries the module name given at registration. After deregistration the handle is
// refused and nothing is logged.
TEST_F(Doubles, LogEntriesCarryTheirModule) {
    u32 h = 0;
    ASSERT_EQ(QxuDiagRegisterModule("exe", "Mod", "App", "App.log", &h), 0u);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(QxuDiagAddLogEntry(h, 6, 4, 0xC0FF0001, "hello"), 0u);
    ASSERT_EQ(qxdouble::logEntries().size(), 1u);
    EXPECT_EQ(qxdouble::logEntries()[0].module, "Mod");
    EXPECT_EQ(qxdouble::logEntries()[0].eventId, 0xC0FF0001u);
    EXPECT_EQ(QxuDiagDeregisterModule(h), 0u);
    EXPECT_NE(QxuDiagAddLogEntry(h, 6, 4, 1, "late"), 0u);
    EXPECT_FALSE(qxdouble::logged("late"));
    EXPECT_TRUE(qxdouble::openLogHandles().empty());
}

// Seeking to offset 2 and reading 8 bytes gives 4, "cdef", because reads stop at the end. buf
// starts zeroed, so EXPECT_STREQ finds a terminator.
TEST_F(Doubles, FilesReadToTheEnd) {
    qxdouble::putFile("/a", "abcdef");
    OsFile f{};
    ASSERT_EQ(osOpenFile("/a", "rb", &f), 0u);
    ASSERT_NE(f.id, 0u);
    u32 size = 0, pos = 0, n = 0;
    EXPECT_EQ(osQueryFileSize(f, &size), 0u);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(osSeekFile(f, 2, 0, &pos), 0u);
    char buf[8] = {};
    EXPECT_EQ(osReadFile(f, buf, 8, &n, 10), 0u);
    EXPECT_EQ(n, 4u);
    EXPECT_STREQ(buf, "cdef");
    EXPECT_EQ(qxdouble::openFiles(), std::vector<std::string>{"/a"});
    EXPECT_EQ(osCloseFile(f), 0u);
    // A second close of the same file is refused.
    EXPECT_NE(osCloseFile(f), 0u);
    EXPECT_EQ(osOpenFile("/missing", "r", &f), u32{KESTA_ERR_NOT_FOUND});
}

// The bound address is kept as the datagram's from. Ports and addresses are compared in network
// order.
TEST_F(Doubles, DatagramsCarryTheBoundAddress) {
    s32 s = 0;
    ASSERT_EQ(osTCPSocket(2, 2, &s), 0u);
    ASSERT_GT(s, 0);
    SockAddr local{htons(2216), 0, htonl(0x7F000001)};
    SockAddr to{htons(5000), 0, htonl(0x7F000002)};
    ASSERT_EQ(osTCPBind(s, &local), 0u);
    u8 data[3] = {1, 2, 3};
    u32 sent = 0;
    ASSERT_EQ(osTCPSendTo(s, data, 3, 0, &to, &sent), 0u);
    EXPECT_EQ(sent, 3u);
    ASSERT_EQ(qxdouble::datagrams().size(), 1u);
    EXPECT_EQ(qxdouble::datagrams()[0].from.port, htons(2216));
    EXPECT_EQ(qxdouble::datagrams()[0].to.addr, htonl(0x7F000002));
    EXPECT_EQ(qxdouble::datagrams()[0].data, (std::vector<uint8_t>{1, 2, 3}));
}

// The default host name resolves to the address reset() sets, 192.168.1.10. After a rename, the
// new name is unknown and fails.
TEST_F(Doubles, HostNameAndAddress) {
    char name[256];
    ASSERT_EQ(osTCPGetHostName(name, sizeof name), 0u);
    OsHostEntry e{};
    ASSERT_EQ(osGetHostByName(name, &e), 0u);
    EXPECT_EQ(e.addrLength, 4);
    EXPECT_EQ(e.firstAddr[0], 192);
    EXPECT_EQ(e.firstAddr[3], 10);
    qxdouble::setHostName("elsewhere");
    ASSERT_EQ(osTCPGetHostName(name, sizeof name), 0u);
    EXPECT_NE(osGetHostByName(name, &e), 0u);
}

// These are globals because the callbacks are plain function pointers and cannot capture state.
u32 g_ticks;
void tick(u32, u32 arg) { g_ticks += arg; }
bool g_stopped;
void stop() { g_stopped = true; }

// The tick adds its arg 2 to g_ticks. Once the timer is killed, fireTimer finds no timer and the
// count stays at 2.
TEST_F(Doubles, TimerAndServiceCallbacksRunOnTheCaller) {
    g_ticks = 0;
    u32 id = 0;
    ASSERT_EQ(osCreateTimerPeriodic(30, tick, 2, &id), 0u);
    ASSERT_NE(id, 0u);
    qxdouble::fireTimer();
    EXPECT_EQ(g_ticks, 2u);
    EXPECT_EQ(osKillTimer(id), 0u);
    EXPECT_FALSE(qxdouble::timerRunning());
    qxdouble::fireTimer();
    EXPECT_EQ(g_ticks, 2u);

    g_stopped = false;
    qxdouble::setServiceRefuse(true);
    EXPECT_EQ(QxuServiceStartService("S", 0, 0, stop, 3), u32{QXU_ERR_REFUSED});
    // A refused start leaves no service registered.
    EXPECT_FALSE(qxdouble::serviceRegistered());
    qxdouble::setServiceRefuse(false);
    ASSERT_EQ(QxuServiceStartService("S", 0, 0, stop, 3), 0u);
    qxdouble::triggerServiceStop();
    EXPECT_TRUE(g_stopped);
}

// State of the timer-kill cases; the callbacks reach it through these globals.
std::atomic<bool> g_tickMayEnd{false};
std::atomic<bool> g_tickStarted{false};
std::atomic<bool> g_tickEnded{false};
// This holds what osKillTimer answered when called from inside its own timer's tick.
std::atomic<u32> g_ownKill{0};

TEST_F(Doubles, KillWaitsForARunningTickAndIsRefusedFromIt) {
    u32 id = 0;
    ASSERT_EQ(osCreateTimerPeriodic(
                  30,
                  [](u32, u32) {
                      // The tick signals that it has started, then blocks for up to 10 s until the
                      // test lets it end.
                      g_tickStarted = true;
                      qxtest::WaitUntil([] { return g_tickMayEnd.load(); }, std::chrono::seconds(10));
                      g_tickEnded = true;
                  },
                  0, &id),
              0u);
    // fireTimer runs on its own thread, which holds its id in the ticking list while the callback
    // blocks.
    std::thread ticker(qxdouble::fireTimer);
    ASSERT_TRUE(qxtest::WaitUntil([] { return g_tickStarted.load(); })) << "the tick never started";
    bool endedWhenKilled = false;
    std::thread killer([&] {
        EXPECT_EQ(osKillTimer(id), 0u);
        // This notes whether the tick had ended by the time osKillTimer returned. It is read only
        // after join.
        endedWhenKilled = g_tickEnded;
    });
    // The tick may end only once the killer is inside osKillTimer (the double records the call
    // under the lock the end of the tick needs, so the killer is then in its wait or about to be).
    EXPECT_TRUE(qxtest::WaitUntil([] { return qxdouble::countOf("osKillTimer") == 1; }))
        << "the killer never called osKillTimer";
    g_tickMayEnd = true;
    killer.join();
    ticker.join();
    EXPECT_TRUE(endedWhenKilled) << "osKillTimer returned while the tick ran";
    EXPECT_FALSE(qxdouble::timerRunning());

    // The second timer kills itself from inside its callback. That kill is refused, the timer
    // stays, and the later kill from the test thread, with no tick running, succeeds.
    ASSERT_EQ(osCreateTimerPeriodic(
                  30, [](u32 timer, u32) { g_ownKill = osKillTimer(timer); }, 0, &id),
              0u);
    qxdouble::fireTimer();
    EXPECT_EQ(g_ownKill.load(), u32{RESULT_INVALID_PARAMETER});
    EXPECT_TRUE(qxdouble::timerRunning()) << "a refused kill leaves the timer";
    EXPECT_EQ(osKillTimer(id), 0u);
}

// Two enters and one exit leave a depth of 1. The process state is 2 by default.
TEST_F(Doubles, CritSecDepthAndProcessState) {
    EXPECT_EQ(osTaskEnterCritSec(), 0u);
    EXPECT_EQ(osTaskEnterCritSec(), 0u);
    EXPECT_EQ(osTaskExitCritSec(), 0u);
    EXPECT_EQ(qxdouble::critSecDepth(), 1);
    u32 st = 0;
    EXPECT_EQ(osGetProcessState("QovAmp", &st), 0u);
    EXPECT_EQ(st, 2u);
    qxdouble::setProcessState("QovAmp", 1);
    EXPECT_EQ(osGetProcessState("QovAmp", &st), 0u);
    EXPECT_EQ(st, 1u);
    char dst[10];
    // With size 10, nine characters and a terminator are copied, giving "012345678".
    EXPECT_EQ(osLStrCpyn(dst, "0123456789abc", sizeof dst), 0u);
    EXPECT_STREQ(dst, "012345678");
}

// Two threads each make 500 log entries and 500 one-millisecond sleeps. The 1000 of each, and 1000
// ms in total, show that concurrent recording loses nothing.
TEST_F(Doubles, TwoThreadsLoseNoCall) {
    constexpr int N = 500;
    u32 h = 0;
    ASSERT_EQ(QxuDiagRegisterModule("exe", "Mod", "App", "App.log", &h), 0u);
    auto work = [h] {
        for (int i = 0; i < N; i++) {
            QxuDiagAddLogEntry(h, 6, 4, 1, "x");
            osSleep(1);
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    // logEntries() hands out the recording itself, so it is read only after both threads are
    // joined.
    EXPECT_EQ(qxdouble::logEntries().size(), size_t{2 * N});
    EXPECT_EQ(qxdouble::countOf("osSleep"), size_t{2 * N});
    EXPECT_EQ(qxdouble::sleptMs(), uint64_t{2 * N});
}

}  // namespace
