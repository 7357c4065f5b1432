// Start-up, wait and shutdown of the player service QovAmp.
#pragma once
#include <atomic>

#include "qxtypes.h"

enum : u32 {
    SERVICE_CHANNELS_SUPPORTED = 3,
    SERVICE_FLAGS = 3,                // last argument of QxuServiceStartService
    TIMER_COUNT = 6,                  // timers asked of osInitializeTimers
    WAIT_STEP_MS = 5000,              // the main thread looks at exitRequested this often
};

// Set to 1 by the stop callback (a thread of the service manager); the main thread's wait ends.
extern std::atomic<u32> exitRequested;
// The periodic timer's id; 0 = none. Main thread only.
extern u32 timerId;

// The whole life of the service: start-up, wait for the stop, shutdown. Returns the exit code:
// 1242 when another instance runs, 0 or 1 for the other early ends of start-up (each also says
// why on standard error), else ShutdownCondition (666, or 1 after a malformed playlist).
int QovAmpMain(void);
// Stop callback handed to the service manager: logs "*** Stoping service QovAmp" straight to the
// diagnostic log, whatever the level, and sets exitRequested.
void ShutdownCallback(void);
// Stops the timer (waiting for a running tick), then closes every channel's socket and song file,
// frees every channel's playlist (songCount stays) and marks the server inactive.
void CleanUp(void);
// Logs the own address, "   My Ip Address: a.b.c.d", at level 2.
void logMyIpAddress(void);
// Logs "*** Signal Handler" straight to the diagnostic log. Nothing installs it.
void SignalHandler(int signal);
