// The library's reports on standard error: written without waiting, repeated ones rate-limited.
#include "vyrapi/vyrreport.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "kesta/kesta.h"

namespace {

// Lines of the library are written one at a time, so that the count of lost lines goes with the
// next line written.
std::mutex gWriteLock;
unsigned long long gLost = 0;  // lines that could not be written; guarded by gWriteLock

void WriteLine(const char* format, va_list args) {
    char line[512];
    int used = std::vsnprintf(line, sizeof(line) - 1, format, args);
    if (used < 0) return;
    if (size_t(used) > sizeof(line) - 2) used = int(sizeof(line) - 2);  // cut, never split
    std::lock_guard<std::mutex> lock(gWriteLock);
    if (gLost != 0) {
        const int more = std::snprintf(line + used, sizeof(line) - 1 - size_t(used),
                                       " (%llu earlier lines could not be written)", gLost);
        if (more > 0) used = std::min(used + more, int(sizeof(line) - 2));
    }
    line[used] = '\n';
    if (osWriteNoWait(KESTA_STREAM_ERROR, line, u32(used) + 1) == RESULT_SUCCESS) {
        gLost = 0;
    } else {
        ++gLost;
    }
}

// The count line of a VyrReportLimit, whose format is one of the library's constants.
void WriteCount(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLine(format, args);
    va_end(args);
}

}  // namespace

void VyrReport(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLine(format, args);
    va_end(args);
}

void VyrReportLimited(VyrReportLimit* limit, const char* format, ...) {
    const auto now = std::chrono::steady_clock::now();
    const bool quiet = !limit->started || now - limit->lastLine >= VYR_REPORT_INTERVAL;
    if (limit->held == 0 && quiet) {
        va_list args;
        va_start(args, format);
        WriteLine(format, args);
        va_end(args);
        limit->started = true;
        limit->lastLine = now;
        return;
    }
    ++limit->held;
    if (quiet) VyrReportFlush(limit);
}

void VyrReportFlush(VyrReportLimit* limit) {
    if (limit->held == 0) return;
    WriteCount(limit->countFormat, limit->held);
    limit->held = 0;
    limit->lastLine = std::chrono::steady_clock::now();
}
