// libkesta: the controller's OS-abstraction library, written here for Linux.
//
// Every operation returns a 32-bit result: 0 for success, otherwise one of the codes of
// qxresult.h or of the KESTA_ERR_ list below. Only this layer includes the POSIX headers for these
// jobs; callers see plain records and handles.
#pragma once
#include "qxresult.h"
#include "qxtypes.h"

// Results of this layer beyond those of qxresult.h. An errno is turned into one of these in one
// place of the layer.
enum : u32 {
    KESTA_ERR_NOT_FOUND = 2,        // no such file, object, host or process table
    KESTA_ERR_ACCESS_DENIED = 5,    // the system refused access
    KESTA_ERR_INVALID_HANDLE = 6,   // a handle, id or socket that is not open
    KESTA_ERR_NO_MEMORY = 8,        // memory or another resource could not be had
    KESTA_ERR_BAD_LENGTH = 24,      // a shared-memory object exists with another size
    KESTA_ERR_GENERAL = 31,         // any other system failure
    KESTA_ERR_NOT_OWNER = 288,      // a semaphore released by a thread that does not hold it
    KESTA_ERR_ALTERED = 1006,       // another process changed a shared object's size; set back
    KESTA_ERR_PRIVATE = 1007,       // a shared object lost pages it cannot have back: see below
};

// Special argument and result values of the operations below.
enum : u32 {
    KESTA_WAIT_FOREVER = 0xFFFFFFFF,   // osRequestSemaphore: wait without limit
    KESTA_FAMILY_IPV4 = 2,             // osTCPSocket family; OsHostEntry.addrType
    KESTA_TYPE_DATAGRAM = 2,           // osTCPSocket type
    KESTA_SEEK_START = 0,              // osSeekFile origins
    KESTA_SEEK_CURRENT = 1,
    KESTA_SEEK_END = 2,
    KESTA_TASK_SELF = 0,               // the task argument: the calling thread
    KESTA_POLICY_NORMAL = 0,           // osSetTaskPolicy policies
    KESTA_POLICY_FIFO = 0x100,         // real-time FIFO scheduling
    KESTA_PRIORITY_MIN = 1,            // osSetTaskPriority range
    KESTA_PRIORITY_MAX = 99,
    KESTA_PROCESS_OTHER_RUNS = 1,      // osGetProcessState: another process of the name runs
    KESTA_PROCESS_ALONE = 2,           // osGetProcessState: no other process of the name runs
};

// Address form of the socket operations: port, zero and IPv4 address, all in network order.
struct SockAddr {
    u16 port;      // network order
    u16 zero;      // always 0
    u32 addr;      // IPv4 address, network order
};
static_assert(sizeof(SockAddr) == 8, "SockAddr crosses processes and the wire: 8 bytes");

// An open file. Passed by value; `id` is never 0 while the file is open, and callers store 0 there
// for "no file".
struct OsFile {
    u32 id;        // 0 = no file
    u32 serial;    // layer-private
};
static_assert(sizeof(OsFile) == 8, "file handle is 8 bytes");

// Result of osGetHostByName.
struct OsHostEntry {
    char name[256];     // official name, NUL-terminated
    u16 addrType;       // KESTA_FAMILY_IPV4
    u16 addrLength;     // bytes of each address (4 for IPv4)
    u8 firstAddr[16];   // the first address, network order; addrLength bytes are valid
};

// ---- Shared memory -------------------------------------------------------------------------
// Named objects (shared memory and semaphores) live in one folder: /run/qx/shm unless QX_SHM_DIR
// names another. Where the group QX_SHM_GROUP (default "qovamp") exists the folder belongs to it
// with mode 2770, and only root, the folder's owner and the group can make entries in it; without
// the group (none of that name, or QX_SHM_GROUP empty) only root and the owner can. A folder that
// others, or a group other than the objects', may write, or that belongs neither to root, nor to
// the caller, nor to the objects' group, is not used (KESTA_ERR_ACCESS_DENIED). A missing folder
// is made (with the folders above it) by a process that may, as the package's tmpfiles.d entry
// would make it.
// Every new object has mode 0660 and, with the group, belongs to it; a process that cannot give it
// to the group creates none. An existing object is used only when it belongs to root, the caller
// or (with the group) the group, and others may not write it; any other is refused with
// KESTA_ERR_ACCESS_DENIED.
// Another process that may write an object may also change its size. A mapping stays usable: an
// access past the end of an object cut short gives the object its size back (the part that was cut
// reads 0) instead of killing the process with SIGBUS, and osCheckSharedMemory sets any other size
// back. Where the object cannot have the page back (its file system is full, after a cut or a
// punched hole), the page becomes zero-filled memory of the process's own, and the access goes on;
// osCheckSharedMemory maps the object again once it has room. Other causes of SIGBUS go to what
// the process had installed before.

