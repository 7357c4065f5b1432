// The master agent's socket path: the port rule, the path built from it, and whether the socket
// found there can be trusted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include "subagent/subagent_internal.h"
#include "test_helpers.h"

namespace {

struct PortCase {
    const char* testPort;  // SR_SNMP_TEST_PORT, null when unset
    s32 servicesPort;      // -1: no services entry
    s32 expected;
};

// The cases give the rule. A test port that is a whole number from 1 to 65535 wins. Otherwise the
// services entry is used, and with neither, 161. So "12x", " 1161", "0", "65536" and "-5" are all
// passed over: {"-5", 2161} gives 2161.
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
    // The longest path checked, "/tmp/.AgentSockets/A65535", is 25 characters plus the terminator,
    // well within this buffer.
    char path[108];
    ASSERT_EQ(0, SubagentSocketPath(161, path, sizeof path));
    EXPECT_STREQ("/tmp/.AgentSockets/A", path);
    ASSERT_EQ(0, SubagentSocketPath(1161, path, sizeof path));
    EXPECT_STREQ("/tmp/.AgentSockets/A1161", path);
    ASSERT_EQ(0, SubagentSocketPath(65535, path, sizeof path));
    EXPECT_STREQ("/tmp/.AgentSockets/A65535", path);
}

// 24 bytes hold "/tmp/.AgentSockets/A" (20 characters plus the terminator) but not
// "/tmp/.AgentSockets/A1161" (24 plus the terminator). So only port 161 fits, and the refused call
// leaves an empty string.
TEST(SocketPath, SmallBufferRefused) {
    char path[24];
    EXPECT_EQ(-1, SubagentSocketPath(1161, path, sizeof path));
    EXPECT_STREQ("", path);
    EXPECT_EQ(0, SubagentSocketPath(161, path, sizeof path));
    // A null buffer or a zero size is refused outright.
    EXPECT_EQ(-1, SubagentSocketPath(161, nullptr, 10));
    EXPECT_EQ(-1, SubagentSocketPath(161, path, 0));
}

// InitIPCArrayUDS reads SR_SNMP_TEST_PORT and the machine's services database ("snmp" 161/udp).
TEST(SocketPath, TransportTableFromEnvironment) {
    // The value is copied into keep because a later setenv may overwrite the text that getenv's
    // pointer refers to.
    const char* saved = std::getenv("SR_SNMP_TEST_PORT");
    std::string keep = saved != nullptr ? saved : "";
    // The table starts with no transport and an empty path, so the checks show that
    // InitIPCArrayUDS filled it in.
    IpcTransportTable table = {IPC_TRANSPORT_NONE, ""};

    setenv("SR_SNMP_TEST_PORT", "1161", 1);
    ASSERT_EQ(0, InitIPCArrayUDS(&table));
    EXPECT_EQ(IPC_TRANSPORT_UNIX_STREAM, table.kind);
    EXPECT_STREQ("/tmp/.AgentSockets/A1161", table.socketPath);

    // With the variable unset, the port comes from the services database. This expects that lookup
    // to give 161, which adds no suffix.
    unsetenv("SR_SNMP_TEST_PORT");
    ASSERT_EQ(0, InitIPCArrayUDS(&table));
    EXPECT_STREQ("/tmp/.AgentSockets/A", table.socketPath);

    EXPECT_EQ(-1, InitIPCArrayUDS(nullptr));
    // The value is restored only if it was set, since the unsetenv above already leaves an unset
    // variable as it was.
    if (saved != nullptr) {
        setenv("SR_SNMP_TEST_PORT", keep.c_str(), 1);
    }
}

// A scratch folder "sockets" holding the socket "A", laid out afresh by each case.
struct SocketScratch {
    // base, folder and socket are initialised in declaration order, each from the one before, so
    // scratch must stay declared first.
    qxtest::ScratchDir scratch{"qx_socket_trust"};
    std::string base = scratch.path(), folder = base + "/sockets", socket = folder + "/A";

