// Opening a log file to append to, in one place for the subagent kit's trace log and zrvsim's -o
// file: never through a link (a folder others may write could point the program at any file its
// user may write) and only as a regular file (O_NONBLOCK: a FIFO put there must not hang it).
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Opens `path` to append to it, made with `mode` (less the umask) when missing. The descriptor, or
// -1 with errno set (ELOOP for a link, EINVAL for another kind of file). Async-signal-safe.
inline int QxOpenLogFile(const char* path, mode_t mode) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, mode);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Why QxOpenLogFile failed with `error`, for the line that says so.
inline const char* QxLogFileFailure(int error) {
    if (error == ELOOP) {
        return "it is a symbolic link, which is not followed";
    }
    if (error == EINVAL) {
        return "it is not a regular file";
    }
    return std::strerror(error);
}
