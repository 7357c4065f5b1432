// Log front end of the player service: every entry of QovAmp, apart from the stop callback's,
// passes through Log and AdvLog.
#pragma once
#include <atomic>

#include "qxresult.h"
#include "qxtypes.h"
#include "qxushared/log_entry.h"

// Levels the service logs at.
enum : u8 {
    LOG_FATAL = 0,   // fatal service event: written as level 1; the caller marks the exit code
    LOG_EVENT = QXU_LOG_LEVEL_EVENT,   // service event with an event code
    LOG_ERROR = QXU_LOG_LEVEL_ERROR,   // errors and notable events
    LOG_STREAM = 3,   // stream set-up
    LOG_TRACE = 15,   // trace
};

// Event codes of the service's level-0 and level-1 entries.
enum : u32 {
    EVENT_NO_SHARED_MEMORY = 4,
    EVENT_START = 257,
    EVENT_STOP = 258,
    EVENT_MALFORMED_PLAYLIST = 771,
    EVENT_NETWORK = 772,
    EVENT_INIT = 773,
    EVENT_RESOURCES = 775,
};

enum : u32 {
    LOG_TEXT_MAX = 255,   // characters of a formatted text; longer ones are cut
};

// Exit codes of the service, all of them. Only another instance's is final for the unit
// (RestartPreventExitStatus): after any other failed start a restart may find things mended.
enum : u32 {
    EXIT_INITIAL = 666,   // a run without a fatal condition
    // after a fatal condition (a malformed playlist); no network, timer or registration made
    EXIT_FATAL = 1,
    EXIT_START_FAILED = 1,  // the process state cannot be read; the shared block cannot be attached
    // Deliberately 0 when the service manager refused, although a fatal entry was logged.
    EXIT_REFUSED = 0,
    EXIT_ALREADY_RUNNING = RESULT_ALREADY_RUNNING,   // another instance runs (seen as 218)
};

// Handle of the service's log module; 0 = none. Written by the main thread, read by both threads
// and the stop callback, hence atomic.
extern std::atomic<u32> hQxuDiagHandle;
// The exit code: EXIT_INITIAL until the code that meets a fatal condition (a malformed playlist)
// sets EXIT_FATAL; writing a fatal entry does not. Written by both threads.
extern std::atomic<u32> ShutdownCondition;

// Writes one entry: drops a missing or empty text and one whose first character is outside
// 0x20..0x7E and not a carriage return; turns LOG_FATAL into LOG_EVENT (the exit code is the
// caller's to mark); hands the rest to AdvLog. `code` counts for levels 0 and 1 only.
void Log(const char* text, u8 level, u32 code);
// Writes the entry when `level` is at most logLevel, with the type, category and event id of its
// level.
void AdvLog(const char* text, u8 level, u32 code);
// Formats a text (printf conventions, cut to LOG_TEXT_MAX characters) into a buffer of the calling
// thread and logs it with code 0, so texts of the tick and the main thread never mix.
void LogFormat(u8 level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The low 16 bits of a result as a signed number, the form result codes are logged in.
inline int LogResult(u32 result) { return static_cast<s16>(result & 0xFFFF); }
