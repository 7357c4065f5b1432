#include "flock_watch.h"

#include <dlfcn.h>
#include <sys/file.h>

#include <atomic>

namespace {

using FlockFn = int (*)(int, int);

std::atomic<int> gTries{0};
std::atomic<int> gBlocking{0};

FlockFn RealFlock() {
    static const FlockFn real = reinterpret_cast<FlockFn>(dlsym(RTLD_NEXT, "flock"));
    return real;
}

}  // namespace

void FlockWatchReset() {
    gTries = 0;
    gBlocking = 0;
}

FlockCalls FlockWatchCalls() {
    return FlockCalls{gTries.load(), gBlocking.load()};
}

// Every flock of the test binary passes through here on its way to the C library's.
extern "C" int flock(int fd, int operation) {
    if ((operation & (LOCK_SH | LOCK_EX)) != 0) {
        gTries++;
        if ((operation & LOCK_NB) == 0) {
            gBlocking++;
        }
    }
    return RealFlock()(fd, operation);
}
