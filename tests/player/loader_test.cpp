// The loader: an enable's registry values and playlist are read off the tick, on the loader
// thread, and the tick only swaps them in. Run under ThreadSanitizer as well ("tsan" label). Waits
// are bounded; outcomes do not depend on timing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "loader.h"
#include "player_fixture.h"
#include "test_helpers.h"

namespace playertest {
namespace {

// A gate the loader's open of a playlist waits at, so that a test can hold a load back.
std::mutex gateLock;
std::condition_variable gateOpened;
bool gateClosed = false;
std::atomic<int> playlistOpens{0};

void gateHook(const char* path) {
    const std::string p = path;
    if (p.size() < 4 || p.compare(p.size() - 4, 4, ".cfg") != 0) {
        return;
    }
    playlistOpens++;
    std::unique_lock<std::mutex> hold(gateLock);
    gateOpened.wait_for(hold, std::chrono::seconds(10), [] { return !gateClosed; });
}

void setGate(bool closed) {
    std::lock_guard<std::mutex> hold(gateLock);
    gateClosed = closed;
    gateOpened.notify_all();
}

class Loader : public PlayerTest {
protected:
    void SetUp() override {
        PlayerTest::SetUp();
        playlistOpens = 0;
        setGate(false);
        qxdouble::onOpenFile(gateHook);
        ASSERT_TRUE(LoaderStart());
    }
    void TearDown() override {
        setGate(false);
        LoaderStop();
        qxdouble::onOpenFile(nullptr);
        PlayerTest::TearDown();
    }

    // Ticks until `done` holds; false when it never did.
    template <typename Done>
    bool tickUntil(Done done) {
        return qxtest::WaitUntil([&] {
            tick();
            return done();
        });
    }

    // Whether a thread other than this one (the loader) has closed a file: its read of a playlist
    // is over.
    static bool loaderClosedAFile() {
        size_t mine = 0;
        for (const qxdouble::Call& c : qxdouble::callsOnThread(std::this_thread::get_id())) {
            mine += c.op == "osCloseFile" ? 1 : 0;
        }
        return qxdouble::countOf("osCloseFile") > mine;
    }

