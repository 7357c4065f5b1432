// Reference pacer for the pacing benchmark: the bare minimum that sends three RTP streams of
// G.711 size (12 + 240 bytes) every 30 ms at absolute deadlines on the monotonic clock, with the
// same real-time scheduling request as the player's tick. What QovAmp adds on top of this is
// what the benchmark measures.
//
//   qx_ref_pacer SECONDS FIRST_PORT
//
// Streams go to 127.0.0.1 ports FIRST_PORT, FIRST_PORT + 4 and FIRST_PORT + 8. The program ends
// after SECONDS or at SIGTERM/SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qxbytes.h"

namespace {

constexpr int CHANNELS = 3;
constexpr int64_t PERIOD_NS = 30'000'000;
constexpr size_t PAYLOAD = 240;

std::atomic<bool> stopRequested{false};

void onSignal(int) {
    stopRequested.store(true);
}

void addNs(timespec* t, int64_t ns) {
    t->tv_nsec += ns;
    while (t->tv_nsec >= 1'000'000'000) {
        t->tv_nsec -= 1'000'000'000;
        t->tv_sec += 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s SECONDS FIRST_PORT\n", argv[0]);
        return 2;
    }
    const long seconds = strtol(argv[1], nullptr, 10);
    const long firstPort = strtol(argv[2], nullptr, 10);
    if (seconds <= 0 || firstPort <= 0 || firstPort + 4 * (CHANNELS - 1) > 65535) {
        fprintf(stderr, "%s: bad SECONDS or FIRST_PORT\n", argv[0]);
        return 2;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    sched_param param{};
    param.sched_priority = 98;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
        fprintf(stderr, "%s: real-time scheduling not granted; normal scheduling\n", argv[0]);
    }

    int sockets[CHANNELS];
    sockaddr_in to[CHANNELS];
    for (int c = 0; c < CHANNELS; ++c) {
        sockets[c] = socket(AF_INET, SOCK_DGRAM, 0);
        if (sockets[c] < 0) {
            perror("socket");
            return 1;
        }
        memset(&to[c], 0, sizeof to[c]);
        to[c].sin_family = AF_INET;
        to[c].sin_port = htons(static_cast<uint16_t>(firstPort + 4 * c));
        to[c].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    uint8_t packet[12 + PAYLOAD];
    memset(packet, 0xFF, sizeof packet);
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const int64_t ticks = seconds * 1'000'000'000LL / PERIOD_NS;
    for (int64_t tick = 0; tick < ticks && !stopRequested.load(); ++tick) {
        addNs(&deadline, PERIOD_NS);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR &&
               !stopRequested.load()) {
        }
        packet[0] = 0x80;
        packet[1] = 0;
        PutBe16(packet + 2, seq);
        PutBe32(packet + 4, timestamp);
        for (int c = 0; c < CHANNELS; ++c) {
            sendto(sockets[c], packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to[c]), sizeof to[c]);
        }
        seq = static_cast<uint16_t>(seq + 1);
        timestamp += 240;
    }
    for (int c = 0; c < CHANNELS; ++c) {
        close(sockets[c]);
    }
    return 0;
}
