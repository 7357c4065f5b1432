// The library's own diagnostic log module "QovAmpApi".
#include <cstdarg>
#include <cstdio>

#include "api_internal.h"
#include "qxushared/log_entry.h"
#include "qxushared/qxushared.h"

u8 logLevel = 2;
u32 hQxuDiagHandle_DLL = 0;

void qovamp_LogMsg(const char* text, u8 level, u32 eventCode) {
    if (level > logLevel || !QxuLogTextStartsPrintable(text)) {
        return;
    }
    if (hQxuDiagHandle_DLL == 0) {
        return;
    }
    const QxuLogEntryKind kind = QxuLogEntryKindOf(level, eventCode, QxuEventCodeSign::Unsigned);
    QxuDiagAddLogEntry(hQxuDiagHandle_DLL, kind.type, kind.category, kind.eventId, text);
}

void apiLogf(u8 level, u32 eventCode, const char* format, ...) {
    if (level > logLevel) {
        return;
    }
    char text[API_TEXT_LEN];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    qovamp_LogMsg(text, level, eventCode);
}
