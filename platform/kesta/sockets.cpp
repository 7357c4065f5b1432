// IPv4 datagram sockets and host look-up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "kesta_internal.h"

namespace {

// Builds a sockaddr_in from a SockAddr, zeroed first so its padding bytes are 0; port and address
// are copied as stored, with no byte swapping.
sockaddr_in toSockaddr(const SockAddr& addr) {
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = addr.port;  // both already in network order
    sin.sin_addr.s_addr = addr.addr;
    return sin;
}

}  // namespace

// There is nothing to set up before sockets are used, so this always reports success.
u32 osTCPStartup(void) {
    return RESULT_SUCCESS;
}

u32 osTCPSocket(u32 family, u32 type, s32* outSocket) {
    if (outSocket == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    *outSocket = -1;
    // Only IPv4 datagram sockets are made; *outSocket was already set to -1, so every failure
    // leaves -1 there.
    if (family != KESTA_FAMILY_IPV4 || type != KESTA_TYPE_DATAGRAM) {
        return RESULT_INVALID_PARAMETER;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return kesta::resultFromErrno(errno);
    }
    if (fd == 0) {
        // Callers take 0 for "no socket": move it off descriptor 0 (standard input was closed).
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        // errno is saved before close, which may change it.
        int err = errno;
        close(fd);
        if (moved < 0) {
            return kesta::resultFromErrno(err);
        }
        fd = moved;
    }
    *outSocket = fd;
    return RESULT_SUCCESS;
}

u32 osTCPBind(s32 socket, const SockAddr* addr) {
    // Descriptors 0 and below are refused, since osTCPSocket never hands out 0.
    if (socket <= 0) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    if (addr == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    sockaddr_in sin = toSockaddr(*addr);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
        return kesta::resultFromErrno(errno);
    }
    return RESULT_SUCCESS;
}

u32 osTCPGetLocalAddr(s32 socket, SockAddr* out) {
    if (socket <= 0) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    if (out == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    sockaddr_in sin;
    socklen_t length = sizeof sin;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&sin), &length) != 0) {
        return kesta::resultFromErrno(errno);
    }
    // A shorter length or another family means the address is not a filled-in IPv4 one.
    if (length != sizeof sin || sin.sin_family != AF_INET) {
        return RESULT_INVALID_DATA;
    }
    *out = SockAddr{sin.sin_port, 0, sin.sin_addr.s_addr};
    return RESULT_SUCCESS;
}

u32 osTCPSendTo(s32 socket, const void* data, u32 length, u32 flags, const SockAddr* to,
                u32* outSent) {
    if (outSent != nullptr) {
        *outSent = 0;
    }
    if (socket <= 0) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    // *outSent was zeroed first, so a refused call still leaves 0 there when it is given; no flags
    // are accepted.
    if ((data == nullptr && length > 0) || to == nullptr || outSent == nullptr || flags != 0) {
        return RESULT_INVALID_PARAMETER;
    }
    sockaddr_in sin = toSockaddr(*to);
    ssize_t sent;
    // Retried only when interrupted; MSG_DONTWAIT makes a full send buffer fail at once instead of
    // waiting, and MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
    do {
        sent = sendto(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT,
                      reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return kesta::resultFromErrno(errno);
    }
    *outSent = static_cast<u32>(sent);
    return RESULT_SUCCESS;
}

u32 osTCPClose(s32 socket) {
    if (socket <= 0) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    // An interrupted close counts as success and is not retried.
    if (close(socket) != 0 && errno != EINTR) {
        return kesta::resultFromErrno(errno);
    }
    return RESULT_SUCCESS;
}

u32 osTCPGetHostName(char* buffer, u32 size) {
    if (buffer == nullptr || size == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    char name[HOST_NAME_MAX + 1];
    if (gethostname(name, sizeof name) != 0) {
        return kesta::resultFromErrno(errno);
    }
    // gethostname need not terminate a name it had to cut short, so the last byte is set by hand.
    name[HOST_NAME_MAX] = '\0';
    size_t length = strlen(name);
    // The name and its terminator must both fit: with size 8, a name of 7 characters is copied and
    // one of 8 is refused.
    if (length >= size) {
        return RESULT_INVALID_PARAMETER;
    }
    memcpy(buffer, name, length + 1);
    return RESULT_SUCCESS;
}

u32 osGetHostByName(const char* name, OsHostEntry* out) {
    if (name == nullptr || name[0] == '\0' || out == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    // Only IPv4 results are asked for; the failures map to no memory, errno's reason, not found
    // (no such name, or no IPv4 address for it) and a general error.
    int rc = getaddrinfo(name, nullptr, &hints, &list);
    if (rc != 0) {
        switch (rc) {
            case EAI_MEMORY:
                return KESTA_ERR_NO_MEMORY;
            case EAI_SYSTEM:
                return kesta::resultFromErrno(errno);
            case EAI_NONAME:
            case EAI_NODATA:
            case EAI_ADDRFAMILY:
                return KESTA_ERR_NOT_FOUND;
            default:
                return KESTA_ERR_GENERAL;
        }
    }
    memset(out, 0, sizeof *out);
    // Only the first result is used; its canonical name, or the name asked for when there is none.
    const char* official = list->ai_canonname != nullptr ? list->ai_canonname : name;
    // Copying at most size - 1 bytes into the zeroed entry keeps a terminator even when the name
    // is cut short.
    strncpy(out->name, official, sizeof out->name - 1);
    const auto* sin = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    out->addrType = KESTA_FAMILY_IPV4;
    out->addrLength = sizeof sin->sin_addr.s_addr;
    memcpy(out->firstAddr, &sin->sin_addr.s_addr, sizeof sin->sin_addr.s_addr);
    // Freed only after the name and address were copied out, since sin points into the list.
    freeaddrinfo(list);
    return RESULT_SUCCESS;
}
