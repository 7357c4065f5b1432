#include "zekexport.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "zekconfig.h"
#include "zekdatatree.h"
#include "zekfd.h"
#include "zekpaths.h"
#include "zekprocess.h"
#include "zekstatus.h"

namespace {

// The signals that end a run on its way (a web server's time-out, a client that goes away, a
// terminal): the temporary archive goes with it.
const int endingSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr size_t signalCount = sizeof endingSignals / sizeof endingSignals[0];

// The temporary archive for the signal handler; written only while those signals are blocked.
char tempPath[PATH_MAX];

void RemoveTempAndEnd(int signalNumber)
{
    unlink(tempPath);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);   // delivered when the handler returns
}

void BlockEndingSignals(sigset_t* saved)
{
    sigset_t block;
    sigemptyset(&block);
    for (const int signalNumber : endingSignals) {
        sigaddset(&block, signalNumber);
    }
    sigprocmask(SIG_BLOCK, &block, saved);
}

// ".NAME.XXXXXX" in the folder of the archive NAME.
std::string TempTemplate(const char* archive)
{
    const char* slash = strrchr(archive, '/');
    const std::string folder = slash != nullptr ? std::string(archive, slash + 1) : "";
    return folder + "." + (slash != nullptr ? slash + 1 : archive) + ".XXXXXX";
}

// Gives the file open on fd the archives' group and mode: root and that group may read it, no
// one else. A run without root rights keeps its own group when it may not give the file to it.
bool GiveArchiveMode(int fd, gid_t group)
{
    if (fchown(fd, static_cast<uid_t>(-1), group) != 0 && geteuid() == 0) {
        return false;
    }
    return fchmod(fd, ZEK_ARCHIVE_MODE) == 0;
}

// The temporary archive from its creation to its rename or removal; the signals above remove it
// meanwhile.
class TempArchive {
public:
    TempArchive(const char* archive, gid_t group)
    {
        std::string path = TempTemplate(archive);
        if (path.size() >= sizeof tempPath) {
            return;
        }
        sigset_t saved;
        BlockEndingSignals(&saved);
        const int fd = mkstemp(&path[0]);
        if (fd < 0) {
            fprintf(stderr, "SonveyZekSupport: cannot create %s: %s\n", path.c_str(),
                    strerror(errno));
        } else if (!GiveArchiveMode(fd, group)) {
            unlink(path.c_str());
        } else {
            memcpy(tempPath, path.c_str(), path.size() + 1);
            struct sigaction removing = {};
            removing.sa_handler = RemoveTempAndEnd;
            for (size_t i = 0; i < signalCount; ++i) {
                sigaction(endingSignals[i], &removing, &savedActions_[i]);
            }
            made_ = true;
        }
        if (fd >= 0) {
            close(fd);
        }
        sigprocmask(SIG_SETMASK, &saved, nullptr);
    }

    ~TempArchive() { Finish(nullptr); }
    TempArchive(const TempArchive&) = delete;
    TempArchive& operator=(const TempArchive&) = delete;

    bool Made() const { return made_; }
    const char* Path() const { return tempPath; }

    // Renames the temporary archive to archive, or removes it when archive is nullptr or the
    // rename fails. True when renamed.
    bool Finish(const char* archive)
    {
        if (!made_) {
            return false;
        }
        sigset_t saved;
        BlockEndingSignals(&saved);
        const bool renamed = archive != nullptr && rename(tempPath, archive) == 0;
        if (archive != nullptr && !renamed) {
            fprintf(stderr, "SonveyZekSupport: cannot rename %s to %s: %s\n", tempPath, archive,
                    strerror(errno));
        }
        if (!renamed) {
            unlink(tempPath);
        }
        for (size_t i = 0; i < signalCount; ++i) {
            sigaction(endingSignals[i], &savedActions_[i], nullptr);
        }
        tempPath[0] = '\0';
        made_ = false;
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        return renamed;
    }

private:
    bool made_ = false;
    struct sigaction savedActions_[signalCount] = {};
};

bool IsArchived(const char* name)
{
    return name[0] != '.';
}

