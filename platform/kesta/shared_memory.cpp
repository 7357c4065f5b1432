// osShareMemory and friends: POSIX shared-memory objects in /dev/shm.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "kesta_internal.h"

u32 osShareMemory(const char* name, u32 size, void** out) {
    if (out == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    *out = nullptr;
    if (!kesta::validObjectName(name) || size == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    return kesta::openSharedObject(kesta::shmObjectPath("", name), size, nullptr, out);
}

u32 osUnshareMemory(void* block, u32 size) {
    if (block == nullptr || size == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    if (munmap(block, size) != 0) {
        return kesta::resultFromErrno(errno);
    }
    return RESULT_SUCCESS;
}

u32 osRemoveSharedMemory(const char* name) {
    if (!kesta::validObjectName(name)) {
        return RESULT_INVALID_PARAMETER;
    }
    if (unlink(kesta::shmObjectPath("", name).c_str()) != 0) {
        return kesta::resultFromErrno(errno);
    }
    return RESULT_SUCCESS;
}
