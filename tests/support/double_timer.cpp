// Timer double: no thread; the test fires the periodic callbacks itself.
#include <algorithm>

#include "double_state.h"

using qxdouble::detail::args;
using qxdouble::detail::enter;
using qxdouble::detail::lock;
using qxdouble::detail::state;
using qxdouble::detail::tickEnded;
using qxdouble::detail::Timer;

namespace qxdouble {

// True while any timer made by osCreateTimerPeriodic is still in the map, that is, not yet killed.
// It reads the map under the shared lock.
bool timerRunning() {
    std::lock_guard<std::mutex> g(lock());
    return !state().timers.empty();
}

// Collects the timer ids under the lock, then drops the lock before running callbacks. A callback
// may call other doubles, such as osKillTimer, and those take the same mutex.
void fireTimer() {
    // The ids are copied, not iterated live, because a callback may erase or add timers while the
    // loop runs.
    std::vector<u32> ids;
    {
        std::lock_guard<std::mutex> g(lock());
        for (const auto& t : state().timers) {
            ids.push_back(t.first);
        }
    }
    // osKillTimer compares against this thread id to refuse a kill made from inside the tick.
    const std::thread::id self = std::this_thread::get_id();
    for (u32 id : ids) {
        Timer timer;
        {
            std::lock_guard<std::mutex> g(lock());
            auto it = state().timers.find(id);
            // A missing entry means osKillTimer erased it before this tick began, so the tick is
            // skipped.
            if (it == state().timers.end() || !it->second.callback) {
                continue;   // killed meanwhile: no tick starts after osKillTimer
            }
            // The callback runs from this copy, so it still has its callback and arg even if
            // osKillTimer erases the map entry during the tick.
            timer = it->second;
            // Marking this thread as ticking before the lock is released makes an osKillTimer on
            // another thread wait. A vector allows several threads to tick the same id at once.
            state().ticking[id].push_back(self);
        }
        // The lock is not held here, so the callback can use the doubles freely.
        timer.callback(id, timer.arg);
        std::lock_guard<std::mutex> g(lock());
        auto& threads = state().ticking[id];
        auto mine = std::find(threads.begin(), threads.end(), self);
        if (mine != threads.end()) {   // gone when the callback reset the doubles
            threads.erase(mine);
        }
        // The ticking entry is removed only when no thread still runs this id. That absence is
        // what osKillTimer waits for.
        if (threads.empty()) {
            state().ticking.erase(id);
        }
        // Wakes every waiting osKillTimer, and each one rechecks its own id.
        tickEnded().notify_all();
    }
}

}  // namespace qxdouble

u32 osInitializeTimers(u32 maxTimers, u32 reserved1, u32 reserved2) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    // enter records the call. When failOp has armed a result for this operation, it sets forced
    // and the double returns that result without doing anything else.
    if (enter("osInitializeTimers", args(maxTimers, reserved1, reserved2), &forced)) {
        return forced;
    }
    return RESULT_SUCCESS;
}

u32 osCreateTimerPeriodic(u32 periodMs, OsTimerCallback callback, u32 arg, u32* outId) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    // Only periodMs and arg are recorded, because the callback and the out-parameter are left out
    // of the recording.
    if (enter("osCreateTimerPeriodic", args(periodMs, arg), &forced)) {
        if (outId) {
            *outId = 0;
        }
        return forced;
    }
    // A null callback, a null outId or a zero period is rejected, and no timer is made.
    if (!callback || !outId || periodMs == 0) {
        if (outId) {
            *outId = 0;
        }
        return RESULT_INVALID_PARAMETER;
    }
    u32 id = state().nextTimerId++;
    state().timers[id] = Timer{periodMs, callback, arg};
    *outId = id;
    return RESULT_SUCCESS;
}

u32 osKillTimer(u32 id) {
    // This is a unique_lock, not a lock_guard, because the wait below must release the mutex and
    // take it again.
    std::unique_lock<std::mutex> g(lock());
    u32 forced;
    if (enter("osKillTimer", args(id), &forced)) {
        return forced;
    }
    // An unknown id, or one already killed, answers KESTA_ERR_INVALID_HANDLE.
    if (state().timers.count(id) == 0) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    // As the real one: refused from the timer's own tick, and otherwise returns only once a tick
    // that is running has finished.
    auto running = state().ticking.find(id);
    // Waiting here would hang the calling thread, because its own tick cannot end until this call
    // returns.
    if (running != state().ticking.end() &&
        std::find(running->second.begin(), running->second.end(), std::this_thread::get_id()) !=
            running->second.end()) {
        return RESULT_INVALID_PARAMETER;
    }
    // The entry is erased before the wait, so a fireTimer that looks the id up afterwards skips it
    // and no new tick starts.
    state().timers.erase(id);
    // The lock is released while waiting and taken again on each wake. The call returns only once
    // no thread ticks this id.
    tickEnded().wait(g, [id] { return state().ticking.count(id) == 0; });
    return RESULT_SUCCESS;
}
