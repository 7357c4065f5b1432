// Directory helpers shared by the session directories, the import and the removal of trees.
#pragma once
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <unistd.h>

// True for the entries "." and "..", which every walk passes by.
bool IsDotOrDotDot(const char* name);

// Opens the directory name relative to the directory open on parentFd (AT_FDCWD for a path),
// with flags added to O_RDONLY | O_DIRECTORY | O_CLOEXEC (O_NOFOLLOW to refuse a link). Returns
// the stream, or nullptr.
DIR* OpenDirectoryAt(int parentFd, const char* name, int flags);

// The mount that the entry name of the folder parentFd lies on (not following a link; an empty
// name for parentFd itself), or 0 when it cannot be told. Two entries of one file system can lie
// on different mounts (a bind mount): only this tells them apart.
uint64_t MountIdAt(int parentFd, const char* name);

// Calls visit(name) for each entry of the folder open on fd but "." and ".."; stops at the first
// that returns a reason (a const char*), and returns it. The folder's own descriptor is left open.
template <typename Visit>
const char* ForEachEntry(int fd, Visit visit)
{
    const int own = dup(fd);
    DIR* dir = own < 0 ? nullptr : fdopendir(own);
    if (dir == nullptr) {
        if (own >= 0) {
            close(own);
        }
        return "a folder cannot be read";
    }
    const char* reason = nullptr;
    while (reason == nullptr) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            reason = errno != 0 ? "a folder cannot be read" : nullptr;
            break;
        }
        if (!IsDotOrDotDot(entry->d_name)) {
            reason = visit(entry->d_name);
        }
    }
    closedir(dir);
    return reason;
}
