// Socket and host double: datagrams recorded with the address their socket was bound to.
#include <cstring>

#include "double_state.h"

using qxdouble::detail::args;
using qxdouble::detail::enter;
using qxdouble::detail::lock;
using qxdouble::detail::state;

namespace {

// Ports the double hands out for a bind to port 0: this plus the socket.
constexpr u16 DOUBLE_EPHEMERAL_PORT = 49152;

}  // namespace

namespace qxdouble {

// This returns a reference to the live list, so later sends appear in it and clearDatagrams
// empties it.
const std::vector<Datagram>& datagrams() {
    std::lock_guard<std::mutex> g(lock());
    return state().datagrams;
}

void clearDatagrams() {
    std::lock_guard<std::mutex> g(lock());
    state().datagrams.clear();
}

std::vector<int32_t> openSockets() {
    std::lock_guard<std::mutex> g(lock());
    std::vector<int32_t> out;
    // The map keeps ids sorted, so the ids come out in ascending order.
    for (const auto& s : state().sockets) {
        out.push_back(s.first);
    }
    return out;
}

void setHostName(const std::string& name) {
    std::lock_guard<std::mutex> g(lock());
    state().hostName = name;
}

void setHostAddress(const std::string& name, uint32_t addrNetworkOrder) {
    std::lock_guard<std::mutex> g(lock());
    // The address is stored as given, and osGetHostByName copies its four bytes unchanged.
    state().hostAddresses[name] = addrNetworkOrder;
}

}  // namespace qxdouble

u32 osTCPStartup(void) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osTCPStartup", "", &forced)) {
        return forced;
    }
    return RESULT_SUCCESS;
}

u32 osTCPSocket(u32 family, u32 type, s32* outSocket) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    const bool fails = enter("osTCPSocket", args(family, type), &forced);
    // *outSocket is set to -1 before the forced check, so a forced failure also leaves -1.
    if (outSocket) {
        *outSocket = -1;   // as the real one: no socket unless it opens
    }
    if (fails) {
        return forced;
    }
    // Only family 2 with type 2 is accepted.
    if (family != 2 || type != 2 || !outSocket) {
        return RESULT_INVALID_PARAMETER;
    }
    // Ids start at 3 and are never reused, even after osTCPClose.
    s32 s = state().nextSocket++;
    state().sockets[s] = qxdouble::detail::Socket{};
    *outSocket = s;
    return RESULT_SUCCESS;
}

u32 osTCPBind(s32 socket, const SockAddr* addr) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    // The recorded arguments depend on addr: without it, only the socket is recorded.
    if (enter("osTCPBind", addr ? args(socket, addr->port, addr->addr) : args(socket), &forced)) {
        return forced;
    }
    auto it = state().sockets.find(socket);
    if (it == state().sockets.end()) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    if (!addr) {
        return RESULT_INVALID_PARAMETER;
    }
    // Binding an already bound socket just replaces its address.
    it->second.bound = true;
    it->second.addr = *addr;
    if (addr->port == 0) {
        // As the system does: a port of its own choice, in network order.
        const u16 chosen = static_cast<u16>(DOUBLE_EPHEMERAL_PORT + socket);
        it->second.addr.port = static_cast<u16>((chosen >> 8) | (chosen << 8));
    }
    return RESULT_SUCCESS;
}

u32 osTCPGetLocalAddr(s32 socket, SockAddr* out) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osTCPGetLocalAddr", args(socket), &forced)) {
        return forced;
    }
    auto it = state().sockets.find(socket);
    if (it == state().sockets.end()) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    if (!out) {
        return RESULT_INVALID_PARAMETER;
    }
    *out = it->second.addr;
    return RESULT_SUCCESS;
}

u32 osTCPSendTo(s32 socket, const void* data, u32 length, u32 flags, const SockAddr* to,
                u32* outSent) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    const bool fails = enter("osTCPSendTo", args(socket, length, flags), &forced);
    if (outSent) {
        *outSent = 0;
    }
    if (fails) {
        return forced;
    }
    auto it = state().sockets.find(socket);
    if (it == state().sockets.end()) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    // Zero-length data with a null pointer is allowed and records an empty datagram.
    if (!to || !outSent || (!data && length > 0)) {
        return RESULT_INVALID_PARAMETER;
    }
    const u8* p = static_cast<const u8*>(data);
    state().datagrams.push_back(
        qxdouble::Datagram{socket, it->second.addr, *to, std::vector<uint8_t>(p, p + length)});
    *outSent = length;
    return RESULT_SUCCESS;
}

u32 osTCPClose(s32 socket) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osTCPClose", args(socket), &forced)) {
        return forced;
    }
    // erase returns the count removed, so closing an unknown or already closed id gives
    // KESTA_ERR_INVALID_HANDLE.
    return state().sockets.erase(socket) ? u32{RESULT_SUCCESS} : KESTA_ERR_INVALID_HANDLE;
}

u32 osTCPGetHostName(char* buffer, u32 size) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osTCPGetHostName", args(size), &forced)) {
        return forced;
    }
    if (!buffer || size == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    const std::string& name = state().hostName;
    // The terminator must fit. With "qxhost", a size of 6 is refused and 7 succeeds.
    if (name.size() + 1 > size) {
        return RESULT_INVALID_PARAMETER;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return RESULT_SUCCESS;
}

u32 osGetHostByName(const char* name, OsHostEntry* out) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osGetHostByName", args(name), &forced)) {
        return forced;
    }
    if (!name || !out) {
        return RESULT_INVALID_PARAMETER;
    }
    auto it = state().hostAddresses.find(name);
    if (it == state().hostAddresses.end()) {
        return KESTA_ERR_NOT_FOUND;
    }
    // The entry is zeroed first, so a name truncated by strncpy still ends in a terminator.
    std::memset(out, 0, sizeof(*out));
    std::strncpy(out->name, name, sizeof(out->name) - 1);
    out->addrType = KESTA_FAMILY_IPV4;
    out->addrLength = 4;
    std::memcpy(out->firstAddr, &it->second, 4);
    return RESULT_SUCCESS;
}
