// ExportMusicData and ImportMusicData: the player's data tree to and from a tar archive.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zekarchivecheck.h"
#include "zekcommand.h"
#include "zekexport.h"
#include "zekimport.h"
#include "zeklock.h"
#include "zekoutput.h"
#include "zekpaths.h"
#include "zekprocess.h"
#include "zekrestart.h"
#include "zekstatus.h"

namespace {

void PrintRefusal(const std::string& problem, const std::string& member)
{
    fprintf(pOutputStream, " <p> Zeksupport Error : Archive \"%s\" refused: %s",
            OutsideText(szFileName).c_str(), problem.c_str());
    if (!member.empty()) {
        fprintf(pOutputStream, ", member ");
        PrintHtmlEscaped(pOutputStream, member.c_str());
    }
}

// " <p> Zeksupport Error : Import of "NAME" failed: REASON" and what became of the data.
void PrintImportFailure(const char* reason, const char* outcome)
{
    fprintf(pOutputStream, " <p> Zeksupport Error : Import of \"%s\" failed: %s. %s",
            OutsideText(szFileName).c_str(),
            reason, outcome);
}

const char strUnchanged[] = "Nothing was changed";

// What the worker works on: the staging folder, and what it tells the process that waits for it.
struct ImportWork {
    ImportStaging* staging;
    WorkerState* state;
};

// Stops the application, swaps the new tree into place and starts the application again, whatever
// happened in between. Runs in RunToCompletion's child; context is the ImportWork.
int StopSwapStart(void* context)
{
    ImportWork* work = static_cast<ImportWork*>(context);
    WorkerState* state = work->state;
    if (!WriteStoppedRecord()) {
        PrintImportFailure("the stop of the application cannot be recorded", strUnchanged);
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
        PrintImportFailure(reason, "The old data is kept");
    } else {
        state->swapped = 1;
        fprintf(pOutputStream, "\nRemoved Older Configuration files \n ");
        fprintf(pOutputStream, "\n <p>The file  Unzipped is %s  <p>\n",
                OutsideText(szFileName).c_str());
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
int RunWorker(ImportStaging* staging)
{
    WorkerState* state = MakeWorkerState();
    if (state == nullptr) {
        PrintImportFailure("no memory for the import's worker", strUnchanged);
        return ZEK_ARCHIVE_FAILED;
    }
    ImportWork work = {staging, state};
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

// Everything before the application is stopped: the private copy of the archive, its check, the
// extraction into the staging folder and the check of what it wrote. Returns 0, or the status
// after a text; the staging folder is then removed.
int PrepareImport(int archiveFd, ImportStaging* staging)
{
    const char* place = CheckDataTreePlace();
    if (place != nullptr) {
        PrintImportFailure(place, strUnchanged);
        return ZEK_ARCHIVE_FAILED;
    }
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
    fprintf(pOutputStream, "\n Export  File name is %s \n\n", OutsideText(szFileName).c_str());
    const DataLock lock;
    if (!lock.Held()) {
        return ZEK_BUSY;
    }
    const int scratch = OpenScratchFile();
    if (scratch < 0) {
        return ZEK_ARCHIVE_FAILED;
    }
    const int rc = ExportTree(szFileName, scratch);
    close(scratch);
    if (rc == ZEK_SUCCESS) {
        fprintf(pOutputStream, "<p> The %s file  is created ", OutsideText(szFileName).c_str());
    }
    return rc;
}

int ImportMusicData(int, char*[])
{
    const int archiveFd = open(szFileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (archiveFd < 0) {
        return ZEK_ARCHIVE_FAILED;
    }
    fprintf(pOutputStream, "\n import File name is %s \n\n", OutsideText(szFileName).c_str());
    struct stat status;
    if (fstat(archiveFd, &status) != 0 || !S_ISREG(status.st_mode)) {
        PrintRefusal("not a regular file", "");
        close(archiveFd);
        return ZEK_ARCHIVE_FAILED;
    }
    // Tested before anything is done: tar and the scripts write into it.
    const int scratch = OpenScratchFile();
    if (scratch < 0) {
        close(archiveFd);
        return ZEK_ARCHIVE_FAILED;
    }
    close(scratch);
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
    const int rc = RunWorker(&staging);
    RemoveStaging(&staging);  // already gone unless the worker could not remove it
    return rc;
}
