// The kit's own transport to the master agent. The agent library opens every connection to the
// master through it, so the socket is judged right before each connect, and the stop signals can
// tell whether a connection attempt is in progress. It also watches the AgentX stream of the open
// connection: a PDU over the bound ends the connection before it is buffered, and what the master
// answers (or leaves unanswered) is kept for the event loop.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/snmpUnixDomain.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Before this time (monotonic milliseconds) no connection is made. The kit's one thread only.
int64_t g_holdOffUntilMs = 0;

using RecvFunction = int (*)(netsnmp_transport*, void*, int, void**, int*);
using SendFunction = int (*)(netsnmp_transport*, const void*, int, void**, int*);
using CloseFunction = int (*)(netsnmp_transport*);

// The open connection and its stream, as the kit's one thread watches them; transport is null
// while none is open. The library's own functions of its UNIX-domain transport do the work.
struct WatchedConnection {
    netsnmp_transport* transport;
    RecvFunction recv;
    SendFunction send;
    CloseFunction close;
    AgentxStreamReader in;
    AgentxStreamReader out;
    AgentxSessionWatch watch;
};
WatchedConnection g_open = {};

// A Close or a notOpen from the master ends the session at once: the library would go on with it
// until its next ping, or open a new one at once.
void OnReceived(const AgentxPdu& pdu, void*) {
    WatchReceived(&g_open.watch, pdu);
    if (g_open.watch.closedByMaster || g_open.watch.notOpen) {
        CheckMasterSession();
    }
}

void OnSent(const AgentxPdu& pdu, void*) {
    WatchSent(&g_open.watch, pdu, MonotonicMs());
}

int ReceiveWatched(netsnmp_transport* transport, void* buffer, int size, void** opaque,
                   int* opaqueLength) {
    const int received = g_open.recv(transport, buffer, size, opaque, opaqueLength);
    if (received <= 0 || transport != g_open.transport) {
        return received;
    }
    const AgentxFeed feed = FeedAgentxStream(&g_open.in, static_cast<const u8*>(buffer),
                                             static_cast<size_t>(received), MAX_AGENTX_PAYLOAD,
                                             OnReceived, nullptr);
    if (!feed.tooLong) {
        return received;
    }
    char why[160];
    std::snprintf(why, sizeof why,
                  "the master agent sent an AgentX PDU of %u bytes, over the limit of %u bytes",
                  static_cast<unsigned>(feed.claimedLength),
                  static_cast<unsigned>(MAX_AGENTX_PAYLOAD));
    EndSessionForFault(transport->sock, why);
    // The library takes a failed read of a stream for its end and drops what it holds of it.
    if (opaque != nullptr) {
        std::free(*opaque);
        *opaque = nullptr;
    }
    errno = EMSGSIZE;
    return -1;
}

int SendWatched(netsnmp_transport* transport, const void* data, int size, void** opaque,
                int* opaqueLength) {
    if (transport == g_open.transport && size > 0) {
        // The library sends on after giving up on an answer: a registration left unanswered ends
        // the session here rather than after the library's waits for the others.
        CheckMasterSession();
        FeedAgentxStream(&g_open.out, static_cast<const u8*>(data), static_cast<size_t>(size),
                         UINT32_MAX, OnSent, nullptr);
    }
    return g_open.send(transport, data, size, opaque, opaqueLength);
}

int CloseWatched(netsnmp_transport* transport) {
    const CloseFunction close = g_open.close;
    if (transport == g_open.transport) {
        g_open.transport = nullptr;
    }
    return close(transport);
}

// Watches the new connection's stream from its first byte.
void Watch(netsnmp_transport* transport) {
    g_open.recv = transport->f_recv;
    g_open.send = transport->f_send;
    g_open.close = transport->f_close;
    g_open.in = AgentxStreamReader{};
    g_open.out = AgentxStreamReader{};
    g_open.watch = AgentxSessionWatch{};
    g_open.transport = transport;
    transport->f_recv = ReceiveWatched;
    transport->f_send = SendWatched;
    transport->f_close = CloseWatched;
}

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
    if (local != 0 || path == nullptr || MonotonicMs() < g_holdOffUntilMs) {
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
        Watch(transport);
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

void HoldOffConnections(int64_t untilMs) {
    g_holdOffUntilMs = untilMs;
}

const AgentxSessionWatch* CurrentSessionWatch(void) {
    return g_open.transport != nullptr ? &g_open.watch : nullptr;
}

int CurrentSessionSocket(void) {
    return g_open.transport != nullptr ? g_open.transport->sock : -1;
}
