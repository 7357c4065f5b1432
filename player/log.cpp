// Log front end: the text filter, the fatal level and the entry layout by level.
#include "log.h"

#include <cstdarg>
#include <cstdio>

#include "qovampapi.h"
#include "qxushared/qxushared.h"

std::atomic<u32> hQxuDiagHandle{0};
std::atomic<u32> ShutdownCondition{EXIT_INITIAL};

void Log(const char* text, u8 level, u32 code) {
    if (!QxuLogTextStartsPrintable(text)) {
        return;
    }
    if (level == LOG_FATAL) {
        level = LOG_EVENT;
    }
    AdvLog(text, level, code);
}

void AdvLog(const char* text, u8 level, u32 code) {
    if (level > logLevel) {
        return;
    }
    const QxuLogEntryKind kind = QxuLogEntryKindOf(level, code, QxuEventCodeSign::Unsigned);
    QxuDiagAddLogEntry(hQxuDiagHandle, kind.type, kind.category, kind.eventId, text);
}

void LogFormat(u8 level, const char* format, ...) {
    if (level != LOG_FATAL && level > logLevel) {
        return;   // AdvLog would drop it: spare the formatting
    }
    char text[LOG_TEXT_MAX + 1];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    Log(text, level, 0);
}
