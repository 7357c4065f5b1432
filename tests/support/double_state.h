// Internal state of the platform test doubles: one record behind one mutex.
//
// Every double operation takes `lock()` for its whole body, except while it runs a callback of the
// code under test (timer tick, stop callback, sleep hook): those run with the lock released, so the
// callback may call other operations.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform_double.h"

namespace qxdouble::detail {

// A failure asked for with failOp.
struct Failure {
    u32 result;
    int remaining;   // -1 = every call
};

// Memory of a shared block; outlives its name while a mapping of it exists.
struct ShmBlock {
    std::string name;
    u32 size;                  // bytes
    std::unique_ptr<u8[]> bytes;
    int mappings;              // osShareMemory successes minus osUnshareMemory
    bool removed;              // osRemoveSharedMemory took its name
    bool altered = false;      // its size was changed from outside (alterSharedMemory)
    bool cut = false;          // ... and it was cut short
};

struct Semaphore {
    u32 id = 0;                // 0 = closed in this process (osCleanUpSemaphore)
    bool exists = false;       // its object has the name (made by a create, taken by a removal)
    bool unusable = false;     // its object cannot be used (setSemaphoreUnusable)
    bool held = false;
    bool heldElsewhere = false;  // held by another process (holdSemaphoreElsewhere)
    std::thread::id holder;    // thread that holds it when held and not elsewhere
};

struct OpenFile {
    std::string path;
    std::string bytes;         // content at the time of opening
    u32 pos = 0;               // bytes from the start
};

struct Socket {
    bool bound = false;
    SockAddr addr = {};        // the bound address
};

struct Timer {
    u32 periodMs;
    OsTimerCallback callback;
    u32 arg;
};

struct LogModule {
    std::string module;
    std::string logFile;
};

struct State {
    std::vector<Call> calls;
    std::vector<std::thread::id> callThreads;   // the thread of each call, in the order of calls
    std::map<std::string, Failure> failures;
    bool shmGivesNull = false;

    // registry: "key\\name" lower-cased, key without leading backslash -> text
    std::map<std::string, std::string> registry;

    std::vector<LogEntry> log;
    std::map<u32, LogModule> logModules;
    u32 nextLogHandle = 1;

    bool serviceRefuse = false;
    bool serviceRegistered = false;
    bool serviceInitialized = false;
    bool serviceStopped = false;
    QxuStopCallback stopCallback = nullptr;

    std::map<std::string, std::string> files;
    std::map<u32, OpenFile> openFiles;
    u32 nextFileId = 1;
    void (*openHook)(const char* path) = nullptr;

    std::vector<std::shared_ptr<ShmBlock>> shm;   // every block with a name or a mapping
    void (*checkHook)() = nullptr;
    std::map<std::string, Semaphore> semaphores;
    u32 nextSemaphoreId = 1;

    std::vector<Datagram> datagrams;
    std::map<s32, Socket> sockets;
    s32 nextSocket = 3;
    std::string hostName = "qxhost";
    std::map<std::string, u32> hostAddresses;     // name -> address, network order

    std::map<u32, Timer> timers;
    u32 nextTimerId = 1;
    // Threads running a timer's callback now (fireTimer), by timer id; osKillTimer waits for them.
    std::map<u32, std::vector<std::thread::id>> ticking;

    std::map<std::string, u32> processStates;
    bool realtimeGranted = true;            // osSetTaskPolicy's real-time FIFO takes effect
    u32 taskPolicy = KESTA_POLICY_NORMAL;   // the policy osGetTaskPolicy reports
    int critSecDepth = 0;
    uint64_t sleptMs = 0;
    void (*sleepHook)(u32 ms) = nullptr;
};

std::mutex& lock();
// Signalled, with lock() held, whenever a timer's callback ends.
std::condition_variable& tickEnded();
// The state; only with lock() held.
State& state();

// Text of one argument of a recorded call.
inline std::string argText(const char* s) { return s ? s : "(null)"; }
inline std::string argText(const std::string& s) { return s; }
template <typename T>
    requires std::is_integral_v<T>
std::string argText(T v) {
    return std::to_string(+v);
}

template <typename... A>
std::string args(const A&... a) {
    std::string out;
    bool first = true;
    ((out += (first ? "" : ",") + argText(a), first = false), ...);
    return out;
}

// Records a call of `op` (lock held). True with *result set when a failure is due for it.
bool enter(const char* op, std::string args, u32* result);

// Registry key of one value: lower-cased, leading backslash of the key dropped.
std::string regKey(const std::string& key, const std::string& name);

}  // namespace qxdouble::detail
