// The tone server's log module "Beldrin": its level filter over the diagnostic log's entry rule.
#include "tone_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "kesta/kesta.h"
#include "qxushared/qxushared.h"

u8 logLevel = TONE_DEFAULT_LOG_LEVEL;
std::atomic<u32> hQxuDiagHandle{0};

s32 LogStringAdd(const char* text, u8 level, s32 code) {
    if (text == nullptr || text[0] == '\0') {
        return RESULT_INVALID_PARAMETER;
    }
    if (level > logLevel) {
        return RESULT_SUCCESS;
    }
    const u32 handle = hQxuDiagHandle.load();
    if (handle == 0) {
        return RESULT_SUCCESS;
    }
    const QxuLogEntryKind kind =
        QxuLogEntryKindOf(level, static_cast<u32>(code), QxuEventCodeSign::Signed);
    if (QxuDiagAddLogEntry(handle, kind.type, kind.category, kind.eventId, text) != 0) {
        // Only when standard output takes it at once: a pipe that nobody reads must hold up
        // neither the callback nor the stop. Otherwise the notice is lost with its entry.
        static const char NOTICE[] = "\n Error in Qxu Logging";
        osWriteNoWait(KESTA_STREAM_OUTPUT, NOTICE, sizeof NOTICE - 1);
    }
    return RESULT_SUCCESS;
}

void LogStringFormat(u8 level, const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed < 0) {
        return;
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        LogStringAdd(small, level, 0);
        return;
    }
    // Longer texts are built whole on the heap rather than cut.
    std::vector<char> large(static_cast<size_t>(needed) + 1);
    va_start(args, format);
    std::vsnprintf(large.data(), large.size(), format, args);
    va_end(args);
    LogStringAdd(large.data(), level, 0);
}

s32 LogSystemErrorAdd(s32 code) {
    if (code == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    LogStringFormat(TONE_LOG_ERROR, "System error code %d (0x%X)", code, static_cast<u32>(code));
    return RESULT_SUCCESS;
}

void LogFileRelease(void) {
    const u32 handle = hQxuDiagHandle.exchange(0);
    if (handle != 0) {
        QxuDiagDeregisterModule(handle);
    }
}

s32 LogFileReset(void) {
    LogFileRelease();
    u32 handle = 0;
    // Deliberate: the registered executable name keeps its ".exe" on Linux too.
    const u32 result = QxuDiagRegisterModule("Beldrin.exe", "Beldrin", "Beldrin", "Beldrin.log", &handle);
    hQxuDiagHandle.store(result == 0 ? handle : 0);
    return static_cast<s32>(result);
}
