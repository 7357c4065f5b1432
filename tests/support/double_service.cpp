// Service manager double: registration state and a stop that the test triggers.
#include "double_state.h"

using qxdouble::detail::args;
using qxdouble::detail::enter;
using qxdouble::detail::lock;
using qxdouble::detail::state;

namespace qxdouble {

void setServiceRefuse(bool refuse) {
    std::lock_guard<std::mutex> g(lock());
    state().serviceRefuse = refuse;
}

bool serviceRegistered() {
    std::lock_guard<std::mutex> g(lock());
    return state().serviceRegistered;
}

bool serviceInitializedCalled() {
    std::lock_guard<std::mutex> g(lock());
    return state().serviceInitialized;
}

bool serviceStopCalled() {
    std::lock_guard<std::mutex> g(lock());
    return state().serviceStopped;
}

// The callback is copied under the lock and called after the lock is released, so it may call
// QxuServiceStopService or other operations. Nothing happens if no callback was registered.
void triggerServiceStop() {
    QxuStopCallback cb;
    {
        std::lock_guard<std::mutex> g(lock());
        cb = state().stopCallback;
    }
    if (cb) {
        cb();
    }
}

}  // namespace qxdouble

u32 QxuServiceStartService(const char* serviceName, u32 reserved1, u32 reserved2,
                           QxuStopCallback stopCallback, u32 flags) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("QxuServiceStartService", args(serviceName, reserved1, reserved2, flags), &forced)) {
        return forced;
    }
    if (!serviceName) {
        return RESULT_INVALID_PARAMETER;
    }
    // A refusal is checked after the name check and leaves the registration state and the callback
    // as they were.
    if (state().serviceRefuse) {
        return QXU_ERR_REFUSED;
    }
    state().serviceRegistered = true;
    // A later successful start replaces the callback. A null callback makes triggerServiceStop do
    // nothing.
    state().stopCallback = stopCallback;
    return RESULT_SUCCESS;
}

u32 QxuServiceInitialized(void) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("QxuServiceInitialized", "", &forced)) {
        return forced;
    }
    state().serviceInitialized = true;
    return RESULT_SUCCESS;
}

u32 QxuServiceStopService(void) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("QxuServiceStopService", "", &forced)) {
        return forced;
    }
    // This only records the stop; it does not run the stop callback, which is reached only through
    // triggerServiceStop.
    state().serviceStopped = true;
    return RESULT_SUCCESS;
}
