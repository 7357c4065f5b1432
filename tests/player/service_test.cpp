// Start-up, wait and shutdown of the service: every early end with its exit code and releases,
// the normal run, the stop callback and CleanUp.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "player_fixture.h"
#include "service.h"

namespace playertest {
namespace {

// 63 dashes: the first line the service writes, as the NormalRun and level tests expect.
const std::string DASHES(63, '-');
const std::string REFUSED_POLICY =
    "Task policy not set - real-time scheduling refused (no right to it); streaming with normal "
    "scheduling";
const std::string NETWORK =
    "Sonvey Error: Integrated MOH player - unable to initialize network connection. Service "
    "shutting down.";
const std::string REFUSED =
    "Sonvey Error: Integrated MOH player - initialization error. Unable to proceed. Service "
    "shutting down.";
const std::string TIMERS = "Unable to initialize timers - aborting";
const std::string RESOURCES =
    "Sonvey Error: Integrated MOH player - unable to allocate resources. Service shutting down.";

// Index of the first recorded call of `op` with `args` (any arguments when args is empty); -1
// when there is none.
long callIndex(const std::string& op, const std::string& args = "") {
    // Positions in the full record of calls let two callIndex results compare the order in which
    // calls were made.
    const std::vector<qxdouble::Call>& all = qxdouble::calls();
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].op == op && (args.empty() || all[i].args == args)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// What the sleep hook does while QovAmpMain waits: ticks per sleep, a check, then the stop.
struct WaitPlan {
    // Number of timer firings per sleep. Each firing runs a tick, as the periodic timer would.
    int ticksPerSleep = 0;
    // With the default of 1, the stop comes at the very first sleep.
    int sleepsBeforeStop = 1;
    std::function<void()> whileRunning;
    std::function<void()> beforeStop;   // at the last sleep, before the stop
    // Counts hook calls. SetUp resets the whole plan, so each test starts from 0.
    int sleeps = 0;
};
// A global because sleepHook is a plain function pointer with no context of its own.
WaitPlan plan;

// Runs at each sleep of QovAmpMain's wait. It fires ticksPerSleep ticks and, after the first
// sleep's ticks, runs whileRunning. At sleep number sleepsBeforeStop it runs beforeStop and
// triggers the service stop. NormalRun's datagram count shows that no further sleep follows the
// stop.
void sleepHook(u32 ms) {
    (void)ms;
    plan.sleeps++;
    for (int i = 0; i < plan.ticksPerSleep; i++) {
        qxdouble::fireTimer();
    }
    // whileRunning runs once, after the first sleep's ticks, when start-up and its enables are
    // done and the block is live.
    if (plan.sleeps == 1 && plan.whileRunning) {
        plan.whileRunning();
    }
    // ">=" makes the stop fire at sleep sleepsBeforeStop and again at any later sleep, should one
    // come.
    if (plan.sleeps >= plan.sleepsBeforeStop) {
        if (plan.beforeStop) {
            plan.beforeStop();
        }
        qxdouble::triggerServiceStop();
    }
}

class ServiceTest : public ::testing::Test {
protected:
    // These tests start with no block and no log handle, so QovAmpMain must create and register
    // them itself.
    void SetUp() override {
        qxdouble::reset();
        globalShared = nullptr;
        hQxuDiagHandle = 0;
        logLevel = 2;
        plan = WaitPlan{};
        // The hook is installed for each test, and TearDown removes it.
        qxdouble::onSleep(sleepHook);
    }
    void TearDown() override {
        qxdouble::onSleep(nullptr);
        logLevel = 2;
    }
    // Texts written through the service's own module, in order.
    static std::vector<std::string> serviceTexts() {
        std::vector<std::string> out;
        // Only entries of the "QovAmp" module count, so entries of other modules do not shift the
        // lists the tests compare.
        for (const qxdouble::LogEntry& e : qxdouble::logEntries()) {
            if (e.module == "QovAmp") {
                out.push_back(e.text);
            }
        }
        return out;
    }
    static bool blockExists() { return qxdouble::sharedMemoryExists(QOVAMP_SHARED_MEMORY_NAME); }
    // Gives the double's memory of the named object. It is used inside hooks, while QovAmpMain
    // holds the block.
    static SharedBlock* sharedBlock() {
        return static_cast<SharedBlock*>(qxdouble::sharedMemory(QOVAMP_SHARED_MEMORY_NAME));
    }
    // Channel 0 plays a song; channels 1 and 2 have no "start".
    static void oneChannel() {
        // Only channel 0 gets "start", so channels 1 and 2 log "Failed to ReadConfig for QovAmp:1"
        // and ":2" at start-up.
        qxdouble::setRegInt(channelKey(0), "start", 1);
        qxdouble::putFile(songPath("a.g7u"), songBytes(48000, 1));
        qxdouble::putFile(songPath("tracks00.cfg"), playlistOf({"a.g7u"}));
    }
};

// Only "another instance runs" ends with the status the unit takes as final (1242, seen as 218);
// every other early end lets the unit restart, and says why on standard error.
TEST_F(ServiceTest, EarlyEnds) {
    struct Row {
        const char* name;
        std::function<void()> setup;
        int exitCode;
        std::vector<std::string> tail;   // the last entries of the service's module
        bool attached;                   // the block was mapped
        bool blockLeft;                  // the block object exists afterwards
        bool registered;
        bool stopReported;
        const char* why;                 // the line on standard error after the program's name
    } rows[] = {
        {"process state unreadable", [] { qxdouble::failOp("osGetProcessState", 2); }, 1,
         {"Error attempting to determine QovAmp state"}, false, false, false, false,
         "cannot read the process table to look for another instance; not started"},
        {"another instance", [] { qxdouble::setProcessState("QovAmp", 1); }, 1242,
         {"QovAmp already running - second instance terminated"}, false, false, false, false,
         nullptr},
        {"no shared block", [] { qxdouble::failOp("osShareMemory", 24); }, 1,
         {DASHES, "Failure to aquire shared memory object"}, false, false, false, false,
         "cannot attach the control block QOVAMP_SHARED_MEMORY or its semaphore (the result is in "
         "QovAmp.log); not started"},
        {"no semaphore", [] { qxdouble::failOp("osCreateSemaphore", 5); }, 1,
         {DASHES, "Failure to aquire shared memory object"}, false, true, false, false,
         "cannot attach the control block QOVAMP_SHARED_MEMORY or its semaphore (the result is in "
         "QovAmp.log); not started"},
        {"network layer", [] { qxdouble::failOp("osTCPStartup", 31); }, 1,
         {"QovAmp version 2.1 has started.", "   3 channels supported.", NETWORK}, true, true,
         false, false, "the network layer cannot be started; not started"},
        {"service manager refuses", [] { qxdouble::setServiceRefuse(true); }, 0,
         {"   My Ip Address: 192.168.1.10", REFUSED}, true, false, false, false,
         "the service manager refused the registration; not started"},
        // No refusal: the registration could not be made here (its stop thread not started).
        {"registration fails", [] { qxdouble::failOp("QxuServiceStartService", 8); }, 1,
         {"   My Ip Address: 192.168.1.10", REFUSED}, true, false, false, false,
         "the registration with the service manager failed; not started"},
        {"timer library", [] { qxdouble::failOp("osInitializeTimers", 8); }, 1,
         {"Initializing the Service...", TIMERS, RESOURCES}, true, false, true, true,
         "no periodic timer can be started; not started"},
        {"no timer", [] { qxdouble::failOp("osCreateTimerPeriodic", 8); }, 1,
         {"Initializing the Service...", RESOURCES}, true, false, true, true,
         "no periodic timer can be started; not started"},
    };
    // TearDown and SetUp before each row reset the doubles, the plan and the hook, so one row's
    // failure cannot reach the next.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        oneChannel();
        // The failure is set after oneChannel, so it acts only on QovAmpMain's calls.
        r.setup();
        // Both streams are captured around QovAmpMain alone, so the comparisons see only its
        // output.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int code = QovAmpMain();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, r.exitCode);
        // Only the second-instance row prints to standard output.
        EXPECT_EQ(out, std::string(r.name) == "another instance" ? "QovAmp already running\n" : "");
        // A null why means nothing on standard error. Otherwise the line is the program's short
        // name, ": ", the reason and a line feed.
        EXPECT_EQ(err, r.why == nullptr ? std::string()
                                        : std::string(program_invocation_short_name) + ": " +
                                              r.why + "\n");
        const std::vector<std::string> texts = serviceTexts();
        ASSERT_GE(texts.size(), r.tail.size());
        // Only the last entries are compared, since rows that get further through start-up write
        // more lines before the failure.
        EXPECT_EQ(std::vector<std::string>(texts.end() - r.tail.size(), texts.end()), r.tail);
        // Whatever step an early end stops at, no log handle stays open and the handle global is
        // back to 0.
        EXPECT_TRUE(qxdouble::openLogHandles().empty());
        EXPECT_EQ(hQxuDiagHandle.load(), 0u);
        EXPECT_EQ(blockExists(), r.blockLeft);
        EXPECT_EQ(qxdouble::serviceRegistered(), r.registered);
        EXPECT_EQ(qxdouble::serviceStopCalled(), r.stopReported);
        EXPECT_FALSE(qxdouble::timerRunning());
        // No file open at all shows that no channel enable was reached before the early end.
        EXPECT_EQ(qxdouble::countOf("osOpenFile"), 0u);   // no channel was enabled
        if (r.attached) {
            // the module goes before the block is detached
            EXPECT_LT(callIndex("QxuDiagDeregisterModule", "1"), callIndex("osUnshareMemory"));
        }
    }
}

// Two runs in one test. The second SetUp resets the doubles and the plan, so its entries start
// from an empty log.
TEST_F(ServiceTest, EventEntriesOfTheEarlyEnds) {
    qxdouble::failOp("osShareMemory", 24);
    QovAmpMain();
    // The shared memory failure is the last entry: type 7, category 4, event id 4.
    const qxdouble::LogEntry e = qxdouble::logEntries().back();
    EXPECT_EQ(e.text, "Failure to aquire shared memory object");
    EXPECT_EQ(e.type, 7);
    EXPECT_EQ(e.category, 4);
    EXPECT_EQ(e.eventId, 4u);

    SetUp();
    qxdouble::failOp("osInitializeTimers", 8);
    QovAmpMain();
    std::vector<u32> events;
    for (const qxdouble::LogEntry& entry : qxdouble::logEntries()) {
        // The rule for type 7 entries is category 1 above 768, else 4. The timer failure run gives
        // 257 for the start line, then 775 for each of TIMERS and RESOURCES.
        if (entry.type == 7) {
            events.push_back(entry.eventId);
            EXPECT_EQ(entry.category, entry.eventId > 768 ? 1 : 4);
        }
    }
    EXPECT_EQ(events, (std::vector<u32>{257, 775, 775}));
}

// Each row provokes one service event and checks type 7, its category and its code on every QovAmp
// entry with that text.
TEST_F(ServiceTest, EveryServiceEventHasItsCodeAndCategory) {
    const std::string MALFORMED =
        "Sonvey Error: Integrated MOH player -malformed songs.cfg file. Unable to proceed, service "
        "shutting down.";
    struct Row {
        std::function<void()> setup;
        std::string text;
        u32 code;
        u16 category;
    } rows[] = {
        {[] { qxdouble::failOp("osShareMemory", 24); }, "Failure to aquire shared memory object", 4,
         4},
        {[] {}, "QovAmp version 2.1 has started.", 257, 4},
        {[] {}, "Shutdown Complete.", 258, 4},
        {[] {
             // Six quotes, which is not a multiple of four, make the channel 1 playlist malformed,
             // so its enable writes the 771 entry.
             qxdouble::setRegInt(channelKey(1), "start", 1);
             qxdouble::putFile(songPath("tracks01.cfg"), "\"one\" \"a\" \"stray\"");
         },
         MALFORMED, 771, 1},
        {[] { qxdouble::failOp("osTCPStartup", 31); }, NETWORK, 772, 1},
        {[] { qxdouble::setServiceRefuse(true); }, REFUSED, 773, 1},
        {[] { qxdouble::failOp("osInitializeTimers", 8); }, TIMERS, 775, 1},
        {[] { qxdouble::failOp("osCreateTimerPeriodic", 8); }, RESOURCES, 775, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        TearDown();
        SetUp();
        r.setup();
        QovAmpMain();
        bool found = false;
        for (const qxdouble::LogEntry& e : qxdouble::logEntries()) {
            if (e.module == "QovAmp" && e.text == r.text) {
                found = true;
                EXPECT_EQ(e.type, 7);
                EXPECT_EQ(e.category, r.category);
                EXPECT_EQ(e.eventId, r.code);
            }
        }
        EXPECT_TRUE(found);
    }
}

TEST_F(ServiceTest, NormalRun) {
    oneChannel();
    // Three ticks per sleep with the stop at the second sleep give six ticks. With one channel
    // playing that is six datagrams, checked below.
    plan.ticksPerSleep = 3;
    plan.sleepsBeforeStop = 2;
    u8 activeWhileRunning = 0;
    u8 stateWhileRunning = 0;
    // Read after the first sleep's ticks, while the block is mapped and channel 0 plays.
    plan.whileRunning = [&] {
        activeWhileRunning = sharedBlock()->serverActive;
        stateWhileRunning = sharedBlock()->channels[0].state;
    };
    const int code = QovAmpMain();
    EXPECT_EQ(code, 666);
    EXPECT_EQ(activeWhileRunning, 1);
    EXPECT_EQ(stateWhileRunning, STATE_PLAYING);
    const std::vector<std::string> want = {
        DASHES,
        "QovAmp version 2.1 has started.",
        "   3 channels supported.",
        "   My Ip Address: 192.168.1.10",
        "Initializing the Service...",
        "Task policy set to 100",
        "Failed to ReadConfig for QovAmp:1",
        "Failed to ReadConfig for QovAmp:2",
        "*** Stoping service QovAmp",
        "QovAmp server is shutting down.",
        "Shutdown Complete.",
    };
    EXPECT_EQ(serviceTexts(), want);
    EXPECT_EQ(qxdouble::logEntries().back().eventId, 258u);
    EXPECT_EQ(qxdouble::datagrams().size(), 6u);   // two sleeps of three ticks, one channel
    // Every wait step sleeps with the argument 5000.
    for (const qxdouble::Call& c : qxdouble::callsOf("osSleep")) {
        EXPECT_EQ(c.args, "5000");
    }
    EXPECT_TRUE(qxdouble::serviceInitializedCalled());
    EXPECT_TRUE(qxdouble::serviceStopCalled());
    EXPECT_FALSE(blockExists());
    EXPECT_FALSE(qxdouble::semaphoreExists(QOVAMP_SEMAPHORE_NAME)) << "a clean stop removes both";
    EXPECT_FALSE(qxdouble::timerRunning());
    EXPECT_TRUE(qxdouble::openSockets().empty());
    EXPECT_TRUE(qxdouble::openFiles().empty());
    EXPECT_TRUE(qxdouble::openLogHandles().empty());
    EXPECT_EQ(qxdouble::critSecDepth(), 1);   // entered at start-up and never left

    // releases in order: timer, sockets and files, block, service manager, log module
    const long kill = callIndex("osKillTimer");
    const long close = callIndex("osTCPClose");
    const long unmap = callIndex("osUnshareMemory");
    const long remove = callIndex("osRemoveSharedMemory");
    const long stop = callIndex("QxuServiceStopService");
    const long deregister = callIndex("QxuDiagDeregisterModule", "1");
    // The release chain: timer, sockets, unmap, object removal, service stop, then log
    // deregistration.
    EXPECT_LT(kill, close);
    EXPECT_LT(close, unmap);
    EXPECT_LT(unmap, remove);
    EXPECT_LT(remove, stop);
    EXPECT_LT(stop, deregister);
    // Deregistration of the log module is the very last recorded call.
    EXPECT_EQ(qxdouble::calls().back().op, "QxuDiagDeregisterModule");
    // start-up order: timer before the enables, the enables before start-up complete
    EXPECT_LT(callIndex("osCreateTimerPeriodic"), callIndex("osOpenFile"));
    EXPECT_LT(callIndex("osOpenFile"), callIndex("QxuServiceInitialized"));
    // The double records arguments as comma-joined text, so these compare the exact values passed.
    EXPECT_EQ(qxdouble::callsOf("QxuServiceStartService")[0].args, "QovAmp,0,0,3");
    EXPECT_EQ(qxdouble::callsOf("osCreateTimerPeriodic")[0].args, "30,0");
    EXPECT_EQ(qxdouble::callsOf("osInitializeTimers")[0].args, "6,0,0");
    EXPECT_EQ(qxdouble::callsOf("osGetProcessState")[0].args, "QovAmp");
}

// The malformed playlist sets the exit code to 1, but the run still ends through the normal
// shutdown, with "Shutdown Complete." last.
TEST_F(ServiceTest, MalformedPlaylistMakesTheExitCode1) {
    qxdouble::setRegInt(channelKey(1), "start", 1);
    qxdouble::putFile(songPath("tracks01.cfg"), "\"one\" \"a\"\n\"stray\"\n");
    EXPECT_EQ(QovAmpMain(), 1);
    EXPECT_EQ(serviceTexts().back(), "Shutdown Complete.");
}

TEST_F(ServiceTest, StopEntryIsWrittenWhateverTheLevel) {
    // The registry level 0 takes effect once read, hiding every later entry except the stop line.
    qxdouble::setRegInt("\\Services\\QovAmp\\Parameters", "Logging", 0);
    oneChannel();
    EXPECT_EQ(QovAmpMain(), 666);
    // the line before the attach is written at the level the process starts with
    ASSERT_EQ(serviceTexts(), (std::vector<std::string>{DASHES, "*** Stoping service QovAmp"}));
    // The stop entry has type 6, category 4 and the event id LogTest shows for the stream and
    // trace levels.
    const qxdouble::LogEntry e = qxdouble::logEntries()[1];
    EXPECT_EQ(e.type, 6);
    EXPECT_EQ(e.category, 4);
    EXPECT_EQ(e.eventId, 0x40FF03E8u);
}

// The MaxChannels value in the registry does not change the channel count that is logged.
TEST_F(ServiceTest, ChannelCountIsAlways3) {
    qxdouble::setRegInt("\\Services\\QovAmp\\Parameters", "MaxChannels", 1);
    QovAmpMain();
    const std::vector<std::string> texts = serviceTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "   3 channels supported."), texts.end());
}

