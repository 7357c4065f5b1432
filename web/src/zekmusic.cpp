// ExportMusicData and ImportMusicData: the player's data tree to and from a tar archive.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zekarchivecheck.h"
#include "zekcommand.h"
#include "zekdatatree.h"
#include "zekexport.h"
#include "zekfd.h"
#include "zekimport.h"
#include "zeklock.h"
#include "zekoutput.h"
#include "zekpaths.h"
#include "zekprocess.h"
#include "zekrestart.h"
#include "zekstatus.h"

namespace {

void PrintRefusal(const char* archive, const std::string& problem, const std::string& member)
{
    fprintf(pOutputStream, " <p> Zeksupport Error : Archive \"%s\" refused: %s",
            OutsideText(archive).c_str(), problem.c_str());
    if (!member.empty()) {
        fprintf(pOutputStream, ", member ");
        PrintHtmlEscaped(pOutputStream, member.c_str());
    }
}

// " <p> Zeksupport Error : Import of "NAME" failed: REASON" and what became of the data; a
// detail (a path) follows the reason in double quotes.
void PrintImportFailure(const char* archive, const char* reason, const char* outcome,
                        const std::string& detail = std::string())
{
    fprintf(pOutputStream, " <p> Zeksupport Error : Import of \"%s\" failed: %s",
            OutsideText(archive).c_str(), reason);
    if (!detail.empty()) {
        fprintf(pOutputStream, " \"");
        PrintHtmlEscaped(pOutputStream, detail.c_str());
        fprintf(pOutputStream, "\"");
    }
    fprintf(pOutputStream, ". %s", outcome);
}

const char strUnchanged[] = "Nothing was changed";

// What the worker works on: the archive's name, the staging folder, and what it tells the
// process that waits for it.
struct ImportWork {
    const char* archive;
    ImportStaging* staging;
    WorkerState* state;
};

// Stops the application, swaps the new tree into place and starts the application again, whatever
// happened in between. Runs in RunToCompletion's child; context is the ImportWork.
int StopSwapStart(void* context)
{
    ImportWork* work = static_cast<ImportWork*>(context);
    WorkerState* state = work->state;
    if (!WriteStoppedRecord(work->archive)) {
        PrintImportFailure(work->archive, "the stop of the application cannot be recorded",
                           strUnchanged);
        return ZEK_ARCHIVE_FAILED;
    }
    state->phase = PHASE_STOPPED;
    const ScriptOutcome stop = RunScript(strPreRestoreScript, &state->scriptGroup);
    if (stop.ok) {
        fprintf(pOutputStream, "\n\n <p> The Application Stopped <p> ");
    } else {
        fprintf(pOutputStream, " \n\n <p> The Application Could't be Stopped");
        PrintScriptFailure(strPreRestoreScript, stop);
    }
    const char* reason = BuildNewTree(*work->staging);
    if (reason == nullptr) {
        reason = SwapIntoPlace(*work->staging);
    }
    if (reason != nullptr) {
        PrintImportFailure(work->archive, reason, "The old data is kept");
    } else {
        state->swapped = 1;
        fprintf(pOutputStream, "\nRemoved Older Configuration files \n ");
        fprintf(pOutputStream, "\n <p>The file  Unzipped is %s  <p>\n",
                OutsideText(work->archive).c_str());
    }
    const ScriptOutcome start = RunStartScript(&state->scriptGroup);
    if (start.started) {
        state->phase = PHASE_STARTED;
    }
    // The old tree, now in the staging folder, goes only once the application runs again.
    RemoveStaging(work->staging);
    if (!start.ok) {
        fprintf(pOutputStream, " \n\n <p> Zeksupport Error : The Application could not be Started");
        PrintScriptFailure(strPostRestoreScript, start);
        return ZEK_START_FAILED;
    }
    if (reason != nullptr) {
        return ZEK_ARCHIVE_FAILED;
    }
    fprintf(pOutputStream, " \n\n The   Applicaton  was Started Successfully <p> ");
    return ZEK_SUCCESS;
}

// Runs StopSwapStart in a worker of its own. When the worker is killed, this process, which
// outlives it, starts the application if the worker had stopped it. Returns the status.
int RunWorker(const char* archive, ImportStaging* staging)
{
    WorkerState* state = MakeWorkerState();
    if (state == nullptr) {
        PrintImportFailure(archive, "no memory for the import's worker", strUnchanged);
        return ZEK_ARCHIVE_FAILED;
    }
    ImportWork work = {archive, staging, state};
    const int status = RunToCompletion(StopSwapStart, &work);
    int rc = ZEK_START_FAILED;
    if (status != -1 && WIFEXITED(status)) {
        rc = WEXITSTATUS(status);
    } else {
        FinishAfterWorkerDied(*state, status != -1 && WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    FreeWorkerState(state);
    return rc;
}

// Tells whether the data tree may be replaced by the archive open on archiveFd: a place for the
// swap, no mount inside it, and room for the copy of the archive and its extraction above the
// disk reserve. Returns 0, or the status after a text.
int CheckImportPlace(const char* archive, int archiveFd)
{
    const char* place = CheckDataTreePlace();
    if (place != nullptr) {
        PrintImportFailure(archive, place, strUnchanged);
        return ZEK_ARCHIVE_FAILED;
    }
    const TreeSurvey survey = SurveyDataTree();
    if (!survey.mountPoint.empty()) {
        PrintImportFailure(archive, "a file system is mounted inside the data tree at",
                           strUnchanged, survey.mountPoint);
        return ZEK_ARCHIVE_FAILED;
    }
    struct stat status;
    if (fstat(archiveFd, &status) != 0) {
        PrintImportFailure(archive, "the archive cannot be read", strUnchanged);
        return ZEK_ARCHIVE_FAILED;
    }
    // The private copy and what is extracted from it each take about the archive's size.
    const unsigned long long need = 2ULL * static_cast<unsigned long long>(status.st_size);
    if (!LeavesReserve(DiskSpaceOfVarQx(), need)) {
        NoteLackOfSpace();
        PrintImportFailure(archive,
                           "the import would leave less free space on /var/qx than the reserve",
                           strUnchanged);
        return ZEK_ARCHIVE_FAILED;
    }
    return ZEK_SUCCESS;
}

// Everything before the application is stopped: the private copy of the archive, its check, the
// extraction into the staging folder and the check of what it wrote. Returns 0, or the status
// after a text; the staging folder is then removed.
int PrepareImport(const char* archive, int archiveFd, ImportStaging* staging)
{
    const int placed = CheckImportPlace(archive, archiveFd);
    if (placed != ZEK_SUCCESS) {
        return placed;
    }
    if (!MakeStaging(staging)) {
        PrintImportFailure(archive, "no staging folder can be made", strUnchanged);
        return ZEK_ARCHIVE_FAILED;
    }
    // From here on only the private copy is read: the archive's owner may rewrite the archive.
    const UniqueFd copy = CopyArchive(archiveFd, *staging);
    if (!copy.Valid()) {
        const std::string reason = std::string("the archive cannot be copied: ") + strerror(errno);
        RemoveStaging(staging);
        PrintImportFailure(archive, reason.c_str(), strUnchanged);
        return ZEK_ARCHIVE_FAILED;
    }
    std::string problem;
    std::string member;
    if (!CheckArchive(copy.Get(), &problem, &member)) {
        PrintRefusal(archive, problem, member);
        RemoveStaging(staging);
        return ZEK_ARCHIVE_FAILED;
    }
    const int tarStatus = ExtractIntoStaging(copy.Get(), *staging);
    const char* reason = ExitedWithZero(tarStatus) ? CheckExtracted(*staging)
                                                   : "tar cannot extract the archive";
    if (reason != nullptr) {
        PrintImportFailure(archive, reason, strUnchanged);
        RemoveStaging(staging);
        return ZEK_ARCHIVE_FAILED;
    }
    return ZEK_SUCCESS;
}

// " <p> Zeksupport Error : Export of "NAME" failed: REASON" and, after a mount point, its path.
void PrintExportFailure(const char* archive, const char* reason, const std::string& detail)
{
    fprintf(pOutputStream, " <p> Zeksupport Error : Export of \"%s\" failed: %s",
            OutsideText(archive).c_str(), reason);
    if (!detail.empty()) {
        fprintf(pOutputStream, " \"");
        PrintHtmlEscaped(pOutputStream, detail.c_str());
        fprintf(pOutputStream, "\"");
    }
}

int Export(const char* archive)
{
    fprintf(pOutputStream, "\n Export  File name is %s \n\n", OutsideText(archive).c_str());
    const DataLock lock;
    if (!lock.Held()) {
        return ZEK_BUSY;
    }
    RecoverCutOffRun();
    std::string mountPoint;
    const char* refusal = CheckDataTreeToExport(&mountPoint);
    if (refusal != nullptr) {
        PrintExportFailure(archive, refusal, mountPoint);
        return ZEK_ARCHIVE_FAILED;
    }
    const UniqueFd scratch(OpenScratchFile());
    if (!scratch.Valid()) {
        return ZEK_ARCHIVE_FAILED;
    }
    const int rc = ExportTree(archive, scratch.Get());
    if (rc == ZEK_SUCCESS) {
        fprintf(pOutputStream, "<p> The %s file  is created ", OutsideText(archive).c_str());
    }
    return rc;
}

int Import(const char* archive)
{
    const UniqueFd archiveFd(open(archive, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!archiveFd.Valid()) {
        const int error = errno;
        fprintf(pOutputStream, " <p> Zeksupport Error : Archive \"%s\" cannot be opened: %s",
                OutsideText(archive).c_str(), strerror(error));
        return ZEK_ARCHIVE_FAILED;
    }
    fprintf(pOutputStream, "\n import File name is %s \n\n", OutsideText(archive).c_str());
    struct stat status;
    if (fstat(archiveFd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        PrintRefusal(archive, "not a regular file", "");
        return ZEK_ARCHIVE_FAILED;
    }
    // Tested before anything is done: tar and the scripts write into it.
    if (!UniqueFd(OpenScratchFile()).Valid()) {
        return ZEK_ARCHIVE_FAILED;
    }
    const DataLock lock;
    if (!lock.Held()) {
        return ZEK_BUSY;
    }
    RecoverCutOffRun();
    ImportStaging staging;
    const int prepared = PrepareImport(archive, archiveFd.Get(), &staging);
    if (prepared != ZEK_SUCCESS) {
        return prepared;
    }
    return RunWorker(archive, &staging);   // the staging folder goes with its owner
}

}  // namespace

int ExportMusicData(int, char*[])
{
    return Export(szFileName);
}

int ImportMusicData(int, char*[])
{
    return Import(szFileName);
}
