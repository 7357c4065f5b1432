// Writes to standard output and error that never wait.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "kesta_internal.h"

namespace {

// Held from the look for room to the write that relies on it, so that no other thread of the
// process takes that room in between.
std::mutex streamLock;

}  // namespace

u32 osWriteNoWait(u32 stream, const void* data, u32 length) {
    if ((stream != KESTA_STREAM_OUTPUT && stream != KESTA_STREAM_ERROR) || data == nullptr || length == 0 ||
        length > KESTA_WRITE_NO_WAIT_MAX) {
        return RESULT_INVALID_PARAMETER;
    }
    const int fd = stream == KESTA_STREAM_OUTPUT ? STDOUT_FILENO : STDERR_FILENO;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return kesta::resultFromErrno(errno);
    }
    ssize_t n;
    std::lock_guard<std::mutex> lock(streamLock);
    if (S_ISSOCK(st.st_mode)) {
        do {
            n = send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
    } else {
        // Room for one byte is room for KESTA_WRITE_NO_WAIT_MAX: a pipe then has a free page, and
        // a terminal far more than that.
        pollfd room{fd, POLLOUT, 0};
        if (poll(&room, 1, 0) != 1 || (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
            (room.revents & POLLOUT) == 0) {
            return KESTA_ERR_NO_MEMORY;
        }
        do {
            n = write(fd, data, length);
        } while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
        return kesta::resultFromErrno(errno);
    }
    return n == static_cast<ssize_t>(length) ? u32{RESULT_SUCCESS} : KESTA_ERR_NO_MEMORY;
}