TEST_F(ServiceTest, FailedLogRegistrationIsReportedAndStartUpGoesOn) {
    qxdouble::failOp("QxuDiagRegisterModule", 5, 1);
    EXPECT_EQ(QovAmpMain(), 666);
    const std::vector<qxdouble::Call> entries = qxdouble::callsOf("QxuDiagAddLogEntry");
    ASSERT_FALSE(entries.empty());
    // Even with no registered module, the failure still reaches QxuDiagAddLogEntry.
    EXPECT_NE(entries[0].args.find("*** Unable to register with logging sub-system; error 5"),
              std::string::npos);
    // With no handle obtained, no deregistration with handle 0 is made.
    EXPECT_EQ(callIndex("QxuDiagDeregisterModule", "0"), -1);   // no handle, no deregistration
}

TEST_F(ServiceTest, SchedulingFailuresAtStartUpAreLoggedAndPassedOver) {
    // Both scheduling calls fail with 87. Start-up logs each failure and still reports itself
    // initialized.
    qxdouble::failOp("osSetTaskPolicy", 87, 1);
    qxdouble::failOp("osSetTaskPriority", 87, 1);
    EXPECT_EQ(QovAmpMain(), 666);
    const std::vector<std::string> texts = serviceTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Task policy not set - error 87"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Could't set the High Priority  87 "),
              texts.end());
    EXPECT_TRUE(qxdouble::serviceInitializedCalled());
}

