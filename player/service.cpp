// Start-up, wait and shutdown of QovAmp, and its stop callback.
#include "service.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "channel.h"
#include "channel_own.h"
#include "kesta/kesta.h"
#include "loader.h"
#include "log.h"
#include "qovampapi.h"
#include "qxbytes.h"
#include "qxushared/qxushared.h"
#include "state_machine.h"
#include "tick.h"

std::atomic<u32> exitRequested{0};
u32 timerId = 0;

namespace {

// The channel count that the attach showed in the block; shown again after the block lost it.
u8 shownMaxChannels = 0;
// The block runs on pages of the service's own (no room to restore the object); logged once.
bool blockPrivate = false;

// A start that ends early says why on standard error too, for whoever started it (the journal
// under systemd): one line under the program's name.
void tellStartFailure(const char* why) {
    std::fprintf(stderr, "%s: %s; not started\n", program_invocation_short_name, why);
    std::fflush(stderr);
}

// Entries written straight to the diagnostic log, whatever the configured level.
void logDirect(const char* text) {
    QxuDiagAddLogEntry(hQxuDiagHandle, QXU_LOG_TYPE_TEXT, QXU_LOG_CATEGORY_DEFAULT, QXU_LOG_ID_OTHER,
                       text);
}

void deregisterLog() {
    const u32 handle = hQxuDiagHandle.exchange(0);
    if (handle != 0) {
        QxuDiagDeregisterModule(handle);
    }
}

void releaseBlock(bool remove) {
    qovamp_libRelease(globalShared);
    globalShared = nullptr;
    if (remove) {
        qovamp_libClean();
    }
}

// Logs the objects that qovamp_libRemoveUnusable removed (QOVAMP_OBJECT_ bits).
void logRemoved(u32 removed) {
    if ((removed & QOVAMP_OBJECT_BLOCK) != 0) {
        Log("Removed an unusable shared memory object: " QOVAMP_SHARED_MEMORY_NAME, LOG_ERROR, 0);
    }
    if ((removed & QOVAMP_OBJECT_SEMAPHORE) != 0) {
        Log("Removed an unusable semaphore object: " QOVAMP_SEMAPHORE_NAME, LOG_ERROR, 0);
    }
}

// Log module, single instance, shared block: 0 to go on, else the exit code to end with.
int attach() {
    u32 handle = 0;
    // Deliberate: the registered executable name keeps its ".exe" on Linux too.
    const u32 registered =
        QxuDiagRegisterModule("QovAmp.exe", QOVAMP_SERVICE_NAME, QOVAMP_SERVICE_NAME, "QovAmp.log",
                              &handle);
    hQxuDiagHandle = handle;
    if (registered != RESULT_SUCCESS) {
        LogFormat(LOG_ERROR, "*** Unable to register with logging sub-system; error %d",
                  LogResult(registered));
    }

    u32 state = 0;
    if (osGetProcessState(QOVAMP_SERVICE_NAME, &state) != RESULT_SUCCESS) {
        Log("Error attempting to determine QovAmp state", LOG_ERROR, 0);
        deregisterLog();
        tellStartFailure("cannot read the process table to look for another instance");
        return EXIT_START_FAILED;
    }
    if (state != KESTA_PROCESS_ALONE) {
        Log("QovAmp already running - second instance terminated", LOG_ERROR, 0);
        std::printf("QovAmp already running\n");
        std::fflush(stdout);
        deregisterLog();
        return EXIT_ALREADY_RUNNING;
    }

    Log("---------------------------------------------------------------", LOG_ERROR, 0);
    // What a crash or another process left under the block's names must not keep the service down.
    logRemoved(qovamp_libRemoveUnusable(QOVAMP_OBJECT_BLOCK | QOVAMP_OBJECT_SEMAPHORE));
    globalShared = qovamp_libConnect();
    if (globalShared == nullptr) {
        // Deliberate spelling ("aquire", "Stoping", "Could't"): log texts are kept letter for letter.
        Log("Failure to aquire shared memory object", LOG_FATAL, EVENT_NO_SHARED_MEMORY);
        deregisterLog();
        tellStartFailure("cannot attach the control block " QOVAMP_SHARED_MEMORY_NAME
                         " or its semaphore (the result is in QovAmp.log)");
        return EXIT_START_FAILED;
    }
    shownMaxChannels = globalShared->maxChannels;
    Log("QovAmp version 2.1 has started.", LOG_EVENT, EVENT_START);
    LogFormat(LOG_ERROR, "   %d channels supported.", SERVICE_CHANNELS_SUPPORTED);
    return 0;
}

// The 30 ms timer whose callback is the tick. False when no timer runs.
bool startTimer() {
    // The tick's enables are read by the loader: it runs before the first tick.
    if (!LoaderStart()) {
        Log("Unable to start the channel loader - aborting", LOG_FATAL, EVENT_RESOURCES);
        timerId = 0;
    } else if (osInitializeTimers(TIMER_COUNT, 0, 0) != RESULT_SUCCESS) {
        Log("Unable to initialize timers - aborting", LOG_FATAL, EVENT_RESOURCES);
        timerId = 0;
    } else {
        u32 id = 0;
        osCreateTimerPeriodic(TICK_PERIOD_MS, MultiMediaTimeRequest, 0, &id);
        timerId = id;
    }
    return timerId != 0;
}

// Real-time scheduling of the main thread; failures are logged and passed over. The policy entry
// names the policy only when the thread runs under it: the layer succeeds, keeping the normal
// policy, where the system does not grant real-time scheduling.
void raiseScheduling() {
    u32 set = osSetTaskPolicy(KESTA_TASK_SELF, TASK_POLICY);
    u32 inForce = 0;
    if (set == RESULT_SUCCESS) {
        set = osGetTaskPolicy(KESTA_TASK_SELF, &inForce);
    }
    if (set != RESULT_SUCCESS) {
        LogFormat(LOG_ERROR, "Task policy not set - error %d", LogResult(set));
    } else if (inForce == TASK_POLICY) {
        LogFormat(LOG_ERROR, "Task policy set to %X", TASK_POLICY);
    } else {
        Log("Task policy not set - real-time scheduling refused (no right to it); streaming with "
            "normal scheduling",
            LOG_ERROR, 0);
    }
    const u32 priority = osSetTaskPriority(KESTA_TASK_SELF, TASK_PRIORITY);
    if (priority != RESULT_SUCCESS) {
        LogFormat(LOG_ERROR, "Could't set the High Priority  %d ", LogResult(priority));
    }
}

// Enables the channel from the main thread: its files are read first, without channelLock, so
// that the tick never waits for them; the enable then takes that load under the lock.
void enableFromMainThread(u8 channel, bool restore) {
    ChannelLoad load;
    ChannelLoadRead(channel, &load);
    std::lock_guard<std::mutex> hold(channelLock);
    ChannelLoadHand(channel, &load);
    if (restore) {
        ChannelRecord& rec = channelRecord(channel);
        std::atomic_ref<u8>(rec.action).store(ACTION_NONE);
        rec.state = STATE_ENABLE_REQUEST;
    }
    MessageHandler(MSG_ENABLE, channel, 0);
}

// After the block lost its content (cut short, or cleared from outside): shows the service's
// global values again and enables the channels as at start-up. Main thread.
void restoreBlock() {
    // The audio directory comes back with each channel's playlist read.
    globalShared->myAddress = qovamp_OwnAddress();
    globalShared->maxChannels = shownMaxChannels;
    qovamp_SetServerActive();
    for (u8 channel = 0; channel < QOVAMP_MAX_CHANNELS; channel++) {
        enableFromMainThread(channel, true);
    }
}

// Keeps the shared objects usable while the service runs, whatever another process of the group
// did to them: the block's size set back and its content restored, an unusable semaphore removed
// (the next attach makes a new one). The block's name is left alone: a block under it that is not
// the service's own is -cz's doing. Main thread, at every wait step.
void keepObjects() {
    u32 kept;
    {
        // Mapping the block again over private pages copies what they hold: no tick may write
        // into it meanwhile.
        std::lock_guard<std::mutex> hold(channelLock);
        kept = qovamp_libKeepBlock();
    }
    if (kept == QOVAMP_BLOCK_PRIVATE) {
        // The pages put in place of the lost ones read 0, as a cut block does: the channels go
        // on from there. The tools reach the service again once the block is restored.
        if (!blockPrivate) {
            Log("Shared memory object cut short or holed and no room to restore it - running on "
                "private memory until it can be restored",
                LOG_ERROR, 0);
            restoreBlock();
        }
        blockPrivate = true;
        return;
    }
    blockPrivate = false;
    if (kept == QOVAMP_BLOCK_RESIZED) {
        Log("Shared memory object resized from outside - size set back", LOG_ERROR, 0);
    }
    // An access by another process may have given a cut block its size back before this look: a
    // cleared server-active flag tells that the content was lost all the same.
    if (kept == QOVAMP_BLOCK_CUT || qovamp_QryServerActive() == 0) {
        Log("Shared memory object cut short or cleared from outside - channels enabled again",
            LOG_ERROR, 0);
        restoreBlock();
    }
    logRemoved(qovamp_libRemoveUnusable(QOVAMP_OBJECT_SEMAPHORE));
}

}  // namespace

