// The registry: the INI file named by QX_REGISTRY, read afresh whenever its text changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "qxnowait.h"
#include "qxushared_internal.h"

namespace {

constexpr const char* DEFAULT_REGISTRY = "/etc/qx/registry.ini";
constexpr size_t MAX_REGISTRY_BYTES = 4 * 1024 * 1024;  // far above any real registry file

// The file as last read; all of it guarded by registryLock (the player reads the registry from its
// main thread and from its tick).
std::mutex registryLock;
// Never destroyed: a thread may still read the registry while the process exits.
std::string& loadedPath = *new std::string;
std::string& loadedText = *new std::string;
bool loaded = false;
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

// Reads the whole file; false (errno set) when it cannot be read.
bool readFile(const std::string& path, std::string* text) {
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

// Brings the loaded content up to date with the file. The whole text is compared rather than the
// file's time stamp, whose granularity could hide an edit made within the same tick.
void refreshLocked() {
    std::string path = qxu::setting("QX_REGISTRY", DEFAULT_REGISTRY);
    std::string text;
    if (!readFile(path, &text)) {
        reportOnceLocked(path, 0, std::string("cannot be read: ") + strerror(errno));
        loaded = false;
        loadedContent = {};
        return;
    }
    if (loaded && path == loadedPath && text == loadedText) {
        return;
    }
    loadedContent = qxu::registryParse(text);
    loadedPath = path;
    loadedText = std::move(text);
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

u32 QxuGetRegEntryInt(const char* /*root*/, const char* keyPath, const char* valueName, u32* out) {
    if (keyPath == nullptr || valueName == nullptr || out == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(registryLock);
    const qxu::RegistryValue* value = findLocked(keyPath, valueName);
    if (value == nullptr) {
        return QXU_ERR_NOT_FOUND;
    }
    u32 number = 0;
    if (!qxu::registryParseNumber(value->text, &number)) {
        return RESULT_INVALID_DATA;  // reported with the file's other problems when it was read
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

u32 QxuRegistryKeepReports(void) {
    std::lock_guard<std::mutex> lock(registryLock);
    reportsKept = true;
    return RESULT_SUCCESS;
}

u32 QxuSetRegEntryInt(const char* /*root*/, const char* /*keyPath*/, const char* /*valueName*/,
                      u32 /*value*/) {
    return QXU_ERR_ACCESS_DENIED;
}
