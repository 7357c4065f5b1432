#include "zekremove.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zekpaths.h"

namespace {

enum { REMOVE_FAILED_STATUS = 1 << 8 };  // exit code 1, as rm reports a failure

bool IsDotOrDotDot(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Removes the entry name of the directory open on parentFd, with all below it. Returns false when
// anything could not be removed.
bool RemoveEntryAt(int parentFd, const char* name)
{
    struct stat status;
    if (fstatat(parentFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISDIR(status.st_mode)) {
        return unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
    }
    const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (struct dirent* entry = readdir(dir)) {
        if (!IsDotOrDotDot(entry->d_name) && !RemoveEntryAt(dirfd(dir), entry->d_name)) {
            ok = false;
        }
    }
    closedir(dir);
    if (unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        ok = false;
    }
    return ok;
}

}  // namespace

int RemoveAudioEntries()
{
    const int fd = open(strAudioDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? 0 : REMOVE_FAILED_STATUS;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return REMOVE_FAILED_STATUS;
    }
    bool ok = true;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && !RemoveEntryAt(dirfd(dir), entry->d_name)) {
            ok = false;
        }
    }
    closedir(dir);
    return ok ? 0 : REMOVE_FAILED_STATUS;
}
