// osGetProcessState: other processes of the same name that could attach the named objects, from
// the process table in /proc.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kesta_internal.h"

namespace {

constexpr size_t KERNEL_NAME_LENGTH = 15;  // TASK_COMM_LEN - 1
constexpr size_t STATUS_MAX_BYTES = 1 << 16;  // of /proc/<pid>/status: a long Groups line, no more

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

// The numbers after `key` on its line of a /proc/<pid>/status text; false when there is no such
// line or it is cut short.
bool statusNumbers(const std::string& status, const char* key, std::vector<unsigned long>* out) {
    const std::string start = std::string("\n") + key;
    const size_t at = status.find(start);
    const size_t end = at == std::string::npos ? at : status.find('\n', at + 1);
    if (end == std::string::npos) {
        return false;
    }
    const char* cursor = status.c_str() + at + start.size();
    const char* stop = status.c_str() + end;
    while (cursor < stop) {
        char* after = nullptr;
        const unsigned long value = std::strtoul(cursor, &after, 10);
        if (after == cursor) {
            break;
        }
        out->push_back(value);
        cursor = after;
    }
    return true;
}

// True when the process could be an instance of the caller: it runs as root or as the caller's
// user or, with the objects' group, in that group, so that it could attach the named objects. A
// user outside the group may give a process of its own any name; it must not keep the caller from
// starting. A process whose identity cannot be read counts.
bool couldAttach(int dirFd, const char* pid, const gid_t* group) {
    std::string path = std::string(pid) + "/status";
    int fd = openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    std::string status = "\n";
    char buffer[4096];
    ssize_t n;
    while (status.size() < STATUS_MAX_BYTES && (n = read(fd, buffer, sizeof buffer)) > 0) {
        status.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    std::vector<unsigned long> uids;
    std::vector<unsigned long> gids;
    if (!statusNumbers(status, "Uid:", &uids) || !statusNumbers(status, "Gid:", &gids) ||
        (group != nullptr && !statusNumbers(status, "Groups:", &gids))) {
        return true;
    }
    for (unsigned long uid : uids) {
        if (uid == 0 || uid == geteuid()) {
            return true;
        }
    }
    return group != nullptr && std::find(gids.begin(), gids.end(), *group) != gids.end();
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
    gid_t groupId = 0;
    const gid_t* group = objectGroup(&groupId) ? &groupId : nullptr;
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
            processState != 'Z' && processName == wanted &&
            couldAttach(dirfd(dir), entry->d_name, group)) {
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
