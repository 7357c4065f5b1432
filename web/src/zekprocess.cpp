#include "zekprocess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zekoutput.h"
#include "zekpaths.h"

namespace {

enum {
    EXIT_NOT_FOUND = 127,          // what a shell reports when the command is not found
    EXIT_NOT_EXECUTABLE = 126,     // ... when it is found but may not be run
    EXIT_REDIRECT_FAILED = 2,      // ... when it cannot open the redirection (or run it otherwise)
};

// The exit code that /bin/sh gives for a command that execve refused with error.
int ShellExitForExecError(int error)
{
    if (error == EACCES) {
        return EXIT_NOT_EXECUTABLE;
    }
    if (error == ENOENT || error == ENOTDIR) {
        return EXIT_NOT_FOUND;
    }
    return EXIT_REDIRECT_FAILED;
}

// Fixed environment of every program run (tar, the restore scripts), which run as user 0: tar's
// messages in the C locale, so that the listing can be read, and nothing from the caller's
// environment (no TAR_OPTIONS, no LD_PRELOAD from whoever started a set-user-id install).
const char* const childEnvironment[] = {
    "LC_ALL=C",
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
    nullptr,
};

void FlushAll()
{
    fflush(stdout);
    fflush(stderr);
    if (pOutputStream != nullptr) {
        fflush(pOutputStream);
    }
}

// In the child: set up the descriptors and replace the process image; never returns.
[[noreturn]] void ExecChild(const char* const argv[], int stdinFd, int stdoutFd)
{
    // What the program ignores or blocks while it must not be stopped is not for what it runs.
    for (const int signalNumber : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
        signal(signalNumber, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int input = stdinFd;
    if (input < 0) {
        input = open("/dev/null", O_RDONLY);
    }
    if (input >= 0 && input != STDIN_FILENO) {
        dup2(input, STDIN_FILENO);
    }
    if (stdoutFd >= 0 && stdoutFd != STDOUT_FILENO) {
        dup2(stdoutFd, STDOUT_FILENO);
    }
    if (input >= 0 && input != STDIN_FILENO) {
        close(input);
    }
    if (stdoutFd >= 0 && stdoutFd != STDOUT_FILENO) {
        close(stdoutFd);
    }
    char* const* args = const_cast<char* const*>(argv);
    char* const* env = const_cast<char* const*>(childEnvironment);
    execve(argv[0], args, env);
    if (errno == ENOEXEC) {
        const char* shellArgs[] = {"/bin/sh", argv[0], nullptr};
        execve(shellArgs[0], const_cast<char* const*>(shellArgs), env);
    }
    const int error = errno;
    fprintf(stderr, "SonveyZekSupport: cannot run %s: %s\n", argv[0], strerror(error));
    _exit(ShellExitForExecError(error));
}

}  // namespace

int OpenScratchFile()
{
    return open(strScratchFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
}

pid_t StartProgram(const char* const argv[], int stdinFd, int stdoutFd)
{
    if (argv == nullptr || argv[0] == nullptr) {
        return -1;
    }
    FlushAll();
    const pid_t pid = fork();
    if (pid == 0) {
        ExecChild(argv, stdinFd, stdoutFd);
    }
    return pid;
}

int WaitForProgram(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

int RunProgram(const char* const argv[], int stdinFd, int stdoutFd)
{
    const pid_t pid = StartProgram(argv, stdinFd, stdoutFd);
    return pid < 0 ? -1 : WaitForProgram(pid);
}

int RunRestoreScript(const char* script)
{
    if (script == nullptr) {
        return -1;
    }
    const int scratch = OpenScratchFile();
    if (scratch < 0) {
        fprintf(stderr, "SonveyZekSupport: cannot open the scratch file \"%s\"\n", strScratchFile);
        return EXIT_REDIRECT_FAILED << 8;
    }
    const char* const argv[] = {script, nullptr};
    const int status = RunProgram(argv, -1, scratch);
    close(scratch);
    return status;
}

bool ExitedWithZero(int waitStatus)
{
    return waitStatus != -1 && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}
