// Declarations shared by the sources of libkesta; not part of its interface.
#pragma once
#include <sys/types.h>

#include <string>

#include "kesta/kesta.h"

namespace kesta {

// The layer's result for a failed system call's errno. The one place where errno values become
// results.
u32 resultFromErrno(int err);

// Folder of the POSIX shared-memory objects (where shm_open keeps them on Linux).
constexpr const char* SHM_DIR = "/dev/shm";
// The group of the objects in SHM_DIR, unless QX_SHM_GROUP names another ("" for none).
constexpr const char* SHM_DEFAULT_GROUP = "qovamp";

// True when `name` can name a shared-memory object or semaphore: not empty after one optional
// leading '/', no further '/', not "." or "..", and short enough for a file name.
bool validObjectName(const char* name);

// Full path in SHM_DIR of the object `prefix` + name (leading '/' of name dropped).
std::string shmObjectPath(const char* prefix, const char* name);

// Opens the object at `path` for reading and writing, creating it when absent. A new object is set
// up completely before it becomes visible under `path`: created under a private name with mode
// 0660 (whatever the umask), `size` bytes zero-filled, handed to `init` (given the mapped bytes)
// and then linked into place, so a racing process sees either no object or a finished one.
// An existing object of another size is refused with KESTA_ERR_BAD_LENGTH and nothing is mapped.
// 0 and *outMap (a shared mapping of `size` bytes) on success.
u32 openSharedObject(const std::string& path, u32 size, void (*init)(void* map), void** outMap);

// The process state of osGetProcessState, read from the process table at `procDir` (normally
// "/proc") and leaving out the process `self`.
u32 processStateIn(const char* procDir, const char* name, pid_t self, u32* outState);

}  // namespace kesta
