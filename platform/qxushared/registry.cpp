// The registry: the INI file named by QX_REGISTRY, read afresh whenever its text changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "qxnowait.h"
#include "qxushared_internal.h"

namespace {

constexpr const char* DEFAULT_REGISTRY = "/etc/qx/registry.ini";
constexpr size_t MAX_REGISTRY_BYTES = 4 * 1024 * 1024;  // far above any real registry file

// What tells one version of the file from another: an edit changes its time stamps or size, a
// replacement its inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

FileIdentity identityOf(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The file as last parsed; all of it guarded by registryLock (the player reads the registry from
// its main thread and from its loader).
std::mutex registryLock;
// Never destroyed: a thread may still read the registry while the process exits.
std::string& loadedPath = *new std::string;
FileIdentity loadedIdentity;
bool loaded = false;
u32 parses = 0;
qxu::RegistryContent& loadedContent = *new qxu::RegistryContent;
// Reports already made, so that each appears once: "<file>:<line>:<reason>".
std::set<std::string>& reportsMade = *new std::set<std::string>;
bool reportsKept = false;  // QxuRegistryKeepReports was called
unsigned long long reportsLost = 0;  // reports that standard error did not take since the last one it did

// Writes one report line only if standard error takes it at once: a pipe nobody reads (or whose
// reader is gone) neither holds up nor ends the reader of the registry. A lost line is counted,
// and the count goes with the next line written.
void writeReportLocked(std::string line) {
    if (reportsLost != 0) {
        line += " (" + std::to_string(reportsLost) + " earlier reports could not be written)";
    }
    line += "\n";
    if (QxWriteNoWait(STDERR_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        reportsLost = 0;
    } else {
        ++reportsLost;
    }
}

void reportOnceLocked(const std::string& path, u32 line, const std::string& reason) {
    if (reportsKept) {
        return;
    }
    std::string key = path + ":" + std::to_string(line) + ":" + reason;
    if (reportsMade.insert(key).second) {
        const std::string where = line == 0 ? path : path + ":" + std::to_string(line);
        // Under the program's name, as its other lines on standard error.
        writeReportLocked(std::string(program_invocation_short_name) + ": registry: " + where + ": " +
                          reason);
    }
}

// Reads the whole file and tells which version of it was read; false (errno set) when it cannot be
// read.
bool readFile(const std::string& path, std::string* text, FileIdentity* identity) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return false;
    }
    *identity = identityOf(st);
    text->clear();
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || text->size() + static_cast<size_t>(n) > MAX_REGISTRY_BYTES) {
            int err = n < 0 ? errno : EFBIG;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0) {
            break;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Brings the loaded content up to date with the file: parsed once per version of the file (its
// size, time stamps and inode), so that a value read costs a stat and a look-up, whatever the
// file's size. The identity is the one of the version read: an edit made while it was read differs
// from it and is parsed at the next look.
void refreshLocked() {
    std::string path = qxu::setting("QX_REGISTRY", DEFAULT_REGISTRY);
    struct stat st;
    if (loaded && path == loadedPath && stat(path.c_str(), &st) == 0 &&
        identityOf(st) == loadedIdentity) {
        return;
    }
    std::string text;
    FileIdentity identity;
    if (!readFile(path, &text, &identity)) {
        reportOnceLocked(path, 0, std::string("cannot be read: ") + strerror(errno));
        loaded = false;
        loadedContent = {};
        return;
    }
    loadedContent = qxu::registryParse(text);
    parses++;
    loadedPath = path;
    loadedIdentity = identity;
    loaded = true;
    for (const qxu::RegistryProblem& problem : loadedContent.problems) {
        reportOnceLocked(loadedPath, problem.line, problem.reason);
    }
}

// The value, or null when absent; caller holds registryLock.
const qxu::RegistryValue* findLocked(const char* keyPath, const char* valueName) {
    refreshLocked();
    auto it = loadedContent.values.find(qxu::registryValueKey(keyPath, valueName));
    return it == loadedContent.values.end() ? nullptr : &it->second;
}

}  // namespace

namespace {

// The number of a value, with *value pointing at it (null when absent); caller holds registryLock.
u32 numberLocked(const char* keyPath, const char* valueName, u32* number,
                 const qxu::RegistryValue** value) {
    *value = findLocked(keyPath, valueName);
    if (*value == nullptr) {
        return QXU_ERR_NOT_FOUND;
    }
    if (!qxu::registryParseNumber((*value)->text, number)) {
        return RESULT_INVALID_DATA;  // reported with the file's other problems when it was read
    }
    return RESULT_SUCCESS;
}

}  // namespace

u32 QxuGetRegEntryInt(const char* /*root*/, const char* keyPath, const char* valueName, u32* out) {
    return QxuGetRegEntryIntInRange(nullptr, keyPath, valueName, 0, UINT32_MAX, out);
}

u32 QxuGetRegEntryIntInRange(const char* /*root*/, const char* keyPath, const char* valueName,
                              u32 low, u32 high, u32* out) {
    if (keyPath == nullptr || valueName == nullptr || out == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(registryLock);
    u32 number = 0;
    const qxu::RegistryValue* value = nullptr;
    const u32 result = numberLocked(keyPath, valueName, &number, &value);
    if (result != RESULT_SUCCESS) {
        return result;
    }
    if (number < low || number > high) {
        reportOnceLocked(loadedPath, value->line,
                         "value \"" + value->name + "\" is out of range (" + std::to_string(low) +
                             ".." + std::to_string(high) + ")");
        return RESULT_INVALID_DATA;
    }
    *out = number;
    return RESULT_SUCCESS;
}

u32 QxuGetRegEntryString(const char* /*root*/, const char* keyPath, const char* valueName,
                         char* out, u32 size) {
    if (keyPath == nullptr || valueName == nullptr || out == nullptr || size == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(registryLock);
    const qxu::RegistryValue* value = findLocked(keyPath, valueName);
    if (value == nullptr) {
        return QXU_ERR_NOT_FOUND;
    }
    if (value->text.size() >= size) {
        return RESULT_BUFFER_TOO_SMALL;
    }
    memcpy(out, value->text.c_str(), value->text.size() + 1);
    return RESULT_SUCCESS;
}

namespace qxu {

u32 registryParseCount() {
    std::lock_guard<std::mutex> lock(registryLock);
    return parses;
}

}  // namespace qxu

u32 QxuRegistryKeepReports(void) {
    std::lock_guard<std::mutex> lock(registryLock);
    reportsKept = true;
    return RESULT_SUCCESS;
}

u32 QxuSetRegEntryInt(const char* /*root*/, const char* /*keyPath*/, const char* /*valueName*/,
                      u32 /*value*/) {
    return QXU_ERR_ACCESS_DENIED;
}
