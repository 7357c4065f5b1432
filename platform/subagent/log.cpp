// The kit's log calls: messages filtered by class, written to standard error or, with
// "-log_tracefile", appended to the log file <QX_LOG_DIR or /var/log/qx>/<program>.log.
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

// Touched only by the kit's one thread.
FILE* g_logFile = nullptr;
bool g_lastWritten = false;

std::string LogFilePath() {
    const char* dir = std::getenv("QX_LOG_DIR");
    std::string path = dir != nullptr && dir[0] != '\0' ? dir : "/var/log/qx";
    return path.append("/").append(g_subagentSettings.programName).append(".log");
}

// Whether standard error has said why the log file cannot be opened; said again after it opened.
bool g_openFailureReported = false;

FILE* OpenLogFile() {
    if (g_logFile != nullptr) {
        return g_logFile;
    }
    std::string path = LogFilePath();
    // Never through a link: the folder is writable by the whole group.
    const int fd = QxOpenLogFile(path.c_str(), 0666);
    int error = errno;
    g_logFile = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (g_logFile == nullptr && fd >= 0) {
        error = errno;
        close(fd);
    }
    if (g_logFile == nullptr && !g_openFailureReported) {
        std::fprintf(stderr, "%s: cannot open the log file %s (%s): messages go to standard error\n",
                     g_subagentSettings.programName, path.c_str(), QxLogFileFailure(error));
        g_openFailureReported = true;
    } else if (g_logFile != nullptr) {
        g_openFailureReported = false;
    }
    return g_logFile;
}

// Writes text whole, to the log file when asked for and it can be opened, else standard error.
void WriteText(const std::string& text) {
    FILE* out = g_subagentSettings.logToFile ? OpenLogFile() : nullptr;
    if (out == nullptr) {
        out = stderr;
    }
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    if (out != stderr && g_subagentSettings.closeLogFile) {
        std::fclose(out);
        g_logFile = nullptr;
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
    int fd = message->path[0] != '\0' ? QxOpenLogFile(message->path, 0666) : -1;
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
