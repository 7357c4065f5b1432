// Timer double: no thread; the test fires the periodic callbacks itself.
#include "double_state.h"

using qxdouble::detail::args;
using qxdouble::detail::enter;
using qxdouble::detail::lock;
using qxdouble::detail::state;
using qxdouble::detail::Timer;

namespace qxdouble {

bool timerRunning() {
    std::lock_guard<std::mutex> g(lock());
    return !state().timers.empty();
}

void fireTimer() {
    std::vector<std::pair<u32, Timer>> running;
    {
        std::lock_guard<std::mutex> g(lock());
        running.assign(state().timers.begin(), state().timers.end());
    }
    for (const auto& t : running) {
        if (t.second.callback) {
            t.second.callback(t.first, t.second.arg);
        }
    }
}

}  // namespace qxdouble

u32 osInitializeTimers(u32 maxTimers, u32 reserved1, u32 reserved2) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osInitializeTimers", args(maxTimers, reserved1, reserved2), &forced)) {
        return forced;
    }
    return RESULT_SUCCESS;
}

u32 osCreateTimerPeriodic(u32 periodMs, OsTimerCallback callback, u32 arg, u32* outId) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osCreateTimerPeriodic", args(periodMs, arg), &forced)) {
        if (outId) {
            *outId = 0;
        }
        return forced;
    }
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
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osKillTimer", args(id), &forced)) {
        return forced;
    }
    return state().timers.erase(id) ? u32{RESULT_SUCCESS} : KESTA_ERR_INVALID_HANDLE;
}
