// The guard of the mappings of named objects: a SIGBUS raised by an access past the end of an
// object that another process cut short gives the object its size back, and the access goes on.
// Where the object cannot have its page back (its file system is full), the page becomes private
// memory of the process until a later check can restore the object.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "kesta_internal.h"

namespace kesta {

namespace {

constexpr int GUARDED_MAX = 64;

// One guarded mapping. `start` is written last when a slot is taken and first when it is freed,
// so the signal handler, which reads the slots without a lock, never matches a half-made slot.
struct Guarded {
    std::atomic<uintptr_t> start{0};  // 0: a free slot
    std::atomic<u32> size{0};
    std::atomic<int> fd{-1};
    std::atomic<u32> cut{0};  // 1: the handler gave the object its size back since the last check
    std::atomic<u32> lost{0};  // 1: the handler put private pages over pages it could not restore
};

Guarded guarded[GUARDED_MAX];
std::mutex slotsLock;  // taking and freeing slots; the handler does without it
struct sigaction previousAction;
std::once_flag handlerInstalled;
uintptr_t pageSize = 4096;  // read once before the handler is installed

// What the process did with SIGBUS before the guard: for a SIGBUS that is none of the guard's.
void passOn(int signal, siginfo_t* info, void* context) {
    if ((previousAction.sa_flags & SA_SIGINFO) != 0 && previousAction.sa_sigaction != nullptr) {
        previousAction.sa_sigaction(signal, info, context);
        return;
    }
    if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
        previousAction.sa_handler(signal);
        return;
    }
    // The default action: a fault repeats once the handler returns, a signal sent is sent again.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    if (info == nullptr || info->si_code <= 0) {
        raise(SIGBUS);
    }
}

void onBus(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const uintptr_t at = info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    for (Guarded& g : guarded) {
        const uintptr_t start = g.start.load(std::memory_order_acquire);
        const u32 size = g.size.load(std::memory_order_relaxed);
        if (start != 0 && at >= start && at - start < size) {
            // An access past the object's end; a memory error (BUS_MCEERR_*) would fault again
            // however often the access went on, and goes to the previous handler.
            if (info->si_code != BUS_ADRERR) {
                break;
            }
            if (restoreObjectSize(g.fd.load(std::memory_order_relaxed), size)) {
                g.cut.store(1, std::memory_order_release);
            } else if (mmap(reinterpret_cast<void*>(at & ~(pageSize - 1)), pageSize,
                            PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                            0) != MAP_FAILED) {
                // No room for the page (or for the object's size): a zero page of our own lets the
                // access go on; checkMapping maps the object again once it has its pages.
                g.lost.store(1, std::memory_order_release);
            } else {
                break;
            }
            errno = savedErrno;
            return;
        }
    }
    errno = savedErrno;
    passOn(signal, info, context);
}

void installHandler() {
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) {
        pageSize = static_cast<uintptr_t>(page);
    }
    struct sigaction action {};
    action.sa_sigaction = onBus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previousAction);
}

Guarded* findSlot(void* map, u32 size) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(map);
    for (Guarded& g : guarded) {
        if (start != 0 && g.start.load() == start && g.size.load() == size) {
            return &g;
        }
    }
    return nullptr;
}

}  // namespace

bool restoreObjectSize(int fd, u32 size) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        return false;
    }
    // Also when another process gave the size back between the fault and this look: the access
    // then goes on, and the pages of that size are allocated, so that it cannot fault again.
    if (fallocate(fd, 0, 0, size) == 0) {
        return true;
    }
    return errno == EOPNOTSUPP && st.st_size < static_cast<off_t>(size) && ftruncate(fd, size) == 0;
}

bool guardMapping(void* map, u32 size, int fd) {
    std::call_once(handlerInstalled, installHandler);
    std::lock_guard<std::mutex> hold(slotsLock);
    for (Guarded& g : guarded) {
        if (g.start.load() == 0) {
            g.size.store(size);
            g.fd.store(fd);
            g.cut.store(0);
            g.lost.store(0);
            g.start.store(reinterpret_cast<uintptr_t>(map), std::memory_order_release);
            return true;
        }
    }
    return false;
}

u32 releaseMapping(void* map, u32 size) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> hold(slotsLock);
        Guarded* g = findSlot(map, size);
        if (g == nullptr) {
            return KESTA_ERR_INVALID_HANDLE;
        }
        g->start.store(0, std::memory_order_release);
        fd = g->fd.exchange(-1);
    }
    const int unmapped = munmap(map, size);
    const int err = errno;
    close(fd);
    return unmapped == 0 ? RESULT_SUCCESS : resultFromErrno(err);
}

bool hasHoles(const struct stat& st, u32 size) {
    return st.st_blocks * 512 < static_cast<blkcnt_t>(size);
}

namespace {

// Maps the object (which has all its pages again) over the mapping, keeping what the mapping
// holds now: the pages that had become private carry the process's writes since.
bool mapObjectAgain(void* map, u32 size, int fd) {
    std::vector<u8> copy(static_cast<const u8*>(map), static_cast<const u8*>(map) + size);
    if (mmap(map, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        return false;
    }
    std::memcpy(map, copy.data(), size);
    return true;
}

}  // namespace

u32 checkMapping(void* map, u32 size, u32* outCut) {
    std::lock_guard<std::mutex> hold(slotsLock);
    Guarded* g = findSlot(map, size);
    if (g == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    const int fd = g->fd.load();
    u32 cut = g->cut.exchange(0, std::memory_order_acquire);
    bool altered = cut != 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return resultFromErrno(errno);
    }
    if (st.st_size < static_cast<off_t>(size) || hasHoles(st, size)) {
        // A cut or a punched hole: what it took reads 0, and the pages are allocated again so
        // that no later access can fault for want of room.
        if (!restoreObjectSize(fd, size)) {
            const int err = errno;
            *outCut = g->lost.load() != 0 ? 1 : 0;
            return *outCut != 0 ? static_cast<u32>(KESTA_ERR_PRIVATE) : resultFromErrno(err);
        }
        cut = 1;
        altered = true;
    } else if (st.st_size > static_cast<off_t>(size)) {
        if (ftruncate(fd, size) != 0) {
            return resultFromErrno(errno);
        }
        altered = true;
    }
    if (g->lost.exchange(0, std::memory_order_acquire) != 0) {
        // The object has its pages again: the mapping is the object's once more.
        if (!restoreObjectSize(fd, size) || !mapObjectAgain(map, size, fd)) {
            g->lost.store(1);
            *outCut = 1;
            return KESTA_ERR_PRIVATE;
        }
        cut = 1;
        altered = true;
    }
    *outCut = cut;
    return altered ? static_cast<u32>(KESTA_ERR_ALTERED) : static_cast<u32>(RESULT_SUCCESS);
}

}  // namespace kesta
