// The library's reports on standard error: written without waiting, repeated ones rate-limited.
#include "vyrapi/vyrreport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// Lines of the library are written one at a time, so that the check for room and the write that
// relies on it are not split by another of its threads.
std::mutex gWriteLock;
unsigned long long gLost = 0;  // lines that could not be written; guarded by gWriteLock

// Writes `text` to standard error only if that cannot wait: a socket (the journal) is sent to
// without waiting; anything else (a pipe, a terminal, a file) is written to only while poll says
// it has room, and a line is far shorter than the room a pipe or terminal then has.
bool WriteWithoutWaiting(const char* text, size_t length) {
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    ssize_t n;
    if (S_ISSOCK(st.st_mode)) {
        do {
            n = send(STDERR_FILENO, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n == ssize_t(length);
    }
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    if (poll(&room, 1, 0) != 1 || (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
        (room.revents & POLLOUT) == 0) {
        return false;
    }
    do {
        n = write(STDERR_FILENO, text, length);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(length);
}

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
    if (WriteWithoutWaiting(line, size_t(used) + 1)) {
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
