// Writes to standard output and error that never wait.
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "kesta_internal.h"
#include "qxnowait.h"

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
    std::lock_guard<std::mutex> lock(streamLock);
    const ssize_t n = QxWriteNoWait(fd, data, length);
    if (n < 0) {
        return kesta::resultFromErrno(errno);
    }
    return n == static_cast<ssize_t>(length) ? u32{RESULT_SUCCESS} : KESTA_ERR_NO_MEMORY;
}
