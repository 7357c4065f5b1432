/*
 * Manages per-session directories under the sandbox folder. It creates uniquely named directories,
 * lists or deletes one named by a request word, checks that a file path lies inside a session and
 * that the folders leading to it are not writable by others, and sweeps directories past the age
 * limit. Request words are vetted by IsSessionWord and joined to the sandbox path in ZEK_PATH_MAX
 * buffers; a path that does not fit is reported and passed by, never cut. Deletions go through
 * RemoveTreeAt with SessionRemovalWatch, which prints the error texts. CleanUpSessionDir takes the
 * data lock, recovers a cut-off run, deletes the named directory and then sweeps old ones.
 */
#include "zeksession.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "zekdir.h"
#include "zekfd.h"
#include "zeklock.h"
#include "zekoutput.h"
#include "zekpaths.h"
#include "zekremove.h"
#include "zekrestart.h"
#include "zekstatus.h"
#include "zekstring.h"

namespace {

// Builds "directory/name" in out (ZEK_PATH_MAX bytes). Returns false without cutting anything
// when it does not fit.
bool JoinPath(char* out, const char* directory, const char* name)
{
    return StringCopy(out, directory, ZEK_PATH_MAX) && StringCat(out, strSeparator, ZEK_PATH_MAX) &&
           StringCat(out, name, ZEK_PATH_MAX);
}

void PrintPassedBy(const char* directory, const char* name)
{
    printf(" <p> Zeksupport Error : Path of \"%s\" in \"%s\" is too long, passed by. Must be less "
           "than %d characters",
           OutsideText(name).c_str(), OutsideText(directory).c_str(), ZEK_PATH_MAX);
}

// Builds the full path of an entry; an entry whose path does not fit is passed by with a text.
bool BuildEntryPath(char* out, const char* directory, const char* name)
{
    if (JoinPath(out, directory, name)) {
        return true;
    }
    PrintPassedBy(directory, name);
    return false;
}

void PrintRefusedWord(const char* strDirectory)
{
    printf(" <p> Zeksupport Error : Directory \"%s\" must name one directory in \"%s\"",
           OutsideText(strDirectory).c_str(), strZekSandbox);
}

// Builds the path of a session directory word, or refuses the word with a text.
bool BuildSessionPath(char* out, const char* strDirectory)
{
    if (!IsSessionWord(strDirectory)) {
        PrintRefusedWord(strDirectory);
        return false;
    }
    if (!JoinPath(out, strZekSandbox, strDirectory)) {
        printf(" <p> Zeksupport Error : Directory \"%s\" is too long. Must be less than %d "
               "characters",
               OutsideText(strDirectory).c_str(), ZEK_PATH_MAX);
        return false;
    }
    return true;
}

// Returns false only when the folder cannot be opened; otherwise *empty is decided by the first
// entry that is not "." or "..".
bool IsEmptyDirectory(const char* path, bool* empty)
{
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return false;
    }
    *empty = true;
    while (struct dirent* entry = readdir(dir)) {
        if (!IsDotOrDotDot(entry->d_name)) {
            *empty = false;
            break;
        }
    }
    closedir(dir);
    return true;
}

// The texts of a session folder's deletion; an entry whose full path does not fit is passed by.
class SessionRemovalWatch : public RemovalWatch {
public:
    // The path is built only to test whether it fits. An entry that does not fit is passed by with
    // a text, which leaves its folder non-empty, so that folder is reported as kept too.
    bool MayTouch(const std::string& folderPath, const char* name) override
    {
        char strEntryName[ZEK_PATH_MAX];
        return BuildEntryPath(strEntryName, folderPath.c_str(), name);
    }
    void TooDeep(const std::string& path) override
    {
        printf(" <p>  Zeksupport Error : DeleteDirectory: Too man directory levels \"%s\".",
               OutsideText(path.c_str()).c_str());
    }
    void FileKept(const std::string& path) override
    {
        printf(" <p> Zeksupport Error : DeleteDirectory: Could not delete file \"%s\".",
               OutsideText(path.c_str()).c_str());
    }
    void FolderKept(const std::string& path) override
    {
        printf(" <p>Zeksupport  Error : DeleteDirectory: Could not delete directory \"%s\".",
               OutsideText(path.c_str()).c_str());
    }
    void MountKept(const std::string& path) override
    {
        printf(" <p> Zeksupport Error : DeleteDirectory: \"%s\" is a mount point: kept with all "
               "it holds.",
               OutsideText(path.c_str()).c_str());
    }
};

