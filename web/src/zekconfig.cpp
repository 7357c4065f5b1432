/*
 * Reads the program's settings from its own file. ReadConfig opens and vets the file, ParseConfig
 * splits its text into lines, and ApplyLine trims each line and stores a checked value into a
 * ZekConfig that starts with the defaults. A bad line only produces a complaint and leaves its
 * field as it was, because ReadNumber writes only on success and archiveGroup is assigned only
 * after the name check. Config keeps the result in a function-local static, so the file is read
 * once per process.
 */
#include "zekconfig.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zekpaths.h"

namespace {

// Strips blanks from both ends, and an all-blank string gives an empty one. The unsigned char
// casts keep isspace defined for bytes above 127.
std::string Trimmed(const std::string& text)
{
    size_t start = 0;
    size_t end = text.size();
    while (start < end && isspace(static_cast<unsigned char>(text[start]))) {
        ++start;
    }
    while (end > start && isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(start, end - start);
}

// A whole decimal number from low to high, or false.
bool ReadNumber(const std::string& text, long low, long high, int* value)
{
    // With at most nine digits, strtol cannot overflow and the number always fits in an int.
    // Because only digits pass, a sign, a blank or "0x" is refused, while "0180" reads as 180.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    for (const char c : text) {
        if (!isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    const long number = strtol(text.c_str(), nullptr, 10);
    if (number < low || number > high) {
        return false;
    }
    *value = static_cast<int>(number);
    return true;
}

// A group name as useradd takes it: letters, digits, "_", "-" and "." (not first).
bool IsGroupName(const std::string& text)
{
    if (text.empty() || text.size() > ZEK_GROUP_NAME_MAX || text[0] == '-' || text[0] == '.') {
        return false;
    }
    for (const char c : text) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Applies one line; returns the complaint, or nullptr.
const char* ApplyLine(const std::string& raw, ZekConfig* config)
{
    const std::string line = Trimmed(raw);
    // Trimming first lets a comment sign follow leading blanks, and it also removes the trailing
    // carriage return of a CRLF line.
    if (line.empty() || line[0] == '#' || line[0] == ';') {
        return nullptr;
    }
    // The line is split at the first "=", so the value may itself hold "=".
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
        return "not \"Name = value\"";
    }
    const std::string name = Trimmed(line.substr(0, equals));
    const std::string value = Trimmed(line.substr(equals + 1));
    if (strcasecmp(name.c_str(), "RestoreScriptTimeLimit") == 0) {
        if (!ReadNumber(value, 1, ZEK_SCRIPT_TIME_LIMIT_MAX, &config->restoreScriptTimeLimit)) {
            return "RestoreScriptTimeLimit must be a number of seconds from 1 to 86400";
        }
        return nullptr;
    }
    if (strcasecmp(name.c_str(), "DiskReserve") == 0) {
        std::string percent = value;
        // A trailing "%" is dropped together with any blanks before it, so "15 %" and "15" both
        // give 15.
        if (!percent.empty() && percent.back() == '%') {
            percent = Trimmed(percent.substr(0, percent.size() - 1));
        }
        if (!ReadNumber(percent, 0, ZEK_DISK_RESERVE_MAX, &config->diskReservePercent)) {
            return "DiskReserve must be a percentage from 0 to 90";
        }
        return nullptr;
    }
    if (strcasecmp(name.c_str(), "ArchiveGroup") == 0) {
        if (!IsGroupName(value)) {
            return "ArchiveGroup must be a group name";
        }
        config->archiveGroup = value;
        return nullptr;
    }
    return "unknown name";
}

}  // namespace

void ParseConfig(const char* text, const char* where, FILE* complaints, ZekConfig* config)
{
    if (text == nullptr || config == nullptr) {
        return;
    }
    int lineNumber = 0;
    // Lines are cut at each newline. A last line without one is still applied, and a closing
    // newline adds no empty line because the loop stops at the terminator. When a name is given
    // twice, the last valid value wins.
    for (const char* line = text; *line != '\0';) {
        const char* end = strchr(line, '\n');
        const size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        ++lineNumber;
        const char* complaint = ApplyLine(std::string(line, length), config);
        if (complaint != nullptr && complaints != nullptr) {
            fprintf(complaints, "SonveyZekSupport: %s, line %d ignored: %s\n", where, lineNumber,
                    complaint);
        }
        line += length + (end != nullptr ? 1 : 0);
    }
}

ZekConfig ReadConfig(const char* path, FILE* complaints)
{
    ZekConfig config;
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO from blocking the open, so the
    // S_ISREG test can turn it down.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT && complaints != nullptr) {
            fprintf(complaints, "SonveyZekSupport: %s ignored: %s\n", path, strerror(errno));
        }
        return config;
    }
    struct stat status;
    std::string text;
    const char* problem = nullptr;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        problem = "not a regular file";
    } else if ((status.st_uid != 0 && status.st_uid != geteuid()) || (status.st_mode & 022) != 0) {
        problem = "others than root may change it";
    } else if (status.st_size > ZEK_CONFIG_MAX_BYTES) {
        problem = "too long";
    } else {
        text.resize(static_cast<size_t>(status.st_size));
        // A read shorter than the size fstat gave, for example because the file shrank meanwhile,
        // counts as unreadable.
        const ssize_t got = pread(fd, text.data(), text.size(), 0);
        if (got != static_cast<ssize_t>(text.size())) {
            problem = "cannot be read";
        }
    }
    close(fd);
    if (problem != nullptr) {
        if (complaints != nullptr) {
            fprintf(complaints, "SonveyZekSupport: %s ignored: %s\n", path, problem);
        }
        return config;
    }
    ParseConfig(text.c_str(), path, complaints, &config);
    return config;
}

const ZekConfig& Config()
{
    static const ZekConfig config = ReadConfig(strConfigFile, stderr);
    return config;
}
