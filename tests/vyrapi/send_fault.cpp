#include "send_fault.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace {

using SendFn = ssize_t (*)(int, const void*, size_t, int);

std::atomic<size_t> gArmedBytes{0};  // frame length to cut; 0 = not armed
thread_local bool tFailNext = false;  // the rest of the cut frame, on the thread that sent it, fails

SendFn RealSend() {
    static const SendFn real = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
    return real;
}

}  // namespace

void ArmPartialSend(size_t frameBytes) {
    gArmedBytes = frameBytes;
}

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    if (tFailNext) {
        tFailNext = false;
        errno = ENOBUFS;
        return -1;
    }
    size_t armed = len;
    if (len > 1 && gArmedBytes.compare_exchange_strong(armed, 0)) {
        const ssize_t n = RealSend()(fd, buf, len / 2, flags);
        if (n > 0) tFailNext = true;
        return n;
    }
    return RealSend()(fd, buf, len, flags);
}
