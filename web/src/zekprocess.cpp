#include "zekprocess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zekfd.h"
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

// The data lock that children run with CHILD_HOLDS_LOCK keep, or -1.
int lockForChildren = -1;

enum { WAIT_POLL_MS = 20 };

void SleepMs(long ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

void FlushAll()
{
    fflush(stdout);
    fflush(stderr);
    if (pOutputStream != nullptr) {
        fflush(pOutputStream);
    }
}

// In the child: dies with its parent, takes the lock or its own process group as flags say.
void TieChildToRun(pid_t parent, int flags)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(EXIT_REDIRECT_FAILED);   // the parent is gone already
    }
    if ((flags & CHILD_OWN_GROUP) != 0) {
        setpgid(0, 0);
    }
    // A descriptor without close-on-exec, above the standard three, shares the lock.
    if ((flags & CHILD_HOLDS_LOCK) != 0 && lockForChildren >= 0) {
        (void)fcntl(lockForChildren, F_DUPFD, STDERR_FILENO + 1);
    }
}

// In the child: nothing that the program's caller chose, or that the program ignores or blocks
// while it must not be stopped, is for what it runs. Every signal gets its default action, none is
// blocked, and every resource limit is the system's: that of process 1. (Where a hard limit may
// not be raised, the soft one goes as far towards the system's as the hard one lets it.)
void StartClean()
{
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        if (signalNumber != SIGKILL && signalNumber != SIGSTOP) {
            sigaction(signalNumber, &defaultAction, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        const auto which = static_cast<__rlimit_resource>(resource);
        struct rlimit system;
        struct rlimit own;
        if (prlimit(1, which, nullptr, &system) != 0 || setrlimit(which, &system) == 0 ||
            getrlimit(which, &own) != 0) {
            continue;
        }
        // Without the right to raise a hard limit: the soft one as close to the system's as it
        // may go.
        own.rlim_cur = system.rlim_cur <= own.rlim_max ? system.rlim_cur : own.rlim_max;
        (void)setrlimit(which, &own);
    }
}

// In the child: set up the descriptors and replace the process image; never returns.
[[noreturn]] void ExecChild(const char* const argv[], int stdinFd, int stdoutFd, pid_t parent,
                            int flags)
{
    TieChildToRun(parent, flags);
    StartClean();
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

// True when the entry open on fd is a regular file with one name: nothing else is written to.
bool IsPlainFile(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
}

}  // namespace

int OpenScratchFile()
{
    // Neither a link nor a fifo (which would block the open) nor a second name of another file.
    UniqueFd fd(open(strScratchFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     0666));
    if (fd.Valid() && IsPlainFile(fd.Get()) && ftruncate(fd.Get(), 0) == 0 &&
        fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK) == 0) {
        return fd.Release();
    }
    fprintf(pOutputStream, " <p> Zeksupport Error : Cannot use the scratch file \"%s\" in the "
                           "working folder: it must be a regular file with one name, not a link, a "
                           "fifo or anything else",
            strScratchFile);
    return -1;
}

void RemoveScratchFile()
{
    struct stat status;
    if (lstat(strScratchFile, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1) {
        unlink(strScratchFile);
    }
}

void HandLockToChildren(int lockFd)
{
    lockForChildren = lockFd;
}

pid_t StartProgram(const char* const argv[], int stdinFd, int stdoutFd, int flags)
{
    if (argv == nullptr || argv[0] == nullptr) {
        return -1;
    }
    FlushAll();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        ExecChild(argv, stdinFd, stdoutFd, parent, flags);
    }
    if (pid > 0 && (flags & CHILD_OWN_GROUP) != 0) {
        setpgid(pid, pid);   // as the child does: the group exists whichever runs first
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

namespace {

// True once the child pid has ended; it is left unreaped (a zombie), so that its id, which is
// also its process group's, cannot be taken by another process meanwhile.
bool HasEnded(pid_t pid)
{
    siginfo_t info = {};
    int rc;
    do {
        rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 || info.si_pid == pid;   // no such child: nothing to wait for
}

// Polls until pid has ended or the deadline has passed; true when it has ended.
bool EndsBefore(pid_t pid, double deadline)
{
    while (!HasEnded(pid)) {
        if (Now() >= deadline) {
            return false;
        }
        SleepMs(WAIT_POLL_MS);
    }
    return true;
}

}  // namespace

int WaitForProgramWithin(pid_t pid, int seconds, bool* timedOut)
{
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (pid <= 0) {
        return -1;
    }
    if (!EndsBefore(pid, Now() + seconds)) {
        if (timedOut != nullptr) {
            *timedOut = true;
        }
        kill(-pid, SIGTERM);
        EndsBefore(pid, Now() + static_cast<double>(ZEK_KILL_GRACE_SECONDS));
        // Also what ignored SIGTERM, and what is left of the group after its leader ended.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);  // the program itself, even if it left its group (it is not reaped yet)
    }
    return WaitForProgram(pid);
}

int RunProgram(const char* const argv[], int stdinFd, int stdoutFd, int flags)
{
    const pid_t pid = StartProgram(argv, stdinFd, stdoutFd, flags);
    return pid < 0 ? -1 : WaitForProgram(pid);
}

int RunRestoreScript(const char* script, int seconds, bool* timedOut, std::atomic<pid_t>* group,
                     bool* started)
{
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (started != nullptr) {
        *started = false;
    }
    if (script == nullptr) {
        return -1;
    }
    UniqueFd scratch(OpenScratchFile());
    if (!scratch.Valid()) {
        return EXIT_REDIRECT_FAILED << 8;
    }
    const char* const argv[] = {script, nullptr};
    const pid_t pid = StartProgram(argv, -1, scratch.Get(), CHILD_OWN_GROUP);
    scratch.Reset();
    if (pid < 0) {
        return -1;
    }
    if (started != nullptr) {
        *started = true;
    }
    if (group != nullptr) {
        group->store(pid);
    }
    const int status = WaitForProgramWithin(pid, seconds, timedOut);
    if (group != nullptr) {
        group->store(0);
    }
    return status;
}

bool ExitedWithZero(int waitStatus)
{
    return waitStatus != -1 && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

double Now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}
