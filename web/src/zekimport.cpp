#include "zekimport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zekarchivecheck.h"
#include "zekdir.h"
#include "zekfd.h"
#include "zekoutput.h"
#include "zekpaths.h"
#include "zekprocess.h"
#include "zekremove.h"

namespace {

const char strArchiveCopy[] = "archive";
const char strExtractRoot[] = "root";
// The new tree in the staging folder, and the old one after the swap.
const std::string strStagedTree = std::string(strExtractRoot) + strDataTreeDir;
// Folders from the extraction root down to the data tree.
const char* const treeLevels[] = {"var", "qx", "QovAmp"};

UniqueFd OpenFolderAt(int parentFd, const char* name)
{
    return UniqueFd(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// True when the regular file name of the folder fd has a hole: a sparse member of the archive,
// which an export would write out whole (a 10 KB archive can hold 20 GB that way).
bool IsSparse(int fd, const char* name, const struct stat& status)
{
    const UniqueFd file(openat(fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.Valid()) {
        return true;   // not what was checked: refused all the same
    }
    const off_t hole = lseek(file.Get(), 0, SEEK_HOLE);
    return hole >= 0 && hole < status.st_size;
}

const char* CheckExtractedBelow(int fd, int depth)
{
    return ForEachEntry(fd, [fd, depth](const char* name) -> const char* {
        struct stat status;
        if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return "an extracted entry cannot be read";
        }
        if (S_ISREG(status.st_mode)) {
            if (status.st_nlink != 1) {
                return "the extraction holds a hard link";
            }
            return IsSparse(fd, name, status) ? "the extraction holds a sparse file" : nullptr;
        }
        if (!S_ISDIR(status.st_mode)) {
            return "the extraction holds something other than files and folders";
        }
        if (depth >= ZEK_MAX_MEMBER_DEPTH) {
            return "the extraction is nested too deep";
        }
        const UniqueFd child = OpenFolderAt(fd, name);
        if (!child.Valid()) {
            return "an extracted folder cannot be read";
        }
        return CheckExtractedBelow(child.Get(), depth + 1);
    });
}

// Gives the folder open on fd the mode and owner in status.
bool TakeMetadata(int fd, const struct stat& status)
{
    return fchown(fd, status.st_uid, status.st_gid) == 0 &&
           fchmod(fd, status.st_mode & 07777) == 0;
}

// Adds to the new folder newFd what the old folder oldFd holds and it does not; folders that both
// hold are completed in turn. In the audio folder only names beginning with "." are kept.
const char* MergeOld(int oldFd, int newFd, int depth, bool dottedOnly)
{
    return ForEachEntry(oldFd, [=](const char* name) -> const char* {
        if (dottedOnly && name[0] != '.') {
            return nullptr;
        }
        struct stat old;
        if (fstatat(oldFd, name, &old, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT ? nullptr : "the data tree cannot be read";
        }
        struct stat fresh;
        const bool inArchive = fstatat(newFd, name, &fresh, AT_SYMLINK_NOFOLLOW) == 0;
        if (!S_ISDIR(old.st_mode)) {
            // The archive's entry of the same name replaces it.
            if (inArchive || linkat(oldFd, name, newFd, name, 0) == 0) {
                return nullptr;
            }
            return "a file of the data tree cannot be kept";
        }
        if (inArchive && !S_ISDIR(fresh.st_mode)) {
            return nullptr;
        }
        if (!inArchive && mkdirat(newFd, name, 0700) != 0) {
            return "a folder of the data tree cannot be kept";
        }
        const UniqueFd oldChild = OpenFolderAt(oldFd, name);
        const UniqueFd newChild = OpenFolderAt(newFd, name);
        if (!oldChild.Valid() || !newChild.Valid() || !TakeMetadata(newChild.Get(), old)) {
            return "a folder of the data tree cannot be kept";
        }
        const bool audio = depth == 0 && strcmp(name, strAudioDirName) == 0;
        return MergeOld(oldChild.Get(), newChild.Get(), depth + 1, audio);
    });
}

// Makes the folders from the extraction root down to the new tree where the archive made none.
UniqueFd OpenStagedTree(const ImportStaging& staging)
{
    UniqueFd fd = OpenFolderAt(staging.fd.Get(), strExtractRoot);
    for (const char* level : treeLevels) {
        if (!fd.Valid() || (mkdirat(fd.Get(), level, 0700) != 0 && errno != EEXIST)) {
            return UniqueFd();
        }
        fd = OpenFolderAt(fd.Get(), level);
    }
    return fd;
}

}  // namespace

void RemoveLeftoverStaging()
{
    const UniqueFd parent(open(strStagingParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.Valid()) {
        return;
    }
    ForEachEntry(parent.Get(), [&parent](const char* name) -> const char* {
        if (strncmp(name, strStagingPrefix, sizeof strStagingPrefix - 1) == 0) {
            RemoveTreeAt(parent.Get(), name);
        }
        return nullptr;
    });
}

bool MakeStaging(ImportStaging* staging)
{
    std::string templ = std::string(strStagingParent) + "/" + strStagingPrefix + "XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) {
        return false;
    }
    staging->path = templ;
    staging->fd.Reset(open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging->fd.Valid() || mkdirat(staging->fd.Get(), strExtractRoot, 0700) != 0) {
        RemoveStaging(staging);
        return false;
    }
    return true;
}

void RemoveStaging(ImportStaging* staging)
{
    staging->fd.Reset();
    if (!staging->path.empty()) {
        RemoveTreeAt(AT_FDCWD, staging->path.c_str());
        staging->path.clear();
    }
}

UniqueFd CopyArchive(int archiveFd, const ImportStaging& staging)
{
    UniqueFd copy(openat(staging.fd.Get(), strArchiveCopy,
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy.Valid()) {
        return copy;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(archiveFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 || (got > 0 && !WriteAll(copy.Get(), buffer, static_cast<size_t>(got)))) {
            return UniqueFd();
        }
        if (got == 0) {
            break;
        }
    }
    if (lseek(copy.Get(), 0, SEEK_SET) != 0) {
        return UniqueFd();
    }
    return copy;
}

int ExtractIntoStaging(int archiveFd, const ImportStaging& staging)
{
    const UniqueFd scratch(OpenScratchFile());
    if (!scratch.Valid() || lseek(archiveFd, 0, SEEK_SET) != 0) {
        return -1;
    }
    // What is extracted belongs to this process's user (root), whatever owners the archive
    // names; modes lose what the umask takes and the set-id bits.
    const std::string directory = "--directory=" + staging.path + "/" + strExtractRoot;
    const char* const argv[] = {strTarProgram, "--extract", "--verbose", "--force-local",
                                "--no-same-owner", "--no-same-permissions", directory.c_str(),
                                "--file=-", nullptr};
    return RunProgram(argv, archiveFd, scratch.Get(), CHILD_HOLDS_LOCK);
}

const char* CheckExtracted(const ImportStaging& staging)
{
    UniqueFd fd = OpenFolderAt(staging.fd.Get(), strExtractRoot);
    for (const char* level : treeLevels) {
        if (!fd.Valid()) {
            return "the extraction cannot be read";
        }
        bool found = false;
        const char* reason = ForEachEntry(fd.Get(), [&found, level](const char* name) -> const char* {
            found = strcmp(name, level) == 0;
            return found ? nullptr : "the extraction holds something outside the data tree";
        });
        if (reason != nullptr) {
            return reason;
        }
        if (!found) {
            // The archive's check found members below the tree: tar wrote none of them.
            return "the extraction holds no data";
        }
        fd = OpenFolderAt(fd.Get(), level);
    }
    if (!fd.Valid()) {
        return "the extraction cannot be read";
    }
    return CheckExtractedBelow(fd.Get(), 0);
}

const char* BuildNewTree(const ImportStaging& staging)
{
    const UniqueFd fresh = OpenStagedTree(staging);
    if (!fresh.Valid()) {
        return "the new data tree cannot be made";
    }
    const UniqueFd old(open(strDataTreeDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (!old.Valid()) {
        return errno == ENOENT ? nullptr : "the data tree cannot be read";
    }
    if (fstat(old.Get(), &status) != 0 || !TakeMetadata(fresh.Get(), status)) {
        return "the data tree cannot be read";
    }
    return MergeOld(old.Get(), fresh.Get(), 0, false);
}

const char* SwapIntoPlace(const ImportStaging& staging)
{
    if (renameat2(staging.fd.Get(), strStagedTree.c_str(), AT_FDCWD, strDataTreeDir, RENAME_EXCHANGE) == 0) {
        return nullptr;
    }
    if (errno == ENOENT &&
        renameat2(staging.fd.Get(), strStagedTree.c_str(), AT_FDCWD, strDataTreeDir, RENAME_NOREPLACE) == 0) {
        return nullptr;
    }
    return "the new data tree cannot be put in place";
}

const char* CheckDataTreePlace()
{
    struct stat tree;
    struct stat parent;
    if (lstat(strDataTreeDir, &tree) != 0) {
        return errno == ENOENT ? nullptr : "the data tree cannot be read";
    }
    if (S_ISLNK(tree.st_mode)) {
        return "the data tree is a symbolic link";
    }
    if (!S_ISDIR(tree.st_mode)) {
        return "the data tree is not a folder";
    }
    // The rename of the swap moves nothing to another mount, not even to a bind mount of the
    // same file system.
    if (stat(strStagingParent, &parent) != 0 || parent.st_dev != tree.st_dev ||
        MountIdAt(AT_FDCWD, strDataTreeDir) != MountIdAt(AT_FDCWD, strStagingParent)) {
        return "the data tree is not on the file system of /var/qx";
    }
    return nullptr;
}

int RunToCompletion(int (*step)(void* context), void* context)
{
    // Ignored before the fork, so that the child never has a moment without it.
    const int signals[] = {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT};
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved[sizeof signals / sizeof signals[0]];
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
        sigaction(signals[i], &ignore, &saved[i]);
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        // No child: this process, which now ignores those signals, does it itself.
        return W_EXITCODE(step(context), 0);
    }
    if (pid == 0) {
        setsid();
        // Each text goes out at once: what was said is in the answer even if this is killed.
        setvbuf(stdout, nullptr, _IONBF, 0);
        const int status = step(context);
        fflush(stdout);
        fflush(stderr);
        _exit(status);
    }
    // This process may still be ended; the child goes on.
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
        sigaction(signals[i], &saved[i], nullptr);
    }
    return WaitForProgram(pid);
}

ImportStaging::~ImportStaging()
{
    RemoveStaging(this);
}
