// Test doubles of libkesta and libQxuShared for unit tests.
//
// A test program links the library under test with `qx_platform_double` instead of the real
// platform layers. The doubles keep everything in memory, record every call, and can make any
// operation fail with a chosen result. Nothing here touches the file system, the network, real
// timers or signals. Call qxdouble::reset() at the start of each test. calls(), logEntries() and
// datagrams() hand out the recording itself: read them while no other thread uses the doubles (the
// copying accessors, such as callsOf() and logTexts(), may be used at any time).
#pragma once
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kesta/kesta.h"
#include "qxushared/qxushared.h"

namespace qxdouble {

// Back to a clean world: empty registry, no files, no log entries, no calls, no failures, host
// "qxhost" at 192.168.1.10, no other process running, service manager accepting.
void reset();

// ---- Calls and failures ----

// One recorded call of a platform operation: its name and its input arguments formatted as text,
// joined by commas: numbers in decimal, texts as given, a null text as "(null)"; out-parameters,
// buffers and the ignored registry root are left out (e.g. op "osRequestSemaphore", args "1,10";
// "QxuGetRegEntryInt", "Services\\QovAmp\\Parameters,Logging"). Failed calls are recorded too.
struct Call {
    std::string op;
    std::string args;
};
const std::vector<Call>& calls();
// The recorded calls made on one thread, in order.
std::vector<Call> callsOnThread(std::thread::id thread);
// The recorded calls of one operation, in order.
std::vector<Call> callsOf(const std::string& op);
// Number of recorded calls of one operation.
size_t countOf(const std::string& op);
// Forgets the recorded calls (failures, state and log stay).
void clearCalls();

// Makes operation `op` return `result` for its next `times` calls (-1: every call from now on).
// An operation that fails does nothing else: no handle, id, pointer or data is produced (a failing
// osCreateSemaphore gives id 0, a failing osCreateTimerPeriodic id 0, a failing osShareMemory a
// null pointer, a failing osOpenFile file id 0, a failing osTCPSocket socket -1, a failing
// osReadFile or osTCPSendTo a count of 0, as the real layer does). A forced RESULT_ABANDONED on
// osRequestSemaphore still hands the semaphore over.
void failOp(const std::string& op, uint32_t result, int times = -1);
// Makes a successful osShareMemory hand out a null pointer (result 0).
void shareMemoryGivesNull(bool on);
// Clears every failure set with failOp.
void clearFailures();

// ---- Registry ----
// Keys match as the real registry does: without regard to letter case, with or without the
// leading backslash.
void setRegInt(const std::string& key, const std::string& name, uint32_t value);
void setRegString(const std::string& key, const std::string& name, const std::string& value);
void clearRegistry();

// ---- Diagnostic log ----
struct LogEntry {
    uint32_t handle;
    std::string module;     // module name given at registration
    std::string logFile;    // log file name given at registration
    uint8_t type;
    uint16_t category;
    uint32_t eventId;
    std::string text;
};
const std::vector<LogEntry>& logEntries();
// The texts of all entries, in order.
std::vector<std::string> logTexts();
// True when an entry's text equals `text`.
bool logged(const std::string& text);
void clearLog();
// Handles registered and not yet deregistered.
std::vector<uint32_t> openLogHandles();

// ---- Service manager ----
void setServiceRefuse(bool refuse);      // QxuServiceStartService then fails
bool serviceRegistered();
bool serviceInitializedCalled();
bool serviceStopCalled();
// Calls the registered stop callback on the calling thread, as the service manager would.
void triggerServiceStop();

// ---- Files ----
void putFile(const std::string& path, const std::string& bytes);
void removeFile(const std::string& path);
// Files open now (their paths). A file's content is taken when it is opened.
std::vector<std::string> openFiles();
// A function run at each osOpenFile call, once it has answered (e.g. to write into the block as
// another process would meanwhile); null to clear.
void onOpenFile(void (*fn)(const char* path));

// ---- Shared memory and semaphores ----
// The in-memory block of that name, or null when it does not exist.
void* sharedMemory(const std::string& name);
bool sharedMemoryExists(const std::string& name);
// True while the named semaphore is held (osRequestSemaphore answered 0 or 7 and no release yet).
// The doubles never wait: a request for a semaphore held by another thread or process answers
// RESULT_WAIT_TIMEOUT at once, a second request by the holding thread RESULT_WAIT_FAILED, and
// osCleanUpSemaphore by the holder lets it go, as with the real layer. Wait results such as 4 or
// 258 are also made with failOp("osRequestSemaphore", ...).
bool semaphoreHeld(const std::string& name);
// Marks the named semaphore held (or freed) by another process: requests then answer
// RESULT_WAIT_TIMEOUT at once, and a release by this process gets KESTA_ERR_NOT_OWNER.
void holdSemaphoreElsewhere(const std::string& name, bool held = true);
// The id osCreateSemaphore gave for the name; 0 when none or after osCleanUpSemaphore.
uint32_t semaphoreId(const std::string& name);
// Mappings of the named block not yet unmapped (osShareMemory successes minus osUnshareMemory).
int sharedMemoryMappings(const std::string& name);
// Another process changed the size of the named block: the next osCheckSharedMemory of a mapping
// answers KESTA_ERR_ALTERED, with the cut flag `cut`; a cut also zeroes the block, as a cut and a
// regrown object reads. Another size given to osShareMemory is still refused as before.
void alterSharedMemory(const std::string& name, bool cut);
// A function run at each osCheckSharedMemory call, before it answers (e.g. to see what the caller
// holds while the real layer may map the block again); null to clear.
void onCheckSharedMemory(void (*fn)());
// True while the named semaphore's object exists (a create made it, no removal took it).
bool semaphoreExists(const std::string& name);
// The named semaphore's object cannot be used: osCreateSemaphore refuses it (KESTA_ERR_BAD_LENGTH)
// until osRemoveUnusableSemaphore removes it. osRemoveUnusableSharedMemory removes a block of
// another size than asked.
void setSemaphoreUnusable(const std::string& name);

// ---- Sockets ----
// A bind to port 0 gets port 49152 plus the socket, which osTCPGetLocalAddr then tells.
struct Datagram {
    int32_t socket;
    SockAddr from;          // the address the socket was bound to
    SockAddr to;
    std::vector<uint8_t> data;
};
const std::vector<Datagram>& datagrams();
void clearDatagrams();
std::vector<int32_t> openSockets();
void setHostName(const std::string& name);
// Address that osGetHostByName gives for `name` (network order); unknown names fail.
void setHostAddress(const std::string& name, uint32_t addrNetworkOrder);

// ---- Timers ----
bool timerRunning();
// Runs the periodic callback once on the calling thread, as a tick of the timer would. As with the
// real layer, osKillTimer from another thread returns only after such a tick has finished, and
// from inside the tick it is refused with RESULT_INVALID_PARAMETER.
void fireTimer();

// ---- Tasks and processes ----
// State osGetProcessState gives for `name` (default 2: no other instance).
void setProcessState(const std::string& name, uint32_t state);
// false: real-time FIFO scheduling is not granted, as for a process without the right to it:
// osSetTaskPolicy still succeeds and osGetTaskPolicy then gives the normal policy (default true).
void grantRealtime(bool granted);
int critSecDepth();     // entries minus exits of the critical section
// Every osSleep call is recorded and returns at once; total milliseconds asked for.
uint64_t sleptMs();
// A function run at each osSleep call (e.g. to trigger the stop); null to clear.
void onSleep(void (*fn)(uint32_t ms));
// osWriteNoWait writes nothing: each call is recorded with the stream and the bytes as its
// arguments (e.g. "1,text") and succeeds, unless failOp says otherwise.

}  // namespace qxdouble