void ShutdownCallback(void) {
    logDirect("*** Stoping service QovAmp");
    exitRequested = 1;
}

void SignalHandler(int signal) {
    (void)signal;
    logDirect("*** Signal Handler");
}

void logMyIpAddress(void) {
    if (globalShared == nullptr) {
        return;
    }
    LogFormat(LOG_ERROR, "   My Ip Address: %s", FormatDotted(qovamp_OwnAddress()).text);
}

void CleanUp(void) {
    if (timerId != 0) {
        osKillTimer(timerId);   // returns once a running tick has finished
        timerId = 0;
    }
    LoaderStop();
    osTaskEnterCritSec();
    if (globalShared != nullptr) {
        std::lock_guard<std::mutex> hold(channelLock);
        for (u8 channel = 0; channel < QOVAMP_MAX_CHANNELS; channel++) {
            closeChannelSocket(channel);
            closeChannelSongFile(channel);
        }
        // No tick runs any more and nothing plays: the playlists can go.
        // The records show the service's own values again, whatever was written into them.
        for (u8 channel = 0; channel < QOVAMP_MAX_CHANNELS; channel++) {
            freeChannelPlaylist(channel);
            showChannelOwn(channel);
        }
        qovamp_SetServerInactive();
    }
    if (osTaskExitCritSec() != RESULT_SUCCESS) {
        Log("Failure to exit from the Critical Section", LOG_ERROR, 0);
    }
}

