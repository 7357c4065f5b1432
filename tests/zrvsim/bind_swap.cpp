/*
 * Interposes bind for the whole test binary: each call goes on to the next bind found through
 * dlsym(RTLD_NEXT). After BindSwapArm, the first successful bind of a named UNIX socket renames
 * the new socket file to "<path>.moved" and puts a symbolic link to the armed target at its path.
 * Arming lasts for one such bind only.
 */
#include "bind_swap.h"

#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

using BindFn = int (*)(int, const sockaddr*, socklen_t);

std::string gTarget;  // written only while disarmed
std::atomic<bool> gArmed{false};

BindFn RealBind() {
    static const BindFn real = reinterpret_cast<BindFn>(dlsym(RTLD_NEXT, "bind"));
    return real;
}

}  // namespace

void BindSwapArm(const std::string& target) {
    gTarget = target;
    gArmed = true;
}

// Every bind of the test binary passes through here on its way to the C library's.
extern "C" int bind(int fd, const sockaddr* addr, socklen_t length) {
    const int rc = RealBind()(fd, addr, length);
    if (rc != 0 || addr->sa_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path) || !gArmed.exchange(false)) {
        return rc;
    }
    const sockaddr_un* un = reinterpret_cast<const sockaddr_un*>(addr);
    // sun_path need not be terminated, so the path is bounded by the address length the caller
    // gave.
    const std::string path(un->sun_path, strnlen(un->sun_path, length - offsetof(sockaddr_un, sun_path)));
    if (rename(path.c_str(), (path + ".moved").c_str()) != 0 || symlink(gTarget.c_str(), path.c_str()) != 0) {
        std::perror("bind_swap");
    }
    return rc;
}
