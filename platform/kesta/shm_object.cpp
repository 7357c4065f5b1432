// Named objects in the objects' folder, created so that no process ever maps one half made, and
// never taken from a user outside the objects' group.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kesta_internal.h"

namespace kesta {

namespace {

constexpr size_t MAX_NAME_LENGTH = 200;  // leaves room for prefixes within NAME_MAX
constexpr int CREATE_ATTEMPTS = 8;      // an object may be removed between our open and create
constexpr mode_t OBJECT_MODE = 0660;
constexpr mode_t PARENT_MODE = 0755;       // folders made above the objects' folder
constexpr mode_t GROUP_FOLDER_MODE = 02770;  // the group makes entries; new ones take its group
constexpr mode_t OWN_FOLDER_MODE = 0755;     // without a group only the owner makes entries

// Makes private temporary names unique within the process.
std::atomic<u32> tempCounter{0};

std::string objectsFolder() {
    const char* folder = std::getenv("QX_SHM_DIR");
    return folder != nullptr && folder[0] != '\0' ? folder : SHM_DEFAULT_DIR;
}

// An object that root, the caller or (with a group) a member of the objects' group made. Nobody
// else can make an entry in a trusted folder; one found there all the same is not used.
bool trustedOwner(const struct stat& st) {
    gid_t gid;
    return st.st_uid == 0 || st.st_uid == geteuid() || (objectGroup(&gid) && st.st_gid == gid);
}

// A folder in which only root, the caller and the objects' group can make or remove entries: it
// belongs to root, the caller or (the service's user's, as its unit makes it) the objects' group,
// and neither others nor another group may write it.
bool trustedFolder(const struct stat& st) {
    gid_t gid;
    const bool ofTheGroup = objectGroup(&gid) && st.st_gid == gid;
    if (!S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH) != 0 ||
        (st.st_uid != 0 && st.st_uid != geteuid() && !ofTheGroup)) {
        return false;
    }
    return (st.st_mode & S_IWGRP) == 0 || ofTheGroup;
}

// Makes the objects' folder and the folders above it that are missing, as the package's tmpfiles.d
// entry would: the folder itself belongs to the objects' group with mode 2770 (0755 without a
// group). Only a process that may write the folder above can; another finds no folder.
void makeFolder(const std::string& folder) {
    for (size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
        const std::string parent = folder.substr(0, slash);
        // Whatever the umask: the group's members must pass through.
        if (mkdir(parent.c_str(), PARENT_MODE) == 0) {
            chmod(parent.c_str(), PARENT_MODE);
        }
    }
    if (mkdir(folder.c_str(), 0700) != 0) {
        return;
    }
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    gid_t gid;
    struct stat st;
    bool ready = fd >= 0 && fstat(fd, &st) == 0;
    if (ready && objectGroup(&gid)) {
        // A maker outside the group cannot hand the folder over, and one the group cannot use
        // would only block the service: such a maker leaves none. Its own group needs no chown.
        ready = (st.st_gid == gid || fchown(fd, static_cast<uid_t>(-1), gid) == 0) &&
                fchmod(fd, GROUP_FOLDER_MODE) == 0;
    } else if (ready) {
        ready = fchmod(fd, OWN_FOLDER_MODE) == 0;
    }
    if (fd >= 0) {
        close(fd);
    }
    if (!ready) {
        rmdir(folder.c_str());
    }
}

// Opens the objects' folder, making it when it is missing: its descriptor, or -1 and *outResult.
int openFolder(u32* outResult) {
    const std::string folder = objectsFolder();
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        makeFolder(folder);
        fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        // A link or a file in the folder's place is nobody's folder of ours.
        *outResult = errno == ELOOP || errno == ENOTDIR ? KESTA_ERR_ACCESS_DENIED
                                                        : resultFromErrno(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !trustedFolder(st)) {
        close(fd);
        *outResult = KESTA_ERR_ACCESS_DENIED;
        return -1;
    }
    return fd;
}

// Why an open object cannot be used as one of `size` bytes; RESULT_SUCCESS when it can.
u32 unusableReason(const struct stat& st, u32 size) {
    if (!trustedOwner(st) || (st.st_mode & S_IWOTH) != 0) {
        return KESTA_ERR_ACCESS_DENIED;
    }
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(size)) {
        return KESTA_ERR_BAD_LENGTH;
    }
    return RESULT_SUCCESS;
}

// Maps an open object that must be usable as one of `size` bytes; on success the guard keeps fd,
// otherwise it is closed.
u32 mapExisting(int fd, u32 size, void** outMap) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return resultFromErrno(err);
    }
    const u32 reason = unusableReason(st, size);
    if (reason != RESULT_SUCCESS) {
        close(fd);
        return reason;
    }
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int err = errno;
    if (map == MAP_FAILED) {
        close(fd);
        return resultFromErrno(err);
    }
    if (!guardMapping(map, size, fd)) {
        munmap(map, size);
        close(fd);
        return KESTA_ERR_NO_MEMORY;
    }
    *outMap = map;
    return RESULT_SUCCESS;
}

