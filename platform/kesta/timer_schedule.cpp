// Absolute-deadline schedule of the periodic timers.
#include "timer_schedule.h"

namespace kesta {

uint64_t timerNextDeadline(uint64_t deadline, uint64_t period, uint64_t now, u32* outSkipped) {
    uint64_t next = deadline + period;
    uint64_t skipped = 0;
    if (now > next && now - next > TIMER_MAX_CATCH_UP * period) {
        // Keep the grid: move to the last deadline not after now, which runs at once.
        skipped = (now - next) / period;
        next += skipped * period;
    }
    if (outSkipped != nullptr) {
        *outSkipped = static_cast<u32>(skipped);
    }
    return next;
}

void timerRun(TimerClock& clock, uint64_t period, void (*tick)(void* context), void* context) {
    uint64_t deadline = clock.nowNs() + period;
    while (clock.sleepUntil(deadline)) {
        tick(context);
        deadline = timerNextDeadline(deadline, period, clock.nowNs(), nullptr);
    }
}

}  // namespace kesta