    // Results are ignored, so Clear works whatever the last case left. unlink removes the socket,
    // a plain file or a link standing in for the folder. rmdir removes a real folder and the
    // link's target "real".
    void Clear() {
        unlink(socket.c_str());
        unlink(folder.c_str());
        rmdir(folder.c_str());
        rmdir((base + "/real").c_str());
    }
    void Folder(mode_t mode) {
        // mkdir's mode is reduced by the umask, so chmod afterwards sets the exact mode a case
        // needs, such as 0775 or 01777.
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        ASSERT_EQ(0, chmod(folder.c_str(), mode));
    }
    void Socket() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        // Binding creates the socket node at the path, and it stays after close. The judge
        // therefore sees a socket with no listener.
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        close(fd);
    }
    void File() {
        FILE* f = std::fopen(socket.c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fclose(f);
    }
    void FolderLink() {
        ASSERT_EQ(0, mkdir((base + "/real").c_str(), 0755));
        ASSERT_EQ(0, symlink((base + "/real").c_str(), folder.c_str()));
    }
    // Run as root, gives path to "nobody"; otherwise it stays the user's, who is not asked about.
    void GiveAway(const std::string& path) {
        // Without root nothing changes owner, but those cases ask about uid 12345, which is not
        // the owner either way, so the refusal is expected in both runs.
        if (geteuid() == 0) {
            ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
        }
    }
};

TEST(SocketTrust, FolderAndSocketOfRootOrTheUserAlone) {
    const u32 self = static_cast<u32>(geteuid());
    const u32 stranger = 12345;  // neither root nor the owner of what the cases make
    struct Case {
        const char* what;
        std::function<void(SocketScratch&)> layOut;
        u32 uid;            // the user the judge is asked about
        s32 expected;
        const char* reason;  // a part of the reason given
    };
    const Case cases[] = {
        {"no folder", [](SocketScratch&) {}, self, SOCKET_ABSENT, ""},
        {"a folder without the socket", [](SocketScratch& s) { s.Folder(0755); }, self,
         SOCKET_ABSENT, ""},
        {"the folder and the socket", [](SocketScratch& s) { s.Folder(0755); s.Socket(); }, self,
         SOCKET_TRUSTED, ""},
        {"a group-writable folder", [](SocketScratch& s) { s.Folder(0775); s.Socket(); }, self,
         SOCKET_REFUSED, "sockets is writable by group or others (mode 0775)"},
        {"a sticky world-writable folder", [](SocketScratch& s) { s.Folder(01777); }, self,
         SOCKET_REFUSED, "sockets is writable by group or others (mode 1777)"},
        {"a folder of another user", [](SocketScratch& s) { s.Folder(0755); s.GiveAway(s.folder); },
         stranger, SOCKET_REFUSED, "sockets is owned by uid "},
        {"a socket of another user",
         [](SocketScratch& s) { s.Folder(0755); s.Socket(); s.GiveAway(s.socket); }, stranger,
         SOCKET_REFUSED, "sockets/A is owned by uid "},
        {"a link in place of the folder", [](SocketScratch& s) { s.FolderLink(); }, self,
         SOCKET_REFUSED, "sockets is not a folder"},
        {"a plain file in place of the socket", [](SocketScratch& s) { s.Folder(0755); s.File(); },
         self, SOCKET_REFUSED, "sockets/A is not a socket"},
    };
    // One scratch folder serves every case. Clear runs before each layout, so no case sees what
    // the previous one made.
    SocketScratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch.Clear();
        c.layOut(scratch);
        // The reason is preset so that a judge that never touches it fails the empty-reason check
        // for trusted and absent sockets.
        std::string reason = "unset";
        EXPECT_EQ(c.expected, JudgeSocketPath(scratch.socket.c_str(), c.uid, &reason));
        // Only a fragment of the reason is matched, since the owner messages carry a uid that
        // depends on who runs the test.
        if (c.expected == SOCKET_REFUSED) {
            EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
        } else {
            EXPECT_EQ("", reason);
        }
    }
}

// Paths with no folder part, or with nothing after the last slash, are refused. A null path is
// refused even with a null reason pointer.
TEST(SocketTrust, PathWithoutAFolderRefused) {
    std::string reason;
    for (const char* path : {"A", "/A", "/tmp/", ""}) {
        EXPECT_EQ(SOCKET_REFUSED, JudgeSocketPath(path, 0, &reason)) << path;
    }
    EXPECT_EQ(SOCKET_REFUSED, JudgeSocketPath(nullptr, 0, nullptr));
}

}  // namespace
