// Named objects in /dev/shm, created so that no process ever maps one half made.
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

// Makes private temporary names unique within the process.
std::atomic<u32> tempCounter{0};

// The group that every object belongs to (QX_SHM_GROUP, default "qovamp"), so that the service
// user and the operators in the group share them. false when that group does not exist (a machine
// without the package): objects then keep their creator's group.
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

// /dev/shm is open to everybody: an object that neither root, nor this process's user, nor a
// member of the objects' group could have made is somebody else's and not to be trusted.
bool trustedOwner(const struct stat& st) {
    gid_t gid;
    if (!objectGroup(&gid)) {
        return true;
    }
    return st.st_uid == 0 || st.st_uid == geteuid() || st.st_gid == gid;
}

// Maps an open object that must be `size` bytes long; closes fd in every case.
u32 mapExisting(int fd, u32 size, void** outMap) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return resultFromErrno(err);
    }
    if (!trustedOwner(st)) {
        close(fd);
        return KESTA_ERR_ACCESS_DENIED;
    }
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(size)) {
        close(fd);
        return KESTA_ERR_BAD_LENGTH;
    }
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int err = errno;
    close(fd);
    if (map == MAP_FAILED) {
        return resultFromErrno(err);
    }
    *outMap = map;
    return RESULT_SUCCESS;
}

// Creates the object under a private name, sets it up and links it to `path`. EEXIST in *outErrno
// when another process created `path` first.
u32 createNew(const std::string& path, u32 size, void (*init)(void*), void** outMap,
              int* outErrno) {
    std::string temp = std::string(SHM_DIR) + "/.qxnew." + std::to_string(getpid()) + "." +
                       std::to_string(tempCounter.fetch_add(1));
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) {
        *outErrno = errno;
        return resultFromErrno(errno);
    }
    // The umask may have taken group bits away; the object is meant for the group as well. A
    // creator outside the group cannot hand it over, and an object that the group's service could
    // not open would only block it: such a creator makes none.
    // The service's own group needs no chown, which its unit does not allow.
    gid_t gid;
    struct stat st;
    bool toGroup = objectGroup(&gid) && (fstat(fd, &st) != 0 || st.st_gid != gid);
    void* map = MAP_FAILED;
    if (toGroup && fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
        errno = EACCES;
    } else if (fchmod(fd, 0660) == 0 && ftruncate(fd, size) == 0) {
        map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    int err = errno;
    close(fd);
    if (map == MAP_FAILED) {
        unlink(temp.c_str());
        *outErrno = err;
        return resultFromErrno(err);
    }
    if (init != nullptr) {
        init(map);
    }
    int linked = link(temp.c_str(), path.c_str());
    err = errno;
    unlink(temp.c_str());
    if (linked != 0) {
        munmap(map, size);
        *outErrno = err;
        return resultFromErrno(err);
    }
    *outMap = map;
    return RESULT_SUCCESS;
}

}  // namespace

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

std::string shmObjectPath(const char* prefix, const char* name) {
    if (name[0] == '/') {
        ++name;
    }
    return std::string(SHM_DIR) + "/" + prefix + name;
}

u32 openSharedObject(const std::string& path, u32 size, void (*init)(void* map), void** outMap) {
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            return mapExisting(fd, size, outMap);
        }
        if (errno != ENOENT) {
            return resultFromErrno(errno);
        }
        int err = 0;
        u32 result = createNew(path, size, init, outMap, &err);
        if (result == RESULT_SUCCESS || err != EEXIST) {
            return result;
        }
        // Another process linked its object first: open that one.
    }
    return KESTA_ERR_GENERAL;
}

}  // namespace kesta
