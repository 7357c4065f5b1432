// Start-up, wait and shutdown of the tone server Beldrin.
#pragma once
#include "qxresult.h"
#include "qxtypes.h"

enum : u32 {
    BELDRIN_PROCESS_NAME_BYTES = 10,   // instance-check name: at most 9 characters and the NUL
    BELDRIN_CONFIG_QUERY_TRIES = 20,
    BELDRIN_CONFIG_QUERY_PAUSE_MS = 100,
    BELDRIN_SERVICE_FLAGS = 3,         // flags argument of QxuServiceStartService
    // What is still sent once a stop has been asked for (the rest of the start-up, then the
    // deregistrations and the speaker's off, and the wait for the switch's answers), all of it
    // together, from the moment the shutdown begins: a manager that is slow or hung
    // cannot stretch the stop past this (the unit's TimeoutStopSec is 15 s).
    BELDRIN_STOP_REQUESTS_MS = 5000,
    BELDRIN_EXIT_FAILURE = 1,          // exit code of a failure whose own code would read as 0, and of a
                                       // stop that may have left a tone registered
};

// The program: instance check, configuration, log module, service manager (or plain process with
// its signal handler), connection to ZRV, configuration query, channel reads, signalling channel,
// then the wait for the stop and the shutdown. The arguments are not looked at. SIGPIPE is ignored.
// The exit code: 0 after a normal run whose every registered tone was deregistered (the switch
// acknowledged it); BELDRIN_EXIT_FAILURE when the switch may still hold a tone (each one logged);
// RESULT_ALREADY_RUNNING when another instance runs or the process state
// cannot be read, the failing request's result when the connection or the signalling channel
// cannot be opened; BELDRIN_EXIT_FAILURE instead of a result whose low 8 bits are 0, which a
// parent would take for a clean end.
int BeldrinMain(int argc, char** argv);

// Stop callback of the service manager: sets exitRequested, nothing else.
void ShutdownCallback(void);

// Handler of SIGINT, SIGTERM, SIGQUIT, SIGTSTP and SIGHUP as a plain process: sets exitRequested only.
void SignalHandler(int signalNumber);
