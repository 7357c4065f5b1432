// ExportMusicData and ImportMusicData: the player's data tree to and from a tar archive.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "zekarchivecheck.h"
#include "zekcommand.h"
#include "zekoutput.h"
#include "zekpaths.h"
#include "zekprocess.h"
#include "zekremove.h"
#include "zekstatus.h"

namespace {

// Member names of the data tree's entries whose names do not begin with ".", sorted.
std::vector<std::string> DataTreeMembers()
{
    std::vector<std::string> members;
    DIR* dir = opendir(strDataTree);
    if (dir == nullptr) {
        return members;
    }
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            members.push_back(std::string(strMemberPrefix) + entry->d_name);
        }
    }
    closedir(dir);
    std::sort(members.begin(), members.end());
    return members;
}

void PrintRefusal(const std::string& problem, const std::string& member)
{
    fprintf(pOutputStream, " <p> Zeksupport Error : Archive \"%s\" refused: %s", szFileName,
            problem.c_str());
    if (!member.empty()) {
        fprintf(pOutputStream, ", member ");
        PrintHtmlEscaped(pOutputStream, member.c_str());
    }
}

// Runs tar over the archive open on archiveFd with the scratch file as its standard output.
int ExtractArchive(int archiveFd)
{
    const int scratch = OpenScratchFile();
    if (scratch < 0 || lseek(archiveFd, 0, SEEK_SET) != 0) {
        if (scratch >= 0) {
            close(scratch);
        }
        return -1;
    }
    // Owners are kept as archived; modes lose what the umask takes and the set-id bits. A member
    // that is a directory keeps an existing directory's metadata, and replaces a link of its name.
    const char* const argv[] = {strTarProgram, "--extract", "--verbose", "--force-local",
                                "--no-same-permissions", "--no-overwrite-dir", "--directory=/",
                                "--file=-", nullptr};
    const int status = RunProgram(argv, archiveFd, scratch);
    close(scratch);
    return status;
}

}  // namespace

int ExportMusicData(int, char*[])
{
    fprintf(pOutputStream, "\n Export  File name is %s \n\n", szFileName);
    const int scratch = OpenScratchFile();
    if (scratch < 0) {
        return ZEK_ARCHIVE_FAILED;
    }
    const std::vector<std::string> members = DataTreeMembers();
    if (members.empty()) {
        close(scratch);
        return ZEK_ARCHIVE_FAILED;
    }
    // Members are named from "/" without the leading "/"; the archive name is one argument
    // ("-" would be standard output). Files that share an inode are archived each with its data,
    // since an import refuses hard links.
    const std::string archiveOption =
        std::string("--file=") + (strcmp(szFileName, "-") == 0 ? "./-" : szFileName);
    std::vector<const char*> argv = {strTarProgram,         "--create",      "--verbose",
                                     "--force-local",       "--hard-dereference",
                                     archiveOption.c_str(), "--directory=/", "--"};
    for (const std::string& member : members) {
        argv.push_back(member.c_str());
    }
    argv.push_back(nullptr);
    const int status = RunProgram(argv.data(), -1, scratch);
    close(scratch);
    if (!ExitedWithZero(status)) {
        return ZEK_ARCHIVE_FAILED;
    }
    fprintf(pOutputStream, "<p> The %s file  is created ", szFileName);
    return ZEK_SUCCESS;
}

int ImportMusicData(int, char*[])
{
    // The archive stays open from here on, so that the check and the extraction read one file.
    const int archiveFd = open(szFileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (archiveFd < 0) {
        return ZEK_ARCHIVE_FAILED;
    }
    fprintf(pOutputStream, "\n import File name is %s \n\n", szFileName);
    struct stat status;
    if (fstat(archiveFd, &status) != 0 || !S_ISREG(status.st_mode)) {
        PrintRefusal("not a regular file", "");
        close(archiveFd);
        return ZEK_ARCHIVE_FAILED;
    }
    std::string problem;
    std::string member;
    if (!CheckArchive(archiveFd, &problem, &member)) {
        PrintRefusal(problem, member);
        close(archiveFd);
        return ZEK_ARCHIVE_FAILED;
    }

    int retCode = RunRestoreScript(strPreRestoreScript);
    if (retCode == 0) {
        fprintf(pOutputStream, "\n\n <p> The Application Stopped <p> ");
    } else {
        fprintf(pOutputStream, " \n\n <p> The Application Could't be Stopped");
        fprintf(pOutputStream, " \n\n <BR>ErrCode=%d ", retCode);
    }

    retCode = RemoveAudioEntries();
    if (retCode == 0) {
        fprintf(pOutputStream, "\nRemoved Older Configuration files \n ");
    } else {
        fprintf(pOutputStream, "\n Could't remove the older Configuration files\n ");
        fprintf(pOutputStream, " \n\n <BR>ErrCode=%d ", retCode);
    }

    const int tarStatus = ExtractArchive(archiveFd);
    close(archiveFd);
    if (!ExitedWithZero(tarStatus)) {
        return ZEK_ARCHIVE_FAILED;
    }
    fprintf(pOutputStream, "\n <p>The file  Unzipped is %s  <p>\n", szFileName);
    RunRestoreScript(strPostRestoreScript);
    fprintf(pOutputStream, " \n\n The   Applicaton  was Started Successfully <p> ");
    return ZEK_SUCCESS;
}
