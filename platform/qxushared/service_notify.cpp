// Notifications to systemd over the datagram socket named by NOTIFY_SOCKET.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "qxushared_internal.h"

namespace qxu {

u32 notifyServiceManager(const char* state) {
    const char* name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0') {
        return RESULT_SUCCESS;  // not under systemd
    }
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t length = strlen(name);
    if ((name[0] != '/' && name[0] != '@') || length >= sizeof addr.sun_path) {
        return RESULT_INVALID_PARAMETER;
    }
    memcpy(addr.sun_path, name, length);
    if (name[0] == '@') {
        addr.sun_path[0] = '\0';  // abstract socket: the name is the bytes after the NUL
    }
    socklen_t addrLength =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return resultFromErrno(errno);
    }
    ssize_t sent = sendto(fd, state, strlen(state), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&addr), addrLength);
    int err = errno;
    close(fd);
    return sent < 0 ? resultFromErrno(err) : RESULT_SUCCESS;
}

}  // namespace qxu