int QovAmpMain(void) {
    exitRequested = 0;
    timerId = 0;
    blockPrivate = false;
    ShutdownCondition = EXIT_INITIAL;

    const int early = attach();
    if (early != 0) {
        return early;
    }

    globalShared->myAddress = 0;
    qovamp_SetServerInactive();
    for (u8 channel = 0; channel < QOVAMP_MAX_CHANNELS; channel++) {
        channelRecordInit(channel);
    }

    if (osTCPStartup() != RESULT_SUCCESS) {
        Log("Sonvey Error: Integrated MOH player - unable to initialize network connection. "
            "Service shutting down.",
            LOG_FATAL, EVENT_NETWORK);
        deregisterLog();
        releaseBlock(false);
        tellStartFailure("the network layer cannot be started");
        return EXIT_FATAL;
    }
    qovamp_ReadMyIpAddress();
    osTaskEnterCritSec();   // held by the main thread from here on
    logMyIpAddress();

    const u32 registered =
        QxuServiceStartService(QOVAMP_SERVICE_NAME, 0, 0, ShutdownCallback, SERVICE_FLAGS);
    if (registered != RESULT_SUCCESS) {
        Log("Sonvey Error: Integrated MOH player - initialization error. Unable to proceed. "
            "Service shutting down.",
            LOG_FATAL, EVENT_INIT);
        deregisterLog();
        releaseBlock(true);
        // Only the manager's refusal ends with 0; a registration that could not be made here
        // (no thread for the stop) is a failed start the unit restarts after.
        if (registered == QXU_ERR_REFUSED) {
            tellStartFailure("the service manager refused the registration");
            return EXIT_REFUSED;
        }
        tellStartFailure("the registration with the service manager failed");
        return EXIT_FATAL;
    }
    Log("Initializing the Service...", LOG_ERROR, 0);

    if (!startTimer()) {
        LoaderStop();
        Log("Sonvey Error: Integrated MOH player - unable to allocate resources. Service shutting "
            "down.",
            LOG_FATAL, EVENT_RESOURCES);
        deregisterLog();
        releaseBlock(true);
        QxuServiceStopService();
        tellStartFailure("no periodic timer can be started");
        return EXIT_FATAL;
    }
    qovamp_SetServerActive();
    raiseScheduling();

    // The timer already ticks: each enable holds the channel lock, so the tick never sees a
    // channel half loaded.
    for (u8 channel = 0; channel < QOVAMP_MAX_CHANNELS; channel++) {
        enableFromMainThread(channel, false);
    }
    QxuServiceInitialized();

    while (exitRequested == 0) {
        osSleep(WAIT_STEP_MS);
        if (exitRequested == 0) {
            keepObjects();
        }
    }

    Log("QovAmp server is shutting down.", LOG_ERROR, 0);
    CleanUp();
    releaseBlock(true);
    QxuServiceStopService();
    Log("Shutdown Complete.", LOG_EVENT, EVENT_STOP);
    deregisterLog();
    return static_cast<int>(ShutdownCondition.load());
}
