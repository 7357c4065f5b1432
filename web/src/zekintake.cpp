#include "zekintake.h"

#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "zekcommand.h"
#include "zekdatatree.h"
#include "zekorigin.h"
#include "zekoutput.h"
#include "zekprocess.h"
#include "zekrequest.h"
#include "zeksession.h"
#include "zekstatus.h"

namespace {

// State of one run.
struct IntakeState {
    char* strPostString;            // POST body (iPostStringLength + 1 bytes), or nullptr
    int iPostStringLength;          // bytes
    int iPostStringPosition;        // where the next request of the body begins
    char strCmdString[ZEK_MAX_CMD_LENGTH];
    char* AlternateArgVector[ZEK_MAX_ARGS];
    int rc;                         // status of the last request
};

// How a request ended.
enum RequestEnd {
    END_CONTINUE,   // dispatched; the run goes on (or ends normally)
    END_AT_ONCE,    // the run ends now, without the end-of-run steps
};

bool HasPrefix(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Skips the leading words (after word 0) that begin with "-" and runs the command.
int Dispatch(int iArgCount, char* pArgVector[])
{
    int first = 1;
    while (first < iArgCount && pArgVector[first][0] == '-') {
        ++first;
    }
    const int count = iArgCount > first ? iArgCount - first : 0;
    char* none[] = {nullptr};
    const int rc = ParseCommand(count, count > 0 ? pArgVector + first : none);
    if (rc != ZEK_SUCCESS) {
        printf(" <p> ParseCommand() returned an Error -  %d \n", rc);
    }
    return rc;
}

// Carries out one web request (the query string or one request of a POST body).
RequestEnd RunWebRequest(IntakeState* state, const char* request)
{
    bCGIApp = 1;
    // The session directories and the data tree belong to user 0; a failure is not looked at.
    const int switched = setuid(0);
    (void)switched;
    printf(" <p> QueryString = \"%s\" <p> \n", HtmlEscaped(request).c_str());
    pOutputStream = stdout;

    int iArgCount = 0;
    if (request[0] != '\0') {
        if (HasPrefix(request, strCreateDirCommand)) {
            CreateUniqueDirectory();
            state->rc = ZEK_SUCCESS;
            return END_AT_ONCE;
        }
        if (HasPrefix(request, strListDirCommand)) {
            const u8 accepted = ListSessionDir(request + strlen(strListDirCommand));
            state->rc = accepted ? ZEK_SUCCESS : ZEK_FAILURE;
            return END_AT_ONCE;
        }
        if (HasPrefix(request, strCleanUpDirCommand)) {
            state->rc = CleanUpSessionDir(request + strlen(strCleanUpDirCommand));
            return END_AT_ONCE;
        }
        if (!HasPrefix(request, strCommandPrefix)) {
            printf(" <p> Zeksupport  Error : Query string must begin with \"%s\"%d", strCommandPrefix,
                   static_cast<int>(strlen(strCommandPrefix)));
            state->rc = ZEK_FAILURE;
            return END_AT_ONCE;
        }
        if (strlen(request) > ZEK_MAX_CMD_LENGTH - 1) {
            printf(" <p> Zeksupport Error : Command string too long. Must be less than %d characters",
                   ZEK_MAX_CMD_LENGTH);
            state->rc = ZEK_FAILURE;
            return END_AT_ONCE;
        }
        if (SplitCommandWords(request + strlen(strCommandPrefix), state->strCmdString,
                              state->AlternateArgVector, &iArgCount) != SPLIT_OK) {
            printf(" <p> Zeksupport Error : Too many arguments. Must have %d or less arguments",
                   ZEK_MAX_ARGS);
            state->rc = ZEK_FAILURE;
            return END_AT_ONCE;
        }
        if (iArgCount >= 2 &&
            (!CheckFileLocation(state->AlternateArgVector[0], state->AlternateArgVector[1]) ||
             !CheckFileFolders(state->AlternateArgVector[1]))) {
            state->rc = ZEK_FAILURE;
            return END_AT_ONCE;
        }
    }
    state->rc = Dispatch(iArgCount, state->AlternateArgVector);
    return END_CONTINUE;
}

// A form or link of another site's page, which the operator's browser sends with the login, runs
// nothing: true after the refusal.
bool RefusedAsFromAnotherSite(IntakeState* state)
{
    const RequestHeaders headers = HeadersOfThisRequest();
    if (IsFromThisSite(headers)) {
        return false;
    }
    printf(" <p> Zeksupport Error : Request refused: it was sent by the page of another site "
           "(\"%s\", this host is \"%s\"); nothing was run",
           HtmlEscaped(SenderOf(headers)).c_str(), HtmlEscaped(headers.host).c_str());
    state->rc = ZEK_FAILURE;
    return true;
}

// Reads the POST body and runs its requests. Returns END_AT_ONCE when the run is to end without
// the end-of-run steps.
RequestEnd RunPost(IntakeState* state)
{
    printf("%s <p>\n", strResponseHeader);
    if (RefusedAsFromAnotherSite(state)) {
        return END_AT_ONCE;
    }
    printf(" <p> got post");
    const char* contentLength = getenv("CONTENT_LENGTH");
    int length = 0;
    if (contentLength != nullptr) {
        length = ReadLength(contentLength);
        printf(" <p> length = %d", length);
    } else {
        printf(" <p> no input length");
    }
    // unmangle's index is 16 bits wide: a longer body is refused before anything is read.
    if (length <= 0 || length >= ZEK_MAX_POST_LENGTH) {
        printf(" <p> bad post");
        state->rc = ZEK_FAILURE;
        return END_AT_ONCE;
    }
    state->strPostString = static_cast<char*>(calloc(static_cast<size_t>(length) + 1, 1));
    if (state->strPostString == nullptr) {
        printf(" <p> bad post");
        state->rc = ZEK_FAILURE;
        return END_AT_ONCE;
    }
    state->iPostStringLength = length;
    const size_t got = fread(state->strPostString, 1, static_cast<size_t>(length), stdin);
    (void)got;  // a shorter body leaves zero bytes after it
    printf(" <p> string = \"%s\"", HtmlEscaped(state->strPostString).c_str());
    unmangle(state->strPostString, length);
    printf(" <p> string = \"%s\"", HtmlEscaped(state->strPostString).c_str());

    while (state->iPostStringPosition < state->iPostStringLength) {
        const char* request = CutRequest(state->strPostString, state->iPostStringLength,
                                         &state->iPostStringPosition);
        if (request == nullptr) {
            break;
        }
        if (RunWebRequest(state, request) == END_AT_ONCE) {
            return END_AT_ONCE;
        }
        if (state->rc == ZEK_FAILURE) {
            break;
        }
        if (state->rc == ZEK_ARCHIVE_FAILED && LacksSpace()) {
            printf(" <p> Zeksupport Error : Too little free space on /var/qx: the remaining "
                   "requests were not run");
            break;
        }
    }
    return END_CONTINUE;
}

// A set-user-id install is there for the web server's requests: from a shell the program acts
// with its caller's own rights. Returns false when they cannot be taken back.
bool DropSetUserIdRights()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (geteuid() == uid && getegid() == gid) {
        return true;
    }
    return setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

}  // namespace

int ReadLength(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    while (isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    long long value = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
        if (value <= INT_MAX) {
            value = value * 10 + (*text - '0');
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

namespace {

bool IsPostRun(const char* strRequestMethod)
{
    return strRequestMethod != nullptr && strcasecmp(strRequestMethod, "POST") == 0;
}

}  // namespace

bool IsWebRun()
{
    return IsPostRun(getenv("REQUEST_METHOD")) || getenv("QUERY_STRING") != nullptr;
}

int SonveyMain(int argc, char* argv[])
{
    IntakeState state = {};
    // A client that goes away must not end the run between the stop and the start of the
    // application: writes to a closed response then fail instead.
    signal(SIGPIPE, SIG_IGN);
    pOutputStream = stderr;
    const char* strRequestMethod = getenv("REQUEST_METHOD");
    if (IsPostRun(strRequestMethod)) {
        if (RunPost(&state) == END_AT_ONCE) {
            free(state.strPostString);
            fflush(stdout);
            return state.rc;
        }
    } else if (const char* strQueryString = getenv("QUERY_STRING")) {
        printf("%s <p>", strResponseHeader);
        if (RefusedAsFromAnotherSite(&state) || RunWebRequest(&state, strQueryString) == END_AT_ONCE) {
            fflush(stdout);
            return state.rc;
        }
    } else {
        if (!DropSetUserIdRights()) {
            fprintf(stderr, "SonveyZekSupport: cannot give up the set-user-id rights\n");
            return ZEK_FAILURE;
        }
        state.rc = argv != nullptr ? Dispatch(argc, argv) : ParseCommand(0, nullptr);
    }

    free(state.strPostString);
    if (bCGIApp) {
        printf(" <p> done");
    }
    RemoveScratchFile();
    return state.rc;
}
