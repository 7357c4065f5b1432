// Diagnostic log modules: each writes its entries to a file in QX_LOG_DIR shared by the modules of
// the same application and file name. One entry is one write(2) to a file opened for appending, so
// processes sharing the file never interleave inside a line. A file that would outgrow its cap
// (QX_LOG_MAX_BYTES) is renamed to "<file>.1" before the entry, which starts a new file; one that
// cannot be renamed is emptied in place. No entry waits for another process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "qxushared/log_entry.h"
#include "qxushared_internal.h"

namespace {

constexpr const char* DEFAULT_LOG_DIR = "/var/log/qx";
constexpr size_t MAX_NAME_LENGTH = 255;
constexpr off_t DEFAULT_MAX_BYTES = 16 * 1024 * 1024;
// While another process holds the lock on a full file, entries go into it until it is this part
// of its cap over the cap; later ones are lost until the file can be moved.
constexpr off_t HELD_SLACK_DIVISOR = 8;

// A log file of this process; opened at the first entry, again after a failed open, and again
// once its path no longer names the open file (removed, renamed or its folder replaced).
struct LogFile {
    std::string path;
    int fd = -1;
    dev_t device = 0;  // of the open file
    ino_t inode = 0;   // of the open file
    off_t maxBytes = DEFAULT_MAX_BYTES;
    ~LogFile() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

struct LogModule {
    std::string module;
    std::shared_ptr<LogFile> file;
};

// Registered modules by handle and the files they write; all guarded by logLock, which is also held
// while an entry is written so that a deregistration cannot close the file under the write.
std::mutex logLock;
// Never destroyed: a thread may still log while the process exits.
std::map<u32, LogModule>& logModules = *new std::map<u32, LogModule>;
std::map<std::string, std::weak_ptr<LogFile>>& logFiles =  // by "<application>\n<path>"
    *new std::map<std::string, std::weak_ptr<LogFile>>;
u32 nextLogHandle = 1;

// A file name without any folder part.
bool validFileName(const char* name) {
    size_t length = strnlen(name, MAX_NAME_LENGTH + 1);
    return length > 0 && length <= MAX_NAME_LENGTH && strchr(name, '/') == nullptr &&
           strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The cap of a log file from QX_LOG_MAX_BYTES: a positive decimal number of bytes, else the
// default.
off_t maxBytesSetting() {
    std::string text = qxu::setting("QX_LOG_MAX_BYTES", "");
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return DEFAULT_MAX_BYTES;
    }
    off_t value = static_cast<off_t>(std::stoll(text));
    return value > 0 ? value : DEFAULT_MAX_BYTES;
}

u32 openLocked(LogFile& file) {
    // O_NONBLOCK: a FIFO put in place of the file must not hang the service. O_NOFOLLOW: the
    // folder is writable by the whole group, so a link there must not send one user's entries
    // into a file that the link names.
    constexpr int FLAGS = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    // A new file is for the whole group (the service and the operators whose control tool writes
    // into the service's log), whatever the umask; an existing file keeps its mode.
    int fd = open(file.path.c_str(), FLAGS | O_CREAT | O_EXCL, 0660);
    if (fd >= 0) {
        fchmod(fd, 0660);
    } else if (errno == EEXIST) {
        fd = open(file.path.c_str(), FLAGS);
    }
    if (fd < 0) {
        return qxu::resultFromErrno(errno);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return QXU_ERR_ACCESS_DENIED;
    }
    file.fd = fd;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    return RESULT_SUCCESS;
}

u32 openIfClosedLocked(LogFile& file) {
    return file.fd >= 0 ? u32{RESULT_SUCCESS} : openLocked(file);
}

// Closes the open file when its path now leads elsewhere or nowhere, so the next entry opens the
// file that is there (a log removed or its folder replaced while the service runs).
void dropMovedLocked(LogFile& file) {
    struct stat st;
    if (file.fd >= 0 && (stat(file.path.c_str(), &st) != 0 || st.st_dev != file.device ||
                         st.st_ino != file.inode)) {
        close(file.fd);
        file.fd = -1;
    }
}

// Takes the lock that orders a move, without waiting: true once held. A program of this system
// holds it for a stat and a rename only; any member of the group can open the file and hold it
// for good, and an entry (the player's tick with it) must never wait on that.
bool tryLockForMove(int fd) {
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    return locked == 0;
}

// Writes one line, restarted after a signal: the bytes written, or -1 with errno.
ssize_t writeLine(int fd, const std::string& line) {
    ssize_t written;
    do {
        written = write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    return written;
}

// Empties a full file that cannot be moved (a folder at "<file>.1", a "<file>.1" the folder's
// sticky bit keeps), so that it never outgrows its cap, and begins it with an entry that says why.
void emptyInPlaceLocked(LogFile& file, const std::string& module, int moveError) {
    if (ftruncate(file.fd, 0) != 0) {
        return;
    }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const std::string name = file.path.substr(file.path.rfind('/') + 1);
    const std::string why = "Log file emptied: it could not be moved to " + name + ".1 (" +
                            strerror(moveError) + ")";
    writeLine(file.fd, qxu::logFormatLine(now, module, QXU_LOG_TYPE_TEXT, QXU_LOG_CATEGORY_DEFAULT,
                                          QXU_LOG_ID_ERROR, why));
}

// Makes room for an entry of `lineSize` bytes in a file that it would take over its cap: moves the
// file to "<path>.1", or empties it when it cannot be moved. An entry alone over the cap still goes
// into a file of its own. Processes sharing the file may all find it full at once: the lock on the
// full file lets one of them move it, and the others, seeing the path name another file by then,
// go on in that one instead of moving it too. When the lock is held elsewhere nothing is moved:
// the entry goes into the full file (within the slack of overLimitLocked) and a later entry moves
// it. The caller reopens the path afterwards (dropMovedLocked).
void rotateIfFullLocked(LogFile& file, const std::string& module, size_t lineSize) {
    struct stat st;
    auto full = [&] {
        return fstat(file.fd, &st) == 0 && st.st_size > 0 &&
               st.st_size + static_cast<off_t>(lineSize) > file.maxBytes;
    };
    if (!full() || !tryLockForMove(file.fd)) {
        return;
    }
    struct stat named;
    // A file that left its name meanwhile (logrotate moved it) is no longer this log's to empty.
    if (full() && stat(file.path.c_str(), &named) == 0 && named.st_dev == file.device &&
        named.st_ino == file.inode && rename(file.path.c_str(), (file.path + ".1").c_str()) != 0 &&
        errno != ENOENT) {
        emptyInPlaceLocked(file, module, errno);
    }
    flock(file.fd, LOCK_UN);
}

// True when an entry of `lineSize` bytes would take the file beyond its cap and the slack that
// another process's hold on the move lock allows.
bool overLimitLocked(const LogFile& file, size_t lineSize) {
    struct stat st;
    return fstat(file.fd, &st) == 0 && st.st_size > 0 &&
           st.st_size + static_cast<off_t>(lineSize) >
               file.maxBytes + file.maxBytes / HELD_SLACK_DIVISOR;
}

// Takes back the `written` bytes of a line cut short (a full file system), so that the file holds
// whole lines only and the next entry does not join the cut one. Once the file system is full
// nobody else appends, so the cut piece is what ends the file.
void takeBackCutLine(const LogFile& file, size_t written) {
    struct stat st;
    if (fstat(file.fd, &st) == 0 && st.st_size >= static_cast<off_t>(written)) {
        // When this fails too the piece stays: nothing better can be done on this file system.
        int ignored = ftruncate(file.fd, st.st_size - static_cast<off_t>(written));
        (void)ignored;
    }
}

}  // namespace

u32 QxuDiagRegisterModule(const char* exeName, const char* moduleName, const char* appName,
                          const char* logFileName, u32* outHandle) {
    if (outHandle == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    *outHandle = 0;
    if (exeName == nullptr || moduleName == nullptr || moduleName[0] == '\0' ||
        appName == nullptr || logFileName == nullptr || !validFileName(logFileName)) {
        return RESULT_INVALID_PARAMETER;
    }
    std::string path = qxu::setting("QX_LOG_DIR", DEFAULT_LOG_DIR) + "/" + logFileName;
    std::lock_guard<std::mutex> lock(logLock);
    std::string fileKey = std::string(appName) + "\n" + path;
    std::shared_ptr<LogFile> file = logFiles[fileKey].lock();
    if (file == nullptr) {
        file = std::make_shared<LogFile>();
        file->path = path;
        file->maxBytes = maxBytesSetting();
        logFiles[fileKey] = file;
    }
    u32 handle = nextLogHandle;
    nextLogHandle = nextLogHandle == UINT32_MAX ? 1 : nextLogHandle + 1;
    logModules[handle] = {moduleName, file};
    *outHandle = handle;
    return RESULT_SUCCESS;
}

u32 QxuDiagAddLogEntry(u32 handle, u8 type, u16 category, u32 eventId, const char* text) {
    if (text == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::lock_guard<std::mutex> lock(logLock);
    auto it = logModules.find(handle);
    if (it == logModules.end()) {
        return QXU_ERR_INVALID_HANDLE;
    }
    LogFile& file = *it->second.file;
    std::string line = qxu::logFormatLine(now, it->second.module, type, category, eventId, text);
    // The file is opened before the cap is looked at, so that a process's first entry counts too.
    dropMovedLocked(file);
    if (u32 result = openIfClosedLocked(file); result != RESULT_SUCCESS) {
        return result;
    }
    rotateIfFullLocked(file, it->second.module, line.size());
    dropMovedLocked(file);
    if (u32 result = openIfClosedLocked(file); result != RESULT_SUCCESS) {
        return result;
    }
    if (overLimitLocked(file, line.size())) {
        return QXU_ERR_LOG_FULL;
    }
    const ssize_t written = writeLine(file.fd, line);
    if (written < 0) {
        return qxu::resultFromErrno(errno);
    }
    if (static_cast<size_t>(written) != line.size()) {
        takeBackCutLine(file, static_cast<size_t>(written));
        return QXU_ERR_ACCESS_DENIED;  // file system full: the line is lost, never cut
    }
    return RESULT_SUCCESS;
}

u32 QxuDiagDeregisterModule(u32 handle) {
    std::lock_guard<std::mutex> lock(logLock);
    auto it = logModules.find(handle);
    if (it == logModules.end()) {
        return QXU_ERR_INVALID_HANDLE;
    }
    logModules.erase(it);  // the file closes with its last module
    for (auto file = logFiles.begin(); file != logFiles.end();) {
        file = file->second.expired() ? logFiles.erase(file) : std::next(file);
    }
    return RESULT_SUCCESS;
}