    // The calls this thread (the one the tick ran on) made of files other than songs, and of the
    // registry.
    std::vector<std::string> tickFileReads() const {
        std::vector<std::string> out;
        for (const qxdouble::Call& c : qxdouble::callsOnThread(std::this_thread::get_id())) {
            const bool playlist = c.op == "osOpenFile" && c.args.find(".cfg") != std::string::npos;
            if (playlist || c.op.rfind("QxuGetReg", 0) == 0) {
                out.push_back(c.op + " " + c.args);
            }
        }
        return out;
    }
};

TEST_F(Loader, TickReadsNoPlaylistNorRegistry) {
    for (u8 ch = 0; ch < QOVAMP_MAX_CHANNELS; ch++) {
        setChannel(ch, 1, 2);
        putSongs(ch, {{"s" + std::to_string(ch) + ".g7u", songBytes(24000, ch)}});
        post(ch, ACTION_ENABLE);
    }
    qxdouble::clearCalls();
    tick();
    for (u8 ch = 0; ch < QOVAMP_MAX_CHANNELS; ch++) {
        EXPECT_NE(rec(ch).state, STATE_PLAYING);   // the enable waits for its load
    }
    ASSERT_TRUE(tickUntil([&] {
        return rec(0).state == STATE_PLAYING && rec(1).state == STATE_PLAYING &&
               rec(2).state == STATE_PLAYING;
    }));
    // A playlist marked changed is read again by the loader when the next play comes.
    cmdDisableChannel(1);
    rec(1).state = STATE_IDLE;
    rec(1).configState = CONFIG_CHANGED;
    post(1, ACTION_PLAY);
    ASSERT_TRUE(tickUntil([&] {
        return rec(1).state == STATE_PLAYING && rec(1).configState == CONFIG_LOADED;
    }));
    EXPECT_EQ(tickFileReads(), std::vector<std::string>{});
    EXPECT_GE(playlistOpens.load(), 4);   // read all the same, on the loader's thread
    EXPECT_FALSE(packetsOf(0).empty());
}

// While the enable waits for its load, the channel sends nothing and later requests wait their
// turn: a stop posted meanwhile acts on the enabled channel, as it would have without the wait.
TEST_F(Loader, RequestsAfterAWaitingEnableKeepTheirOrder) {
    setChannel(0, 1, 2);
    putSongs(0, {{"a.g7u", songBytes(24000, 1)}});
    setGate(true);
    post(0, ACTION_ENABLE);
    tick();
    EXPECT_EQ(rec(0).state, STATE_ENABLE_PENDING);
    post(0, ACTION_STOP);
    for (int i = 0; i < 3; i++) {
        tick();
    }
    EXPECT_EQ(rec(0).state, STATE_ENABLE_PENDING);
    EXPECT_EQ(rec(0).action, ACTION_STOP);
    EXPECT_TRUE(packetsOf(0).empty());
    setGate(false);
    ASSERT_TRUE(tickUntil([&] { return rec(0).action == ACTION_NONE; }));
    EXPECT_EQ(rec(0).state, STATE_IDLE);
    EXPECT_TRUE(qxdouble::logged("Play Channel [0] State=1"));   // the enable played first
    EXPECT_EQ(countText("Enable Channel 0"), 1u);
}

// The entries of an enable keep their order when the loader reads the playlist: the reading's own
// entries between the enable's first entries and those of what follows it.
TEST_F(Loader, EnableEntriesKeepTheirOrder) {
    setChannel(0, 1, 2);
    putPlaylist(0, "\"a\" \"a.g7u\" \"b\"");   // malformed: 3 quotes
    post(0, ACTION_ENABLE);
    ASSERT_TRUE(tickUntil([&] { return rec(0).state == STATE_IDLE; }));
    const std::vector<std::string> want = {
        "Channel [0] Action:1",
        "Enable Channel 0",
        "DEBUG: attempt to read songs config file:",
        "Malformed songs.cfg file at:",
        AUDIO_DIR + "/tracks00.cfg",
        "Sonvey Error: Integrated MOH player -malformed songs.cfg file. Unable to proceed, service "
        "shutting down.",
        "Error: Channel [0] stop request on already closed session",
        "Stop Channel ",
    };
    EXPECT_EQ(texts(), want);
    EXPECT_EQ(rec(0).songCount, 0);
    EXPECT_EQ(ShutdownCondition.load(), 1u);
}

// Loads the loader read for an enable that was given up (the block restored meanwhile, the
// loader stopped) are freed, never swapped in later.
TEST_F(Loader, LoadOfAGivenUpEnableIsNeverSwappedIn) {
    setChannel(0, 1, 2);
    putSongs(0, {{"a.g7u", songBytes(24000, 1)}});
    setGate(true);
    post(0, ACTION_ENABLE);
    tick();
    // The main thread's enable, with its own load, takes over.
    putSongs(0, {{"a.g7u", songBytes(24000, 1)}, {"b.g7u", songBytes(24000, 2)}});
    qxdouble::onOpenFile(nullptr);
    ChannelLoad load;
    ChannelLoadRead(0, &load);
    ChannelLoadHand(0, &load);
    send(MSG_ENABLE, 0);
    EXPECT_EQ(rec(0).state, STATE_PLAYING);
    EXPECT_EQ(rec(0).songCount, 2);
    setGate(false);
    ASSERT_TRUE(qxtest::WaitUntil(loaderClosedAFile)) << "the loader never finished its read";
    // Ticks 1 ms apart on purpose: the loader's load, read to the end, must not come in them.
    for (int i = 0; i < 50; i++) {
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(rec(0).songCount, 2);
    EXPECT_EQ(rec(0).state, STATE_PLAYING);
}

}  // namespace
}  // namespace playertest
