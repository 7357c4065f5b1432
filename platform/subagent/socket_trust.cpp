// Whether the master agent's socket can be trusted: nobody but root and the subagent's own user
// may have made the socket or be able to replace it. Its folder sits in /tmp, where any user could
// have created it first and then bound a socket of their own there.
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include "subagent/subagent_internal.h"

namespace {

// Judges one entry: the folder (isFolder) or the socket.
s32 JudgeEntry(const std::string& path, bool isFolder, u32 uid, std::string* why) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return SOCKET_ABSENT;
        }
        *why = path + ": " + std::strerror(errno);
        return SOCKET_REFUSED;
    }
    if (isFolder ? !S_ISDIR(info.st_mode) : !S_ISSOCK(info.st_mode)) {
        *why = path + (isFolder ? " is not a folder" : " is not a socket");
        return SOCKET_REFUSED;
    }
    char text[96];
    if (info.st_uid != 0 && info.st_uid != uid) {
        std::snprintf(text, sizeof text, " is owned by uid %u, not by root or uid %u",
                      static_cast<unsigned>(info.st_uid), static_cast<unsigned>(uid));
        *why = path + text;
        return SOCKET_REFUSED;
    }
    // The sticky bit would keep others from removing the socket, not from binding one of their own.
    if (isFolder && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::snprintf(text, sizeof text, " is writable by group or others (mode %04o)",
                      static_cast<unsigned>(info.st_mode & 07777));
        *why = path + text;
        return SOCKET_REFUSED;
    }
    return SOCKET_TRUSTED;
}

}  // namespace

s32 JudgeSocketPath(const char* path, u32 uid, std::string* reason) {
    std::string why;
    s32 verdict = SOCKET_REFUSED;
    const char* slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
    if (path == nullptr || path[0] != '/' || slash == path || slash[1] == '\0') {
        why = std::string(path != nullptr ? path : "(none)") + " is not a socket in a folder";
    } else {
        verdict = JudgeEntry(std::string(path, slash), true, uid, &why);
        if (verdict == SOCKET_TRUSTED) {
            verdict = JudgeEntry(path, false, uid, &why);
        }
    }
    if (reason != nullptr) {
        *reason = verdict == SOCKET_REFUSED ? why : "";
    }
    return verdict;
}
