// The kit's log calls: messages filtered by class, written to standard error or, with
// "-log_tracefile", appended to the log file <QX_LOG_DIR or /var/log/qx>/<program>.log (mode 0660,
// opened again once logrotate has moved it).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "qxlogfile.h"
#include "qxnowait.h"
#include "subagent/subagent_internal.h"

namespace {

// Touched only by the kit's one thread: the open log file, and which file it is.
int g_logFd = -1;
dev_t g_logDevice = 0;
ino_t g_logInode = 0;
bool g_lastWritten = false;

std::string LogFilePath() {
    const char* dir = std::getenv("QX_LOG_DIR");
    std::string path = dir != nullptr && dir[0] != '\0' ? dir : "/var/log/qx";
    return path.append("/").append(g_subagentSettings.programName).append(".log");
}

// Opens the log file to append to as QxOpenLogFile does; a new one is for the group (operators),
// 0660 whatever the umask, as the system's other logs are. Async-signal-safe.
int OpenForAppend(const char* path) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                        0660);
    if (fd >= 0) {
        fchmod(fd, 0660);
        return fd;
    }
    return errno == EEXIST ? QxOpenLogFile(path, 0660) : -1;
}

// Whether standard error has said why the log file cannot be opened; said again after it opened.
bool g_openFailureReported = false;
// Whether standard error has said that messages are lost (a full file system). Said once a run: on
// a nearly full file system short messages still fit and long ones do not, and saying it again
// after each that fits would flood standard error.
bool g_writeFailureReported = false;

void CloseLogFile() {
    if (g_logFd >= 0) {
        close(g_logFd);
        g_logFd = -1;
    }
}

int OpenLogFile() {
    const std::string path = LogFilePath();
    // Once the path names another file (logrotate moved it) or none, the next message opens the
    // file that is there: the rotation needs no signal and loses no message.
    struct stat named;
    if (g_logFd >= 0 && (stat(path.c_str(), &named) != 0 || named.st_dev != g_logDevice ||
                         named.st_ino != g_logInode)) {
        CloseLogFile();
    }
    if (g_logFd >= 0) {
        return g_logFd;
    }
    // Never through a link: the folder is writable by the whole group.
    g_logFd = OpenForAppend(path.c_str());
    struct stat st;
    if (g_logFd >= 0 && fstat(g_logFd, &st) == 0) {
        g_logDevice = st.st_dev;
        g_logInode = st.st_ino;
    }
    if (g_logFd < 0 && !g_openFailureReported) {
        std::fprintf(stderr, "%s: cannot open the log file %s (%s): messages go to standard error\n",
                     g_subagentSettings.programName, path.c_str(), QxLogFileFailure(errno));
        g_openFailureReported = true;
    } else if (g_logFd >= 0) {
        g_openFailureReported = false;
    }
    return g_logFd;
}

// Appends text to the open log file in one write. A message the file takes only in part is taken
// back, so that the file holds whole messages. The first failure is said on standard error.
void AppendToLogFile(int fd, const std::string& text) {
    ssize_t written;
    do {
        written = write(fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(text.size())) {
        return;
    }
    const int error = written < 0 ? errno : ENOSPC;
    struct stat st;
    if (written > 0 && fstat(fd, &st) == 0 && st.st_size >= written) {
        int ignored = ftruncate(fd, st.st_size - written);  // nothing better to do when it fails
        (void)ignored;
    }
    if (!g_writeFailureReported) {
        std::fprintf(stderr,
                     "%s: cannot write to the log file %s (%s): messages it cannot take are lost "
                     "(said once)\n",
                     g_subagentSettings.programName, LogFilePath().c_str(), std::strerror(error));
        std::fflush(stderr);
        g_writeFailureReported = true;
    }
}

// Writes text whole, to the log file when asked for and it can be opened, else standard error.
void WriteText(const std::string& text) {
    const int fd = g_subagentSettings.logToFile ? OpenLogFile() : -1;
    if (fd < 0) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        return;
    }
    AppendToLogFile(fd, text);
    if (g_subagentSettings.closeLogFile) {
        CloseLogFile();
    }
}

}  // namespace

int sr_dprintf(u32 logClass, const char* format, ...) {
    g_lastWritten = false;
    if (format == nullptr ||
        ((logClass & LOG_CLASS_ALWAYS) == 0 && (logClass & g_subagentSettings.logClasses) == 0)) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) {
        va_end(args);
        return 0;
    }
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<size_t>(needed));
    WriteText(text);
    g_lastWritten = true;
    return 1;
}

void dlfprint(int line, const char* file) {
    if (!g_lastWritten) {
        return;
    }
    g_lastWritten = false;
    const char* name = file != nullptr ? file : "?";
    if (const char* slash = std::strrchr(name, '/')) {
        name = slash + 1;
    }
    WriteText(std::string("    at ") + name + ":" + std::to_string(line) + "\n");
}

void PrepareMessage(u32 logClass, const char* text, PreparedMessage* out) {
    if (out == nullptr) {
        return;
    }
    *out = PreparedMessage{};
    out->logged = text != nullptr && ((logClass & LOG_CLASS_ALWAYS) != 0 ||
                                      (logClass & g_subagentSettings.logClasses) != 0);
    if (!out->logged) {
        return;
    }
    std::snprintf(out->text, sizeof out->text, "%s", text);
    out->length = static_cast<u32>(std::strlen(out->text));
    std::string path = g_subagentSettings.logToFile ? LogFilePath() : "";
    // A path that does not fit is not cut short into another file's name: standard error then.
    if (path.size() < sizeof out->path) {
        std::memcpy(out->path, path.c_str(), path.size() + 1);
    }
}

void WritePreparedMessage(const PreparedMessage* message) {
    if (message == nullptr || !message->logged) {
        return;
    }
    int fd = message->path[0] != '\0' ? OpenForAppend(message->path) : -1;
    if (fd >= 0) {
        ssize_t written = write(fd, message->text, message->length);
        (void)written;
        close(fd);
        return;
    }
    // Standard error only if it takes the message at once: a full pipe must not keep the stop
    // signal's handler from ending the process.
    ssize_t written = QxWriteNoWait(STDERR_FILENO, message->text, message->length);
    (void)written;
}
