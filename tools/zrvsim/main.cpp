// zrvsim: the media-services manager and switch simulator (see zrvsim.h, --help).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "zrvsim.h"

namespace {

int stopPipe[2] = {-1, -1};

// Only wakes the poll loop; the loop does the stopping.
void OnStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(stopPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    ZrvScenario scenario;
    std::string error;
    const int parsed = ZrvParseOptions(argc, argv, &scenario, &error);
    if (parsed == 2) {
        ZrvUsage(stdout);
        return 0;
    }
    if (parsed != 0) {
        std::fprintf(stderr, "zrvsim: %s\n", error.c_str());
        ZrvUsage(stderr);
        return 2;
    }
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("zrvsim: pipe");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // A closed terminal (SIGHUP) stops in order too: the socket is removed and "stopped" logged.
    for (int stopSignal : {SIGTERM, SIGINT, SIGHUP}) sigaction(stopSignal, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return ZrvRun(scenario, stopPipe[0]);
}
