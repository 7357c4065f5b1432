// Connections to the master agent as the agent library reports them: the log lines and the rule
// that ends the process after two losses within 2 seconds.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>
#include <time.h>
#include <atomic>
#include "subagent/subagent_internal.h"

namespace {

// Written by the kit's one thread; also read by the stop-signal handler.
std::atomic<bool> g_connected{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
// Touched only by the kit's one thread (agent-library callbacks and the event loop).
DropTracker g_drops = {false, 0};
int g_pendingExit = -1;

int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int OnConnected(int, int, void*, void*) {
    g_connected = true;
    sr_dprintf(LOG_CLASS_TRACE, "%s: connected to master agent at %s\n",
               g_subagentSettings.programName, IPCfp.socketPath);
    return SNMPERR_SUCCESS;
}

int OnDisconnected(int, int, void*, void*) {
    // The library also reports a master that closes the socket before answering the session's
    // Open; that is a failed connection attempt, not a lost connection.
    if (!g_connected) {
        return SNMPERR_SUCCESS;
    }
    g_connected = false;
    sr_dprintf(LOG_CLASS_WARNING, "%s: disconnected from master agent\n",
               g_subagentSettings.programName);
    if (RecordDrop(&g_drops, NowMs())) {
        sr_dprintf(LOG_CLASS_ERROR,
                   "%s: master agent dropped the connection twice within 2 seconds, exiting\n",
                   g_subagentSettings.programName);
        dlfprint(__LINE__, __FILE__);
        g_pendingExit = 1;
    }
    return SNMPERR_SUCCESS;
}

}  // namespace

bool RecordDrop(DropTracker* tracker, int64_t nowMs) {
    if (tracker == nullptr) {
        return false;
    }
    bool quick = tracker->hadDrop && nowMs - tracker->lastDropMs < QUICK_DROP_WINDOW_MS;
    tracker->hadDrop = true;
    tracker->lastDropMs = nowMs;
    return quick;
}

int WatchMasterConnection(void) {
    if (snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, OnConnected,
                               nullptr) != SNMPERR_SUCCESS ||
        snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP,
                               OnDisconnected, nullptr) != SNMPERR_SUCCESS) {
        return -1;
    }
    return 0;
}

bool MasterConnected(void) {
    return g_connected;
}

int PendingExitStatus(void) {
    return g_pendingExit;
}
