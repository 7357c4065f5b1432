// A write that never waits, in one place for the platform layers (libkesta's osWriteNoWait, the
// subagent kit's stop-signal message): for standard output or error, which may be a pipe nobody
// reads, a stalled terminal or a stalled collector.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Whether `err` says a non-blocking call found nothing to do now (EAGAIN; EWOULDBLOCK, which is the
// same number on Linux and another on some systems).
inline bool QxWouldBlock(int err) {
#if EAGAIN == EWOULDBLOCK
    return err == EAGAIN;
#else
    return err == EAGAIN || err == EWOULDBLOCK;
#endif
}

// Writes `length` bytes to `fd` only if that cannot wait: a socket (the journal) is sent to with
// MSG_DONTWAIT; anything else is written to only while poll says it has room, and room for one
// byte is room for PIPE_BUF (4096) bytes, a pipe then having a free page and a terminal more. So
// `length` up to PIPE_BUF goes whole or not at all, as long as no other writer takes the room
// first. The bytes written, or -1 with errno (EAGAIN: no room now). Async-signal-safe.
inline ssize_t QxWriteNoWait(int fd, const void* data, size_t length) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return -1;
    }
    ssize_t n;
    if (S_ISSOCK(st.st_mode)) {
        do {
            n = send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    pollfd room{fd, POLLOUT, 0};
    if (poll(&room, 1, 0) != 1 || (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
        (room.revents & POLLOUT) == 0) {
        errno = EAGAIN;  // no room, or no reader (a write would raise SIGPIPE)
        return -1;
    }
    do {
        n = write(fd, data, length);
    } while (n < 0 && errno == EINTR);
    return n;
}
