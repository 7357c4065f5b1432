#include "zeklock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zekfd.h"
#include "zekoutput.h"
#include "zekpaths.h"
#include "zekprocess.h"

namespace {

enum {
    LOCK_POLL_MS = 100,
    LOCK_UNPRIVILEGED = -2,   // DataLock of a run without root rights
};

// A lock file that others could open could be held by them: it must be ours and root-only.
bool IsPrivateFile(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & 077) == 0;
}

}  // namespace

int OpenPrivateFolder(const char* path)
{
    if (path == nullptr) {
        return -1;
    }
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) {
        return -1;
    }
    struct stat status;
    if (fstat(fd.Get(), &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 022) != 0) {
        errno = EPERM;
        return -1;
    }
    return fd.Release();
}

int AcquireDataLock(int waitSeconds)
{
    const UniqueFd folder(OpenPrivateFolder(strWorkDir));
    UniqueFd fd;
    if (folder.Valid()) {
        fd.Reset(open(strLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!fd.Valid() || !IsPrivateFile(fd.Get())) {
        fprintf(pOutputStream, " <p> Zeksupport Error : Cannot use the lock file \"%s\"",
                strLockFile);
        return -1;
    }
    const double deadline = Now() + waitSeconds;
    while (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || Now() >= deadline) {
            fprintf(pOutputStream, " <p> Zeksupport Error : Another import, export or clean-up "
                                   "is running. Nothing was done; try again later");
            return -1;
        }
        usleep(LOCK_POLL_MS * 1000);
    }
    return fd.Release();
}

namespace {

// The descriptor of the DataLock in place, or -1.
int heldLock = -1;

}  // namespace

bool HoldsDataLock()
{
    return heldLock >= 0;
}

DataLock::DataLock()
    : fd_(geteuid() == 0 ? AcquireDataLock(ZEK_LOCK_WAIT_SECONDS) : LOCK_UNPRIVILEGED)
{
    if (fd_ < 0) {
        return;
    }
    heldLock = fd_;
    // tar keeps the lock until it has ended: the next run never meets a tar still at work.
    HandLockToChildren(fd_);
}

DataLock::~DataLock()
{
    if (fd_ >= 0) {
        heldLock = -1;
        HandLockToChildren(-1);
    }
    ReleaseDataLock(fd_);
}

void ReleaseDataLock(int lockFd)
{
    if (lockFd >= 0) {
        close(lockFd);
    }
}
