// osGetProcessState: other processes of the same name, from the process table in /proc.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kesta_internal.h"

namespace {

constexpr size_t KERNEL_NAME_LENGTH = 15;  // TASK_COMM_LEN - 1

// Reads /proc/<pid>/stat: the name (as the kernel cut it) and the one-letter state. false when the
// process is gone or the file has an unexpected form.
bool readProcessStat(int dirFd, const char* pid, std::string* name, char* state) {
    std::string path = std::string(pid) + "/stat";
    int fd = openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    buffer[n] = '\0';
    // "pid (name) S ...": the name may itself hold ')' and blanks, so take the last ')'.
    char* open = strchr(buffer, '(');
    char* close = strrchr(buffer, ')');
    if (open == nullptr || close == nullptr || close < open || close[1] != ' ' ||
        close[2] == '\0') {
        return false;
    }
    name->assign(open + 1, close);
    *state = close[2];
    return true;
}

bool isPid(const char* entry) {
    if (entry[0] == '\0') {
        return false;
    }
    for (const char* c = entry; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace kesta {

u32 processStateIn(const char* procDir, const char* name, pid_t self, u32* outState) {
    if (procDir == nullptr || name == nullptr || name[0] == '\0' || outState == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    std::string wanted(name, strnlen(name, KERNEL_NAME_LENGTH));
    DIR* dir = opendir(procDir);
    if (dir == nullptr) {
        return resultFromErrno(errno);
    }
    std::string selfName = std::to_string(self);
    u32 state = KESTA_PROCESS_ALONE;
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        if (!isPid(entry->d_name) || selfName == entry->d_name) {
            continue;
        }
        std::string processName;
        char processState = 0;
        // A zombie has ended; it only waits to be reaped.
        if (readProcessStat(dirfd(dir), entry->d_name, &processName, &processState) &&
            processState != 'Z' && processName == wanted) {
            state = KESTA_PROCESS_OTHER_RUNS;
            break;
        }
        errno = 0;
    }
    int err = errno;
    closedir(dir);
    if (err != 0 && state == KESTA_PROCESS_ALONE) {
        return resultFromErrno(err);
    }
    *outState = state;
    return RESULT_SUCCESS;
}

}  // namespace kesta

u32 osGetProcessState(const char* name, u32* outState) {
    return kesta::processStateIn("/proc", name, getpid(), outState);
}