bool HasEntryToArchive(DIR* tree)
{
    while (struct dirent* entry = readdir(tree)) {
        if (IsArchived(entry->d_name)) {
            return true;
        }
    }
    return false;
}

// Writes the member name of each entry to archive to listFd, each ended by a zero byte, as the
// folder yields them: nothing grows with the number of entries.
void WriteMemberNames(DIR* tree, int listFd)
{
    rewinddir(tree);
    std::string name;
    while (struct dirent* entry = readdir(tree)) {
        if (!IsArchived(entry->d_name)) {
            continue;
        }
        name.assign(strMemberPrefix);
        name.append(entry->d_name);
        name.push_back('\0');
        if (!WriteAll(listFd, name.data(), name.size())) {
            return;   // tar has ended: its status tells
        }
    }
}

// Runs tar over the names that WriteMemberNames gives it; returns tar's wait status, or -1.
int RunTar(DIR* tree, const char* tempArchive, int scratchFd)
{
    int list[2];
    if (pipe2(list, O_CLOEXEC) != 0) {
        return -1;
    }
    // Members are named from "/" without the leading "/". Files that share an inode are archived
    // each with its data, since an import refuses hard links.
    const std::string archiveOption = std::string("--file=") + tempArchive;
    const char* const argv[] = {
        strTarProgram,   "--create",     "--verbose",     "--force-local",
        "--hard-dereference", archiveOption.c_str(), "--directory=/",
        // The names come from the list, each taken as it is.
        "--null",        "--no-unquote", "--no-wildcards", "--verbatim-files-from",
        "--files-from=-", nullptr};
    UniqueFd tarEnd(list[0]);
    UniqueFd names(list[1]);
    const pid_t pid = StartProgram(argv, tarEnd.Get(), scratchFd, CHILD_HOLDS_LOCK);
    tarEnd.Reset();
    if (pid >= 0) {
        WriteMemberNames(tree, names.Get());
    }
    names.Reset();   // the end of the list, which tar waits for
    return pid < 0 ? -1 : WaitForProgram(pid);
}

}  // namespace

gid_t ArchiveGroupId()
{
    const std::string& name = Config().archiveGroup;
    const struct group* group = getgrnam(name.c_str());
    if (group != nullptr) {
        return group->gr_gid;
    }
    // Narrower, never wider: without that group the archive is root's alone.
    fprintf(stderr, "SonveyZekSupport: the group \"%s\" (ArchiveGroup) does not exist: the archive "
                    "is readable by root only\n",
            name.c_str());
    return 0;
}

const char* CheckDataTreeToExport(std::string* mountPoint)
{
    struct stat tree;
    if (lstat(strDataTreeDir, &tree) == 0 && S_ISLNK(tree.st_mode)) {
        return "the data tree is a symbolic link";
    }
    const TreeSurvey survey = SurveyDataTree();
    if (!survey.mountPoint.empty()) {
        *mountPoint = survey.mountPoint;
        return "a file system is mounted inside the data tree at";
    }
    if (!LeavesReserve(DiskSpaceOfVarQx(), survey.archiveBytes)) {
        NoteLackOfSpace();
        return "the archive would leave less free space on /var/qx than the reserve";
    }
    return nullptr;
}

int ExportTree(const char* archive, int scratchFd)
{
    if (archive == nullptr || scratchFd < 0) {
        return ZEK_ARCHIVE_FAILED;
    }
    const gid_t archiveGroup = ArchiveGroupId();
    UniqueFd treeFd(open(strDataTreeDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* stream = treeFd.Valid() ? fdopendir(treeFd.Get()) : nullptr;
    if (stream != nullptr) {
        treeFd.Release();   // the stream owns it now
    }
    const UniqueDir tree(stream);
    if (tree.Get() == nullptr) {
        return ZEK_ARCHIVE_FAILED;
    }
    if (!HasEntryToArchive(tree.Get())) {
        return ZEK_ARCHIVE_FAILED;
    }
    TempArchive temp(archive, archiveGroup);
    if (temp.Made() && ExitedWithZero(RunTar(tree.Get(), temp.Path(), scratchFd)) &&
        temp.Finish(archive)) {
        return ZEK_SUCCESS;
    }
    return ZEK_ARCHIVE_FAILED;
}
