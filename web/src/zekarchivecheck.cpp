#include "zekarchivecheck.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zekfd.h"
#include "zekpaths.h"
#include "zekprocess.h"

namespace {

// Components of a relative path, without empty and "." components.
std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

std::string JoinPath(const std::vector<std::string>& parts, size_t count)
{
    std::string path;
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i > 0) {
            path += '/';
        }
        path += parts[i];
    }
    return path;
}

bool HasDotDotComponent(const std::string& path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (path.compare(start, end - start, "..") == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Components of the data tree in a member name: "var", "qx", "QovAmp".
constexpr size_t treeDepth = 3;

// A member must not be written through a symbolic link on the disk: none of its parent directories
// below the data tree may be one. (The tree itself is the administrator's.)
bool PassesThroughLink(const std::vector<std::string>& parts, SymlinkProbe probe)
{
    for (size_t count = treeDepth + 1; probe != nullptr && count < parts.size(); ++count) {
        if (probe(JoinPath(parts, count))) {
            return true;
        }
    }
    return false;
}

const char* CheckMember(const ArchiveMember& member, SymlinkProbe probe)
{
    const std::string& name = member.name;
    if (name.empty()) {
        return "empty member name";
    }
    if (name[0] == '/') {
        return "absolute member name";
    }
    if (HasDotDotComponent(name)) {
        return "member name with a \"..\" component";
    }
    if (name.compare(0, sizeof(strMemberPrefix) - 1, strMemberPrefix) != 0) {
        return "member outside \"var/qx/QovAmp/\"";
    }
    // Only plain files and folders: nothing that a later member or a later import could be
    // written through, and nothing that is more than data.
    switch (member.type) {
    case '-':
    case 'd':
        break;
    case 'l':
        return "symbolic link";
    case 'h':
        return "hard link";
    case 'c':
    case 'b':
        return "device node";
    case 'p':
        return "fifo";
    case 's':
        return "socket";
    default:
        return "member of an unsupported type";
    }
    const std::vector<std::string> parts = SplitPath(name);
    if (parts.size() <= treeDepth && member.type != 'd') {
        return "member replacing the data tree";
    }
    // The player's audio folder stays a folder, and so keeps its entries beginning with ".".
    if (parts.size() == treeDepth + 1 && parts[treeDepth] == strAudioDirName && member.type != 'd') {
        return "member replacing the audio folder";
    }
    if (parts.size() > treeDepth + ZEK_MAX_MEMBER_DEPTH) {
        return "member nested too deep";
    }
    if (PassesThroughLink(parts, probe)) {
        return "member written through a symbolic link";
    }
    return nullptr;
}

enum : unsigned long long { TAR_BLOCK = 512 };

// What the listing told so far.
struct ListingState {
    bool ended = false;              // the first zero block was seen
    unsigned long long endBlock = 0; // ... at this block
    unsigned long long members = 0;  // members below the data tree
};

// Reads the block number of "block N: ", or false.
bool ReadBlockNumber(const std::string& line, size_t colon, unsigned long long* block)
{
    const size_t digits = colon - 6;
    if (digits == 0 || digits > 18) {
        return false;
    }
    unsigned long long value = 0;
    for (size_t i = 6; i < colon; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long long>(line[i] - '0');
    }
    *block = value;
    return true;
}

// Checks one line of `tar --list --block-number ...`: "block N: " and a member, or one of the
// two last lines tar writes: the first zero block, or the end of the file where there is none (an
// archive cut after a member, which would pass for a shorter one).
const char* CheckListingLine(const std::string& line, ListingState* state, std::string* member)
{
    const size_t colon = line.find(": ");
    unsigned long long block = 0;
    if (line.compare(0, 6, "block ") != 0 || colon == std::string::npos || state->ended ||
        !ReadBlockNumber(line, colon, &block)) {
        return "the archive listing cannot be read";
    }
    const std::string rest = line.substr(colon + 2);
    if (rest == "** Block of NULs **") {
        state->ended = true;
        state->endBlock = block;
        return nullptr;
    }
    if (rest == "** End of File **") {
        return "truncated archive";
    }
    ArchiveMember parsed;
    if (!ParseListingLine(rest, &parsed)) {
        return "the archive listing cannot be read";
    }
    const char* reason = CheckMember(parsed, IsSymlinkOnDisk);
    if (reason != nullptr) {
        *member = parsed.shown;
    } else if (parsed.name.size() > sizeof strMemberPrefix - 1) {
        ++state->members;
    }
    return reason;
}

// Reads tar's listing from fd line by line and checks each member as it comes, so that memory
// does not grow with the number of members. Returns nullptr when all are acceptable.
const char* CheckListing(int fd, ListingState* state, std::string* member)
{
    std::string line;
    char buffer[8192];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (!line.empty()) {
                return "the archive listing cannot be read";
            }
            return state->ended ? nullptr : "truncated archive";
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                if (line.size() >= ZEK_MAX_LISTING_LINE) {
                    return "the archive listing cannot be read";
                }
                line.push_back(buffer[i]);
                continue;
            }
            const char* reason = CheckListingLine(line, state, member);
            if (reason != nullptr) {
                return reason;
            }
            line.clear();
        }
    }
}

}  // namespace