// The start-up logs the policy that was set: where the system turns real-time scheduling down
// (no right to it), the call succeeds but the entry says it was refused and why, never "Task
// policy set to 100".
TEST_F(ServiceTest, RefusedRealTimeSchedulingIsLoggedAsRefused) {
    // The double accepts the policy call but does not grant real-time scheduling.
    qxdouble::grantRealtime(false);
    EXPECT_EQ(QovAmpMain(), 666);
    const std::vector<std::string> texts = serviceTexts();
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "Task policy set to 100"), texts.end());
    const auto refused = std::find(texts.begin(), texts.end(), REFUSED_POLICY);
    ASSERT_NE(refused, texts.end());
    // The refusal line takes the place that "Task policy set to 100" has in a normal run, right
    // after "Initializing the Service...".
    EXPECT_EQ(*(refused - 1), "Initializing the Service...");
    EXPECT_TRUE(qxdouble::serviceInitializedCalled());
}

TEST_F(ServiceTest, FailedAddressLookupLogsZeros) {
    // A host name that resolves to nothing makes the logged address 0.0.0.0.
    qxdouble::setHostName("unknown-host");
    EXPECT_EQ(QovAmpMain(), 666);
    const std::vector<std::string> texts = serviceTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "   My Ip Address: 0.0.0.0"), texts.end());
}

