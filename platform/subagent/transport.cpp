// The kit's own transport to the master agent. The agent library opens every connection to the
// master through it, so the socket is judged right before each connect, and the stop signals can
// tell whether a connection attempt is in progress.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/snmpUnixDomain.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include "subagent/subagent_internal.h"

namespace {

// Set by the kit's one thread; also read by the stop-signal handler.
std::atomic<bool> g_attempting{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
// The last refusal logged, so that a lasting one is logged once. The kit's one thread only.
std::string g_lastRefusal;
// The socket's refusal of this user has been logged since the last connection. The kit's one
// thread only.
bool g_deniedLogged = false;

const char PREFIX[] = "qxkit";
const char* g_prefixes[] = {PREFIX, nullptr};
// The library tells transport domains apart by an OID; this one is never sent anywhere.
const oid DOMAIN_NAME[] = {1, 3, 6, 1, 4, 1, 99, 12, 17, 0, 1};
netsnmp_tdomain g_domain;

// After a failed connection attempt: when the socket does not let this user in (a connect needs
// write permission on it), says so once. Otherwise a refusal would look like an absent master
// agent, whose attempts fail unlogged.
void ReportDenied(const char* path) {
    if (g_deniedLogged || faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ||
        (errno != EACCES && errno != EPERM)) {
        return;
    }
    sr_dprintf(LOG_CLASS_ERROR,
               "%s: cannot connect to the master agent through %s: %s (the socket must let uid %u "
               "write to it: agentXPerms)\n",
               g_subagentSettings.programName, path, std::strerror(errno),
               static_cast<unsigned>(geteuid()));
    dlfprint(__LINE__, __FILE__);
    g_deniedLogged = true;
}

netsnmp_transport* OpenToMaster(const char* path, int local, const char*) {
    if (local != 0 || path == nullptr) {
        return nullptr;
    }
    g_attempting = true;
    std::string reason;
    s32 verdict = JudgeSocketPath(path, static_cast<u32>(geteuid()), &reason);
    if (verdict == SOCKET_REFUSED) {
        if (reason != g_lastRefusal) {
            sr_dprintf(LOG_CLASS_ERROR, "%s: not connecting through %s: %s\n",
                       g_subagentSettings.programName, path, reason.c_str());
            dlfprint(__LINE__, __FILE__);
            g_lastRefusal = reason;
        }
        return nullptr;
    }
    if (verdict == SOCKET_ABSENT) {
        return nullptr;
    }
    g_lastRefusal.clear();
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        return nullptr;
    }
    std::strcpy(address.sun_path, path);
    netsnmp_transport* transport = netsnmp_unix_transport(&address, 0);
    if (transport != nullptr) {
        g_deniedLogged = false;
    } else {
        ReportDenied(path);
    }
    return transport;
}

}  // namespace

int UseKitTransport(void) {
    static bool registered = false;
    if (!registered) {
        g_domain.name = DOMAIN_NAME;
        g_domain.name_length = OID_LENGTH(DOMAIN_NAME);
        g_domain.prefix = g_prefixes;
        g_domain.f_create_from_tstring_new = OpenToMaster;
        if (netsnmp_tdomain_register(&g_domain) != 1) {
            return -1;
        }
        registered = true;
    }
    std::string address = std::string(PREFIX) + ":" + IPCfp.socketPath;
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, address.c_str());
    return 0;
}

bool ConnectionAttemptInProgress(void) {
    return g_attempting;
}

void EndConnectionAttempt(void) {
    g_attempting = false;
}
