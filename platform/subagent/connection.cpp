// Connections to the master agent as the agent library reports them: the log lines, the rule
// that ends the process after two losses within 2 seconds, and the retry of refused registrations.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>
#include <sys/socket.h>
#include <time.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "subagent/subagent_internal.h"

namespace {

// Touched only by the kit's one thread (agent-library callbacks and the event loop).
bool g_connected = false;
DropTracker g_drops = {false, 0};
int g_pendingExit = -1;
// The open connection's session, as the library reported it; null while there is none.
netsnmp_session* g_session = nullptr;
// The master agent refused a registration on the open connection.
bool g_refusedHere = false;
// The refusal last seen was logged, and no connection has had all its registrations taken since.
bool g_refusalLogged = false;
// The kit itself is closing the connection to register anew: not a loss of the master agent.
bool g_closingToRetry = false;
// The kit closed the connection itself, and the agent library has yet to log that loss.
bool g_ownCloseUnlogged = false;
// The kit's own close was for a fault of the master, logged when it was made.
bool g_closedForFault = false;
// The last wait before a new session after a fault of the master; 0 once a session's ping has
// been answered.
s32 g_backoffSeconds = 0;
// The alarms of the agent library may fire a little early; an attempt this close to the end of
// the wait is let through.
const int64_t HOLD_OFF_SLACK_MS = 250;

// How long the agent library waits for an answer to a request of the session: its timeout
// (microseconds) for each of its tries.
int64_t AnswerLimitMs() {
    long timeout = g_session != nullptr && g_session->timeout > 0 ? g_session->timeout : 1000000L;
    int tries = g_session != nullptr && g_session->retries > 0 ? g_session->retries + 1 : 1;
    return static_cast<int64_t>(timeout / 1000) * (tries < 10 ? tries : 10);
}

int OnConnected(int, int, void* serverarg, void*) {
    EndConnectionAttempt();
    g_connected = true;
    g_session = static_cast<netsnmp_session*>(serverarg);
    g_refusedHere = false;
    g_ownCloseUnlogged = false;
    g_closedForFault = false;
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
    g_session = nullptr;
    if (g_closingToRetry) {
        g_closingToRetry = false;
        g_ownCloseUnlogged = true;
        return SNMPERR_SUCCESS;
    }
    sr_dprintf(LOG_CLASS_WARNING, "%s: disconnected from master agent\n",
               g_subagentSettings.programName);
    if (RecordDrop(&g_drops, MonotonicMs())) {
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

int PendingExitStatus(void) {
    return g_pendingExit;
}

int NoteRegistrationRefusal(const char* libraryMessage) {
    static const char REFUSED[] = "registering pdu failed: ";
    if (libraryMessage == nullptr ||
        std::strncmp(libraryMessage, REFUSED, sizeof REFUSED - 1) != 0) {
        return 0;
    }
    if (g_connected && !g_refusedHere) {
        g_refusedHere = true;
        if (!g_refusalLogged) {
            // The library's text ends in the AgentX error, e.g. 263: another subagent holds it.
            long error = std::strtol(libraryMessage + sizeof REFUSED - 1, nullptr, 10);
            sr_dprintf(LOG_CLASS_ERROR,
                       "%s: master agent refused a registration (error %ld); registering again "
                       "every %d seconds\n",
                       g_subagentSettings.programName, error,
                       static_cast<int>(g_subagentSettings.retryInterval));
            dlfprint(__LINE__, __FILE__);
            g_refusalLogged = true;
        }
    }
    return 1;
}

int NoteOwnReconnect(const char* libraryMessage) {
    static const char LOST[] = "AgentX master disconnected us";
    // The library's words when a ping fails, as it does once the kit has shut the socket.
    static const char PING[] = "AgentX master agent failed to respond to ping";
    if (libraryMessage == nullptr || !(g_ownCloseUnlogged || g_closingToRetry)) {
        return 0;
    }
    if (g_closedForFault && std::strncmp(libraryMessage, PING, sizeof PING - 1) == 0) {
        return 1;
    }
    if (std::strncmp(libraryMessage, LOST, sizeof LOST - 1) != 0) {
        return 0;
    }
    g_ownCloseUnlogged = false;
    if (g_closedForFault) {
        return 1;  // said when the kit closed it
    }
    sr_dprintf(LOG_CLASS_TRACE, "%s: closed the connection to register again; reconnecting in %d seconds\n",
               g_subagentSettings.programName, static_cast<int>(g_subagentSettings.retryInterval));
    return 1;
}

void RetryRefusedRegistrations(void) {
    if (!g_connected || g_session == nullptr || g_closingToRetry) {
        return;
    }
    if (!g_refusedHere) {
        g_refusalLogged = false;
        return;
    }
    // The library offers no way to close its session to the master; shutting the socket makes it
    // see the end of the connection at its next read and go the way of any loss: it drops the
    // session and connects again after the retry interval, registering every object anew.
    void* session = snmp_sess_pointer(g_session);
    netsnmp_transport* transport = session != nullptr ? snmp_sess_transport(session) : nullptr;
    if (transport != nullptr && transport->sock >= 0 && shutdown(transport->sock, SHUT_RDWR) == 0) {
        g_closingToRetry = true;
    }
}

int64_t MonotonicMs(void) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void EndSessionForFault(int sock, const char* why) {
    if (g_closingToRetry || sock < 0) {
        return;  // already ending
    }
    g_backoffSeconds = NextBackoff(g_backoffSeconds, g_subagentSettings.retryInterval);
    sr_dprintf(LOG_CLASS_ERROR, "%s: %s; opening a new session in %d seconds\n",
               g_subagentSettings.programName, why, static_cast<int>(g_backoffSeconds));
    dlfprint(__LINE__, __FILE__);
    HoldOffConnections(MonotonicMs() + int64_t{g_backoffSeconds} * 1000 - HOLD_OFF_SLACK_MS);
    // As for a refused registration: the library sees the end at its next read or send.
    if (shutdown(sock, SHUT_RDWR) == 0 && g_connected) {
        g_closingToRetry = true;
        g_closedForFault = true;
    }
}

void CheckMasterSession(void) {
    const AgentxSessionWatch* watch = CurrentSessionWatch();
    if (!g_connected || watch == nullptr || g_closingToRetry) {
        return;
    }
    char why[120];
    if (watch->closedByMaster) {
        std::snprintf(why, sizeof why, "the master agent closed the session (reason %u)",
                      static_cast<unsigned>(watch->closeReason));
    } else if (watch->notOpen) {
        std::snprintf(why, sizeof why, "the master agent no longer knows the session (notOpen)");
    } else if (RegistrationUnanswered(watch, MonotonicMs(), AnswerLimitMs())) {
        std::snprintf(why, sizeof why, "the master agent did not answer a registration");
    } else {
        if (watch->pingAnswered) {
            g_backoffSeconds = 0;
        }
        return;
    }
    EndSessionForFault(CurrentSessionSocket(), why);
}
