// Running the helper programs (tar, the restore scripts) with an argument vector, never through a
// shell.
#pragma once
#include <sys/types.h>

// Opens (creating or emptying) the scratch file in the working directory for writing, without
// following a symbolic link. Returns the descriptor or -1.
int OpenScratchFile();

// Runs argv[0] (a full path) with the argument vector argv (terminated by nullptr) and waits for
// it. The child's standard input is stdinFd (or /dev/null when -1) and its standard output
// stdoutFd (or the program's own when -1); its standard error is the program's own. The child
// gets a fixed environment (C locale, a fixed PATH), none of the program's. A file without "#!"
// is run by /bin/sh. Returns the wait status as libc's system
// gives it for the command: 127 * 256 when the program is not found, 126 * 256 when it may not be
// run (2 * 256 for other failures to start it), -1 when no child process can be made.
int RunProgram(const char* const argv[], int stdinFd, int stdoutFd);

// As RunProgram, without waiting: returns the child's process id, or -1.
pid_t StartProgram(const char* const argv[], int stdinFd, int stdoutFd);

// Waits for a child of StartProgram; returns its wait status, or -1.
int WaitForProgram(pid_t pid);

// Runs a restore script with its standard output in the scratch file, as the shell command
// "SCRIPT >test" would: 2 * 256 when the scratch file cannot be opened, 127 * 256 when the
// script is missing, 126 * 256 when it may not be run, otherwise its wait status.
int RunRestoreScript(const char* script);

// True when the wait status tells of a normal exit with code 0.
bool ExitedWithZero(int waitStatus);