// The block is mapped before QovAmpMain and filled with values of a previous run: a playing state,
// a bogus playlist pointer, socket 77 and file 5. Start-up must reset the records and not act on
// them: nothing is closed, and channel 2, with no "start", is seen disabled.
TEST_F(ServiceTest, StartUpResetsAStaleBlock) {
    void* mapped = nullptr;
    ASSERT_EQ(osShareMemory(QOVAMP_SHARED_MEMORY_NAME, sizeof(SharedBlock), &mapped), 0u);
    SharedBlock* stale = static_cast<SharedBlock*>(mapped);
    for (ChannelRecord& r : stale->channels) {
        r.action = ACTION_STOP;
        r.state = STATE_PLAYING;
        r.playlist = reinterpret_cast<PlaylistEntry*>(0x1234);
        r.udpSocket = 77;
        r.songFile = OsFile{5, 5};
    }
    stale->serverActive = 1;
    stale->myAddress = 0x01020304;
    u8 stateSeen = 0;
    plan.whileRunning = [&] { stateSeen = sharedBlock()->channels[2].state; };
    EXPECT_EQ(QovAmpMain(), 666);
    EXPECT_EQ(stateSeen, STATE_DISABLED);
    EXPECT_EQ(qxdouble::countOf("osTCPClose"), 0u);
    EXPECT_EQ(qxdouble::countOf("osCloseFile"), 0u);
    // Unmaps the test's own mapping of the block.
    osUnshareMemory(mapped, sizeof(SharedBlock));
}