// Creates the object under a private name, sets it up and links it to `file`. EEXIST in *outErrno
// when another process created `file` first.
u32 createNew(int dir, const std::string& file, u32 size, void (*init)(void*), void** outMap,
              int* outErrno) {
    std::string temp = ".qxnew." + std::to_string(getpid()) + "." +
                       std::to_string(tempCounter.fetch_add(1));
    int fd = openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    OBJECT_MODE);
    if (fd < 0) {
        *outErrno = errno;
        return resultFromErrno(errno);
    }
    // The umask may have taken group bits away; the object is meant for the group as well. A
    // creator outside the group cannot hand it over, and an object that the group's service could
    // not open would only block it: such a creator makes none.
    // The folder's group or the service's own group needs no chown, which its unit does not allow.
    gid_t gid;
    struct stat st;
    bool toGroup = objectGroup(&gid) && (fstat(fd, &st) != 0 || st.st_gid != gid);
    void* map = MAP_FAILED;
    if (toGroup && fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
        errno = EACCES;
    } else if (fchmod(fd, OBJECT_MODE) == 0 &&
               // Every page allocated: a full file system refuses the creation instead of
               // killing a later writer of a page it could not allocate.
               restoreObjectSize(fd, size)) {
        map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    int err = errno;
    if (map == MAP_FAILED) {
        close(fd);
        unlinkat(dir, temp.c_str(), 0);
        *outErrno = err;
        return resultFromErrno(err);
    }
    if (init != nullptr) {
        init(map);
    }
    int linked = linkat(dir, temp.c_str(), dir, file.c_str(), 0);
    err = errno;
    unlinkat(dir, temp.c_str(), 0);
    if (linked != 0 || !guardMapping(map, size, fd)) {
        munmap(map, size);
        close(fd);
        *outErrno = linked != 0 ? err : ENOMEM;
        return linked != 0 ? resultFromErrno(err) : KESTA_ERR_NO_MEMORY;
    }
    *outMap = map;
    return RESULT_SUCCESS;
}

// True when the object `file` (described by st) can be used as one of `size` bytes: the caller
// can open it for reading and writing, it has all its pages (no hole), and `usable` (when given)
// accepts its content.
bool usableObject(int dir, const std::string& file, const struct stat& st, u32 size,
                  bool (*usable)(int fd)) {
    if (unusableReason(st, size) != RESULT_SUCCESS || hasHoles(st, size)) {
        return false;
    }
    // Not blocking: a member of the group may have put a FIFO under the name since the look.
    int fd = openat(dir, file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // A read-only object (0440, say) would refuse every attach; other failures the open that
        // follows reports.
        return errno != EACCES && errno != EPERM;
    }
    struct stat opened;
    // Another object than the one looked at is left alone; the open that follows judges it.
    const bool ok = fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev ||
                    opened.st_ino != st.st_ino || usable == nullptr || usable(fd);
    close(fd);
    return ok;
}

}  // namespace

bool objectGroup(gid_t* out) {
    const char* name = std::getenv("QX_SHM_GROUP");
    if (name == nullptr) {
        name = SHM_DEFAULT_GROUP;
    }
    if (name[0] == '\0') {
        return false;
    }
    std::vector<char> buffer(4096);
    group entry;
    group* found = nullptr;
    while (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) {
        return false;
    }
    *out = found->gr_gid;
    return true;
}

bool validObjectName(const char* name) {
    if (name == nullptr) {
        return false;
    }
    if (name[0] == '/') {
        ++name;
    }
    size_t length = strnlen(name, MAX_NAME_LENGTH + 1);
    if (length == 0 || length > MAX_NAME_LENGTH || strchr(name, '/') != nullptr) {
        return false;
    }
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

std::string objectFileName(const char* prefix, const char* name) {
    if (name[0] == '/') {
        ++name;
    }
    return std::string(prefix) + name;
}

u32 openSharedObject(const std::string& file, u32 size, void (*init)(void* map), void** outMap) {
    u32 result = KESTA_ERR_GENERAL;
    int dir = openFolder(&result);
    if (dir < 0) {
        return result;
    }
    result = KESTA_ERR_GENERAL;
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        int fd = openat(dir, file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            result = mapExisting(fd, size, outMap);
            break;
        }
        if (errno != ENOENT) {
            // A link (ELOOP) or a folder (EISDIR) under the name is not an object of this size.
            result = errno == ELOOP || errno == EISDIR ? KESTA_ERR_BAD_LENGTH : resultFromErrno(errno);
            break;
        }
        int err = 0;
        result = createNew(dir, file, size, init, outMap, &err);
        if (result == RESULT_SUCCESS || err != EEXIST) {
            break;
        }
        // Another process linked its object first: open that one.
    }
    close(dir);
    return result;
}

u32 removeSharedObject(const std::string& file) {
    u32 result = KESTA_ERR_GENERAL;
    int dir = openFolder(&result);
    if (dir < 0) {
        return result;
    }
    result = unlinkat(dir, file.c_str(), 0) == 0 ? RESULT_SUCCESS : resultFromErrno(errno);
    close(dir);
    return result;
}

u32 removeUnusableObject(const std::string& file, u32 size, bool (*usable)(int fd), u32* outRemoved) {
    *outRemoved = 0;
    u32 result = KESTA_ERR_GENERAL;
    int dir = openFolder(&result);
    if (dir < 0) {
        return result;
    }
    struct stat st;
    if (fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        result = errno == ENOENT ? RESULT_SUCCESS : resultFromErrno(errno);
    } else if (!S_ISREG(st.st_mode)) {
        result = KESTA_ERR_BAD_LENGTH;  // no crash leaves a link or a folder: the operator's to clear
    } else if (!trustedOwner(st)) {
        result = KESTA_ERR_ACCESS_DENIED;
    } else if (usableObject(dir, file, st, size, usable)) {
        result = RESULT_SUCCESS;
    } else if (unlinkat(dir, file.c_str(), 0) == 0) {
        *outRemoved = 1;
        result = RESULT_SUCCESS;
    } else {
        result = errno == ENOENT ? RESULT_SUCCESS : resultFromErrno(errno);
    }
    close(dir);
    return result;
}

}  // namespace kesta
