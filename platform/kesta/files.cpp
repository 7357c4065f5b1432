// Read-only files behind 8-byte handles: id is a slot number + 1, serial tells a stale handle from
// the slot's later occupant.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "kesta_internal.h"

namespace {

struct FileSlot {
    int fd = -1;     // -1: free
    u32 serial = 0;  // bumped at every open of the slot
};

// Open files; guarded by fileTableLock. A descriptor is used outside the lock: a handle is used by
// one thread at a time, as with any file handle.
std::mutex fileTableLock;
std::vector<FileSlot>& fileTable =
    *new std::vector<FileSlot>;  // never destroyed, as it may be in use at exit

// The descriptor of an open handle, -1 when the handle is not open.
int fdOf(OsFile file) {
    std::lock_guard<std::mutex> lock(fileTableLock);
    if (file.id == 0 || file.id > fileTable.size()) {
        return -1;
    }
    const FileSlot& slot = fileTable[file.id - 1];
    return slot.serial == file.serial ? slot.fd : -1;
}

}  // namespace

u32 osOpenFile(const char* path, const char* mode, OsFile* out) {
    if (out == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    out->id = 0;
    out->serial = 0;
    if (path == nullptr || path[0] == '\0' || mode == nullptr ||
        (strcmp(mode, "r") != 0 && strcmp(mode, "rb") != 0)) {
        return RESULT_INVALID_PARAMETER;
    }
    // O_NONBLOCK: a FIFO put in place of a song or playlist must not hang the opener. FIFOs, sockets
    // and devices are then refused; for files the flag changes nothing, and a folder opens but
    // cannot be read.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return kesta::resultFromErrno(errno);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        close(fd);
        return KESTA_ERR_ACCESS_DENIED;
    }
    std::lock_guard<std::mutex> lock(fileTableLock);
    size_t index = 0;
    while (index < fileTable.size() && fileTable[index].fd >= 0) {
        ++index;
    }
    if (index == fileTable.size()) {
        fileTable.emplace_back();
    }
    FileSlot& slot = fileTable[index];
    slot.fd = fd;
    slot.serial += 1;
    out->id = static_cast<u32>(index + 1);
    out->serial = slot.serial;
    return RESULT_SUCCESS;
}

u32 osReadFile(OsFile file, void* buffer, u32 count, u32* outRead, u32 /*timeout*/) {
    if (outRead != nullptr) {
        *outRead = 0;
    }
    if (outRead == nullptr || (buffer == nullptr && count > 0)) {
        return RESULT_INVALID_PARAMETER;
    }
    int fd = fdOf(file);
    if (fd < 0) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    u32 total = 0;
    while (total < count) {
        ssize_t n = read(fd, static_cast<char*>(buffer) + total, count - total);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *outRead = total;
            return kesta::resultFromErrno(errno);
        }
        if (n == 0) {
            break;  // end of file
        }
        total += static_cast<u32>(n);
    }
    *outRead = total;
    return RESULT_SUCCESS;
}

u32 osSeekFile(OsFile file, s32 offset, u32 origin, u32* outPos) {
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin > 2) {
        return RESULT_INVALID_PARAMETER;
    }
    int fd = fdOf(file);
    if (fd < 0) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    off_t pos = lseek(fd, offset, whence[origin]);
    if (pos < 0) {
        return kesta::resultFromErrno(errno);
    }
    if (pos > static_cast<off_t>(UINT32_MAX)) {
        return RESULT_INVALID_PARAMETER;
    }
    if (outPos != nullptr) {
        *outPos = static_cast<u32>(pos);
    }
    return RESULT_SUCCESS;
}

u32 osQueryFileSize(OsFile file, u32* outSize) {
    if (outSize == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    int fd = fdOf(file);
    if (fd < 0) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return kesta::resultFromErrno(errno);
    }
    if (st.st_size > static_cast<off_t>(UINT32_MAX)) {
        return KESTA_ERR_BAD_LENGTH;
    }
    *outSize = static_cast<u32>(st.st_size);
    return RESULT_SUCCESS;
}

u32 osCloseFile(OsFile file) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(fileTableLock);
        if (file.id == 0 || file.id > fileTable.size() ||
            fileTable[file.id - 1].serial != file.serial || fileTable[file.id - 1].fd < 0) {
            return KESTA_ERR_INVALID_HANDLE;
        }
        fd = fileTable[file.id - 1].fd;
        fileTable[file.id - 1].fd = -1;
    }
    close(fd);
    return RESULT_SUCCESS;
}
