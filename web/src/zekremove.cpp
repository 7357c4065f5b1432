#include "zekremove.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zekdir.h"
#include "zekpaths.h"

namespace {

enum { REMOVE_FAILED_STATUS = 1 << 8 };  // exit code 1, as rm reports a failure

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
    DIR* dir = OpenDirectoryAt(parentFd, name, O_NOFOLLOW);
    if (dir == nullptr) {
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
    DIR* dir = OpenDirectoryAt(AT_FDCWD, strAudioDir, O_NOFOLLOW);
    if (dir == nullptr) {
        // Missing, or no directory at all: it holds nothing to remove, as "rm -rf DIR/*" finds.
        return errno == ENOENT || errno == ENOTDIR ? 0 : REMOVE_FAILED_STATUS;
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
