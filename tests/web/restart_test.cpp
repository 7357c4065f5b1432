// The recovery after a run that was cut off, phase by phase: what the next run that holds the lock
// does (RecoverCutOffRun), and what the request's process does after its worker was killed.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

#include "capture.h"
#include "zeklock.h"
#include "zekoutput.h"
#include "zekpaths.h"
#include "zekrestart.h"

namespace {

namespace fs = std::filesystem;

// The start script appends "started" here on every run. The file lies under /run/qx, which SetUp
// empties.
const char strCalls[] = "/run/qx/calls";

// A missing file reads as "", which is how the tests check that the start script never ran.
std::string Read(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fixed paths of the sandbox: a start script that notes each run, the program's working folder.
class Recovery : public ::testing::Test {
protected:
    // Empties the three sandbox roots so no test sees another's files. The working folder is made
    // current because the scratch file is looked up in the working folder. A skip here also skips
    // the test body.
    void SetUp() override
    {
        if (!InSandbox()) {
            GTEST_SKIP() << "needs the namespace sandbox";
        }
        for (const char* root : {"/var/qx", "/qx/bin", "/run/qx"}) {
            for (const auto& entry : fs::directory_iterator(root)) {
                fs::remove_all(entry.path());
            }
        }
        std::ofstream(strPostRestoreScript) << "#!/bin/sh\necho started >> " << strCalls << "\n";
        fs::permissions(strPostRestoreScript, fs::perms(0755));
        fs::create_directories(strWorkDir);
        fs::permissions(strWorkDir, fs::perms(0700));
        fs::current_path(strWorkDir);
        // The start script runs in a child of its own, which writes to the same descriptor.
        pOutputStream = stdout;
    }
    // Restores stderr as the output stream and leaves the working folder before the next SetUp
    // empties it.
    void TearDown() override
    {
        pOutputStream = stderr;
        fs::current_path("/");
    }
    // While this record exists, a cut-off import is taken to have left the application stopped.
    void WriteRecord() { std::ofstream(strStoppedRecord) << "stopped by the import of x.tar\n"; }
};

TEST_F(Recovery, SandboxedStartsWhatACutOffImportLeftStopped)
{
    WriteRecord();
    StdoutCapture said;
    // With the record present, the script runs once, the record is removed and the cause is
    // reported. The second call then finds no record.
    RecoverCutOffRun();
    EXPECT_EQ(Read(strCalls), "started\n");
    EXPECT_FALSE(fs::exists(strStoppedRecord));
    EXPECT_EQ(said.Finish(), " <p> Zeksupport Error : An import that was cut off had left the application "
                      "stopped; the start script was run and the application started again");
    // Without the record nothing is started and nothing is said.
    RecoverCutOffRun();
    EXPECT_EQ(Read(strCalls), "started\n");
}

TEST_F(Recovery, SandboxedTheLockOnlyLocks)
{
    WriteRecord();
    const std::string leftover = std::string(strStagingParent) + "/" + strStagingPrefix + "Lk1";
    fs::create_directories(leftover);
    {
        StdoutCapture said;
        // Taking the lock alone runs no recovery. The record, the leftover staging folder and
        // strCalls stay as they were, and the lock is released when the scope ends.
        const DataLock lock;
        EXPECT_TRUE(lock.Held());
        EXPECT_TRUE(HoldsDataLock());
        EXPECT_EQ(said.Finish(), "");
    }
    EXPECT_FALSE(HoldsDataLock());
    EXPECT_EQ(Read(strCalls), "") << "the recovery is the request's, not the lock's";
    EXPECT_TRUE(fs::exists(strStoppedRecord));
    EXPECT_TRUE(fs::exists(leftover));
}

TEST_F(Recovery, SandboxedKeepsTheRecordWhileTheStartScriptCannotRun)
{
    WriteRecord();
    // A folder where the scratch file goes makes the scratch file refused. The start script then
    // cannot run, so the record must stay for a later recovery.
    fs::create_directory(std::string(strWorkDir) + "/" + strScratchFile);   // no scratch file
    StdoutCapture said;
    RecoverCutOffRun();
    EXPECT_NE(said.Finish().find("Cannot use the scratch file"), std::string::npos);
    EXPECT_EQ(Read(strCalls), "");
    EXPECT_TRUE(fs::exists(strStoppedRecord)) << "kept for the next run";
}

TEST_F(Recovery, SandboxedRemovesLeftoverStagingButNotWhatIsMountedInIt)
{
    const std::string leftover = std::string(strStagingParent) + "/" + strStagingPrefix + "AbC123";
    fs::create_directories(leftover + "/root/var/qx/QovAmp/AudioData");
    std::ofstream(leftover + "/archive") << "copy";
    fs::create_directories("/run/qx/songs");
    std::ofstream("/run/qx/songs/song") << "kept";
    std::ofstream(std::string(strStagingParent) + "/other") << "not a staging folder";
    const std::string mounted = std::string(strStagingParent) + "/" + strStagingPrefix + "Mnt";
    fs::create_directories(mounted + "/old");
    std::ofstream(mounted + "/archive") << "copy";
    // Only entries that begin with strStagingPrefix are removed. The bound folder inside one is
    // not entered, so song keeps its text while the archive beside it goes. "other" does not match
    // the prefix and stays.
    ASSERT_EQ(mount("/run/qx/songs", (mounted + "/old").c_str(), nullptr, MS_BIND, nullptr), 0);
    RecoverCutOffRun();
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(mounted + "/archive"));
    EXPECT_EQ(Read("/run/qx/songs/song"), "kept");
    EXPECT_TRUE(fs::exists(std::string(strStagingParent) + "/other"));
    umount((mounted + "/old").c_str());
}

// Only PHASE_STOPPED runs the start script again. PHASE_NOT_STOPPED had nothing to undo, and in
// PHASE_STARTED the script had already run. The swapped flag changes only the message.
TEST_F(Recovery, SandboxedAfterAKilledWorkerStartsOnlyWhatItStopped)
{
    const struct {
        WorkerPhase phase;
        int swapped;
        const char* calls;
        const char* said;
    } cases[] = {
        {PHASE_NOT_STOPPED, 0, "",
         "before the application was stopped: nothing was changed; the application was not stopped"},
        {PHASE_STOPPED, 0, "started\n",
         "after the application was stopped: the old data is kept; the application was started again"},
        {PHASE_STOPPED, 1, "started\n",
         "after the new data was put in place; the application was started again"},
        {PHASE_STARTED, 1, "", "after the new data was put in place; the start script had been run"},
    };
    for (const auto& c : cases) {
        fs::remove(strCalls);
        WriteRecord();
        WorkerState* state = MakeWorkerState();
        ASSERT_NE(state, nullptr);
        state->phase = c.phase;
        state->swapped = c.swapped;
        StdoutCapture said;
        // 9 is the signal that ended the worker, and it appears in the message.
        FinishAfterWorkerDied(*state, 9);
        FreeWorkerState(state);
        EXPECT_EQ(Read(strCalls), c.calls) << c.phase;
        EXPECT_EQ(said.Finish(), std::string(" <p> Zeksupport Error : The import was cut off by signal 9 ") +
                              c.said)
            << c.phase;
        // The record is checked as removed only for the phases before the start script ran.
        if (c.phase != PHASE_STARTED) {
            EXPECT_FALSE(fs::exists(strStoppedRecord)) << c.phase;
        }
    }
}

}  // namespace
