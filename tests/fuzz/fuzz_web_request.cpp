// SonveyZekSupport's request path in one process: the input is a POST body (decoded by unmangle and
// cut into requests at ";") and, up to its first zero byte, a query string. Each "cmd=" request is
// split into words, its file word checked with CheckFileLocation and handed to ParseCommand, as the
// intake does. The session-directory requests (createdir=, listdir=, cleanup=) end the run there,
// as they do in the program; they touch the file system and are left to the system tests.
//
// The import and export handlers are replaced here (the linker takes these definitions and leaves
// the library's, which run tar): a handler may only ever be reached with a file name that lies in
// the named session directory and holds no "..".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "zekcommand.h"
#include "zekoutput.h"
#include "zekpaths.h"
#include "zekrequest.h"
#include "zeksession.h"
#include "zekstatus.h"

namespace {

using qxfuzz::Require;

// The session directory and file words that passed CheckFileLocation for the request in progress.
std::string checkedDirectory;
std::string checkedFile;
bool locationChecked = false;

// What every handler checks: ParseCommand kept exactly the checked file word, and it lies in the
// session directory.
void CheckHandlerCall(int argc, char* argv[]) {
    Require(locationChecked);
    Require(argc == 2 && argv != nullptr && argv[0] != nullptr);
    Require(std::memchr(szFileName, '\0', sizeof szFileName) != nullptr);
    Require(checkedFile == szFileName);
    const std::string prefix = std::string(strZekSandbox) + "/" + checkedDirectory + "/";
    Require(checkedFile.compare(0, prefix.size(), prefix) == 0);
    Require(checkedFile.find("..") == std::string::npos);
}

bool HasPrefix(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// One web request as the intake carries it out. False when the run ends with it (a POST body's
// later requests are then not run).
bool RunRequest(const char* request) {
    locationChecked = false;
    char* none[] = {nullptr};
    if (request[0] == '\0') {
        return ParseCommand(0, none) != ZEK_FAILURE;
    }
    if (HasPrefix(request, strCreateDirCommand)) {
        return false;
    }
    if (HasPrefix(request, strListDirCommand)) {
        (void)IsSessionWord(request + std::strlen(strListDirCommand));
        return false;
    }
    if (HasPrefix(request, strCleanUpDirCommand)) {
        (void)IsSessionWord(request + std::strlen(strCleanUpDirCommand));
        return false;
    }
    if (!HasPrefix(request, strCommandPrefix) || std::strlen(request) > ZEK_MAX_CMD_LENGTH - 1) {
        return false;
    }
    // Exactly the intake's buffer size, on the heap so that a write past it is caught.
    auto cmdString = std::make_unique<char[]>(ZEK_MAX_CMD_LENGTH);
    char* words[ZEK_MAX_ARGS] = {};
    int count = -1;
    if (SplitCommandWords(request + std::strlen(strCommandPrefix), cmdString.get(), words,
                          &count) != SPLIT_OK) {
        Require(count == ZEK_MAX_ARGS);
        return false;
    }
    Require(count >= 0 && count <= ZEK_MAX_ARGS);
    for (int i = 0; i < count; i++) {
        Require(words[i] >= cmdString.get() && words[i] < cmdString.get() + ZEK_MAX_CMD_LENGTH);
    }
    if (count >= 2) {
        if (!CheckFileLocation(words[0], words[1])) {
            return false;
        }
        checkedDirectory = words[0];
        checkedFile = words[1];
        locationChecked = true;
    }
    // The intake skips the words after the first that begin with "-".
    int first = 1;
    while (first < count && words[first][0] == '-') {
        ++first;
    }
    const int rest = count > first ? count - first : 0;
    return ParseCommand(rest, rest > 0 ? words + first : none) != ZEK_FAILURE;
}

}  // namespace

int ExportMusicData(int argc, char* argv[]) {
    CheckHandlerCall(argc, argv);
    return ZEK_SUCCESS;
}

int ImportMusicData(int argc, char* argv[]) {
    CheckHandlerCall(argc, argv);
    return ZEK_SUCCESS;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qxfuzz::SilenceStdout();   // the response texts
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= ZEK_MAX_POST_LENGTH) {
        return 0;   // the intake refuses such a body before reading it
    }
    bCGIApp = 1;
    pOutputStream = stdout;

    // As a POST body: decoded in place, then cut into requests, which run until one fails.
    const int length = static_cast<int>(size);
    auto body = std::make_unique<char[]>(size + 1);
    std::memcpy(body.get(), data, size);
    body[size] = '\0';
    unmangle(body.get(), length);
    for (int i = 0; i < length; i++) {
        Require(body[i] != '*' && body[i] != '@' && body[i] != '-' && body[i] != '+');
    }
    int position = 0;
    while (position < length) {
        const int before = position;
        const char* request = CutRequest(body.get(), length, &position);
        Require(request == body.get() + before && position > before && position <= length);
        if (!RunRequest(request)) {
            break;
        }
    }

    // As a query string, undecoded.
    const std::string query(reinterpret_cast<const char*>(data),
                            strnlen(reinterpret_cast<const char*>(data), size));
    RunRequest(query.c_str());
    return 0;
}
