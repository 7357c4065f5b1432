// The service manager: registration, SIGTERM/SIGINT/SIGHUP to the stop callback, systemd
// notifications. None of the services has a reload: SIGHUP (a closed terminal) takes the orderly
// stop too.
//
// The registering thread blocks the three stop signals, and every thread it creates later inherits
// that; a thread of this layer, which blocks them too, takes them from a signalfd and calls the
// stop callback, so the callback never runs in a signal handler. A thread created before the
// registration still has them unblocked and may be the one the kernel picks: for that case the
// signals also get a handler that only writes the signal number into a pipe the layer's thread
// watches. Child processes inherit the blocked mask: programs that start others must unblock the
// three signals in the child.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "qxushared_internal.h"

namespace {

// Set by the registration; read by the stop thread.
std::atomic<QxuStopCallback> stopCallback{nullptr};
// Written by the signal handler, read by the stop thread; set once under serviceLock.
int stopPipe[2] = {-1, -1};
// The stop signals, read by the stop thread; set once under serviceLock.
int stopSignalFd = -1;
std::atomic<int> stopPipeWrite{-1};
// Guards the one-time set-up.
std::mutex serviceLock;
bool stopThreadStarted = false;

void onStopSignal(int signal) {
    int savedErrno = errno;
    auto byte = static_cast<unsigned char>(signal);
    int fd = stopPipeWrite.load();
    if (fd >= 0) {
        ssize_t ignored = write(fd, &byte, 1);  // a full pipe already holds a stop request
        (void)ignored;
    }
    errno = savedErrno;
}

// Outcome of one wait of the stop thread.
enum class StopWait { Signal, Nothing, Broken };

// Takes one stop signal from the signalfd or the pipe. A signal may show on the signalfd and yet be
// taken by the handler in a thread that has it unblocked: the signalfd does not block, and the
// signal then arrives through the pipe.
StopWait takeStopSignal() {
    pollfd fds[2] = {{stopSignalFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
        return errno == EINTR ? StopWait::Nothing : StopWait::Broken;
    }
    ssize_t n = 0;
    if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        n = read(stopSignalFd, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) {
            return StopWait::Signal;
        }
    } else if (fds[1].revents & POLLIN) {
        unsigned char signal = 0;
        n = read(stopPipe[0], &signal, 1);
        if (n == 1) {
            return StopWait::Signal;
        }
    } else if ((fds[0].revents | fds[1].revents) != 0) {
        return StopWait::Broken;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return StopWait::Broken;
    }
    return StopWait::Nothing;
}

void stopThreadMain() {
    for (StopWait wait = takeStopSignal(); wait != StopWait::Broken; wait = takeStopSignal()) {
        if (wait == StopWait::Nothing) {
            continue;
        }
        QxuStopCallback callback = stopCallback.load();
        if (callback != nullptr) {
            callback();
        }
    }
}

// Installs the handler and starts the stop thread; caller holds serviceLock.
u32 startStopThreadLocked() {
    if (pipe2(stopPipe, O_CLOEXEC) != 0) {
        return qxu::resultFromErrno(errno);
    }
    fcntl(stopPipe[1], F_SETFL, O_NONBLOCK);
    stopPipeWrite.store(stopPipe[1]);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signal, &action, nullptr);
        sigaddset(&stopSignals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    stopSignalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stopSignalFd < 0) {
        return qxu::resultFromErrno(errno);
    }
    // The stop thread starts with every signal blocked.
    sigset_t threadMask;
    sigset_t previous;
    sigfillset(&threadMask);
    pthread_sigmask(SIG_SETMASK, &threadMask, &previous);
    try {
        std::thread(stopThreadMain).detach();
    } catch (const std::exception&) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return QXU_ERR_REFUSED;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return RESULT_SUCCESS;
}

}  // namespace

u32 QxuServiceStartService(const char* serviceName, u32 /*reserved1*/, u32 /*reserved2*/,
                           QxuStopCallback callback, u32 /*flags*/) {
    if (serviceName == nullptr || serviceName[0] == '\0' || callback == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    if (qxu::setting("QX_SERVICE_MANAGER", "") == "refuse") {
        return QXU_ERR_REFUSED;
    }
    std::lock_guard<std::mutex> lock(serviceLock);
    stopCallback.store(callback);
    if (!stopThreadStarted) {
        if (u32 result = startStopThreadLocked(); result != RESULT_SUCCESS) {
            return result;
        }
        stopThreadStarted = true;
    }
    return RESULT_SUCCESS;
}

u32 QxuServiceInitialized(void) {
    return qxu::notifyServiceManager("READY=1");
}

u32 QxuServiceStopService(void) {
    return qxu::notifyServiceManager("STOPPING=1");
}
