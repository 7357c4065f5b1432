// Inside libvyrapi: its reports on standard error. A line is written only when standard error
// takes it at once, so no thread of the library ever waits on a pipe that nobody reads or a
// stalled collector; a line that cannot be written is counted, and the count is added to the next
// line that can. A report that the manager can cause at will is rate-limited (VyrReportLimit).
#pragma once
#include <chrono>

// Writes one line (printf style; the line end is added) to standard error if it can be written
// without waiting. Safe from any thread.
void VyrReport(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A report that a peer can repeat as often as it likes. The first of a run is written in full;
// the next ones are counted, and the count is written as one line at most once per
// VYR_REPORT_INTERVAL and when the run is flushed (VyrReportFlush). Used by one thread only.
struct VyrReportLimit {
    const char* countFormat;  // the count line: printf format with one %llu
    unsigned long long held = 0;                          // reports counted since the last line
    bool started = false;                                 // a line has been written
    std::chrono::steady_clock::time_point lastLine = {};  // when the last line was written
};

// Seconds between two lines of one VyrReportLimit while its reports keep coming.
constexpr std::chrono::seconds VYR_REPORT_INTERVAL{60};

// One report of `limit`: written (printf style) when it begins a run, else counted.
void VyrReportLimited(VyrReportLimit* limit, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes the count of the reports held back, if there are any.
void VyrReportFlush(VyrReportLimit* limit);