// A block or semaphore that a crash or another process left and that cannot be used is removed
// before the attach, which then makes new ones: the start goes on.
TEST_F(ServiceTest, UnusableObjectsLeftBehindAreReplacedAtStart) {
    struct Row {
        const char* name;
        bool block;
        bool semaphore;
    } rows[] = {{"block cut short", true, false}, {"broken semaphore", false, true},
                {"both", true, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        oneChannel();
        if (r.block) {
            void* cut = nullptr;
            // Makes an object half the size, then unmaps it, so only the short object is left for
            // start-up to find.
            ASSERT_EQ(osShareMemory(QOVAMP_SHARED_MEMORY_NAME, sizeof(SharedBlock) / 2, &cut), 0u);
            osUnshareMemory(cut, sizeof(SharedBlock) / 2);
        }
        if (r.semaphore) {
            qxdouble::setSemaphoreUnusable(QOVAMP_SEMAPHORE_NAME);
        }
        // Clears the test's own osShareMemory call from the record, so the check at the end sees
        // only QovAmpMain's calls.
        qxdouble::clearCalls();
        u8 stateSeen = 0;
        plan.whileRunning = [&] { stateSeen = sharedBlock()->channels[0].state; };
        EXPECT_EQ(QovAmpMain(), 666);
        // Channel 0 playing shows that the replacement block works.
        EXPECT_EQ(stateSeen, STATE_PLAYING);
        std::vector<std::string> want = {DASHES};
        if (r.block) {
            want.push_back("Removed an unusable shared memory object: QOVAMP_SHARED_MEMORY");
        }
        if (r.semaphore) {
            want.push_back("Removed an unusable semaphore object: MutexToProtectQovAmpApi");
        }
        want.push_back("QovAmp version 2.1 has started.");
        const std::vector<std::string> texts = serviceTexts();
        ASSERT_GE(texts.size(), want.size());
        EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + want.size()), want);
        // The unusable semaphore is removed before the attach maps the block.
        EXPECT_LT(callIndex("osRemoveUnusableSemaphore"), callIndex("osShareMemory"));
    }
}

