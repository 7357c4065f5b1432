// The tone server's log module: every entry Beldrin writes to the diagnostic log goes through here.
//
// Levels: 1 service events (type 7, the event code as id, category 1 above 768 else 4), 2 errors
// (type 6, category 4, id 0xC0FF0BB8), 3 client address, 4 FUMP hex dumps and 15 trace (type 6,
// category 4, id 0x40FF03E8). An entry is written only when its level is at most `logLevel`.
#pragma once
#include <atomic>

#include "qxresult.h"
#include "qxtypes.h"
#include "qxushared/log_entry.h"

// Levels of the tone server's entries.
enum : u8 {
    TONE_LOG_EVENT = QXU_LOG_LEVEL_EVENT,
    TONE_LOG_ERROR = QXU_LOG_LEVEL_ERROR,
    TONE_LOG_ADDRESS = 3,
    TONE_LOG_DUMP = 4,
    TONE_LOG_TRACE = 15,
    TONE_DEFAULT_LOG_LEVEL = 2,
};

// Event codes of the level-1 entries.
enum : s32 {
    TONE_EVENT_ORDINARY = 256,
    TONE_EVENT_START = 257,
    TONE_EVENT_STOP = 258,
    TONE_EVENT_CONNECT_FAILED = 769,
    TONE_EVENT_FUMP_FAILED = 770,
};

// Configured logging level ("Logging", read by the configuration); set before the log module is
// registered.
extern u8 logLevel;

// Handle of the registered log module, 0 = none. Written by the main thread only (registration
// before the connection to ZRV opens, release after it is closed); read by the callback too, so
// atomic.
extern std::atomic<u32> hQxuDiagHandle;

// Writes one entry. `code` is used only at level 1. RESULT_INVALID_PARAMETER when the text is
// missing or empty; otherwise 0, also when the entry is filtered out or no module is registered.
s32 LogStringAdd(const char* text, u8 level, s32 code);

// Formats a text (printf style, built whole whatever its length) and writes it with
// LogStringAdd at `level` with code 0.
void LogStringFormat(u8 level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes one level-2 entry reporting a failure code. RESULT_INVALID_PARAMETER (nothing written)
// for code 0, else 0.
s32 LogSystemErrorAdd(s32 code);

// Deregisters the log module when one is registered; later entries are dropped.
void LogFileRelease(void);

// Releases any module and registers the tone server's module afresh. The registration's result.
s32 LogFileReset(void);
