// Periodic timers: one thread per timer running timerRun on the monotonic clock.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kesta_internal.h"
#include "timer_schedule.h"

namespace {

using SteadyClock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

// The real clock of one timer thread; stop() wakes its sleep.
// The sleep is a single futex wait on the stop word with an absolute CLOCK_MONOTONIC deadline: one
// system call per tick, and stop() wakes it at once.
class ThreadClock : public kesta::TimerClock {
public:
    uint64_t nowNs() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         SteadyClock::now().time_since_epoch())
                                         .count());
    }

    bool sleepUntil(uint64_t deadline) override {
        timespec until{static_cast<time_t>(deadline / 1000000000u),
                       static_cast<long>(deadline % 1000000000u)};
        while (stopWord_.load(std::memory_order_acquire) == 0) {
            long rc = syscall(SYS_futex, futexWord(), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0,
                              &until, nullptr, FUTEX_BITSET_MATCH_ANY);
            if (rc == -1 && errno == ETIMEDOUT) {
                break;
            }
            // Woken, interrupted or the word changed: look at the stop word again.
        }
        return stopWord_.load(std::memory_order_acquire) == 0;
    }

    void stop() {
        stopWord_.store(1, std::memory_order_release);
        syscall(SYS_futex, futexWord(), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr,
                0);
    }

private:
    uint32_t* futexWord() { return reinterpret_cast<uint32_t*>(&stopWord_); }

    std::atomic<uint32_t> stopWord_{0};  // 1 once the timer is being stopped
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                      std::atomic<uint32_t>::is_always_lock_free,
                  "the stop word doubles as a futex word");
};

struct Timer {
    u32 id = 0;
    OsTimerCallback callback = nullptr;
    u32 arg = 0;
    ThreadClock clock;
    std::thread thread;
};

// The process's timers; guarded by timerTableLock. A tick runs without the lock, so a callback
// may create or kill other timers.
std::mutex timerTableLock;
bool timersInitialized = false;
u32 timerCapacity = 0;
// Never destroyed: a timer thread may still tick while the process exits.
std::map<u32, std::unique_ptr<Timer>>& timerTable = *new std::map<u32, std::unique_ptr<Timer>>;
u32 nextTimerId = 1;

void runTick(void* context) {
    auto* timer = static_cast<Timer*>(context);
    timer->callback(timer->id, timer->arg);
}

}  // namespace

u32 osInitializeTimers(u32 maxTimers, u32 /*reserved1*/, u32 /*reserved2*/) {
    if (maxTimers == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(timerTableLock);
    timersInitialized = true;
    timerCapacity = maxTimers;
    return RESULT_SUCCESS;
}

u32 osCreateTimerPeriodic(u32 periodMs, OsTimerCallback callback, u32 arg, u32* outId) {
    if (outId == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    *outId = 0;
    if (periodMs == 0 || callback == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(timerTableLock);
    if (!timersInitialized) {
        return KESTA_ERR_GENERAL;
    }
    if (timerTable.size() >= timerCapacity) {
        return KESTA_ERR_NO_MEMORY;
    }
    auto timer = std::make_unique<Timer>();
    timer->id = nextTimerId;
    timer->callback = callback;
    timer->arg = arg;
    uint64_t period = static_cast<uint64_t>(periodMs) * 1000000u;
    Timer* raw = timer.get();

    // The thread starts with every signal blocked, so that process signals (SIGTERM, SIGINT) go to
    // the threads meant for them and never run a handler inside a tick. A fault's signal is the
    // thread's own and stays open: blocked, it would end the process without its handler (the
    // guard of the shared objects mends a SIGBUS of a block cut short).
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    for (int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) {
        sigdelset(&all, fault);
    }
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        timer->thread =
            std::thread([raw, period] { kesta::timerRun(raw->clock, period, runTick, raw); });
    } catch (const std::exception&) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return KESTA_ERR_NO_MEMORY;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    nextTimerId = nextTimerId == UINT32_MAX ? 1 : nextTimerId + 1;
    *outId = timer->id;
    timerTable[timer->id] = std::move(timer);
    return RESULT_SUCCESS;
}

u32 osKillTimer(u32 id) {
    std::unique_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> lock(timerTableLock);
        auto it = timerTable.find(id);
        if (it == timerTable.end()) {
            return KESTA_ERR_INVALID_HANDLE;
        }
        if (it->second->thread.get_id() == std::this_thread::get_id()) {
            return RESULT_INVALID_PARAMETER;  // from its own tick: joining would never return
        }
        timer = std::move(it->second);
        timerTable.erase(it);
    }
    timer->clock.stop();
    timer->thread.join();  // waits for a tick that is running
    return RESULT_SUCCESS;
}
