// Task, process, sleep, string and standard-stream doubles.
#include <cstring>

#include "double_state.h"

using qxdouble::detail::args;
using qxdouble::detail::enter;
using qxdouble::detail::lock;
using qxdouble::detail::state;

namespace qxdouble {

void setProcessState(const std::string& name, uint32_t st) {
    std::lock_guard<std::mutex> g(lock());
    state().processStates[name] = st;
}

void grantRealtime(bool granted) {
    std::lock_guard<std::mutex> g(lock());
    state().realtimeGranted = granted;
}

int critSecDepth() {
    std::lock_guard<std::mutex> g(lock());
    return state().critSecDepth;
}

uint64_t sleptMs() {
    std::lock_guard<std::mutex> g(lock());
    return state().sleptMs;
}

void onSleep(void (*fn)(uint32_t ms)) {
    std::lock_guard<std::mutex> g(lock());
    state().sleepHook = fn;
}

}  // namespace qxdouble

u32 osSetTaskPolicy(u32 task, u32 policy) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osSetTaskPolicy", args(task, policy), &forced)) {
        return forced;
    }
    // Only these two policies are known. Any other policy, or any task other than KESTA_TASK_SELF,
    // is refused with no state change.
    const bool known = policy == KESTA_POLICY_NORMAL || policy == KESTA_POLICY_FIFO;
    if (task != KESTA_TASK_SELF || !known) {
        return RESULT_INVALID_PARAMETER;
    }
    // As the real layer: a refused real-time policy succeeds and leaves the normal one.
    state().taskPolicy = policy == KESTA_POLICY_FIFO && !state().realtimeGranted
                             ? u32{KESTA_POLICY_NORMAL}
                             : policy;
    return RESULT_SUCCESS;
}

u32 osGetTaskPolicy(u32 task, u32* outPolicy) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osGetTaskPolicy", args(task), &forced)) {
        return forced;
    }
    if (task != KESTA_TASK_SELF || outPolicy == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    *outPolicy = state().taskPolicy;
    return RESULT_SUCCESS;
}

u32 osSetTaskPriority(u32 task, u32 priority) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osSetTaskPriority", args(task, priority), &forced)) {
        return forced;
    }
    // This accepts only task 0 with a priority from 1 to 99 inclusive. Nothing is stored, so
    // osGetTaskPolicy is unaffected.
    return task == 0 && priority >= 1 && priority <= 99 ? u32{RESULT_SUCCESS} : RESULT_INVALID_PARAMETER;
}

u32 osTaskEnterCritSec(void) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osTaskEnterCritSec", "", &forced)) {
        return forced;
    }
    // Nested entries add up. Two entries need two exits to return the depth to 0.
    state().critSecDepth++;
    return RESULT_SUCCESS;
}

u32 osTaskExitCritSec(void) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osTaskExitCritSec", "", &forced)) {
        return forced;
    }
    // Counted even when not entered, so that a test sees the extra exit as a negative depth.
    bool wasHeld = state().critSecDepth > 0;
    state().critSecDepth--;
    // Starting at depth 0, an exit leaves -1 and answers KESTA_ERR_NOT_OWNER. A following enter
    // brings the depth back to 0.
    return wasHeld ? u32{RESULT_SUCCESS} : KESTA_ERR_NOT_OWNER;
}

u32 osGetProcessState(const char* name, u32* outState) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osGetProcessState", args(name), &forced)) {
        return forced;
    }
    if (!name || !outState) {
        return RESULT_INVALID_PARAMETER;
    }
    auto it = state().processStates.find(name);
    *outState = it == state().processStates.end() ? KESTA_PROCESS_ALONE : it->second;
    return RESULT_SUCCESS;
}

u32 osSleep(u32 ms) {
    void (*hook)(u32) = nullptr;
    {
        std::lock_guard<std::mutex> g(lock());
        u32 forced;
        if (enter("osSleep", args(ms), &forced)) {
            return forced;
        }
        // Nothing actually sleeps; the time is only added to the total. A forced failure leaves
        // the total unchanged and runs no hook.
        state().sleptMs += ms;
        hook = state().sleepHook;
    }
    if (hook) {
        // The hook runs after the lock is released, so it may call other operations, for example
        // to trigger a stop.
        hook(ms);
    }
    return RESULT_SUCCESS;
}

u32 osLStrCpyn(char* dst, const char* src, u32 size) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osLStrCpyn", args(src, size), &forced)) {
        return forced;
    }
    if (!dst || !src || size == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    size_t n = std::strlen(src);
    // The copy is cut to size - 1 bytes. "hello" with size 3 gives "he" and still reports success.
    if (n > size - 1) {
        n = size - 1;
    }
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return RESULT_SUCCESS;
}

u32 osWriteNoWait(u32 stream, const void* data, u32 length) {
    std::lock_guard<std::mutex> g(lock());
    // The text is built before enter so that the record holds the written content. A null pointer
    // is recorded as "(null)".
    const std::string text = data != nullptr ? std::string(static_cast<const char*>(data), length) : "(null)";
    u32 forced;
    if (enter("osWriteNoWait", args(stream, text), &forced)) {
        return forced;
    }
    // The write is only validated, never stored. Only the two streams with non-null data of length
    // 1 through KESTA_WRITE_NO_WAIT_MAX succeed.
    const bool valid = (stream == KESTA_STREAM_OUTPUT || stream == KESTA_STREAM_ERROR) && data != nullptr &&
                       length != 0 && length <= KESTA_WRITE_NO_WAIT_MAX;
    return valid ? u32{RESULT_SUCCESS} : RESULT_INVALID_PARAMETER;
}
