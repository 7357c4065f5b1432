// qovampapi_probe: one process that attaches the shared control block through the control library
// and does one thing with it, for the whole-program tests of the library.
//
//   qovampapi_probe post CHANNEL COMMAND [TRACK]   post a command; prints "result=<n>"
//   qovampapi_probe show CHANNEL                   prints action, configState, currentSong, serverActive
//   qovampapi_probe take CHANNEL                   takes the request byte as the tick does; "taken=<n>"
//   qovampapi_probe songs CHANNEL COUNT            sets the channel's song count
//   qovampapi_probe active 0|1                     sets or clears serverActive
//   qovampapi_probe hold                           holds the semaphore, prints "held", keeps it until
//                                                  standard input ends
//   qovampapi_probe hold-and-die                   holds the semaphore, prints "held", and is killed
//   qovampapi_probe clean                          detaches and removes the block
//
// Exit status 0, 2 for a wrong command line, 3 when the attach fails.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qovampapi.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: qovampapi_probe post|show|take|songs|active|hold|hold-and-die|clean ...\n");
    return 2;
}

// The number in `text`, or false when it is not one up to `max`.
bool number(const char* text, unsigned long max, unsigned long* out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (*end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Takes the semaphore as qovamp_CmdChannel does; true when held.
bool holdSemaphore() {
    const u32 result = osRequestSemaphore(Sem_Id, 1000);
    if (result != RESULT_SUCCESS && result != RESULT_ABANDONED) {
        std::printf("hold failed %u\n", result);
        return false;
    }
    std::printf("held\n");
    std::fflush(stdout);
    return true;
}

int run(SharedBlock* block, int argc, char** argv) {
    const std::string what = argv[1];
    unsigned long a = 0;
    unsigned long b = 0;
    if (what == "post" && argc >= 4 && number(argv[2], 255, &a) && number(argv[3], 255, &b)) {
        CmdParam param{};
        unsigned long track = 0;
        if (argc >= 5) {
            if (!number(argv[4], 65535, &track)) {
                return usage();
            }
            param.withTrack = 1;
            param.trackIndex = static_cast<u16>(track);
        }
        std::printf("result=%u\n", qovamp_CmdChannel(static_cast<u8>(a), static_cast<u8>(b), param));
        return 0;
    }
    if ((what == "show" || what == "take" || what == "songs") && argc >= 3 &&
        number(argv[2], QOVAMP_MAX_CHANNELS - 1, &a)) {
        ChannelRecord& rec = block->channels[a];
        if (what == "show") {
            std::printf("action=%u configState=%u currentSong=%u serverActive=%u\n",
                        std::atomic_ref<u8>(rec.action).load(), rec.configState, rec.currentSong,
                        qovamp_QryServerActive());
        } else if (what == "take") {
            std::printf("taken=%u\n", std::atomic_ref<u8>(rec.action).exchange(ACTION_NONE));
        } else if (argc >= 4 && number(argv[3], 65535, &b)) {
            rec.songCount = static_cast<u16>(b);
        } else {
            return usage();
        }
        return 0;
    }
    if (what == "active" && argc >= 3 && number(argv[2], 1, &a)) {
        a ? qovamp_SetServerActive() : qovamp_SetServerInactive();
        return 0;
    }
    if (what == "hold") {
        if (!holdSemaphore()) {
            return 1;
        }
        char buf[64];
        while (read(0, buf, sizeof buf) > 0) {
        }
        osReleaseSemaphore(Sem_Id);
        return 0;
    }
    if (what == "hold-and-die") {
        if (!holdSemaphore()) {
            return 1;
        }
        kill(getpid(), SIGKILL);
        pause();
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    SharedBlock* block = qovamp_libConnect();
    if (block == nullptr) {
        std::printf("attach failed\n");
        return 3;
    }
    if (std::strcmp(argv[1], "clean") == 0) {
        qovamp_libRelease(block);
        qovamp_libClean();
        return 0;
    }
    const int status = run(block, argc, argv);
    qovamp_libRelease(block);
    return status;
}
