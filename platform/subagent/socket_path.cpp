// Where the master agent listens: the kit's socket path, with the SNMP port appended when it is
// not the standard one.
#include <netdb.h>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "subagent/subagent_internal.h"

IpcTransportTable IPCfp = {IPC_TRANSPORT_NONE, ""};

namespace {
const char SOCKET_BASE[] = "/tmp/.AgentSockets/A";
}

s32 SubagentSnmpPort(const char* testPort, s32 servicesPort) {
    if (testPort != nullptr && testPort[0] >= '0' && testPort[0] <= '9') {
        char* end = nullptr;
        long value = std::strtol(testPort, &end, 10);
        // A value that is not a port number is passed over rather than turned into a bogus path.
        if (*end == '\0' && value >= 1 && value <= 65535) {
            return static_cast<s32>(value);
        }
    }
    if (servicesPort >= 1 && servicesPort <= 65535) {
        return servicesPort;
    }
    return SNMP_DEFAULT_PORT;
}

int SubagentSocketPath(s32 port, char* out, u32 outSize) {
    if (out == nullptr || outSize == 0) {
        return -1;
    }
    int written = port == SNMP_DEFAULT_PORT
                      ? std::snprintf(out, outSize, "%s", SOCKET_BASE)
                      : std::snprintf(out, outSize, "%s%d", SOCKET_BASE, static_cast<int>(port));
    if (written < 0 || static_cast<u32>(written) >= outSize) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int InitIPCArrayUDS(IpcTransportTable* table) {
    if (table == nullptr) {
        return -1;
    }
    s32 servicesPort = -1;
    if (const servent* entry = getservbyname("snmp", "udp")) {
        servicesPort = ntohs(static_cast<u16>(entry->s_port));
    }
    endservent();
    s32 port = SubagentSnmpPort(std::getenv("SR_SNMP_TEST_PORT"), servicesPort);
    if (SubagentSocketPath(port, table->socketPath, sizeof table->socketPath) != 0) {
        return -1;
    }
    table->kind = IPC_TRANSPORT_UNIX_STREAM;
    return 0;
}