// Another process of the group changes the running service's block: a size changed back with the
// content intact is only logged; a cut (or cleared) block gets the service's values again and
// every channel is enabled again, so that the tool and the streams work on. A broken semaphore is
// replaced.
TEST_F(ServiceTest, ObjectsChangedFromOutsideAreSetRightAtTheNextWaitStep) {
    const std::string RESIZED = "Shared memory object resized from outside - size set back";
    const std::string LOST =
        "Shared memory object cut short or cleared from outside - channels enabled again";
    const std::string SEMAPHORE = "Removed an unusable semaphore object: MutexToProtectQovAmpApi";
    struct Row {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> entries;
        u32 enablesAfter;   // reads of the playlist after the act
    } rows[] = {
        {"resized", [] { qxdouble::alterSharedMemory(QOVAMP_SHARED_MEMORY_NAME, false); },
         {RESIZED}, 0},
        {"cut short", [] { qxdouble::alterSharedMemory(QOVAMP_SHARED_MEMORY_NAME, true); },
         {LOST}, 1},
        {"cleared",
         [] { std::memset(static_cast<void*>(sharedBlock()), 0, sizeof(SharedBlock)); }, {LOST}, 1},
        {"semaphore broken", [] { qxdouble::setSemaphoreUnusable(QOVAMP_SEMAPHORE_NAME); },
         {SEMAPHORE}, 0},
        // Twice without room: logged once; the service runs on.
        {"no room to restore it",
         [] { qxdouble::failOp("osCheckSharedMemory", KESTA_ERR_PRIVATE, 2); },
         {"Shared memory object cut short or holed and no room to restore it - running on private "
          "memory until it can be restored"},
         1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        oneChannel();
        // The act runs after the first sleep. The second and third wait steps can then set the
        // objects right before beforeStop copies the block.
        plan.ticksPerSleep = 2;
        plan.sleepsBeforeStop = 3;
        size_t readsBefore = 0;
        plan.whileRunning = [&] {
            r.act();
            // Counted right after the act, so the difference below counts only opens made by
            // enables that follow it.
            readsBefore = qxdouble::countOf("osOpenFile");
        };
        SharedBlock seen{};
        // Copied before the stop, because the clean stop removes the block.
        plan.beforeStop = [&] { std::memcpy(static_cast<void*>(&seen), sharedBlock(), sizeof seen); };
        EXPECT_EQ(QovAmpMain(), 666);
        std::vector<std::string> texts = serviceTexts();
        const auto stop = std::find(texts.begin(), texts.end(), "*** Stoping service QovAmp");
        // The entries after the last start-up line and before the stop line, less the ReadConfig
        // lines that re-enables write, must be exactly the row's entries.
        const auto enabled = std::find(texts.begin(), texts.end(), "Failed to ReadConfig for QovAmp:2");
        ASSERT_NE(enabled, texts.end());
        std::vector<std::string> between(enabled + 1, stop);
        between.erase(std::remove(between.begin(), between.end(), "Failed to ReadConfig for QovAmp:1"),
                      between.end());
        between.erase(std::remove(between.begin(), between.end(), "Failed to ReadConfig for QovAmp:2"),
                      between.end());
        EXPECT_EQ(between, r.entries);
        // The repaired block holds the service's values again: active, its address, maxChannels 1
        // and channel 0 playing.
        EXPECT_EQ(seen.serverActive, 1);
        EXPECT_EQ(seen.myAddress, 0x0A01A8C0u);
        EXPECT_EQ(seen.maxChannels, 1);
        EXPECT_EQ(seen.channels[0].state, STATE_PLAYING);
        // two more opens per enable: the playlist and the song
        EXPECT_EQ(qxdouble::countOf("osOpenFile") - readsBefore, 2u * r.enablesAfter);
    }
}

// A block that ran on private pages is mapped again over them with what they hold: a tick writing
// into it meanwhile would have its writes undone, so the check runs while no tick can.
std::atomic<int> blockChecks{0};
std::atomic<int> checksBesideATick{0};

// The hook tries channelLock from a new thread, because trying it from the thread that holds a
// std::mutex is not allowed. The join makes the count complete before the check returns. Any
// successful try would mean a check ran while no tick held the lock.
TEST_F(ServiceTest, TheBlockIsCheckedWhileNoTickRuns) {
    oneChannel();
    plan.sleepsBeforeStop = 3;
    blockChecks = 0;
    checksBesideATick = 0;
    qxdouble::onCheckSharedMemory([] {
        blockChecks++;
        std::thread([] {
            if (channelLock.try_lock()) {
                checksBesideATick++;
                channelLock.unlock();
            }
        }).join();
    });
    EXPECT_EQ(QovAmpMain(), 666);
    qxdouble::onCheckSharedMemory(nullptr);
    // Three sleeps give at least two checks, so the zero below is measured over more than one
    // check.
    EXPECT_GE(blockChecks.load(), 2);
    EXPECT_EQ(checksBesideATick.load(), 0);
}

using CleanUpTest = PlayerTest;

// The channels are left playing, paused and at end of song, and CleanUp must close each one the
// same way.
TEST_F(CleanUpTest, ClosesEveryChannelWhateverItsState) {
    startChannel(0, 2, {{"a.g7u", songBytes(48000, 1)}});
    startChannel(1, 2, {{"b.g7u", songBytes(48000, 2)}});
    send(MSG_PAUSE, 1);
    startChannel(2, 2, {{"c.g7u", songBytes(48000, 3)}});
    rec(2).state = STATE_END_OF_SONG;
    // Set to 1 so the clearing by CleanUp can be seen.
    block->serverActive = 1;
    ASSERT_EQ(qxdouble::openSockets().size(), 3u);
    CleanUp();
    EXPECT_TRUE(qxdouble::openSockets().empty());
    EXPECT_TRUE(qxdouble::openFiles().empty());
    for (u8 ch = 0; ch < 3; ch++) {
        EXPECT_EQ(rec(ch).udpSocket, -1);
        EXPECT_EQ(rec(ch).songFile.id, 0u);
        EXPECT_EQ(rec(ch).playlist, nullptr);
        // The playlist is freed but songCount keeps its value of 1.
        EXPECT_EQ(rec(ch).songCount, 1);
    }
    EXPECT_EQ(block->serverActive, 0);
    // CleanUp leaves the critical section it entered, back to depth 0.
    EXPECT_EQ(qxdouble::critSecDepth(), 0);
}

TEST_F(CleanUpTest, FailedExitFromTheCriticalSectionIsLogged) {
    qxdouble::failOp("osTaskExitCritSec", 31);
    CleanUp();
    EXPECT_EQ(texts(), std::vector<std::string>{"Failure to exit from the Critical Section"});
}

TEST_F(CleanUpTest, KillsTheTimerFirst) {
    u32 id = 0;
    // The test creates the timer with the tick as its callback and stores its id in the timerId
    // global that CleanUp reads.
    osCreateTimerPeriodic(30, MultiMediaTimeRequest, 0, &id);
    timerId = id;
    startChannel(0, 2, {{"a.g7u", songBytes(48000, 1)}});
    CleanUp();
    EXPECT_EQ(timerId, 0u);
    EXPECT_FALSE(qxdouble::timerRunning());
    EXPECT_EQ(qxdouble::callsOf("osKillTimer")[0].args, std::to_string(id));
    // The timer is killed before the critical section is entered.
    EXPECT_LT(callIndex("osKillTimer"), callIndex("osTaskEnterCritSec"));
}

TEST_F(CleanUpTest, SignalHandlerWritesStraightToTheLog) {
    // Level 0 would hide any entry made through Log, yet the signal line is written.
    logLevel = 0;
    SignalHandler(15);
    ASSERT_EQ(qxdouble::logEntries().size(), 1u);
    EXPECT_EQ(qxdouble::logEntries()[0].text, "*** Signal Handler");
    EXPECT_EQ(qxdouble::logEntries()[0].eventId, 0x40FF03E8u);
}

}  // namespace
}  // namespace playertest
