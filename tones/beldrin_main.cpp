// Beldrin's main thread: start-up, the wait for the stop and the shutdown.
#include "beldrin_main.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kesta/kesta.h"
#include "qxushared/qxushared.h"
#include "tone_client.h"
#include "tone_config.h"
#include "tone_fump.h"
#include "tone_log.h"
#include "vyrapi/vyrapi.h"

namespace {

const char SERVICE_NAME[] = "Beldrin";

// Every way out after the log module exists: releases the log module and reports the stop when
// registered. A failure's code whose low 8 bits are 0 ends with BELDRIN_EXIT_FAILURE.
int EndRun(bool registered, u32 exitCode) {
    LogFileRelease();
    if (registered) {
        QxuServiceStopService();
    }
    if (exitCode != 0 && (exitCode & 0xFF) == 0) {
        return static_cast<int>(BELDRIN_EXIT_FAILURE);
    }
    return static_cast<int>(exitCode);
}

// The instance check. 0 when no other instance runs; else RESULT_ALREADY_RUNNING, printed.
u32 CheckSingleInstance(void) {
    const char* root = std::getenv("root");
    const char* name = (root != nullptr && root[0] != '\0') ? root : SERVICE_NAME;
    char processName[BELDRIN_PROCESS_NAME_BYTES] = {};
    osLStrCpyn(processName, name, BELDRIN_PROCESS_NAME_BYTES);
    u32 state = 0;
    const u32 result = osGetProcessState(processName, &state);
    if (result != 0) {
        std::printf("osGetProcessState error %d\n", static_cast<int>(result));
        std::fflush(stdout);
        return RESULT_ALREADY_RUNNING;
    }
    if (state != KESTA_PROCESS_ALONE) {
        std::printf("Another instance of Beldrin is running\n");
        std::fflush(stdout);
        return RESULT_ALREADY_RUNNING;
    }
    return RESULT_SUCCESS;
}

// Once a stop has been asked for, every request still to be made (the rest of the start-up, then
// the teardown) shares one time limit, however slowly the manager answers. A later call does not
// move the limit.
void LimitRequestsOnceStopped(void) {
    if (exitRequested != 0) {
        VyrConnectionDeadlineSet(BELDRIN_STOP_REQUESTS_MS);
    }
}

// Sends the configuration query until the library accepts it, at most 20 tries.
void QueryConfiguration(void) {
    u32 result = 0;
    for (u32 attempt = 0; attempt < BELDRIN_CONFIG_QUERY_TRIES; attempt++) {
        LimitRequestsOnceStopped();
        result = VyrConfigurationQuery(0);
        if (result == 0) {
            LogStringAdd("ZRV Config Query completed", TONE_LOG_TRACE, 0);
            return;
        }
        osSleep(BELDRIN_CONFIG_QUERY_PAUSE_MS);
    }
    LogStringFormat(TONE_LOG_ERROR, "VyrConfigurationQuery Problem in getting IPAddress %d.", static_cast<int>(result));
}

// The shutdown: the start-up chain is stopped (a response still under way ends first), what is
// registered is deregistered and the switch's answers are awaited, all within the stop's time
// limit; then the connection is closed. BELDRIN_EXIT_FAILURE when the switch may still hold a
// tone (each logged), else 0.
u32 ShutDown(void) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BELDRIN_STOP_REQUESTS_MS);
    LimitRequestsOnceStopped();
    if (!ToneStopChain(deadline)) {
        LogStringAdd("The start-up chain did not end within the stop's time limit", TONE_LOG_ERROR, 0);
    }
    ChannelTearDown();
    ToneAwaitDeregistrations(deadline);
    LogStringAdd("Beldrin Terminating", TONE_LOG_EVENT, TONE_EVENT_STOP);
    const u32 closed = VyrConnectionClose();
    if (closed != 0) {
        LogStringAdd("Unable to disconnect from ZRV", TONE_LOG_ERROR, 0);
        LogSystemErrorAdd(static_cast<s32>(closed));
    } else {
        toneGlobalData.connected = 0;
        LogStringAdd("Disconnected from ZRV", TONE_LOG_TRACE, 0);
    }
    // After the close no answer can arrive: what is left now stays at the switch.
    return ToneLogRegisteredTones() == 0 ? RESULT_SUCCESS : static_cast<u32>(BELDRIN_EXIT_FAILURE);
}

}  // namespace

