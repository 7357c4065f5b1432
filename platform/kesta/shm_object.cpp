// Named objects in /dev/shm, created so that no process ever maps one half made.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "kesta_internal.h"

namespace kesta {

namespace {

constexpr size_t kMaxNameLength = 200;  // leaves room for prefixes within NAME_MAX
constexpr int kCreateAttempts = 8;      // an object may be removed between our open and create

// Makes private temporary names unique within the process.
std::atomic<u32> tempCounter{0};

// Maps an open object that must be `size` bytes long; closes fd in every case.
u32 mapExisting(int fd, u32 size, void** outMap) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return resultFromErrno(err);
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
    std::string temp = std::string(kShmDir) + "/.qxnew." + std::to_string(getpid()) + "." +
                       std::to_string(tempCounter.fetch_add(1));
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) {
        *outErrno = errno;
        return resultFromErrno(errno);
    }
    // The umask may have taken group bits away; the object is meant for the group as well.
    void* map = MAP_FAILED;
    if (fchmod(fd, 0660) == 0 && ftruncate(fd, size) == 0) {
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
    size_t length = strnlen(name, kMaxNameLength + 1);
    if (length == 0 || length > kMaxNameLength || strchr(name, '/') != nullptr) {
        return false;
    }
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

std::string shmObjectPath(const char* prefix, const char* name) {
    if (name[0] == '/') {
        ++name;
    }
    return std::string(kShmDir) + "/" + prefix + name;
}

u32 openSharedObject(const std::string& path, u32 size, void (*init)(void* map), void** outMap) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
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
