// Running the helper programs (tar, the restore scripts) with an argument vector, never through a
// shell, and the scratch file that receives their output.
#pragma once
#include <atomic>
#include <cstddef>
#include <sys/types.h>

// How a child is run. Every child is ended (SIGKILL) when the process that started it dies, so
// that nothing it runs works on for a request that is gone.
enum ChildFlags {
    CHILD_PLAIN = 0,
    // Keeps the data lock that this process holds (HandLockToChildren) until the child has ended
    // too: the next run cannot take the lock while the child still works.
    CHILD_HOLDS_LOCK = 1,
    // Runs in a process group of its own (its id is the child's), which a time limit ends whole.
    CHILD_OWN_GROUP = 2,
};

// Seconds a process group past its time limit has between SIGTERM and SIGKILL.
enum { ZEK_KILL_GRACE_SECONDS = 2 };

// Opens (creating or emptying) the scratch file in the working directory for writing, without
// following a symbolic link and without blocking; only a regular file with one name is used.
// Returns the descriptor, or -1 after writing the refusal to pOutputStream.
int OpenScratchFile();

// Removes the scratch file at the end of a run, unless it is something other than a regular file
// with one name (which no run made, and which is left as it is).
void RemoveScratchFile();

// Hands the descriptor of the data lock (or -1 for none) to the children run with
// CHILD_HOLDS_LOCK.
void HandLockToChildren(int lockFd);

// Runs argv[0] (a full path) with the argument vector argv (terminated by nullptr) and waits for
// it. The child's standard input is stdinFd (or /dev/null when -1) and its standard output
// stdoutFd (or the program's own when -1); its standard error is the program's own. The child
// gets a fixed environment (C locale, a fixed PATH), none of the program's. A file without "#!"
// is run by /bin/sh. Returns the wait status as libc's system
// gives it for the command: 127 * 256 when the program is not found, 126 * 256 when it may not be
// run (2 * 256 for other failures to start it), -1 when no child process can be made.
int RunProgram(const char* const argv[], int stdinFd, int stdoutFd, int flags = CHILD_PLAIN);

// As RunProgram, without waiting: returns the child's process id, or -1.
pid_t StartProgram(const char* const argv[], int stdinFd, int stdoutFd, int flags = CHILD_PLAIN);

// Waits for a child of StartProgram; returns its wait status, or -1.
int WaitForProgram(pid_t pid);

// Waits up to seconds for a child started with CHILD_OWN_GROUP. Past that it ends the child's
// process group (SIGTERM, then SIGKILL after ZEK_KILL_GRACE_SECONDS), sets *timedOut and still
// returns the child's wait status; otherwise *timedOut is false. -1 when there is no such child.
int WaitForProgramWithin(pid_t pid, int seconds, bool* timedOut);

// Runs a restore script with its standard output in the scratch file, as the shell command
// "SCRIPT >test" would, for at most seconds (WaitForProgramWithin). While it runs, *group (when
// given) holds its process group, so that whoever outlives the caller can end it. Returns 2 * 256
// when the scratch file cannot be opened, 127 * 256 when the script is missing, 126 * 256 when it
// may not be run, otherwise its wait status; *timedOut tells whether it was ended, and *started
// (when given) whether a process was started for it at all (not when the scratch file cannot be
// opened or no process can be made).
int RunRestoreScript(const char* script, int seconds, bool* timedOut,
                     std::atomic<pid_t>* group = nullptr, bool* started = nullptr);

// True when the wait status tells of a normal exit with code 0.
bool ExitedWithZero(int waitStatus);

// Seconds on the monotonic clock.
double Now();

// Writes all size bytes to fd, going on after an interruption; false when a write fails.
bool WriteAll(int fd, const char* data, size_t size);
