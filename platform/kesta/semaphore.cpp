// Named semaphores: a robust, process-shared, error-checking pthread mutex in a small shared-memory
// object "qxsem.<name>" of the objects' folder. The kernel's robust-futex list hands a mutex whose holder died to
// the next requester with EOWNERDEAD.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kesta_internal.h"

namespace {

constexpr const char* SEM_OBJECT_PREFIX = "qxsem.";
constexpr u32 BLOCK_MAGIC = 0x51584D31;  // "QXM1": the block was set up by this layer
// A request's wait counts in units of 10 ms. The semaphore is held for microseconds, but on a
// loaded (virtual) machine its holder can be stalled for tens of milliseconds between taking and
// giving it back; a wait of 10 ms would then give up, and lose the caller's post, while the
// semaphore is about to be free.
constexpr uint64_t WAIT_UNIT_MS = 10;

// The shared object. Set up completely before it becomes visible under its name.
struct SemaphoreBlock {
    u32 magic;  // BLOCK_MAGIC
    u32 reserved;
    pthread_mutex_t mutex;  // robust, process-shared, error-checking
};

// This process's use of one named semaphore. The mapping lives as long as any operation uses it.
struct Semaphore {
    std::string name;
    SemaphoreBlock* block = nullptr;
    std::atomic<pid_t> holder{0};  // thread of this process that holds the mutex, 0: none here