void ShutdownCallback(void) { exitRequested = 1; }

void SignalHandler(int /*signalNumber*/) { exitRequested = 1; }

int BeldrinMain(int /*argc*/, char** /*argv*/) {
    // A write to a reader that is gone (standard error on a closed pipe) fails and is counted as a
    // lost report; it does not end the program.
    signal(SIGPIPE, SIG_IGN);
    std::snprintf(toneGlobalData.serviceName, sizeof toneGlobalData.serviceName, "%s", SERVICE_NAME);
    const u32 instance = CheckSingleInstance();
    if (instance != 0) {
        return static_cast<int>(instance);
    }
    BeldrinGetSystemConfig(SERVICE_NAME);
    BeldrinReadMyIpAddress();

    LogFileReset();
    LogStringAdd("----------------------------------------------", TONE_LOG_EVENT, TONE_EVENT_ORDINARY);
    LogStringAdd("Beldrin Starting\r", TONE_LOG_EVENT, TONE_EVENT_START);
    BeldrinLogHeldReports();

    const bool registered =
        QxuServiceStartService(SERVICE_NAME, 0, 0, ShutdownCallback, BELDRIN_SERVICE_FLAGS) == 0;

    LogStringAdd("Initializing the Service...", TONE_LOG_EVENT, TONE_EVENT_ORDINARY);
    const u32 opened = VyrConnectionOpen(0, FumpClientPacketHandler);
    if (opened != 0) {
        LogStringAdd("Sonvey Error: IP Gateway - initialization failure. Service shutting down.", TONE_LOG_EVENT,
                     TONE_EVENT_CONNECT_FAILED);
        LogSystemErrorAdd(static_cast<s32>(opened));
        return EndRun(registered, opened);
    }
    toneGlobalData.connected = 1;
    LogStringAdd("Connected to ZRV", TONE_LOG_EVENT, TONE_EVENT_ORDINARY);

    QueryConfiguration();
    for (u8 channel = 0; channel < TONE_CHANNELS; channel++) {
        LogStringFormat(TONE_LOG_TRACE, "Attempt to read configuration %d of %d.", channel,
                        static_cast<int>(TONE_CHANNELS));
        BeldrinReadConfig(toneGlobalData.channels[channel], channel);
    }

    LimitRequestsOnceStopped();
    const u32 signalling = VyrSignalingChannelOpen(0, 0);
    if (signalling != 0) {
        LogStringAdd("Sonvey Error: IP Gateway - unable to open the FUMP channel. Service shutting down.",
                     TONE_LOG_EVENT, TONE_EVENT_FUMP_FAILED);
        LogSystemErrorAdd(static_cast<s32>(signalling));
        const u32 closed = VyrConnectionClose();
        if (closed != 0) {
            LogStringAdd("Unable to disconnect from ZRV on Gateway Error", TONE_LOG_ERROR, 0);
            LogSystemErrorAdd(static_cast<s32>(closed));
        }
        return EndRun(registered, signalling);
    }

    if (registered) {
        QxuServiceInitialized();
    } else {
        signal(SIGINT, SignalHandler);
        signal(SIGTERM, SignalHandler);
        signal(SIGQUIT, SignalHandler);
        signal(SIGTSTP, SignalHandler);
        signal(SIGHUP, SignalHandler);  // the terminal of a hand run closed
    }

    while (exitRequested == 0) {
        sleep(1);
    }

    return EndRun(registered, ShutDown());
}
