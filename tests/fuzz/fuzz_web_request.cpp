// SonveyZekSupport's request path in one process. The input is taken twice: as a POST body and,
// up to its first zero byte, as a query string. Each is first carried out step by step here, as
// the intake does it (unmangle, cutting at ";", the "cmd=" split, CheckFileLocation, ParseCommand),
// with the properties checked at each step; then, unless it holds a session-directory request
// (createdir=, listdir=, cleanup=: those touch the file system and are left to the system tests),
// the same request is run through the program's own intake, SonveyMain, with the CGI environment
// and the body as its standard input.
//
// Every answer of SonveyMain is read back: outside text in it is escaped, so the only markup in
// it is the program's own ("<p>", "<BR>").
//
// The import and export handlers are replaced here (the linker takes these definitions and leaves
// the library's, which run tar): a handler may only ever be reached with the file word that passed
// CheckFileLocation, which lies in the named session directory and holds no "..".
#include <sanitizer/lsan_interface.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zekcommand.h"
#include "zekintake.h"
#include "zekoutput.h"
#include "zekpaths.h"
#include "zekrequest.h"
#include "zeksession.h"
#include "zekstatus.h"

namespace {

using qxfuzz::Require;

// How the intake goes on after one request.
enum class Next {
    CONTINUE,   // the next request of a POST body
    STOP,       // the request failed: the body's later requests are not run, the run ends normally
    AT_ONCE,    // the run ends at once, without the end-of-run steps
};

// What the step-by-step pass saw of one input.
struct Pass {
    bool touchesFiles = false;           // a session-directory request was reached
    std::vector<std::string> approved;   // file words that passed CheckFileLocation
    std::string directory;               // session word of the request in progress
    std::string file;                    // its checked file word, empty when none was checked
};
Pass pass;
bool inProgram = false;   // SonveyMain is running

// What every handler checks: ParseCommand kept exactly a file word that passed the location check.
void CheckHandlerCall(int argc, char* argv[]) {
    Require(argc == 2 && argv != nullptr && argv[0] != nullptr);
    Require(std::memchr(szFileName, '\0', sizeof szFileName) != nullptr);
    const std::string name = szFileName;
    Require(name.compare(0, std::strlen(strZekSandbox), strZekSandbox) == 0);
    Require(name.find("..") == std::string::npos);
    if (inProgram) {
        Require(std::find(pass.approved.begin(), pass.approved.end(), name) != pass.approved.end());
    } else {
        Require(!pass.file.empty() && pass.file == name);
        const std::string prefix = std::string(strZekSandbox) + "/" + pass.directory + "/";
        Require(name.compare(0, prefix.size(), prefix) == 0);
    }
}

bool HasPrefix(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

Next AfterCommand(int rc) { return rc == ZEK_FAILURE ? Next::STOP : Next::CONTINUE; }

// One web request, step by step as the intake carries it out.
Next RunRequest(const char* request) {
    pass.file.clear();
    char* none[] = {nullptr};
    if (request[0] == '\0') {
        return AfterCommand(ParseCommand(0, none));
    }
    for (const char* prefix : {strCreateDirCommand, strListDirCommand, strCleanUpDirCommand}) {
        if (HasPrefix(request, prefix)) {
            (void)IsSessionWord(request + std::strlen(prefix));
            pass.touchesFiles = true;
            return Next::AT_ONCE;
        }
    }
    if (!HasPrefix(request, strCommandPrefix) || std::strlen(request) > ZEK_MAX_CMD_LENGTH - 1) {
        return Next::AT_ONCE;
    }
    // Exactly the intake's buffer size, on the heap so that a write past it is caught.
    auto cmdString = std::make_unique<char[]>(ZEK_MAX_CMD_LENGTH);
    char* words[ZEK_MAX_ARGS] = {};
    int count = -1;
    if (SplitCommandWords(request + std::strlen(strCommandPrefix), cmdString.get(), words,
                          &count) != SPLIT_OK) {
        Require(count == ZEK_MAX_ARGS);
        return Next::AT_ONCE;
    }
    Require(count >= 0 && count <= ZEK_MAX_ARGS);
    for (int i = 0; i < count; i++) {
        Require(words[i] >= cmdString.get() && words[i] < cmdString.get() + ZEK_MAX_CMD_LENGTH);
    }
    if (count >= 2) {
        if (!CheckFileLocation(words[0], words[1])) {
            return Next::AT_ONCE;
        }
        pass.directory = words[0];
        pass.file = words[1];
        pass.approved.push_back(words[1]);
    }
    // The intake skips the words after the first that begin with "-".
    int first = 1;
    while (first < count && words[first][0] == '-') {
        ++first;
    }
    const int rest = count > first ? count - first : 0;
    return AfterCommand(ParseCommand(rest, rest > 0 ? words + first : none));
}

// The POST body step by step: decoded in place, then cut into requests, which run in turn.
Next RunBody(const uint8_t* data, size_t size) {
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
        const Next next = RunRequest(request);
        if (next != Next::CONTINUE) {
            return next;
        }
    }
    return Next::CONTINUE;
}

// True when every "<" of the answer begins one of the program's own tags.
bool HoldsOnlyOwnMarkup(const std::string& answer) {
    for (size_t at = answer.find('<'); at != std::string::npos; at = answer.find('<', at + 1)) {
        if (answer.compare(at, 3, "<p>") != 0 && answer.compare(at, 4, "<BR>") != 0) {
            return false;
        }
    }
    return true;
}

// Standard output of the program's runs: a memory file, emptied before each run and read after.
void StartAnswer() {
    std::fflush(stdout);
    Require(ftruncate(STDOUT_FILENO, 0) == 0 && lseek(STDOUT_FILENO, 0, SEEK_SET) == 0);
}

std::string FinishAnswer() {
    std::fflush(stdout);
    std::string answer;
    char buffer[65536];
    ssize_t got;
    for (off_t at = 0; (got = pread(STDOUT_FILENO, buffer, sizeof buffer, at)) > 0; at += got) {
        answer.append(buffer, static_cast<size_t>(got));
    }
    return answer;
}

// An empty folder for the program's runs, made once and removed at exit.
const char* ScratchFolder() {
    static char folder[] = "/tmp/fuzz_web_request.XXXXXX";
    static const bool made = [] {
        Require(mkdtemp(folder) != nullptr);
        std::atexit([] { rmdir(folder); });
        return true;
    }();
    (void)made;
    return folder;
}

// Runs the program's intake once with the CGI environment given (nullptr: unset) and `body` as its
// standard input. On the at-once path the program leaves its body buffer to the process exit,
// which comes right after: the leak check is off for that run.
void RunProgram(const char* method, const char* contentLength, const char* query,
                const std::string& body, bool atOnce) {
    auto setOrClear = [](const char* name, const char* value) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    };
    setOrClear("REQUEST_METHOD", method);
    setOrClear("CONTENT_LENGTH", contentLength);
    setOrClear("QUERY_STRING", query);
    std::string input = body.empty() ? std::string(1, '\0') : body;
    FILE* in = fmemopen(input.data(), body.empty() ? 1 : body.size(), "r");
    Require(in != nullptr);
    FILE* savedStdin = stdin;
    stdin = in;
    inProgram = true;
    char program[] = "SonveyZekSupport";
    char* argv[] = {program, nullptr};
    // The program removes its scratch file "test" from the working directory at the end of a run:
    // it runs in an empty folder of its own.
    const int cwd = open(".", O_RDONLY | O_DIRECTORY);
    Require(cwd >= 0 && chdir(ScratchFolder()) == 0);
    if (atOnce) {
        __lsan_disable();
    }
    StartAnswer();
    (void)SonveyMain(1, argv);
    Require(HoldsOnlyOwnMarkup(FinishAnswer()));
    if (atOnce) {
        __lsan_enable();
    }
    Require(fchdir(cwd) == 0);
    close(cwd);
    inProgram = false;
    stdin = savedStdin;
    fclose(in);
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
    // The response texts go to a memory file that each run's check reads.
    std::fflush(stdout);
    const int answer = memfd_create("answer", MFD_CLOEXEC);
    Require(answer >= 0 && dup2(answer, STDOUT_FILENO) == STDOUT_FILENO);
    close(answer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size >= ZEK_MAX_POST_LENGTH) {
        return 0;   // the intake refuses such a body before reading it
    }
    bCGIApp = 1;
    pOutputStream = stdout;

    pass = Pass{};
    const Next bodyEnd = RunBody(data, size);
    if (!pass.touchesFiles) {
        const std::string length = std::to_string(size);
        RunProgram("POST", length.c_str(), nullptr,
                   std::string(reinterpret_cast<const char*>(data), size), bodyEnd == Next::AT_ONCE);
    }

    const std::string query(reinterpret_cast<const char*>(data),
                            strnlen(reinterpret_cast<const char*>(data), size));
    pass = Pass{};
    const Next queryEnd = RunRequest(query.c_str());
    if (!pass.touchesFiles) {
        RunProgram(nullptr, nullptr, query.c_str(), "", queryEnd == Next::AT_ONCE);
    }
    return 0;
}
