#include "zekrestart.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "zekconfig.h"
#include "zekfd.h"
#include "zekimport.h"
#include "zeklock.h"
#include "zekoutput.h"
#include "zekpaths.h"
#include "zekprocess.h"

namespace {

// The record's name in the program's own folder.
const char* RecordName()
{
    return strrchr(strStoppedRecord, '/') + 1;
}

}  // namespace

WorkerState* MakeWorkerState()
{
    void* page = mmap(nullptr, sizeof(WorkerState), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return nullptr;
    }
    WorkerState* state = new (page) WorkerState;
    state->phase = PHASE_NOT_STOPPED;
    state->swapped = 0;
    state->scriptGroup = 0;
    return state;
}

void FreeWorkerState(WorkerState* state)
{
    if (state != nullptr) {
        state->~WorkerState();
        munmap(state, sizeof(WorkerState));
    }
}

ScriptOutcome RunScript(const char* script, std::atomic<pid_t>* group)
{
    ScriptOutcome outcome = {};
    outcome.status = RunRestoreScript(script, Config().restoreScriptTimeLimit, &outcome.timedOut,
                                      group, &outcome.started);
    outcome.ok = !outcome.timedOut && ExitedWithZero(outcome.status);
    return outcome;
}

ScriptOutcome RunStartScript(std::atomic<pid_t>* group)
{
    const ScriptOutcome start = RunScript(strPostRestoreScript, group);
    if (start.started) {
        RemoveStoppedRecord();
    }
    return start;
}

void PrintScriptFailure(const char* script, const ScriptOutcome& outcome)
{
    fprintf(pOutputStream, " \n\n <BR>ErrCode=%d ", outcome.status);
    if (outcome.timedOut) {
        fprintf(pOutputStream, " <p> Zeksupport Error : \"%s\" did not end within %d seconds and "
                               "was ended",
                script, Config().restoreScriptTimeLimit);
    }
}

bool WriteStoppedRecord(const char* archive)
{
    if (!HoldsDataLock()) {
        return true;
    }
    const UniqueFd folder(OpenPrivateFolder(strWorkDir));
    if (!folder.Valid()) {
        return false;
    }
    const UniqueFd fd(openat(folder.Get(), RecordName(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
        return false;
    }
    // For the operator who finds it: which import stopped the application.
    const bool written = dprintf(fd.Get(), "stopped by the import of %s\n", archive) > 0;
    if (!written) {
        // Made but not written (a full file system): the import stops nothing, so no record.
        unlinkat(folder.Get(), RecordName(), 0);
    }
    return written;
}

void RemoveStoppedRecord()
{
    unlink(strStoppedRecord);
}

namespace {

// What the start script's run says after it: on success, and before why it failed.
struct StartTexts {
    const char* ok;
    const char* failed;
};

// RunToCompletion's step: runs the start script and says how it went.
int StartAndSay(void* context)
{
    const StartTexts* texts = static_cast<const StartTexts*>(context);
    const ScriptOutcome start = RunStartScript();
    if (start.ok) {
        fprintf(pOutputStream, "%s", texts->ok);
    } else {
        fprintf(pOutputStream, "%s", texts->failed);
        PrintScriptFailure(strPostRestoreScript, start);
    }
    return 0;
}

// Runs the start script, as the import's worker does, in a process of its own that this one's
// end (a web server's time-out, a client that goes away) does not cut off half-way; it keeps the
// lock to its end. Then says okText, or failedText and why.
void StartToItsEnd(const char* okText, const char* failedText)
{
    StartTexts texts = {okText, failedText};
    RunToCompletion(StartAndSay, &texts);
}

}  // namespace

void StartWhatACutOffImportLeftStopped()
{
    if (access(strStoppedRecord, F_OK) != 0) {
        return;
    }
    // A scratch file that the script cannot write to would fail it unrun: kept for a later run.
    if (!UniqueFd(OpenScratchFile()).Valid()) {
        return;
    }
    fprintf(pOutputStream, " <p> Zeksupport Error : An import that was cut off had left the "
                           "application stopped; ");
    StartToItsEnd("the start script was run and the application started again",
                  "the start script failed");
}

void FinishAfterWorkerDied(const WorkerState& state, int signalNumber)
{
    const pid_t group = state.scriptGroup.load();
    if (group > 0) {
        kill(-group, SIGKILL);
    }
    const int phase = state.phase.load();
    fprintf(pOutputStream, " <p> Zeksupport Error : The import was cut off by signal %d ",
            signalNumber);
    if (phase == PHASE_NOT_STOPPED) {
        fprintf(pOutputStream, "before the application was stopped: nothing was changed; the "
                               "application was not stopped");
        RemoveStoppedRecord();   // it may have been written just before the worker died
        return;
    }
    fprintf(pOutputStream, state.swapped.load() != 0
                               ? "after the new data was put in place; "
                               : "after the application was stopped: the old data is kept; ");
    if (phase == PHASE_STARTED) {
        fprintf(pOutputStream, "the start script had been run");
        return;
    }
    StartToItsEnd("the application was started again", "the application could not be started");
}

void RecoverCutOffRun()
{
    StartWhatACutOffImportLeftStopped();
    RemoveLeftoverStaging();
}
