// The schedule of a periodic timer, apart from threads and the real clock so that it can be driven
// by a clock of the caller's (tests use a simulated one).
#pragma once
#include "qxtypes.h"

#include <cstdint>

namespace kesta {

// Deadlines that may be run back to back after a late tick before the schedule skips ahead: a tick
// that ends up to this many periods late is caught up, a later one skips the missed deadlines.
constexpr u32 TIMER_MAX_CATCH_UP = 2;

// The deadline after the one whose tick just ran (`deadline`), on the grid deadline + k * period,
// given the time the tick finished (`now`). Deadlines more than TIMER_MAX_CATCH_UP periods behind
// `now` are skipped, keeping the grid, so at most TIMER_MAX_CATCH_UP + 1 ticks run back to back;
// *outSkipped (when given) receives the number skipped. Times in nanoseconds.
uint64_t timerNextDeadline(uint64_t deadline, uint64_t period, uint64_t now, u32* outSkipped);

// The clock and the sleep a timer thread runs on.
class TimerClock {
public:
    virtual ~TimerClock() = default;
    // Monotonic time in nanoseconds.
    virtual uint64_t nowNs() = 0;
    // Sleeps until the monotonic time `deadline` (nanoseconds). false when the timer is being
    // stopped (at once, even when the deadline has passed): the thread then ends.
    virtual bool sleepUntil(uint64_t deadline) = 0;
};

// The loop of a timer thread: calls tick(context) at absolute deadlines every `period` nanoseconds
// from the first clock reading, one tick after the other, until the clock says stop.
void timerRun(TimerClock& clock, uint64_t period, void (*tick)(void* context), void* context);

}  // namespace kesta