// Maps the named block of `size` bytes, creating it zero-filled when it does not exist. 0 and a
// non-null *out on success. An existing object of another size (or not a file) is refused with
// KESTA_ERR_BAD_LENGTH and nothing is mapped.
u32 osShareMemory(const char* name, u32 size, void** out);
// Unmaps a block mapped by osShareMemory with the same size.
u32 osUnshareMemory(void* block, u32 size);
// Removes the named object; mappings that exist stay valid until unmapped.
u32 osRemoveSharedMemory(const char* name);
// Removes the named object when osShareMemory could not use it as a block of `size` bytes
// (another size, writable by others, not writable by the caller, or with holes punched into it,
// whose pages a full file system could not give back) and it belongs to root, the caller or the
// objects' group, so that the next osShareMemory creates a new one. 0 when no such object is left
// (*outRemoved 1 when one was removed, 0 when there was none or it is usable);
// KESTA_ERR_BAD_LENGTH for a link or a folder and KESTA_ERR_ACCESS_DENIED for anybody else's
// object, both left in place.
u32 osRemoveUnusableSharedMemory(const char* name, u32 size, u32* outRemoved);
// Looks at the object behind a block mapped by osShareMemory and sets its size back when another
// process changed it. 0: unchanged since the last look. KESTA_ERR_ALTERED: its size had been
// changed and is right again; *outCut is 1 when it had been cut short or had a hole punched into
// it (here, or by an access since the last look), so that its content there was lost and now
// reads 0; a mapping that had run on memory of its own is the object's again, with what the
// process wrote meanwhile. KESTA_ERR_PRIVATE (*outCut 1): the object still cannot have its pages
// back, and the mapping keeps running, in part, on memory of the process's own. Mapping the object
// again copies the mapping's content: no other thread of the process may write into it meanwhile.
u32 osCheckSharedMemory(void* block, u32 size, u32* outCut);

// ---- Named semaphores ------------------------------------------------------------------------
// A named, process-shared and robust binary semaphore: a process that dies while holding it does not
// lock the others out. Its object lives in the folder of the shared-memory objects, as
// "qxsem.<name>", under the same rules.

// Creates or opens the named semaphore (free when created). `initial` must be 0. *outId is a
// non-zero id on success and 0 on failure; the result then gives the reason.
u32 osCreateSemaphore(const char* name, u32 initial, u32* outId);
// Waits at most `wait` units of 10 milliseconds (0: only tries; KESTA_WAIT_FOREVER: without limit)
// for the semaphore. 0: held. RESULT_ABANDONED (7): held, and the previous holder died holding it.
// RESULT_WAIT_TIMEOUT (258): not had in time. RESULT_WAIT_FAILED (4): the wait itself failed.
u32 osRequestSemaphore(u32 id, u32 wait);
// Releases the semaphore. Only the thread that holds it may: any other caller gets
// KESTA_ERR_NOT_OWNER and the semaphore stays held.
u32 osReleaseSemaphore(u32 id);
// Closes this process's use of the named semaphore. The semaphore itself lives on for the other
// processes that use it.
u32 osCleanUpSemaphore(const char* name);
// Removes the named semaphore's object: the next osCreateSemaphore creates a new one, while the
// processes that have it open keep using the old one until they close it.
u32 osRemoveSemaphore(const char* name);
// Removes the named semaphore's object when osCreateSemaphore could not use it (another size, not
// set up by this layer, writable by others) and it belongs to root, the caller or the objects'
// group. Results as osRemoveUnusableSharedMemory.
u32 osRemoveUnusableSemaphore(const char* name, u32* outRemoved);

// ---- Files -----------------------------------------------------------------------------------

// Opens a regular file for reading; `mode` is "r" or "rb". *out.id is non-zero on success. Anything
// else (FIFO, socket, device, folder) is refused with KESTA_ERR_ACCESS_DENIED, without waiting.
u32 osOpenFile(const char* path, const char* mode, OsFile* out);
// Reads up to `count` bytes. Success with *outRead < count means the end of the file was reached;
// a later read tries again, so bytes appended since are read. Reads of up to 512 bytes are served
// from a read-ahead of 4 KB, as stdio does; longer ones take what it holds, then read the file
// straight into `buffer`. `timeout` is accepted for the interface's sake; reads of regular files do
// not wait.
u32 osReadFile(OsFile file, void* buffer, u32 count, u32* outRead, u32 timeout);
// Moves the read position to `offset` from the start (origin KESTA_SEEK_START), the current
// position (KESTA_SEEK_CURRENT) or the end (KESTA_SEEK_END); *outPos, when given, receives the new
// position. The read-ahead is dropped, so reads after a seek see the file as it is then; a seek
// that fails moves nothing.
u32 osSeekFile(OsFile file, s32 offset, u32 origin, u32* outPos);
// The file's size in bytes.
u32 osQueryFileSize(OsFile file, u32* outSize);
// Closes the file; the handle must not be used again.
u32 osCloseFile(OsFile file);

// ---- UDP sockets and host look-up ------------------------------------------------------------
// Deliberate: the "TCP" in these names is the interface's own; every socket here is UDP.

