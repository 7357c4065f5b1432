// Declarations shared by the sources of libkesta; not part of its interface.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "kesta/kesta.h"

namespace kesta {

// The layer's result for a failed system call's errno. The one place where errno values become
// results.
u32 resultFromErrno(int err);

// The folder of the named objects (shared memory and semaphores) unless QX_SHM_DIR names another:
// only root, the objects' owner and the objects' group may make entries in it, so no other user
// can take a name first.
constexpr const char* SHM_DEFAULT_DIR = "/run/qx/shm";
// The group of the objects, unless QX_SHM_GROUP names another ("" for none).
constexpr const char* SHM_DEFAULT_GROUP = "qovamp";

// The group that every object belongs to (QX_SHM_GROUP, default "qovamp"), so that the service
// user and the operators in the group share them. false when that group does not exist (a machine
// without the package) or QX_SHM_GROUP is empty: objects then keep their creator's group, and only
// root's and the caller's own are used.
bool objectGroup(gid_t* out);

// True when `name` can name a shared-memory object or semaphore: not empty after one optional
// leading '/', no further '/', not "." or "..", and short enough for a file name.
bool validObjectName(const char* name);

// The file name in the objects' folder of the object `prefix` + name (leading '/' of name dropped).
std::string objectFileName(const char* prefix, const char* name);

// Opens the object `file` of the objects' folder for reading and writing, creating it when absent.
// A new object is set up completely before it becomes visible under its name: created under a
// private name with mode 0660 (whatever the umask), `size` bytes zero-filled and allocated, handed
// to `init` (given the mapped bytes) and then linked into place, so a racing process sees either no
// object or a finished one. An existing object is used only when it is a regular file of `size`
// bytes (else KESTA_ERR_BAD_LENGTH) that belongs to root, the caller or the objects' group and that
// others may not write (else KESTA_ERR_ACCESS_DENIED). 0 and *outMap (a shared mapping of `size`
// bytes, kept at its size by the guard below) on success.
u32 openSharedObject(const std::string& file, u32 size, void (*init)(void* map), void** outMap);
// Removes the object `file` of the objects' folder.
u32 removeSharedObject(const std::string& file);
// Removes the object `file` when it cannot be used: not `size` bytes, writable by others, not
// writable by the caller, with holes, or refused by `usable` (given its open descriptor; may be
// null). Only an object of root, the caller or the objects' group is removed. 0 when none is left that cannot be used (*outRemoved 1 when
// one was removed); KESTA_ERR_BAD_LENGTH for something other than a regular file and
// KESTA_ERR_ACCESS_DENIED for an object of anybody else, both left in place.
u32 removeUnusableObject(const std::string& file, u32 size, bool (*usable)(int fd), u32* outRemoved);

// ---- The guard of the mappings of named objects ----
// Another process that may write an object may also cut it short, and an access to a page past
// the object's end raises SIGBUS. The guard keeps each mapping's descriptor: a SIGBUS inside a
// guarded mapping gives the object its size back (the lost part reads 0) and the access goes on.

// Guards `map` (`size` bytes of the object open as `fd`); the guard owns fd from here on. False,
// and nothing kept, when no more mappings can be guarded.
bool guardMapping(void* map, u32 size, int fd);
// Unmaps a guarded mapping and closes its descriptor; KESTA_ERR_INVALID_HANDLE when `map` is not
// one of `size` bytes.
u32 releaseMapping(void* map, u32 size);
// True when an object of `size` bytes (described by st) lacks some of its pages: a hole punched
// into it, whose next access would need room the file system may no longer have.
bool hasHoles(const struct stat& st, u32 size);
// See osCheckSharedMemory.
u32 checkMapping(void* map, u32 size, u32* outCut);
// Gives the object open as `fd` its size back when it is shorter, allocating the pages of that
// size: true when the object has them afterwards, whoever gave the size back. False when it cannot
// be grown or allocated. Safe inside a signal handler.
bool restoreObjectSize(int fd, u32 size);

// The process state of osGetProcessState, read from the process table at `procDir` (normally
// "/proc") and leaving out the process `self`. Only processes that could attach the named objects
// count: those of root, of the caller's user or (with a group) of the objects' group.
u32 processStateIn(const char* procDir, const char* name, pid_t self, u32* outState);

}  // namespace kesta
