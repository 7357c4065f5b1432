// Set-up and event loop of the subagent: signals, the agent library in its AgentX subagent role,
// the connection to the master agent and the end of the process.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include "subagent/subagent_internal.h"

namespace {

// The two texts of the stop signals. Prepared before the handlers are installed, then only read.
PreparedMessage g_exitingMessage;
PreparedMessage g_diedMessage;

// Ends the process here rather than in the event loop: the library can be blocked for long in a
// ping or a connection attempt to a master agent that does not answer, and alarms that fall due
// meanwhile keep it from returning to the loop. Async-signal-safe calls only.
void OnStopSignal(int signo) {
    // A SIGTERM ends an attempt in progress before it can succeed: it dies of the signal.
    WritePreparedMessage(signo == SIGTERM && ConnectionAttemptInProgress() ? &g_diedMessage
                                                                           : &g_exitingMessage);
    _exit(0);
}

// Routes the agent library's own messages into the kit's log classes.
int LogFromLibrary(int, int, void* serverarg, void*) {
    const snmp_log_message* message = static_cast<const snmp_log_message*>(serverarg);
    if (message == nullptr || message->msg == nullptr || NoteOwnReconnect(message->msg) != 0) {
        return SNMPERR_SUCCESS;
    }
    // A refused registration is retried, and logged once as such by the kit.
    u32 logClass = NoteRegistrationRefusal(message->msg) != 0 ? LOG_CLASS_TRACE
                   : message->priority <= LOG_ERR             ? LOG_CLASS_ERROR
                   : message->priority == LOG_WARNING         ? LOG_CLASS_WARNING
                                                              : LOG_CLASS_TRACE;
    sr_dprintf(logClass, "%s: %s", g_subagentSettings.programName, message->msg);
    return SNMPERR_SUCCESS;
}

int SetUpSignals(const char* name) {
    char text[sizeof g_exitingMessage.text];
    std::snprintf(text, sizeof text, "%s: SIGTERM or SIGINT, exiting\n", name);
    PrepareMessage(LOG_CLASS_EMANATE, text, &g_exitingMessage);
    std::snprintf(text, sizeof text, "%s: died from SIGTERM\n", name);
    PrepareMessage(LOG_CLASS_EMANATE, text, &g_diedMessage);
    struct sigaction stop = {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // SIGHUP (the terminal of a hand run closed) stops it the same way: there is nothing to reload.
    if (sigaction(SIGTERM, &stop, nullptr) != 0 || sigaction(SIGINT, &stop, nullptr) != 0 ||
        sigaction(SIGHUP, &stop, nullptr) != 0 || sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        return -1;
    }
    return 0;
}

int SetUpAgentLibrary(const char* name) {
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
    // The kit takes its settings from its command line and environment only, and keeps nothing.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    // Objects are never named by their MIB names, so no MIB folder is scanned and no MIB module is
    // loaded (the library takes the module list only from MIBS): otherwise a machine that lacks
    // some standard MIB modules gets dozens of "Cannot find module" errors at each start.
    netsnmp_set_mib_directory("");
    setenv("MIBS", "", 1);
    if (netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG) == nullptr ||
        snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, LogFromLibrary,
                               nullptr) != SNMPERR_SUCCESS) {
        return -1;
    }
    if (init_agent(name) != 0) {
        return -1;
    }
    // init_agent() resets the ping interval, so these come after it. The ping interval is also
    // the library's reconnection period.
    netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL,
                       g_subagentSettings.retryInterval);
    // An absent master agent is normal; the kit keeps trying without a warning each time.
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_CONNECTION_WARNINGS, 1);
    return UseKitTransport() == 0 ? WatchMasterConnection() : -1;
}

}  // namespace

int InitSubagentWithOidList(ObjectInfo* list) {
    if (list == nullptr) {
        return -1;
    }
    const char* name = g_subagentSettings.programName;
    if (IPCfp.kind != IPC_TRANSPORT_UNIX_STREAM && InitIPCArrayUDS(&IPCfp) != 0) {
        return -1;
    }
    if (SetUpSignals(name) != 0 || SetUpAgentLibrary(name) != 0) {
        return -1;
    }
    if (k_initialize() == -1) {
        sr_dprintf(LOG_CLASS_WARNING, "%s: k_initialize failed\n", name);
    }
    if (RegisterObjectList(list) != 0) {
        return -1;
    }
    // Reads no configuration, then makes the first connection attempt and, when it succeeds,
    // registers the list; later attempts run from the event loop.
    init_snmp(name);
    EndConnectionAttempt();
    return 0;
}

void SubagentMainloop(void) {
    // SIGTERM, SIGINT and SIGHUP end the process in their handler.
    for (;;) {
        int status = PendingExitStatus();
        if (status >= 0) {
            std::exit(status);
        }
        RetryRefusedRegistrations();
        CheckMasterSession();
        agent_check_and_process(1);
        EndConnectionAttempt();
    }
}
