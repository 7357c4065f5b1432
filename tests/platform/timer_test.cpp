// Periodic timers: the schedule on a simulated clock, and osKillTimer on real threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "kesta/kesta.h"
#include "kesta/timer_schedule.h"
#include "test_helpers.h"
#include "test_support.h"

namespace {

using kesta::TIMER_MAX_CATCH_UP;
using kesta::timerNextDeadline;

constexpr uint64_t PERIOD = 30'000'000;  // ns, the player's tick

// A simulated clock: sleeping jumps to the deadline; a tick's duration is added by the tick.
class ClockDouble : public kesta::TimerClock {
public:
    uint64_t nowNs() override { return now; }
    bool sleepUntil(uint64_t deadline) override {
        if (stop) {
            return false;
        }
        now = std::max(now, deadline);
        return true;
    }
    uint64_t now = 1'000'000'000;
    bool stop = false;
};

// One tick as the loop ran it.
struct TickRecord {
    uint64_t start;  // ns
    uint64_t end;    // ns
};

// Runs the timer loop on a ClockDouble for `ticks` ticks; duration(i) is how long tick i takes.
template <typename Duration>
std::vector<TickRecord> runTicks(ClockDouble& clock, int ticks, Duration duration) {
    struct Context {
        ClockDouble* clock;
        int ticks;
        Duration* duration;
        std::vector<TickRecord> records;
    } context{&clock, ticks, &duration, {}};
    kesta::timerRun(
        clock, PERIOD,
        [](void* raw) {
            auto* c = static_cast<Context*>(raw);
            uint64_t start = c->clock->now;
            c->clock->now += (*c->duration)(static_cast<int>(c->records.size()));
            c->records.push_back({start, c->clock->now});
            if (static_cast<int>(c->records.size()) == c->ticks) {
                c->clock->stop = true;
            }
        },
        &context);
    return context.records;
}

TEST(KestaTimerSchedule, NextDeadlineCatchesUpABitThenSkipsOnTheGrid) {
    struct Case {
        uint64_t now;   // when the tick with deadline 0 + base finished, ns after base
        uint64_t next;  // expected next deadline after base
        u32 skipped;
    };
    constexpr uint64_t base = 5'000'000'000;
    for (Case c :
         {Case{0, PERIOD, 0},                    // on time
          Case{PERIOD + 1, PERIOD, 0},          // slightly late: runs at once
          Case{3 * PERIOD, PERIOD, 0},          // 2 periods late: caught up
          Case{3 * PERIOD + 1, 3 * PERIOD, 2},  // beyond: skip, keep grid
          Case{10 * PERIOD + 5, 10 * PERIOD, 9}, Case{1000 * PERIOD, 1000 * PERIOD, 999}}) {
        u32 skipped = 77;
        EXPECT_EQ(timerNextDeadline(base, PERIOD, base + c.now, &skipped) - base, c.next) << c.now;
        EXPECT_EQ(skipped, c.skipped) << c.now;
    }
}

TEST(KestaTimerSchedule, NoDriftOverManyPeriodsWhateverTheTickTakes) {
    ClockDouble clock;
    uint64_t origin = clock.now;
    constexpr int TICKS = 100000;
    auto records =
        runTicks(clock, TICKS, [](int i) { return (static_cast<uint64_t>(i) * 7919) % PERIOD; });
    ASSERT_EQ(records.size(), static_cast<size_t>(TICKS));
    for (int i = 0; i < TICKS; ++i) {
        ASSERT_EQ(records[i].start, origin + (i + 1) * PERIOD) << "tick " << i;
    }
}

TEST(KestaTimerSchedule, TicksNeverOverlapAndReturnToTheGridAfterOverruns) {
    ClockDouble clock;
    uint64_t origin = clock.now;
    // Every 50th tick takes 1.5 periods.
    auto records =
        runTicks(clock, 5000, [](int i) { return i % 50 == 0 ? PERIOD * 3 / 2 : PERIOD / 10; });
    for (size_t i = 1; i < records.size(); ++i) {
        ASSERT_GE(records[i].start, records[i - 1].end) << "tick " << i << " overlaps";
    }
    // Overruns within the catch-up bound lose no tick: the last one is exactly on schedule.
    EXPECT_EQ(records.back().start, origin + records.size() * PERIOD);
}

TEST(KestaTimerSchedule, LateTickStartsNoBurstBeyondTheBound) {
    for (uint64_t stallTenths : {5u, 15u, 25u, 29u, 35u, 103u, 10007u}) {
        ClockDouble clock;
        uint64_t origin = clock.now;
        uint64_t stall = PERIOD * stallTenths / 10;
        auto records = runTicks(clock, 40, [&](int i) { return i == 5 ? stall : 0; });
        // Ticks after the stall that start at once, behind their deadline.
        int backToBack = 0;
        for (size_t i = 6; i < records.size() && records[i].start == records[i - 1].end; ++i) {
            if ((records[i].start - origin) % PERIOD != 0) {
                ++backToBack;
            }
        }
        EXPECT_LE(backToBack, static_cast<int>(TIMER_MAX_CATCH_UP + 1)) << stallTenths;
        // Later ticks are back on the original grid.
        EXPECT_EQ((records.back().start - origin) % PERIOD, 0u) << stallTenths;
        EXPECT_GT(records.back().start, records[5].end) << stallTenths;
    }
}

// State of the real-thread tests; the callbacks reach it through these globals.
std::atomic<int> tickCount{0};
std::atomic<bool> killReturned{false};
std::atomic<bool> killReturnedDuringTick{false};
std::atomic<u32> ownKillResult{0};
platform_test::Latch* tickStarted = nullptr;
platform_test::Latch* releaseTick = nullptr;

TEST(KestaTimers, KillWaitsForTheRunningTickAndNoTickStartsAfter) {
    ASSERT_EQ(osInitializeTimers(6, 0, 0), RESULT_SUCCESS);
    platform_test::Latch started;
    platform_test::Latch release;
    tickStarted = &started;
    releaseTick = &release;
    tickCount = 0;
    killReturned = false;
    u32 id = 0;
    ASSERT_EQ(osCreateTimerPeriodic(
                  5,
                  [](u32, u32) {
                      if (tickCount.fetch_add(1) == 0) {
                          tickStarted->notify();
                          releaseTick->wait();
                          killReturnedDuringTick = killReturned.load();
                      }
                  },
                  0, &id),
              RESULT_SUCCESS);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(started.wait());
    std::atomic<pid_t> killerTid{0};
    std::thread killer([id, &killerTid] {
        killerTid = gettid();
        EXPECT_EQ(osKillTimer(id), RESULT_SUCCESS);
        killReturned = true;
    });
    // The tick is released only once the killer is blocked inside osKillTimer.
    EXPECT_TRUE(qxtest::WaitUntil([&] { return killerTid != 0 && qxtest::ThreadIsBlocked(killerTid); }))
        << "the killer never waited in osKillTimer";
    EXPECT_FALSE(killReturned.load());
    release.notify();
    killer.join();
    EXPECT_FALSE(killReturnedDuringTick.load());
    int ticksAtKill = tickCount.load();
    // Four periods pass on purpose: no tick may come in them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(tickCount.load(), ticksAtKill);
    EXPECT_EQ(osKillTimer(id), KESTA_ERR_INVALID_HANDLE);
}

TEST(KestaTimers, KillFromItsOwnTickIsRefusedNotDeadlocked) {
    ASSERT_EQ(osInitializeTimers(6, 0, 0), RESULT_SUCCESS);
    platform_test::Latch ticked;
    tickStarted = &ticked;
    ownKillResult = 0;
    tickCount = 0;
    u32 id = 0;
    ASSERT_EQ(osCreateTimerPeriodic(
                  1,
                  [](u32 timer, u32) {
                      if (tickCount.fetch_add(1) == 0) {
                          ownKillResult = osKillTimer(timer);
                          tickStarted->notify();
                      }
                  },
                  0, &id),
              RESULT_SUCCESS);
    ASSERT_TRUE(ticked.wait());
    EXPECT_EQ(ownKillResult.load(), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osKillTimer(id), RESULT_SUCCESS);
}

TEST(KestaTimers, CallbackGetsItsIdAndArgument) {
    ASSERT_EQ(osInitializeTimers(6, 0, 0), RESULT_SUCCESS);
    static std::atomic<u32> seenId{0};
    static std::atomic<u32> seenArg{0};
    platform_test::Latch ticked;
    tickStarted = &ticked;
    tickCount = 0;
    u32 id = 0;
    ASSERT_EQ(osCreateTimerPeriodic(
                  1,
                  [](u32 timer, u32 arg) {
                      if (tickCount.fetch_add(1) == 0) {
                          seenId = timer;
                          seenArg = arg;
                          tickStarted->notify();
                      }
                  },
                  0xC0FFEE, &id),
              RESULT_SUCCESS);
    ASSERT_TRUE(ticked.wait());
    EXPECT_EQ(osKillTimer(id), RESULT_SUCCESS);
    EXPECT_EQ(seenId.load(), id);
    EXPECT_EQ(seenArg.load(), 0xC0FFEEu);
}

TEST(KestaTimers, ProcessMayExitWithATimerRunning) {
    int code = platform_test::runInChild([] {
        u32 id = 0;
        if (osInitializeTimers(6, 0, 0) != RESULT_SUCCESS ||
            osCreateTimerPeriodic(
                1, [](u32, u32) {}, 0, &id) != RESULT_SUCCESS) {
            return 1;
        }
        osSleep(5);
        exit(0);  // runs the static destructors, with the timer thread still ticking
    });
    EXPECT_EQ(code, 0);
}

TEST(KestaTimers, InvalidArgumentsAndCapacity) {
    auto noop = [](u32, u32) {};
    u32 id = 5;
    EXPECT_EQ(osInitializeTimers(0, 0, 0), RESULT_INVALID_PARAMETER);
    ASSERT_EQ(osInitializeTimers(2, 0, 0), RESULT_SUCCESS);
    EXPECT_EQ(osCreateTimerPeriodic(0, noop, 0, &id), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(osCreateTimerPeriodic(30, nullptr, 0, &id), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osCreateTimerPeriodic(30, noop, 0, nullptr), RESULT_INVALID_PARAMETER);
    u32 a = 0;
    u32 b = 0;
    u32 c = 7;
    ASSERT_EQ(osCreateTimerPeriodic(1000, noop, 0, &a), RESULT_SUCCESS);
    ASSERT_EQ(osCreateTimerPeriodic(1000, noop, 0, &b), RESULT_SUCCESS);
    EXPECT_NE(a, b);
    EXPECT_EQ(osCreateTimerPeriodic(1000, noop, 0, &c), KESTA_ERR_NO_MEMORY);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(osKillTimer(a), RESULT_SUCCESS);
    EXPECT_EQ(osKillTimer(b), RESULT_SUCCESS);
    EXPECT_EQ(osKillTimer(0), KESTA_ERR_INVALID_HANDLE);
    ASSERT_EQ(osInitializeTimers(6, 0, 0), RESULT_SUCCESS);
}

}  // namespace
