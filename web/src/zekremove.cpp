#include "zekremove.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zekdir.h"

bool RemoveTreeAt(int parentFd, const char* name)
{
    struct stat status;
    if (name == nullptr) {
        return false;
    }
    if (fstatat(parentFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISDIR(status.st_mode)) {
        return unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
    }
    DIR* dir = OpenDirectoryAt(parentFd, name, O_NOFOLLOW);
    if (dir == nullptr) {
        return false;
    }
    bool ok = true;
    while (struct dirent* entry = readdir(dir)) {
        if (!IsDotOrDotDot(entry->d_name) && !RemoveTreeAt(dirfd(dir), entry->d_name)) {
            ok = false;
        }
    }
    closedir(dir);
    if (unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        ok = false;
    }
    return ok;
}
