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
#include "zekimport.h"
#include "zeklock.h"
#include "zekoutput.h"
#include "zekpaths.h"
#include "zekprocess.h"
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

// " <p> Zeksupport Error : Import of "NAME" failed: REASON" and what became of the data.
void PrintImportFailure(const char* reason, const char* outcome)
{
    fprintf(pOutputStream, " <p> Zeksupport Error : Import of \"%s\" failed: %s. %s", szFileName,
            reason, outcome);
}

const char strUnchanged[] = "Nothing was changed";

// Stops the application, swaps the new tree into place and starts the application again, whatever
// happened in between. Runs in RunToCompletion's child; context is the ImportStaging.
int StopSwapStart(void* context)
{
    ImportStaging* staging = static_cast<ImportStaging*>(context);
    const int retCode = RunRestoreScript(strPreRestoreScript);
    if (retCode == 0) {
        fprintf(pOutputStream, "\n\n <p> The Application Stopped <p> ");
    } else {
        fprintf(pOutputStream, " \n\n <p> The Application Could't be Stopped");
        fprintf(pOutputStream, " \n\n <BR>ErrCode=%d ", retCode);
    }
    const char* reason = BuildNewTree(*staging);
    if (reason == nullptr) {
        reason = SwapIntoPlace(*staging);
    }
    if (reason != nullptr) {
        PrintImportFailure(reason, "The old data is kept");
    } else {
        fprintf(pOutputStream, "\nRemoved Older Configuration files \n ");
        fprintf(pOutputStream, "\n <p>The file  Unzipped is %s  <p>\n", szFileName);
    }
    const int startCode = RunRestoreScript(strPostRestoreScript);
    // The old tree, now in the staging folder, goes only once the application runs again.
    RemoveStaging(staging);
    if (!ExitedWithZero(startCode)) {
        fprintf(pOutputStream, " \n\n <p> Zeksupport Error : The Application could not be Started");
        fprintf(pOutputStream, " \n\n <BR>ErrCode=%d ", startCode);
        return ZEK_START_FAILED;
    }
    if (reason != nullptr) {
        return ZEK_ARCHIVE_FAILED;
    }
    fprintf(pOutputStream, " \n\n The   Applicaton  was Started Successfully <p> ");
    return ZEK_SUCCESS;
}

// Everything before the application is stopped: the private copy of the archive, its check, the
// extraction into the staging folder and the check of what it wrote. Returns 0, or the status
// after a text; the staging folder is then removed.
int PrepareImport(int archiveFd, ImportStaging* staging)
{
    RemoveLeftoverStaging();
    if (!MakeStaging(staging)) {
        PrintImportFailure("no staging folder can be made", strUnchanged);
        return ZEK_ARCHIVE_FAILED;
    }
    // From here on only the private copy is read: the archive's owner may rewrite the archive.
    const int copy = CopyArchive(archiveFd, *staging);
    if (copy < 0) {
        PrintImportFailure("the archive cannot be copied", strUnchanged);
        RemoveStaging(staging);
        return ZEK_ARCHIVE_FAILED;
    }
    std::string problem;
    std::string member;
    if (!CheckArchive(copy, &problem, &member)) {
        PrintRefusal(problem, member);
        close(copy);
        RemoveStaging(staging);
        return ZEK_ARCHIVE_FAILED;
    }
    const int tarStatus = ExtractIntoStaging(copy, *staging);
    close(copy);
    const char* reason = ExitedWithZero(tarStatus) ? CheckExtracted(*staging)
                                                   : "tar cannot extract the archive";
    if (reason != nullptr) {
        PrintImportFailure(reason, strUnchanged);
        RemoveStaging(staging);
        return ZEK_ARCHIVE_FAILED;
    }
    return ZEK_SUCCESS;
}

}  // namespace

int ExportMusicData(int, char*[])
{
    fprintf(pOutputStream, "\n Export  File name is %s \n\n", szFileName);
    const DataLock lock;
    if (!lock.Held()) {
        return ZEK_BUSY;
    }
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
    const DataLock lock;
    if (!lock.Held()) {
        close(archiveFd);
        return ZEK_BUSY;
    }
    ImportStaging staging;
    const int prepared = PrepareImport(archiveFd, &staging);
    close(archiveFd);
    if (prepared != ZEK_SUCCESS) {
        return prepared;
    }
    const int rc = RunToCompletion(StopSwapStart, &staging);
    RemoveStaging(&staging);  // already gone unless the child could not remove it
    return rc < 0 ? ZEK_START_FAILED : rc;
}
