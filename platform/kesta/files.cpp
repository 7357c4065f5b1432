// Read-only files behind 8-byte handles: id is a slot number + 1, serial tells a stale handle from
// the slot's later occupant. Short reads are served from a read-ahead buffer of the slot, as stdio
// does, so a reader that takes one byte per call costs one system call per buffer; long reads (song
// fills) go straight into the caller's memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "kesta_internal.h"

namespace {

constexpr u32 READ_AHEAD_BYTES = 4096;
constexpr u32 BUFFERED_READ_MAX = 512;   // reads up to this many bytes go through the read-ahead

struct FileSlot {
    bool used = false;   // guarded by fileTableLock: the slot is taken by an open handle
    // Held for every use of the slot's file, so that reads, seeks and the close of one handle never
    // overlap; guards the fields below.
    std::mutex lock;
    int fd = -1;         // -1: not open
    u32 serial = 0;      // bumped at every open of the slot
    u32 next = 0;        // the read-ahead holds bytes [next, end) of aheadBuffer: they come next
    u32 end = 0;
    std::unique_ptr<char[]> aheadBuffer;   // allocated at the first short read
};

// The slots; guarded by fileTableLock. Slots never move or go away once made, so a slot found
// under the table lock stays valid after it.
std::mutex fileTableLock;
std::vector<std::unique_ptr<FileSlot>>& fileTable =
    *new std::vector<std::unique_ptr<FileSlot>>;   // never destroyed, as it may be in use at exit

// The slot of an open handle, held locked while this lives; false when the handle is not open.
class OpenSlot {
public:
    explicit OpenSlot(OsFile file) {
        FileSlot* slot = nullptr;
        {
            std::lock_guard<std::mutex> table(fileTableLock);
            if (file.id != 0 && file.id <= fileTable.size()) {
                slot = fileTable[file.id - 1].get();
            }
        }
        if (slot == nullptr) {
            return;
        }
        hold_ = std::unique_lock<std::mutex>(slot->lock);
        if (slot->fd >= 0 && slot->serial == file.serial) {
            slot_ = slot;
        } else {
            hold_.unlock();
        }
    }
    explicit operator bool() const { return slot_ != nullptr; }
    FileSlot* operator->() const { return slot_; }
    FileSlot& operator*() const { return *slot_; }

private:
    FileSlot* slot_ = nullptr;
    std::unique_lock<std::mutex> hold_;
};

// One read(2), restarted after a signal: bytes read, 0 at the end of the file, -1 on failure.
ssize_t readOnce(int fd, void* to, size_t count) {
    for (;;) {
        ssize_t n = read(fd, to, count);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

// Hands out up to `count` bytes of the read-ahead; the bytes handed out.
u32 takeAhead(FileSlot& slot, char* to, u32 count) {
    u32 take = slot.end - slot.next;
    if (take > count) {
        take = count;
    }
    if (take > 0) {
        std::memcpy(to, slot.aheadBuffer.get() + slot.next, take);
        slot.next += take;
    }
    return take;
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
    // O_NONBLOCK: a FIFO put in place of a song or playlist must not hang the opener. Only regular
    // files are kept: a FIFO, socket, device or folder is refused here, where a file name that
    // names no file belongs, rather than failing at every read.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return kesta::resultFromErrno(errno);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return KESTA_ERR_ACCESS_DENIED;
    }
    FileSlot* slot = nullptr;
    size_t index = 0;
    {
        std::lock_guard<std::mutex> table(fileTableLock);
        while (index < fileTable.size() && fileTable[index]->used) {
            ++index;
        }
        if (index == fileTable.size()) {
            fileTable.push_back(std::make_unique<FileSlot>());
        }
        slot = fileTable[index].get();
        slot->used = true;
    }
    std::lock_guard<std::mutex> hold(slot->lock);
    slot->fd = fd;
    slot->serial += 1;
    slot->next = 0;
    slot->end = 0;
    out->id = static_cast<u32>(index + 1);
    out->serial = slot->serial;
    return RESULT_SUCCESS;
}

u32 osReadFile(OsFile file, void* buffer, u32 count, u32* outRead, u32 /*timeout*/) {
    if (outRead != nullptr) {
        *outRead = 0;
    }
    if (outRead == nullptr || (buffer == nullptr && count > 0)) {
        return RESULT_INVALID_PARAMETER;
    }
    OpenSlot slot(file);
    if (!slot) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    char* to = static_cast<char*>(buffer);
    u32 total = takeAhead(*slot, to, count);
    while (total < count) {
        const u32 want = count - total;
        if (want <= BUFFERED_READ_MAX && !slot->aheadBuffer) {
            slot->aheadBuffer.reset(new (std::nothrow) char[READ_AHEAD_BYTES]);
        }
        const bool ahead = want <= BUFFERED_READ_MAX && slot->aheadBuffer;
        ssize_t n = ahead ? readOnce(slot->fd, slot->aheadBuffer.get(), READ_AHEAD_BYTES)
                          : readOnce(slot->fd, to + total, want);
        if (n < 0) {
            *outRead = total;
            return kesta::resultFromErrno(errno);
        }
        if (n == 0) {
            break;  // end of file; a later read tries the file again, which may have grown
        }
        if (ahead) {
            slot->next = 0;
            slot->end = static_cast<u32>(n);
            total += takeAhead(*slot, to + total, want);
        } else {
            total += static_cast<u32>(n);
        }
    }
    *outRead = total;
    return RESULT_SUCCESS;
}

u32 osSeekFile(OsFile file, s32 offset, u32 origin, u32* outPos) {
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin > 2) {
        return RESULT_INVALID_PARAMETER;
    }
    OpenSlot slot(file);
    if (!slot) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    off_t target = offset;
    if (origin == 1) {
        target -= slot->end - slot->next;   // the reader is behind the file's position by these
    }
    off_t pos = lseek(slot->fd, target, whence[origin]);
    if (pos < 0) {
        return kesta::resultFromErrno(errno);   // nothing moved: the read-ahead stays good
    }
    slot->next = 0;
    slot->end = 0;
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
    OpenSlot slot(file);
    if (!slot) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    struct stat st;
    if (fstat(slot->fd, &st) != 0) {
        return kesta::resultFromErrno(errno);
    }
    if (st.st_size > static_cast<off_t>(UINT32_MAX)) {
        return KESTA_ERR_BAD_LENGTH;
    }
    *outSize = static_cast<u32>(st.st_size);
    return RESULT_SUCCESS;
}

u32 osCloseFile(OsFile file) {
    FileSlot* closed = nullptr;
    {
        OpenSlot slot(file);
        if (!slot) {
            return KESTA_ERR_INVALID_HANDLE;
        }
        close(slot->fd);
        slot->fd = -1;
        slot->next = 0;
        slot->end = 0;
        closed = &*slot;
    }
    std::lock_guard<std::mutex> table(fileTableLock);
    closed->used = false;
    return RESULT_SUCCESS;
}
