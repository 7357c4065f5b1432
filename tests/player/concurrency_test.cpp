// The tick on a thread of its own next to the main thread and a control tool: run under
// ThreadSanitizer as well ("tsan" label). Waits are bounded; outcomes do not depend on timing.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "player_fixture.h"
#include "service.h"
#include "test_helpers.h"

namespace playertest {
namespace {

SharedBlock* liveBlock() {
    return static_cast<SharedBlock*>(qxdouble::sharedMemory(QOVAMP_SHARED_MEMORY_NAME));
}

// A thread that runs `step` every `pause` until stopped.
class Loop {
public:
    Loop(std::function<void()> step, std::chrono::microseconds pause)
        : thread_([this, step, pause] {
              while (run_) {
                  step();
                  std::this_thread::sleep_for(pause);  // paces the load on purpose
              }
          }) {}
    ~Loop() { stop(); }
    void stop() {
        run_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::atomic<bool> run_{true};
    std::thread thread_;
};

// The timer thread of the test: fires the timer as the real layer's thread would; stopping it
// before the service's shutdown plays the part of osKillTimer's wait.
struct Ticker {
    Loop loop{[] { qxdouble::fireTimer(); }, std::chrono::microseconds(200)};
    void stop() { loop.stop(); }
};

// A control tool posting requests into the live block from another thread.
struct Poster {
    std::atomic<int> posted{0};
    Loop loop{[this] {
                  static const u8 actions[] = {ACTION_PAUSE, ACTION_PAUSE, ACTION_NEXT,
                                               ACTION_PLAY, 6};
                  SharedBlock* b = liveBlock();
                  if (b != nullptr && qxdouble::timerRunning()) {
                      const int i = posted;
                      std::atomic_ref<u8>(b->channels[i % 3].action).store(actions[i % 5]);
                      posted++;
                  }
              },
              std::chrono::microseconds(300)};
    void stop() { loop.stop(); }
};

Ticker* ticker;
Poster* poster;
int sleeps;

void sleepHook(u32) {
    if (++sleeps < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // takes real time, as osSleep would
        return;
    }
    // Let the tick stream and the tool post for a while, however slow the machine (bounded).
    EXPECT_TRUE(qxtest::WaitUntil(
        [] { return qxdouble::countOf("osTCPSendTo") >= 20 && poster->posted >= 20; },
        std::chrono::seconds(10)))
        << "the tick and the tool did not both run meanwhile";
    poster->stop();
    ticker->stop();
    qxdouble::triggerServiceStop();
}

TEST(Concurrency, StartUpEnablesTicksAndToolRequestsTogether) {
    qxdouble::reset();
    globalShared = nullptr;
    logLevel = 15;
    for (u8 ch = 0; ch < 3; ch++) {
        qxdouble::setRegInt(channelKey(ch), "start", 1);
        qxdouble::setRegInt(channelKey(ch), "Mode", ch == 1 ? 0 : 2);
        std::vector<std::string> names;
        for (u8 s = 0; s < 3; s++) {
            const std::string name = "c" + std::to_string(ch) + "s" + std::to_string(s) + ".wav";
            qxdouble::putFile(songPath(name), songBytes(30000 + 5000 * s, s));
            names.push_back(name);
        }
        qxdouble::putFile(songPath("tracks0" + std::to_string(ch) + ".cfg"), playlistOf(names));
    }
    Ticker t;
    Poster p;
    ticker = &t;
    poster = &p;
    sleeps = 0;
    qxdouble::onSleep(sleepHook);
    const int code = QovAmpMain();
    qxdouble::onSleep(nullptr);
    EXPECT_EQ(code, 666);
    EXPECT_FALSE(qxdouble::datagrams().empty());
    EXPECT_GT(p.posted.load(), 0);
    EXPECT_TRUE(qxdouble::openSockets().empty());
    EXPECT_TRUE(qxdouble::openFiles().empty());
    logLevel = 2;
}

using HandOver = PlayerTest;

TEST_F(HandOver, RequestPostedWhileTheTickCarriesOneOutIsKept) {
    // A playlist long enough that its enable, read one byte per call, takes a while.
    setChannel(0, 0);
    putSongs(0, {{"a.g7u", songBytes(24000, 1)}});
    putPlaylist(0, std::string(100000, ' ') + playlistOf({"a.g7u"}));
    post(0, ACTION_ENABLE);
    std::atomic<bool> tickDone{false};
    std::thread tickThread([&] {
        tick();
        tickDone = true;
    });
    bool postedDuringTheTick = false;
    for (int i = 0; i < 200000 && !qxdouble::logged("Channel [0] Action:1"); i++) {
        std::this_thread::yield();
    }
    std::atomic_ref<u8>(rec(0).action).store(ACTION_PLAY);
    postedDuringTheTick = !tickDone;
    tickThread.join();
    RecordProperty("postedDuringTheTick", postedDuringTheTick ? "yes" : "no");
    EXPECT_EQ(rec(0).action, ACTION_PLAY);   // not cleared by the end of the enable
    tick();
    EXPECT_TRUE(qxdouble::logged("Channel [0] Action:2"));
    EXPECT_EQ(rec(0).state, STATE_PLAYING);
    EXPECT_EQ(rec(0).action, ACTION_NONE);
}

}  // namespace
}  // namespace playertest