    ~Semaphore() {
        if (block != nullptr) {
            kesta::releaseMapping(block, sizeof(SemaphoreBlock));
        }
    }
};

// The process's open semaphores by id; guarded by semaphoreTableLock.
std::mutex semaphoreTableLock;
// Never destroyed: another thread may still use it while the process exits.
std::map<u32, std::shared_ptr<Semaphore>>& semaphoreTable =
    *new std::map<u32, std::shared_ptr<Semaphore>>;
u32 nextSemaphoreId = 1;

void initBlock(void* map) {
    auto* block = static_cast<SemaphoreBlock*>(map);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&block->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    block->magic = BLOCK_MAGIC;
}

// The object's file name in the objects' folder.
std::string objectOf(const char* name) { return kesta::objectFileName(SEM_OBJECT_PREFIX, name); }

// True when the open object holds a semaphore set up by this layer.
bool setUpByThisLayer(int fd) {
    u32 magic = 0;
    return pread(fd, &magic, sizeof magic, offsetof(SemaphoreBlock, magic)) == sizeof magic &&
           magic == BLOCK_MAGIC;
}

std::shared_ptr<Semaphore> findById(u32 id) {
    std::lock_guard<std::mutex> lock(semaphoreTableLock);
    auto it = semaphoreTable.find(id);
    return it == semaphoreTable.end() ? nullptr : it->second;
}

// The id of the open semaphore `name`, 0 when not open; caller holds semaphoreTableLock.
u32 idByNameLocked(const std::string& name) {
    for (const auto& [id, sem] : semaphoreTable) {
        if (sem->name == name) {
            return id;
        }
    }
    return 0;
}

// The monotonic clock, immune to changes of the wall-clock time. ThreadSanitizer does not know
// pthread_mutex_clocklock, so its builds wait on the wall clock with pthread_mutex_timedlock.
#if defined(__SANITIZE_THREAD__)
constexpr clockid_t WAIT_CLOCK = CLOCK_REALTIME;
int lockUntil(pthread_mutex_t* mutex, const timespec* deadline) {
    return pthread_mutex_timedlock(mutex, deadline);
}
#else
constexpr clockid_t WAIT_CLOCK = CLOCK_MONOTONIC;
int lockUntil(pthread_mutex_t* mutex, const timespec* deadline) {
    return pthread_mutex_clocklock(mutex, WAIT_CLOCK, deadline);
}
#endif

timespec deadlineAfter(uint64_t waitMs) {
    timespec ts;
    clock_gettime(WAIT_CLOCK, &ts);
    ts.tv_sec += static_cast<time_t>(waitMs / 1000);
    ts.tv_nsec += static_cast<long>(waitMs % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

}  // namespace

u32 osCreateSemaphore(const char* name, u32 initial, u32* outId) {
    if (outId == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    *outId = 0;
    if (!kesta::validObjectName(name) || initial != 0) {
        return RESULT_INVALID_PARAMETER;
    }
    std::string key = name[0] == '/' ? name + 1 : name;
    std::lock_guard<std::mutex> lock(semaphoreTableLock);
    if (u32 existing = idByNameLocked(key); existing != 0) {
        *outId = existing;
        return RESULT_SUCCESS;
    }
    void* map = nullptr;
    u32 result = kesta::openSharedObject(objectOf(name), sizeof(SemaphoreBlock), initBlock, &map);
    if (result != RESULT_SUCCESS) {
        return result;
    }
    auto sem = std::make_shared<Semaphore>();
    sem->name = key;
    sem->block = static_cast<SemaphoreBlock*>(map);
    if (sem->block->magic != BLOCK_MAGIC) {
        return KESTA_ERR_BAD_LENGTH;  // an object of that name that is not one of ours
    }
    u32 id = nextSemaphoreId++;
    if (nextSemaphoreId == 0) {
        nextSemaphoreId = 1;
    }
    semaphoreTable[id] = sem;
    *outId = id;
    return RESULT_SUCCESS;
}

u32 osRequestSemaphore(u32 id, u32 wait) {
    std::shared_ptr<Semaphore> sem = findById(id);
    if (sem == nullptr) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    pthread_mutex_t* mutex = &sem->block->mutex;
    int rc;
    if (wait == KESTA_WAIT_FOREVER) {
        rc = pthread_mutex_lock(mutex);
    } else {
        timespec deadline = deadlineAfter(wait * WAIT_UNIT_MS);
        rc = lockUntil(mutex, &deadline);
    }
    switch (rc) {
        case 0:
            sem->holder.store(gettid());
            return RESULT_SUCCESS;
        case EOWNERDEAD:
            // The previous holder died inside; whatever it guarded is the caller's to check.
            pthread_mutex_consistent(mutex);
            sem->holder.store(gettid());
            return RESULT_ABANDONED;
        case ETIMEDOUT:
            return RESULT_WAIT_TIMEOUT;
        default:  // EDEADLK (the caller holds it already), ENOTRECOVERABLE, ...
            return RESULT_WAIT_FAILED;
    }
}

u32 osReleaseSemaphore(u32 id) {
    std::shared_ptr<Semaphore> sem = findById(id);
    if (sem == nullptr) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    pid_t self = gettid();
    if (sem->holder.load() != self) {
        return KESTA_ERR_NOT_OWNER;
    }
    sem->holder.store(0);
    if (pthread_mutex_unlock(&sem->block->mutex) != 0) {
        sem->holder.store(self);
        return KESTA_ERR_NOT_OWNER;
    }
    return RESULT_SUCCESS;
}

u32 osCleanUpSemaphore(const char* name) {
    if (!kesta::validObjectName(name)) {
        return RESULT_INVALID_PARAMETER;
    }
    std::string key = name[0] == '/' ? name + 1 : name;
    std::shared_ptr<Semaphore> sem;
    {
        std::lock_guard<std::mutex> lock(semaphoreTableLock);
        u32 id = idByNameLocked(key);
        if (id == 0) {
            return KESTA_ERR_NOT_FOUND;
        }
        sem = semaphoreTable[id];
        pid_t holder = sem->holder.load();
        if (holder != 0 && holder != gettid()) {
            // Another thread of this process holds it; unmapping under it would break its unlock.
            return KESTA_ERR_NOT_OWNER;
        }
        semaphoreTable.erase(id);
    }
    // A held robust mutex stays linked in the thread's robust list: let it go before unmapping.
    if (sem->holder.load() == gettid()) {
        sem->holder.store(0);
        pthread_mutex_unlock(&sem->block->mutex);
    }
    return RESULT_SUCCESS;
}

u32 osRemoveSemaphore(const char* name) {
    if (!kesta::validObjectName(name)) {
        return RESULT_INVALID_PARAMETER;
    }
    return kesta::removeSharedObject(objectOf(name));
}

u32 osRemoveUnusableSemaphore(const char* name, u32* outRemoved) {
    if (outRemoved == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    *outRemoved = 0;
    if (!kesta::validObjectName(name)) {
        return RESULT_INVALID_PARAMETER;
    }
    return kesta::removeUnusableObject(objectOf(name), sizeof(SemaphoreBlock), setUpByThisLayer,
                                       outRemoved);
}
