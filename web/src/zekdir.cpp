/*
 * Directory helpers that work from open descriptors. OpenDirectoryAt turns a relative open into a
 * stream and closes the descriptor if fdopendir fails. MountIdAt asks statx for an entry's mount
 * id.
 */
#include "zekdir.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool IsDotOrDotDot(const char* name)
{
    return name != nullptr && (strcmp(name, ".") == 0 || strcmp(name, "..") == 0);
}

DIR* OpenDirectoryAt(int parentFd, const char* name, int flags)
{
    if (name == nullptr) {
        return nullptr;
    }
    const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0) {
        return nullptr;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
    }
    return dir;
}

uint64_t MountIdAt(int parentFd, const char* name)
{
    struct statx status = {};
    // An empty name needs AT_EMPTY_PATH so that statx looks at parentFd itself. A kernel that does
    // not report the mount id gives 0.
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (statx(parentFd, name, flags, STATX_MNT_ID, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID) == 0) {
        return 0;
    }
    return status.stx_mnt_id;
}
