// The master agent's socket path: the port rule and the path built from it.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include "subagent/subagent_internal.h"

namespace {

struct PortCase {
    const char* testPort;  // SR_SNMP_TEST_PORT, null when unset
    s32 servicesPort;      // -1: no services entry
    s32 expected;
};

TEST(SocketPath, PortRule) {
    const PortCase cases[] = {
        {"1161", 161, 1161},  {"1161", -1, 1161}, {"161", 2000, 161},  {nullptr, 161, 161},
        {nullptr, 2161, 2161}, {nullptr, -1, 161}, {"65535", 161, 65535},
        // Not a port number: passed over.
        {"", 2161, 2161},     {"abc", 161, 161},  {"0", 161, 161},     {"65536", 161, 161},
        {"-5", 2161, 2161},   {"12x", 161, 161},  {" 1161", 161, 161},
    };
    for (const PortCase& c : cases) {
        EXPECT_EQ(c.expected, SubagentSnmpPort(c.testPort, c.servicesPort))
            << (c.testPort != nullptr ? c.testPort : "(unset)") << " / " << c.servicesPort;
    }
}

TEST(SocketPath, PathAppendsPortUnless161) {
    char path[108];
    ASSERT_EQ(0, SubagentSocketPath(161, path, sizeof path));
    EXPECT_STREQ("/tmp/.AgentSockets/A", path);
    ASSERT_EQ(0, SubagentSocketPath(1161, path, sizeof path));
    EXPECT_STREQ("/tmp/.AgentSockets/A1161", path);
    ASSERT_EQ(0, SubagentSocketPath(65535, path, sizeof path));
    EXPECT_STREQ("/tmp/.AgentSockets/A65535", path);
}

TEST(SocketPath, SmallBufferRefused) {
    char path[24];
    EXPECT_EQ(-1, SubagentSocketPath(1161, path, sizeof path));
    EXPECT_STREQ("", path);
    EXPECT_EQ(0, SubagentSocketPath(161, path, sizeof path));
    EXPECT_EQ(-1, SubagentSocketPath(161, nullptr, 10));
    EXPECT_EQ(-1, SubagentSocketPath(161, path, 0));
}

// InitIPCArrayUDS reads SR_SNMP_TEST_PORT and the machine's services database ("snmp" 161/udp).
TEST(SocketPath, TransportTableFromEnvironment) {
    const char* saved = std::getenv("SR_SNMP_TEST_PORT");
    std::string keep = saved != nullptr ? saved : "";
    IpcTransportTable table = {IPC_TRANSPORT_NONE, ""};

    setenv("SR_SNMP_TEST_PORT", "1161", 1);
    ASSERT_EQ(0, InitIPCArrayUDS(&table));
    EXPECT_EQ(IPC_TRANSPORT_UNIX_STREAM, table.kind);
    EXPECT_STREQ("/tmp/.AgentSockets/A1161", table.socketPath);

    unsetenv("SR_SNMP_TEST_PORT");
    ASSERT_EQ(0, InitIPCArrayUDS(&table));
    EXPECT_STREQ("/tmp/.AgentSockets/A", table.socketPath);

    EXPECT_EQ(-1, InitIPCArrayUDS(nullptr));
    if (saved != nullptr) {
        setenv("SR_SNMP_TEST_PORT", keep.c_str(), 1);
    }
}

}  // namespace