// True when name in the folder parentFd is missing, or is neither a folder nor a link (a link to
// a folder fails an open without following it as a file does).
bool IsMissingOrFile(int parentFd, const char* name)
{
    struct stat status;
    if (fstatat(parentFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    // A link, even one to a folder, gives false here, so CheckFileFolders refuses it instead of
    // letting the operation go on.
    return !S_ISLNK(status.st_mode) && !S_ISDIR(status.st_mode);
}

// True when the folder open on fd is root's (or this process user's) and no one else may write it.
bool OnlyOwnerMayChange(int fd)
{
    struct stat status;
    // 022 masks the group and other write bits; either one makes the folder fail.
    return fstat(fd, &status) == 0 && (status.st_uid == 0 || status.st_uid == geteuid()) &&
           (status.st_mode & 022) == 0;
}

}  // namespace

bool IsSessionWord(const char* strDirectory)
{
    // "abc" and "..x" pass; "", ".", ".." and anything containing "/" fail.
    return strDirectory != nullptr && strDirectory[0] != '\0' && strcmp(strDirectory, ".") != 0 &&
           strcmp(strDirectory, "..") != 0 && strchr(strDirectory, '/') == nullptr;
}

int _rmdir(const char* path)
{
    if (path == nullptr) {
        return -1;
    }
    // Any rmdir failure becomes -1, with errno left as rmdir set it.
    return rmdir(path) == 0 ? 0 : -1;
}

void AppendUniqueDirectoryName(char* str, int iMaxLength)
{
    if (str == nullptr || iMaxLength <= 0) {
        return;
    }
    char name[32];
    // A time of 255 and a pid of 16 give "dFF_10"; two calls by the same process within one second
    // give the same name.
    snprintf(name, sizeof name, "d%X_%X", static_cast<unsigned>(time(nullptr)),
             static_cast<unsigned>(getpid()));
    StringCat(str, name, iMaxLength);
}

void CheckForFlood()
{
    DIR* dir = opendir(strZekSandbox);
    if (dir == nullptr) {
        return;
    }
    char strPathname[ZEK_PATH_MAX];
    struct stat status;
    s32 iDirCount = 0;
    // Counting stops at the threshold, so a large sandbox is not read to its end. stat follows
    // links, so a link to a folder is counted.
    while (iDirCount < ZEK_FLOOD_THRESHOLD) {
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (!IsDotOrDotDot(entry->d_name) && BuildEntryPath(strPathname, strZekSandbox, entry->d_name) &&
            stat(strPathname, &status) == 0 && S_ISDIR(status.st_mode)) {
            ++iDirCount;
        }
    }
    closedir(dir);
    if (iDirCount < ZEK_FLOOD_THRESHOLD) {
        return;
    }
    // The second pass removes only empty folders; a folder that cannot be read is skipped.
    printf("<p> flood clean up ... \r\n");
    dir = opendir(strZekSandbox);
    if (dir == nullptr) {
        return;
    }
    while (struct dirent* entry = readdir(dir)) {
        if (IsDotOrDotDot(entry->d_name) || !BuildEntryPath(strPathname, strZekSandbox, entry->d_name) ||
            stat(strPathname, &status) != 0 || !S_ISDIR(status.st_mode)) {
            continue;
        }
        bool bDeleteIt = false;
        if (!IsEmptyDirectory(strPathname, &bDeleteIt) || !bDeleteIt) {
            continue;
        }
        if (_rmdir(strPathname) != 0) {
            printf("<p> delete Error %s \r\n", strerror(errno));
        }
    }
    closedir(dir);
}

void CreateUniqueDirectory()
{
    CheckForFlood();
    struct stat status;
    // When the base directory cannot be created, the unique mkdir below fails as well and reports
    // it; the printed code is mkdir's return value.
    if (stat(strZekSandbox, &status) != 0) {
        printf("<p> stat failed on \"%s\"\r\n", strZekSandbox);
        printf("<p> try to create \"%s\"\r\n", strZekSandbox);
        const int created = mkdir(strZekSandbox, 0777);
        if (created != 0) {
            printf("<p> Error: Create base directory failed with Error: %d\r\n", created);
        } else {
            printf("<p> base directory \"%s\" created \r\n", strZekSandbox);
        }
    }
    char strPathname[ZEK_PATH_MAX];
    StringCopy(strPathname, strZekSandbox, ZEK_PATH_MAX);
    StringCat(strPathname, strSeparator, ZEK_PATH_MAX);
    AppendUniqueDirectoryName(strPathname, ZEK_PATH_MAX);
    const int created = mkdir(strPathname, 0777);
    if (created != 0) {
        printf("<p> Error: Create unique \"%s\" directory failed with Error: %d\r\n", strPathname,
               created);
        return;
    }
    printf("<p> Unique directory \"%s\" created is enclosed in double colons below:\r\n<p> ::%s::\r\n",
           strPathname, strPathname);
}

u8 CheckFileLocation(const char* strDirectory, const char* strFile)
{
    if (strDirectory == nullptr || strFile == nullptr) {
        return 0;
    }
    // An empty word, "." or ".." would make the prefix name the sandbox itself or its parent.
    if (!IsSessionWord(strDirectory)) {
        PrintRefusedWord(strDirectory);
        return 0;
    }
    u8 bSuccess = 1;
    char strPrefix[ZEK_PATH_MAX];
    // The trailing separator stops word "abc" from accepting "/sandbox/abcd/f".
    if (!JoinPath(strPrefix, strZekSandbox, strDirectory) ||
        !StringCat(strPrefix, strSeparator, ZEK_PATH_MAX)) {
        printf(" <p> Zeksupport Error : Directory \"%s\" is too long. Must be less than %d "
               "characters",
               OutsideText(strDirectory).c_str(), ZEK_PATH_MAX);
        return 0;
    }
    // The prefix test is textual only, so the ".." test is what keeps a path from climbing back
    // out. Both tests run, so both texts can be printed.
    if (strncmp(strFile, strPrefix, strlen(strPrefix)) != 0) {
        printf(" <p>Zeksupport Error  : File \"%s\" should be in \"%s\" directory",
               OutsideText(strFile).c_str(), OutsideText(strPrefix).c_str());
        bSuccess = 0;
    }
    if (strstr(strFile, "..") != nullptr) {
        printf(" <p>ZekSupport  Error  : File \"%s\" cannot contain \"..\"",
               OutsideText(strFile).c_str());
        bSuccess = 0;
    }
    return bSuccess;
}

u8 CheckFileFolders(const char* strFile)
{
    if (strFile == nullptr) {
        return 0;
    }
    const std::string file(strFile);
    const size_t last = file.rfind('/');
    const size_t sandboxLength = strlen(strZekSandbox);
    // With sandbox "/s" and file "/s/a/f", last is 4: the loop checks "/s", then "a" opened from
    // it, and stops before the file itself.
    if (file.compare(0, sandboxLength, strZekSandbox) != 0 || last == std::string::npos ||
        last < sandboxLength) {
        return 0;
    }
    // Each level is opened from the one above without following a link, so the levels checked
    // are the ones that lead to the file.
    UniqueFd fd;   // the level reached; none for the first, which is a full path
    size_t start = 0;
    size_t end = sandboxLength;
    for (;;) {
        const std::string level = file.substr(start, end - start);
        const int at = fd.Valid() ? fd.Get() : AT_FDCWD;
        UniqueFd child(openat(at, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Nothing there, or a file: the operation fails on its own, as it always did.
        if (!child.Valid() && IsMissingOrFile(at, level.c_str())) {
            return 1;
        }
        fd = std::move(child);
        // Reaching here without a descriptor means the level is a link, or a folder that could not
        // be opened.
        if (!fd.Valid() || !OnlyOwnerMayChange(fd.Get())) {
            printf(" <p> Zeksupport Error : Directory \"%s\" must be a directory (not a link) that "
                   "only root may change",
                   OutsideText(file.substr(0, end).c_str()).c_str());
            return 0;
        }
        // The next level: skip the separators, stop after the file's own directory.
        start = end;
        while (start < last && file[start] == '/') {
            ++start;
        }
        if (start >= last) {
            break;
        }
        end = file.find('/', start);
    }
    return 1;
}

void ListDirectory(const char* strDirPath)
{
    if (strDirPath == nullptr) {
        return;
    }
    DIR* dir = opendir(strDirPath);
    if (dir == nullptr) {
        printf(" <p> Zeksupport  Error : ListDirectory: Cannot read directory \"%s\".",
               OutsideText(strDirPath).c_str());
        return;
    }
    printf(" <p> Directory listing for directory \"%s\". <p> ::", OutsideText(strDirPath).c_str());
    // Texts about entries passed by come after the listing, so that the "::" marks hold only paths.
    std::vector<std::string> passedBy;
    char strEntryName[ZEK_PATH_MAX];
    u8 bFirstFile = 1;
    while (struct dirent* entry = readdir(dir)) {
        if (IsDotOrDotDot(entry->d_name)) {
            continue;
        }
        if (!JoinPath(strEntryName, strDirPath, entry->d_name)) {
            passedBy.emplace_back(entry->d_name);
            continue;
        }
        struct stat status;
        // stat follows links, so a link to a file is listed and a link to a folder is skipped, as
        // is any entry that cannot be stat'ed.
        if (stat(strEntryName, &status) != 0 || S_ISDIR(status.st_mode)) {
            continue;
        }
        if (!bFirstFile) {
            printf(",");
        }
        printf("%s", OutsideText(strEntryName).c_str());
        bFirstFile = 0;
    }
    closedir(dir);
    printf("::\n <p> done");
    for (const std::string& name : passedBy) {
        PrintPassedBy(strDirPath, name.c_str());
    }
}

u8 ListSessionDir(const char* strDirectory)
{
    char strPathname[ZEK_PATH_MAX];
    if (!BuildSessionPath(strPathname, strDirectory)) {
        return 0;
    }
    ListDirectory(strPathname);
    return 1;
}

void DeleteDirectory(const char* strDirPath, u16 iMaxDirDepth, u16 iCurrentDepth)
{
    if (strDirPath == nullptr) {
        return;
    }
    SessionRemovalWatch watch;
    // The limit becomes the number of levels left: 100 at depth 0 allows 100.
    RemoveTreeAt(AT_FDCWD, strDirPath, strDirPath, iMaxDirDepth - iCurrentDepth, &watch);
}

bool IsStale(time_t statusChange, time_t now)
{
    // With now 1000 and a limit of 600, only a status-change time below 400 is stale.
    return statusChange < now - ZEK_AGE_LIMIT;
}

void CheckForOldDirs()
{
    DIR* dir = OpenDirectoryAt(AT_FDCWD, strZekSandbox, 0);
    if (dir == nullptr) {
        return;
    }
    char strEntryName[ZEK_PATH_MAX];
    while (struct dirent* entry = readdir(dir)) {
        if (IsDotOrDotDot(entry->d_name) || !BuildEntryPath(strEntryName, strZekSandbox, entry->d_name)) {
            continue;
        }
        struct stat status;
        // The entry is stat'ed without following links, so a link inside the sandbox is never
        // swept as a folder.
        if (fstatat(dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(status.st_mode) && IsStale(status.st_ctime, time(nullptr))) {
            SessionRemovalWatch watch;
            // The removal starts from the sandbox's descriptor, so its mount test compares against
            // the sandbox's mount.
            RemoveTreeAt(dirfd(dir), entry->d_name, strEntryName, ZEK_MAX_DIR_DEPTH, &watch);
        }
    }
    closedir(dir);
}

int CleanUpSessionDir(const char* strDirectory)
{
    char strPathname[ZEK_PATH_MAX];
    if (!BuildSessionPath(strPathname, strDirectory)) {
        return ZEK_FAILURE;
    }
    // The word is checked before the lock is taken; when the lock is busy, nothing is deleted.
    const DataLock lock;
    if (!lock.Held()) {
        return ZEK_BUSY;
    }
    // Like every clean-up, this first restarts an application that a cut-off import left stopped
    // and removes leftover staging folders.
    RecoverCutOffRun();
    DeleteDirectory(strPathname, ZEK_MAX_DIR_DEPTH, 0);
    // The age sweep runs after the named deletion, while the lock is still held.
    CheckForOldDirs();
    return ZEK_SUCCESS;
}
