// The service manager: refusal, stop signals to the callback on the layer's thread, systemd
// notifications.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "qxushared/qxushared.h"
#include "test_helpers.h"
#include "test_support.h"

namespace {

using platform_test::runInChild;

std::atomic<int> stopCalls{0};
std::atomic<pid_t> stopThread{0};

void onStop() {
    stopThread = gettid();
    stopCalls.fetch_add(1);
}

// Waits (bounded) until the stop callback ran `calls` times.
bool waitForStopCalls(int calls) {
    return qxtest::WaitUntil([calls] { return stopCalls.load() >= calls; }, std::chrono::seconds(10));
}

TEST(QxuService, RefusedWhenTheSettingSaysSo) {
    setenv("QX_SERVICE_MANAGER", "refuse", 1);
    EXPECT_EQ(QxuServiceStartService("QovAmp", 0, 0, onStop, 3), QXU_ERR_REFUSED);
    unsetenv("QX_SERVICE_MANAGER");
    EXPECT_EQ(QxuServiceStartService("QovAmp", 0, 0, nullptr, 3), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(QxuServiceStartService(nullptr, 0, 0, onStop, 3), RESULT_INVALID_PARAMETER);
}

// Run in a child: registration changes the process's signal handling for good.
TEST(QxuService, StopSignalsReachTheCallbackOnTheLayersThread) {
    int code = runInChild([] {
        // A thread started before the registration still has the signals unblocked.
        platform_test::Latch end;
        std::thread early([&] { end.wait(); });
        int result = 0;
        if (QxuServiceStartService("QovAmp", 0, 0, onStop, 3) != RESULT_SUCCESS) {
            result = 1;
        } else if (kill(getpid(), SIGTERM), !waitForStopCalls(1)) {
            result = 2;
        } else if (stopThread.load() == gettid()) {
            result = 3;  // must not run on the thread that was interrupted
        } else if (kill(getpid(), SIGINT), !waitForStopCalls(2)) {
            result = 4;
        } else if (kill(getpid(), SIGHUP), !waitForStopCalls(3)) {
            result = 5;  // a closed terminal stops in order too
        }
        end.notify();
        early.join();
        return result;
    });
    EXPECT_EQ(code, 0);
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, name.data(), name.size());
        if (name[0] == '@') {
            addr.sun_path[0] = '\0';
        }
        bind(fd_, reinterpret_cast<sockaddr*>(&addr),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()));
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        close(fd_);
    }
    // The next datagram, "" when none arrives in time.
    std::string receive(int timeoutMs = 10000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) {
            return "";
        }
        char buffer[256];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }

private:
    int fd_;
};

TEST(QxuService, ReadyAndStoppingReachSystemdOverAPathSocket) {
    qxtest::ScratchDir dir;
    NotifySocket systemd(dir.path() + "/notify");
    EXPECT_EQ(QxuServiceInitialized(), RESULT_SUCCESS);
    EXPECT_EQ(systemd.receive(), "READY=1");
    EXPECT_EQ(QxuServiceStopService(), RESULT_SUCCESS);
    EXPECT_EQ(systemd.receive(), "STOPPING=1");
}

TEST(QxuService, ReadyReachesSystemdOverAnAbstractSocket) {
    NotifySocket systemd("@" + platform_test::uniqueName("qxtest.notify"));
    EXPECT_EQ(QxuServiceInitialized(), RESULT_SUCCESS);
    EXPECT_EQ(systemd.receive(), "READY=1");
}

TEST(QxuService, WithoutSystemdNothingIsSent) {
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(QxuServiceInitialized(), RESULT_SUCCESS);
    EXPECT_EQ(QxuServiceStopService(), RESULT_SUCCESS);
}

}  // namespace