// Prepares the network layer; called once per process before any socket operation.
u32 osTCPStartup(void);
// Opens a socket: KESTA_FAMILY_IPV4 and KESTA_TYPE_DATAGRAM only. *outSocket > 0 on success.
u32 osTCPSocket(u32 family, u32 type, s32* outSocket);
// Binds the socket to the address (port and address in network order; address 0 = any).
u32 osTCPBind(s32 socket, const SockAddr* addr);
// The address the socket is bound to, port and address in network order: after a bind to port 0,
// the port the system chose.
u32 osTCPGetLocalAddr(s32 socket, SockAddr* out);
// Sends one datagram to `to`; *outSent receives the bytes sent. Never waits: a datagram the
// socket's send queue has no room for fails (as one lost on the way would be lost).
u32 osTCPSendTo(s32 socket, const void* data, u32 length, u32 flags, const SockAddr* to, u32* outSent);
// Closes the socket.
u32 osTCPClose(s32 socket);
// Copies this host's name, NUL-terminated, into buffer of `size` bytes.
u32 osTCPGetHostName(char* buffer, u32 size);
// Looks the name up; the first IPv4 address goes to out->firstAddr in network order.
u32 osGetHostByName(const char* name, OsHostEntry* out);

// ---- Periodic timers -------------------------------------------------------------------------

// A timer callback; the two arguments are the timer id and the argument given at creation.
typedef void (*OsTimerCallback)(u32 timerId, u32 arg);

// Prepares the timer service for up to `maxTimers` timers; called once per process.
u32 osInitializeTimers(u32 maxTimers, u32 reserved1, u32 reserved2);
// Calls `callback` every `periodMs` milliseconds on one thread of the layer, at absolute deadlines
// on the monotonic clock: ticks never overlap, the long-run rate does not drift, and a late tick
// does not start a burst of catch-up ticks. *outId is non-zero on success, 0 on failure.
u32 osCreateTimerPeriodic(u32 periodMs, OsTimerCallback callback, u32 arg, u32* outId);
// Stops the timer. Returns only after a tick that is running has finished; no tick starts after.
// Must not be called from the timer's own callback (refused there with RESULT_INVALID_PARAMETER).
u32 osKillTimer(u32 id);

// ---- Tasks -----------------------------------------------------------------------------------

// Task KESTA_TASK_SELF (0) is the calling thread. KESTA_POLICY_FIFO asks for real-time FIFO
// scheduling, KESTA_POLICY_NORMAL for the normal policy. Where the system does not grant real-time
// scheduling, the thread keeps its policy, the call still succeeds and the layer says so once on
// standard error (osGetTaskPolicy tells). An unknown task or policy fails
// with RESULT_INVALID_PARAMETER.
u32 osSetTaskPolicy(u32 task, u32 policy);
// The policy the calling thread runs under: KESTA_POLICY_FIFO for real-time FIFO scheduling,
// KESTA_POLICY_NORMAL for any other. So a caller tells a granted osSetTaskPolicy from one that the
// system turned down. An unknown task or a missing *outPolicy fails with RESULT_INVALID_PARAMETER.
u32 osGetTaskPolicy(u32 task, u32* outPolicy);
// Priority KESTA_PRIORITY_MIN..MAX (1..99) for the calling thread; granted only under real-time
// scheduling, silently kept otherwise. Values outside the range fail with RESULT_INVALID_PARAMETER.
u32 osSetTaskPriority(u32 task, u32 priority);
// The process's one critical section, a recursive lock: the holder may enter again without blocking
// and must leave as often as it entered for others to get in.
u32 osTaskEnterCritSec(void);
u32 osTaskExitCritSec(void);

// ---- Processes, sleep, strings ---------------------------------------------------------------

// *outState = KESTA_PROCESS_ALONE when no process other than the caller runs with this executable
// name (compared as the kernel cuts names, to 15 characters), KESTA_PROCESS_OTHER_RUNS when one does. Fails when the process table cannot
// be read. Only a process that could attach the named objects counts: one of root, of the caller's
// user or (with the objects' group) in that group; any user may give a process of its own any name.
u32 osGetProcessState(const char* name, u32* outState);
// Sleeps `ms` milliseconds.
u32 osSleep(u32 ms);
// Copies at most size - 1 characters of src into dst and always terminates it (size > 0).
u32 osLStrCpyn(char* dst, const char* src, u32 size);

// ---- Standard output and error ---------------------------------------------------------------

enum : u32 {
    KESTA_STREAM_OUTPUT = 1,           // osWriteNoWait: standard output
    KESTA_STREAM_ERROR = 2,            // osWriteNoWait: standard error
    KESTA_WRITE_NO_WAIT_MAX = 4096,    // osWriteNoWait: bytes at most (what a pipe takes whole)
};
// Writes `length` bytes (1..KESTA_WRITE_NO_WAIT_MAX) to standard output or error only if they can
// be written without waiting, so that a pipe nobody reads, a stalled terminal or a stalled
// collector never holds up the caller: a socket (the journal) is sent to without waiting; anything
// else is written to only while it has room. 0: written whole. KESTA_ERR_NO_MEMORY: no room now,
// nothing written. Another stream or length: RESULT_INVALID_PARAMETER.
u32 osWriteNoWait(u32 stream, const void* data, u32 length);
