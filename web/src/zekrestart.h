// Once an import has run the stop script, the start script runs, whoever dies: the import's worker,
// the request's own process after the worker died, or else the next run that takes the lock, which
// a root-only record (zekpaths.h: strStoppedRecord) tells that the application was left stopped.
#pragma once
#include <atomic>
#include <sys/types.h>

// How far the worker of an import came.
enum WorkerPhase {
    PHASE_NOT_STOPPED = 0,   // the stop script has not been run
    PHASE_STOPPED = 1,       // the record is written and the stop script runs or has run
    PHASE_STARTED = 2,       // the start script has been run and the record removed
};

// What the worker tells the process that waits for it, in memory they share: what is left when
// the worker is killed.
struct WorkerState {
    std::atomic<int> phase;          // WorkerPhase
    std::atomic<int> swapped;        // 1 once the new data tree is in place
    std::atomic<pid_t> scriptGroup;  // process group of the restore script running, or 0
};

// Maps a WorkerState shared with the children forked after it, all zero. nullptr when it cannot
// be mapped. FreeWorkerState unmaps it (nullptr is ignored).
WorkerState* MakeWorkerState();
void FreeWorkerState(WorkerState* state);

// How a restore script ended.
struct ScriptOutcome {
    int status;       // its wait status (as RunRestoreScript gives it)
    bool timedOut;    // ended after the configured time limit
    bool ok;          // exited with 0 within the time limit
    bool started;     // a process was started for it (RunRestoreScript)
};

// Runs script under the configured time limit; group as RunRestoreScript's.
ScriptOutcome RunScript(const char* script, std::atomic<pid_t>* group = nullptr);

// Runs the start script (RunScript) and removes the record once it has been started. One that
// could not be started at all (the scratch file cannot be used, no process can be made) leaves
// the record, so that the next run that takes the lock starts the application.
ScriptOutcome RunStartScript(std::atomic<pid_t>* group = nullptr);

// Writes " \n\n <BR>ErrCode=N " and, for a script ended after its time limit, why, to
// pOutputStream.
void PrintScriptFailure(const char* script, const ScriptOutcome& outcome);

// Writes the record that the import of archive is stopping the application. True when it is written, or
// when there is none to write (a run without the lock: a command line of another user); false
// when it cannot be written whole, and then none is left.
bool WriteStoppedRecord(const char* archive);

// Removes the record.
void RemoveStoppedRecord();

// For a run that has just taken the lock: when the record says an import was cut off with the
// application stopped, runs the start script, says so on pOutputStream and removes the record.
// Like the worker's, this start script runs to its end even when the run is ended meanwhile.
void StartWhatACutOffImportLeftStopped();

// What every import, export and clean-up does first once it holds the lock: clears up after a run
// that was cut off. Starts the application that an import left stopped
// (StartWhatACutOffImportLeftStopped), then removes every leftover staging folder of an import.
void RecoverCutOffRun();

// For the request's process after its import's worker was killed by signalNumber: ends the
// restore script the worker ran, runs the start script (to its end, as the worker would) when the
// worker had stopped the application and not started it, removes the record and says on
// pOutputStream what happened.
void FinishAfterWorkerDied(const WorkerState& state, int signalNumber);