const char* CheckArchiveEnd(int archiveFd, unsigned long long endBlock)
{
    struct stat status;
    if (fstat(archiveFd, &status) != 0) {
        return "the archive cannot be read";
    }
    const unsigned long long size = static_cast<unsigned long long>(status.st_size);
    // The end is two zero blocks: one alone is what a cut archive may end with.
    if (endBlock > size / TAR_BLOCK || size - endBlock * TAR_BLOCK < 2 * TAR_BLOCK) {
        return "truncated archive";
    }
    char buffer[65536];
    off_t offset = static_cast<off_t>(endBlock * TAR_BLOCK);
    for (;;) {
        const ssize_t got = pread(archiveFd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return "the archive cannot be read";
        }
        if (got == 0) {
            return nullptr;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\0') {
                return "data after the end of the archive";
            }
        }
        offset += got;
    }
}

bool UnquoteC(const std::string& text, size_t* pos, std::string* out)
{
    if (pos == nullptr || out == nullptr || *pos >= text.size() || text[*pos] != '"') {
        return false;
    }
    out->clear();
    size_t i = *pos + 1;
    while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
            *pos = i;
            return true;
        }
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (i >= text.size()) {
            return false;
        }
        const char e = text[i++];
        switch (e) {
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case 'r': out->push_back('\r'); break;
        case 'a': out->push_back('\a'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'v': out->push_back('\v'); break;
        case '\\': out->push_back('\\'); break;
        case '"': out->push_back('"'); break;
        case '\'': out->push_back('\''); break;
        case '?': out->push_back('?'); break;
        default: {
            if (e < '0' || e > '7') {
                return false;
            }
            int value = e - '0';
            for (int digits = 1; digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7';
                 ++digits) {
                value = value * 8 + (text[i++] - '0');
            }
            if (value > 0xFF) {
                return false;
            }
            out->push_back(static_cast<char>(value));
            break;
        }
        }
    }
    return false;
}

bool ParseListingLine(const std::string& line, ArchiveMember* member)
{
    if (member == nullptr || line.empty()) {
        return false;
    }
    // The fields before the name (mode, numeric owner, size, date) never hold a double quote.
    size_t pos = line.find('"');
    if (pos == std::string::npos) {
        return false;
    }
    const size_t nameStart = pos;
    ArchiveMember parsed;
    parsed.type = line[0];
    if (!UnquoteC(line, &pos, &parsed.name)) {
        return false;
    }
    parsed.shown = line.substr(nameStart, pos - nameStart);
    const std::string rest = line.substr(pos);
    static const std::string symlinkMark = " -> ";
    static const std::string hardlinkMark = " link to ";
    size_t linkPos = 0;
    if (rest.empty()) {
        if (parsed.type == 'l' || parsed.type == 'h') {
            return false;
        }
    } else if (parsed.type == 'l' && rest.compare(0, symlinkMark.size(), symlinkMark) == 0) {
        linkPos = symlinkMark.size();
    } else if (parsed.type == 'h' && rest.compare(0, hardlinkMark.size(), hardlinkMark) == 0) {
        linkPos = hardlinkMark.size();
    } else {
        return false;
    }
    if (linkPos != 0) {
        if (!UnquoteC(rest, &linkPos, &parsed.link) || linkPos != rest.size()) {
            return false;
        }
    }
    *member = parsed;
    return true;
}

bool IsSymlinkOnDisk(const std::string& relativePath)
{
    struct stat status;
    const std::string path = "/" + relativePath;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

const char* CheckArchiveMembers(const std::vector<ArchiveMember>& members, SymlinkProbe probe,
                                size_t* badIndex)
{
    for (size_t i = 0; i < members.size(); ++i) {
        const char* problem = CheckMember(members[i], probe);
        if (problem != nullptr) {
            if (badIndex != nullptr) {
                *badIndex = i;
            }
            return problem;
        }
    }
    return nullptr;
}

bool CheckArchive(int archiveFd, std::string* problem, std::string* member)
{
    if (archiveFd < 0 || problem == nullptr || member == nullptr) {
        return false;
    }
    problem->clear();
    member->clear();
    if (lseek(archiveFd, 0, SEEK_SET) != 0) {
        *problem = "the archive cannot be read";
        return false;
    }
    // Names are listed as stored (-P) and C-quoted, so that blanks, " -> " and line feeds in a
    // name cannot be mistaken for the listing's own structure.
    const char* const argv[] = {strTarProgram,      "--list",           "--verbose",
                                "--block-number",   "--numeric-owner",  "--absolute-names",
                                "--quoting-style=c", "--force-local",   "--file=-",
                                nullptr};
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *problem = "the archive cannot be read";
        return false;
    }
    UniqueFd listing(pipeFds[0]);
    UniqueFd tarEnd(pipeFds[1]);
    const pid_t pid = StartProgram(argv, archiveFd, tarEnd.Get(), CHILD_HOLDS_LOCK);
    tarEnd.Reset();
    ListingState state;
    const char* reason =
        pid < 0 ? "tar cannot list the archive" : CheckListing(listing.Get(), &state, member);
    // Closing the pipe ends a tar that is still listing after a refusal.
    listing.Reset();
    const int status = pid < 0 ? -1 : WaitForProgram(pid);
    // A member refused is the reason; otherwise a tar that failed says more than its output.
    if (member->empty() && !ExitedWithZero(status)) {
        reason = "tar cannot list the archive";
    }
    if (reason == nullptr && state.members == 0) {
        reason = "the archive holds no data below \"var/qx/QovAmp/\"";
    }
    if (reason == nullptr) {
        reason = CheckArchiveEnd(archiveFd, state.endBlock);
    }
    if (reason != nullptr) {
        *problem = reason;
        return false;
    }
    return true;
}
