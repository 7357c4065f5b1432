// libQxuShared: the controller's utility library, written here for Linux: the diagnostic log, the
// registry and the service manager. Every operation returns 0 for success.
//
// Settings (environment): QX_LOG_DIR (default /var/log/qx), QX_LOG_MAX_BYTES (cap of each log file,
// default 16 MB), QX_REGISTRY (default /etc/qx/registry.ini), QX_SERVICE_MANAGER ("refuse" makes
// registrations fail).
#pragma once
#include "qxresult.h"
#include "qxtypes.h"

enum : u32 {
    QXU_ERR_NOT_FOUND = 2,       // no such registry value
    QXU_ERR_ACCESS_DENIED = 5,   // log folder not writable; registry not writable (always)
    QXU_ERR_INVALID_HANDLE = 6,  // a log handle that is not registered
    QXU_ERR_LOG_FULL = 112,      // the log file is full and cannot be moved now: the entry is lost
    QXU_ERR_REFUSED = 1060,      // the service manager refused the registration
};

// Entry types of QxuDiagAddLogEntry.
enum : u8 {
    QXU_LOG_TYPE_TEXT = 6,
    QXU_LOG_TYPE_EVENT = 7,
};

// ---- Diagnostic log --------------------------------------------------------------------------
// One file per log-file name in QX_LOG_DIR; modules that give the same application and log file
// name share it. One entry is one line, written with a single write(2) in append mode:
//   2026-12-17T11:05:50.123Z <module> type=<t> cat=<c> id=0x<8 hex> <text>
// with control bytes, backslash and non-ASCII bytes of the text escaped (\r \n \t \\ \xNN).
// An entry that would take a file over its cap (QX_LOG_MAX_BYTES, read at registration) first moves
// the file to "<file>.1", replacing the one there; processes sharing the file move it once between
// them. Writers that still hold the moved file may add a few entries to it; the next entry of each
// opens the new one. A file that cannot be moved (a folder at "<file>.1") is emptied in place and
// begins with an entry that says why. No entry waits for another process: while another holds the
// lock that orders the move, entries go into the full file up to an eighth over its cap, and later
// ones are lost until the file can be moved.

// Registers a log module. 0 and a non-zero *outHandle on success.
u32 QxuDiagRegisterModule(const char* exeName, const char* moduleName, const char* appName,
                          const char* logFileName, u32* outHandle);
// Writes one entry. Non-zero when the handle is not registered or the file cannot be written
// (QXU_ERR_LOG_FULL: full, and it cannot be moved now); never blocks on a full or missing folder,
// nor on another process. An entry that a full file system cuts short is taken
// back whole. A log file removed, or its folder replaced, is opened anew at the next entry.
u32 QxuDiagAddLogEntry(u32 handle, u8 type, u16 category, u32 eventId, const char* text);
// Deregisters the module; the handle is not valid afterwards.
u32 QxuDiagDeregisterModule(u32 handle);

// ---- Registry --------------------------------------------------------------------------------
// An INI file (QX_REGISTRY), parsed once per change of the file (its size, time stamps or inode);
// values are read from memory. Key paths and value names match without
// regard to letter case; a key path with or without its leading backslash names the same key.
// Numbers are decimal, 0x hexadecimal or dotted IPv4 (a.b.c.d = a<<24 | b<<16 | c<<8 | d).

// Reads a 32-bit number. 0 and *out on success; any other result means absent (*out untouched).
// `root` is ignored (null or "").
u32 QxuGetRegEntryInt(const char* root, const char* keyPath, const char* valueName, u32* out);
// As QxuGetRegEntryInt, for a field that holds only low..high: a number outside is reported as a
// line that cannot be parsed is (once per change of the file, naming file and line) and answered
// RESULT_INVALID_DATA, so that the caller keeps the field's default.
u32 QxuGetRegEntryIntInRange(const char* root, const char* keyPath, const char* valueName, u32 low,
                              u32 high, u32* out);
// Reads a text into out (size bytes, terminated). Fails, copying nothing, when the value is absent
// or does not fit.
u32 QxuGetRegEntryString(const char* root, const char* keyPath, const char* valueName, char* out,
                         u32 size);
// A registry file that cannot be read, a line that cannot be parsed and a value that is not a
// number are reported on standard error when the file is read (at the first read after each
// change), in the order of the file's lines, each once per process. A report line is written only
// if standard error takes it at once (never on a pipe whose reader is gone, so no SIGPIPE); a lost
// one is counted in the next line written. After this call the process
// reports nothing more: for a program that must never write to standard error.
u32 QxuRegistryKeepReports(void);
// The registry is read-only here: always QXU_ERR_ACCESS_DENIED, nothing written.
u32 QxuSetRegEntryInt(const char* root, const char* keyPath, const char* valueName, u32 value);

// ---- Service manager -------------------------------------------------------------------------

// A stop callback: no arguments, no result.
typedef void (*QxuStopCallback)(void);

// Registers the process as a service. 0: registered; from then on SIGTERM, SIGINT and SIGHUP reach
// `stopCallback`, which runs on a thread of this layer (never inside a signal handler).
// QXU_ERR_REFUSED when QX_SERVICE_MANAGER=refuse. The two reserved words and `flags` are accepted
// as given. Call it from the main thread before other threads are started: it blocks the three
// signals in the calling thread, and threads created afterwards inherit that (so do child
// processes, which must unblock them if they need them).
u32 QxuServiceStartService(const char* serviceName, u32 reserved1, u32 reserved2,
                           QxuStopCallback stopCallback, u32 flags);
// Start-up is complete (READY=1 to systemd when NOTIFY_SOCKET is set).
u32 QxuServiceInitialized(void);
// The service has stopped (STOPPING=1 to systemd when NOTIFY_SOCKET is set).
u32 QxuServiceStopService(void);
