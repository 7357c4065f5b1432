// Diagnostic log double: entries recorded in memory with their module.
#include "double_state.h"

using qxdouble::detail::args;
using qxdouble::detail::enter;
using qxdouble::detail::lock;
using qxdouble::detail::state;

namespace qxdouble {

const std::vector<LogEntry>& logEntries() {
    std::lock_guard<std::mutex> g(lock());
    return state().log;
}

std::vector<std::string> logTexts() {
    std::lock_guard<std::mutex> g(lock());
    std::vector<std::string> out;
    for (const LogEntry& e : state().log) {
        out.push_back(e.text);
    }
    return out;
}

// Only an exact match with a whole entry's text counts, not a part of it.
bool logged(const std::string& text) {
    std::lock_guard<std::mutex> g(lock());
    for (const LogEntry& e : state().log) {
        if (e.text == text) {
            return true;
        }
    }
    return false;
}

void clearLog() {
    std::lock_guard<std::mutex> g(lock());
    state().log.clear();
}

std::vector<uint32_t> openLogHandles() {
    std::lock_guard<std::mutex> g(lock());
    std::vector<uint32_t> out;
    for (const auto& m : state().logModules) {
        out.push_back(m.first);
    }
    return out;
}

}  // namespace qxdouble

// Handles come from a counter that only grows. The module and log file names are kept with the
// handle so that each entry can carry them.
u32 QxuDiagRegisterModule(const char* exeName, const char* moduleName, const char* appName,
                          const char* logFileName, u32* outHandle) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("QxuDiagRegisterModule", args(exeName, moduleName, appName, logFileName), &forced)) {
        return forced;
    }
    if (!exeName || !moduleName || !appName || !logFileName || !outHandle) {
        return RESULT_INVALID_PARAMETER;
    }
    u32 h = state().nextLogHandle++;
    state().logModules[h] = qxdouble::detail::LogModule{moduleName, logFileName};
    *outHandle = h;
    return RESULT_SUCCESS;
}

// The order of checks is a forced failure, then a null text, then an unknown handle. An entry
// carries the module and log file registered under its handle.
u32 QxuDiagAddLogEntry(u32 handle, u8 type, u16 category, u32 eventId, const char* text) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("QxuDiagAddLogEntry", args(handle, type, category, eventId, text), &forced)) {
        return forced;
    }
    if (!text) {
        return RESULT_INVALID_PARAMETER;
    }
    auto it = state().logModules.find(handle);
    if (it == state().logModules.end()) {
        return QXU_ERR_INVALID_HANDLE;
    }
    state().log.push_back(qxdouble::LogEntry{handle, it->second.module, it->second.logFile, type,
                                             category, eventId, text});
    return RESULT_SUCCESS;
}

// A second deregistration of the same handle gives invalid-handle. Entries already logged under it
// stay in the log.
u32 QxuDiagDeregisterModule(u32 handle) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("QxuDiagDeregisterModule", args(handle), &forced)) {
        return forced;
    }
    return state().logModules.erase(handle) ? u32{RESULT_SUCCESS} : QXU_ERR_INVALID_HANDLE;
}
