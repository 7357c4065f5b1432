// The scratch file's refusals, and the children of a run: each dies with the process that started
// it, one that holds the lock keeps it to its end, and a time limit ends a whole process group.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "zekoutput.h"
#include "zekprocess.h"

namespace {

const std::string scratchRefusal =
    " <p> Zeksupport Error : Cannot use the scratch file \"test\" in the working folder: it must be "
    "a regular file with one name, not a link, a fifo or anything else";

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// True when the process pid has ended (gone, or a zombie its new parent has not reaped yet).
bool Ended(pid_t pid)
{
    const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
}

// Polls for up to 10 s until pid has ended.
bool EndsSoon(pid_t pid)
{
    for (int i = 0; i < 500 && !Ended(pid); ++i) {
        usleep(20 * 1000);
    }
    return Ended(pid);
}

TEST(ScratchFile, OnlyARegularFileWithOneNameIsWritten)
{
    const struct {
        const char* what;
        std::function<void()> make;   // makes "test" in the working folder (or nothing)
        bool used;
    } cases[] = {
        {"missing", [] {}, true},
        {"a file of its own", [] { std::ofstream("test") << "old listing"; }, true},
        {"a fifo", [] { ASSERT_EQ(mkfifo("test", 0666), 0); }, false},
        {"a symbolic link",
         [] {
             std::ofstream("other") << "kept";
             ASSERT_EQ(symlink("other", "test"), 0);
         },
         false},
        {"a second name",
         [] {
             std::ofstream("other") << "kept";
             ASSERT_EQ(link("other", "test"), 0);
         },
         false},
        {"a folder", [] { ASSERT_EQ(mkdir("test", 0755), 0); }, false},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        c.make();
        FILE* stream = tmpfile();
        pOutputStream = stream;
        const int fd = OpenScratchFile();
        pOutputStream = stderr;
        const std::string said = ReadStream(stream);
        fclose(stream);
        if (c.used) {
            ASSERT_GE(fd, 0) << c.what;
            EXPECT_EQ(write(fd, "x", 1), 1) << c.what;
            close(fd);
            EXPECT_EQ(Read("test"), "x") << c.what << ": emptied first";
            EXPECT_EQ(said, "") << c.what;
            RemoveScratchFile();
            EXPECT_NE(access("test", F_OK), 0) << c.what << ": removed at the end";
            continue;
        }
        EXPECT_EQ(fd, -1) << c.what;
        EXPECT_EQ(said, scratchRefusal) << c.what;
        RemoveScratchFile();
        struct stat status;
        EXPECT_EQ(lstat("test", &status), 0) << c.what << ": left as it is";
        if (access("other", F_OK) == 0) {
            EXPECT_EQ(Read("other"), "kept") << c.what;
        }
    }
}

TEST(Children, DieWithTheProcessThatStartedThem)
{
    int pids[2];
    ASSERT_EQ(pipe(pids), 0);
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        const char* const argv[] = {"/bin/sleep", "30", nullptr};
        const pid_t child = StartProgram(argv, -1, -1);
        (void)!write(pids[1], &child, sizeof child);
        pause();   // killed below
        _exit(0);
    }
    close(pids[1]);
    pid_t child = -1;
    ASSERT_EQ(read(pids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(pids[0]);
    ASSERT_GT(child, 0);
    kill(starter, SIGKILL);
    ASSERT_EQ(waitpid(starter, nullptr, 0), starter);
    EXPECT_TRUE(EndsSoon(child)) << "the child outlived the process that started it";
}

TEST(Children, OneThatHoldsTheLockKeepsItToItsEnd)
{
    ScratchDir dir;
    const int lock = open("lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const char* const argv[] = {"/bin/sleep", "0.5", nullptr};
    HandLockToChildren(lock);
    const pid_t holder = StartProgram(argv, -1, -1, CHILD_HOLDS_LOCK);
    HandLockToChildren(-1);
    const pid_t plain = StartProgram(argv, -1, -1, CHILD_PLAIN);
    ASSERT_GT(holder, 0);
    ASSERT_GT(plain, 0);
    close(lock);
    const int other = open("lock", O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the child holds the lock";
    EXPECT_TRUE(ExitedWithZero(WaitForProgram(holder)));
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "given back when the child has ended";
    close(other);
    EXPECT_TRUE(ExitedWithZero(WaitForProgram(plain)));
}

TEST(Children, ATimeLimitEndsTheWholeGroup)
{
    ScratchDir dir;
    // The script answers SIGTERM with success; its child ignores SIGTERM.
    std::ofstream("stuck.sh") << "#!/bin/sh\n(trap '' TERM; exec sleep 300) &\necho $! > child\n"
                                 "trap 'exit 0' TERM\nsleep 300 & wait\n";
    ASSERT_EQ(chmod("stuck.sh", 0755), 0);
    std::ofstream("quick.sh") << "#!/bin/sh\nexit 3\n";
    ASSERT_EQ(chmod("quick.sh", 0755), 0);
    const std::string stuck = dir.Path() + "/stuck.sh";
    const std::string quick = dir.Path() + "/quick.sh";
    std::atomic<pid_t> group{0};

    bool timedOut = true;
    int status = RunRestoreScript(quick.c_str(), 10, &timedOut, &group);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 3 << 8);
    EXPECT_EQ(group.load(), 0);

    status = RunRestoreScript(stuck.c_str(), 1, &timedOut, &group);
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(ExitedWithZero(status)) << "its own answer is kept, and counts for nothing";
    EXPECT_EQ(group.load(), 0);
    const pid_t child = std::stoi(Read("child"));
    EXPECT_TRUE(EndsSoon(child)) << "the script's child that ignored SIGTERM was ended too";
}

TEST(Children, ATimeLimitEndsAScriptThatLeftItsGroup)
{
    ScratchDir dir;
    // Joins the group of the process that started it, away from the one a time limit ends, and
    // ignores SIGTERM.
    std::ofstream("leaver.py") << "#!/usr/bin/env python3\nimport os, signal, time\n"
                                  "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                  "os.setpgid(0, os.getpgid(os.getppid()))\n"
                                  "open('pid', 'w').write(str(os.getpid()))\ntime.sleep(300)\n";
    ASSERT_EQ(chmod("leaver.py", 0755), 0);
    const std::string leaver = dir.Path() + "/leaver.py";
    const pid_t runner = fork();
    if (runner == 0) {
        alarm(20);  // what a wait for ever would become
        bool timedOut = false;
        std::atomic<pid_t> group{0};
        RunRestoreScript(leaver.c_str(), 1, &timedOut, &group);
        _exit(timedOut ? 0 : 1);
    }
    ASSERT_GT(runner, 0);
    int status = 0;
    waitpid(runner, &status, 0);
    const std::string pid = Read("pid");
    if (!pid.empty()) {
        kill(std::stoi(pid), SIGKILL);  // what the run left, if anything
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the run waited on for a script outside its group (status " << status << ")";
}

}  // namespace

namespace {

// Runs a child in a process that ignores, blocks and limits as its caller chose; returns what the
// child saw of its own signals and limits.
std::string WhatAChildSees(const std::string& path)
{
    const pid_t caller = fork();
    if (caller == 0) {
        signal(SIGUSR1, SIG_IGN);
        signal(SIGALRM, SIG_IGN);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR2);
        sigprocmask(SIG_BLOCK, &block, nullptr);
        // Soft limits only: the hard ones stay where the system's are (commonly unlimited),
        // so that the child may go back to them without the right to raise a hard limit.
        for (const int which : {RLIMIT_CPU, RLIMIT_FSIZE}) {
            struct rlimit narrow;
            getrlimit(which, &narrow);
            narrow.rlim_cur = 100000;
            setrlimit(which, &narrow);
        }
        const std::string script = "grep -E '^Sig(Ign|Blk)' /proc/self/status > " + path +
                                   "; grep -E '^Max (cpu time|file size)' /proc/$$/limits >> " +
                                   path;
        const char* const argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        _exit(ExitedWithZero(RunProgram(argv, -1, -1)) ? 0 : 1);
    }
    int status = 0;
    waitpid(caller, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Read(path) : "the child failed";
}

}  // namespace

TEST(Children, StartWithDefaultSignalsAndTheSystemsLimits)
{
    ScratchDir dir;
    const std::string seen = WhatAChildSees(dir.Path() + "/seen");
    std::string system;
    std::istringstream limits(Read("/proc/1/limits"));
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max cpu time", 0) == 0 || line.rfind("Max file size", 0) == 0) {
            system += line + "\n";
        }
    }
    EXPECT_EQ(seen, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n" + system);
}
