// Scheduling of the calling thread, the critical section, process state, sleep, string copy and
// writes to the standard streams that never wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "kesta/kesta.h"
#include "kesta/kesta_internal.h"
#include "test_helpers.h"
#include "test_support.h"

namespace {

using platform_test::runInChild;

// Only task 0 is accepted: the first cases pair task 1 with policy 0x100 and the second with
// priority 98, both of which the next test accepts on task 0. So in those cases the task alone
// makes the call fail.
TEST(KestaTaskPolicy, UnknownTaskPolicyOrPriorityFails) {
    struct Case {
        u32 task;
        u32 value;
    };
    for (Case c : {Case{1, 0x100}, Case{0, 0x42}, Case{0, 0x101}, Case{0, 0xFFFFFFFF}}) {
        EXPECT_EQ(osSetTaskPolicy(c.task, c.value), RESULT_INVALID_PARAMETER)
            << c.task << "/" << c.value;
    }
    for (Case c : {Case{1, 98}, Case{0, 0}, Case{0, 100}, Case{0, 0xFFFFFFFF}}) {
        EXPECT_EQ(osSetTaskPriority(c.task, c.value), RESULT_INVALID_PARAMETER)
            << c.task << "/" << c.value;
    }
    u32 policy = 0;
    EXPECT_EQ(osGetTaskPolicy(1, &policy), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osGetTaskPolicy(0, nullptr), RESULT_INVALID_PARAMETER);
}

// The calls act on the calling thread, so they run in a worker thread and the test's own thread
// keeps its scheduling.
TEST(KestaTaskPolicy, FifoWithPriorityWhereGrantedNormalOtherwise) {
    std::thread worker([] {
        EXPECT_EQ(osSetTaskPolicy(0, 0x100), RESULT_SUCCESS);
        EXPECT_EQ(osSetTaskPriority(0, 98), RESULT_SUCCESS);
        EXPECT_EQ(osSetTaskPolicy(0, 0x100), RESULT_SUCCESS) << "asked again at every tick";
        int policy = 0;
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy, &param);
        u32 inForce = 0;
        EXPECT_EQ(osGetTaskPolicy(0, &inForce), RESULT_SUCCESS);
        // Whether FIFO is granted depends on the rights the test runs with. Each outcome is
        // checked against what osGetTaskPolicy reports, so the test holds either way.
        if (policy == SCHED_FIFO) {
            EXPECT_GE(param.sched_priority, 1);
            EXPECT_EQ(inForce, u32{KESTA_POLICY_FIFO});
        } else {
            EXPECT_EQ(policy, SCHED_OTHER);
            EXPECT_EQ(inForce, u32{KESTA_POLICY_NORMAL});
        }
    });
    worker.join();
}

// Without the right to real-time scheduling the calls succeed, the thread keeps its normal policy,
// osGetTaskPolicy tells so, and one line on standard error says so.
TEST(KestaTaskPolicy, RefusedRealtimeIsReportedOnceAndSucceeds) {
    qxtest::ScratchDir dir;
    std::string errPath = dir.path() + "/stderr";
    // Dropping the user, lowering RLIMIT_RTPRIO and redirecting descriptor 2 all happen in a
    // child, so the test runner keeps its own.
    int code = runInChild([&] {
        // Standard error goes to a file so that the lines written to it can be counted afterwards.
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(err, 2);
        // A root process may get real-time scheduling whatever RLIMIT_RTPRIO says, so root first
        // becomes user 65534. A zero limit then leaves no real-time priority to grant.
        if (geteuid() == 0 && setuid(65534) != 0) {
            return 10;
        }
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_RTPRIO, &none) != 0) {
            return 11;
        }
        // Three rounds of both calls, yet the file must hold one line: the refusal is reported
        // once, not at each call.
        for (int tick = 0; tick < 3; ++tick) {
            if (osSetTaskPolicy(0, 0x100) != RESULT_SUCCESS ||
                osSetTaskPriority(0, 98) != RESULT_SUCCESS) {
                return 12;
            }
        }
        // Starting at FIFO makes the check fail if the call succeeds without writing the policy.
        u32 inForce = KESTA_POLICY_FIFO;
        if (osGetTaskPolicy(0, &inForce) != RESULT_SUCCESS || inForce != KESTA_POLICY_NORMAL) {
            return 14;
        }
        return sched_getscheduler(0) == SCHED_OTHER ? 0 : 13;
    });
    ASSERT_EQ(code, 0);
    std::string text = qxtest::ReadAll(errPath);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("real-time scheduling not granted"), std::string::npos) << text;
    // Under the program's name, not the layer's.
    EXPECT_EQ(text.rfind(std::string(program_invocation_short_name) + ": ", 0), 0u) << text;
}

// Entry counts per holder: two entries need two exits. Another thread's exit fails while the
// section is held.
TEST(KestaCriticalSection, HolderMayEnterAgainAndOthersCannotLeaveIt) {
    ASSERT_EQ(osTaskEnterCritSec(), RESULT_SUCCESS);
    ASSERT_EQ(osTaskEnterCritSec(), RESULT_SUCCESS) << "second entry by the holder";
    std::thread other([] { EXPECT_EQ(osTaskExitCritSec(), KESTA_ERR_NOT_OWNER); });
    other.join();
    EXPECT_EQ(osTaskExitCritSec(), RESULT_SUCCESS);
    EXPECT_EQ(osTaskExitCritSec(), RESULT_SUCCESS);
    // A second thread can enter only if the two exits released the section.
    std::thread next([] {
        EXPECT_EQ(osTaskEnterCritSec(), RESULT_SUCCESS);
        EXPECT_EQ(osTaskExitCritSec(), RESULT_SUCCESS);
    });
    next.join();
    // A third exit, with no entry left to match, is refused like an exit by a thread that does not
    // hold the section.
    EXPECT_EQ(osTaskExitCritSec(), KESTA_ERR_NOT_OWNER) << "left as often as entered";
}

// A 15-character process name unique to this test process.
std::string uniqueComm() {
    // The name is padded with 'z' or cut to the 15 characters a kernel process name keeps. For
    // example, pid 1234 gives "qxps1234zzzzzzz".
    std::string name = "qxps" + std::to_string(getpid());
    name.resize(15, 'z');
    return name;
}

TEST(KestaProcessState, AnotherProcessOfTheNameIsSeenAndTheCallerIsNot) {
    // PR_SET_NAME renames the calling thread, so it runs in a child rather than in the test
    // runner.
    int code = runInChild([] {
        std::string comm = uniqueComm();
        prctl(PR_SET_NAME, comm.c_str());
        u32 state = 0;
        // State 2 is the answer when the caller is the only process of the name. State 1 is the
        // answer once another process has it.
        if (osGetProcessState(comm.c_str(), &state) != RESULT_SUCCESS || state != 2) {
            return 1;  // only the caller runs with that name
        }
        platform_test::Latch stop;
        // A forked child inherits the name, so it is a second process of the same name.
        pid_t twin = fork();  // same name as this process
        if (twin == 0) {
            stop.wait();
            _exit(0);
        }
        u32 withTwin = 0;
        u32 longName = 0;
        u32 shortName = 0;
        osGetProcessState(comm.c_str(), &withTwin);
        // The longer name still finds the twin once it is cut to 15 characters. The first 10
        // characters alone find nothing, so a prefix does not match.
        osGetProcessState((comm + "-and-more").c_str(), &longName);  // cut to 15 as the kernel does
        osGetProcessState(comm.substr(0, 10).c_str(), &shortName);
        stop.notify();
        waitpid(twin, nullptr, 0);
        u32 afterTwin = 0;
        osGetProcessState(comm.c_str(), &afterTwin);
        // The results are checked only after the twin has been released and reaped, so no early
        // return leaves it waiting on the latch.
        if (withTwin != 1) {
            return 2;
        }
        if (longName != 1) {
            return 3;
        }
        if (shortName != 2) {
            return 4;
        }
        return afterTwin == 2 ? 0 : 5;
    });
    EXPECT_EQ(code, 0);
}

TEST(KestaProcessState, ZombieOfTheNameDoesNotCount) {
    int code = runInChild([] {
        std::string comm = uniqueComm();
        prctl(PR_SET_NAME, comm.c_str());
        pid_t twin = fork();
        if (twin == 0) {
            _exit(0);
        }
        // Wait until it has ended without reaping it.
        siginfo_t info{};
        // WNOWAIT waits for the exit but leaves the child a zombie. The lookup then runs while it
        // still has the name.
        waitid(P_PID, static_cast<id_t>(twin), &info, WEXITED | WNOWAIT);
        u32 state = 0;
        u32 result = osGetProcessState(comm.c_str(), &state);
        // The child is reaped only after the lookup, which must answer 2: the zombie is not
        // counted.
        waitpid(twin, nullptr, 0);
        return result == RESULT_SUCCESS && state == 2 ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

// Any user may give a process of its own any name: a process of the name counts only when it could
// be an instance of the caller, one that may attach the named objects.
TEST(KestaProcessState, OnlyProcessesThatCouldAttachTheObjectsCount) {
    struct Case {
        const char* label;
        const char* group;   // QX_SHM_GROUP
        std::string status;  // "" for no status file
        u32 expected;
    };
    // The caller's effective uid is put into a status, which must count like root's.
    const std::string self = std::to_string(geteuid());
    const std::string other = "Uid:\t47013\t47013\t47013\t47013\nGid:\t47013\t47013\t47013\t47013\n";
    // Each case writes its own status file for a fake process 4242. The cases take gid 65534 as
    // the group named "nogroup". A status that is missing or whose Groups line is cut short counts
    // as a possible instance (1) rather than being ruled out.
    const Case cases[] = {
        {"root's", "", "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nGroups:\t\n", 1},
        {"the caller's user's", "",
         "Uid:\t" + self + "\t" + self + "\t" + self + "\t" + self + "\nGid:\t5\t5\t5\t5\nGroups:\n", 1},
        {"root's by its effective id", "",
         "Uid:\t47013\t0\t0\t0\nGid:\t47013\t47013\t47013\t47013\nGroups:\n", 1},
        {"another user's, without a group", "", other + "Groups:\t65534\n", 2},
        {"another user's outside the group", "nogroup", other + "Groups:\t4 27\n", 2},
        {"a member's, by a supplementary group", "nogroup", other + "Groups:\t4 65534 27\n", 1},
        {"a member's, by its own group", "nogroup",
         "Uid:\t47013\t47013\t47013\t47013\nGid:\t65534\t65534\t65534\t65534\nGroups:\n", 1},
        {"whose groups are cut short", "nogroup", other + "Groups:\t4 2", 1},
        {"without a status", "", "", 1},
    };
    // QX_SHM_GROUP is changed for every case and restored after the loop, so later tests see the
    // environment as it was.
    const char* saved = getenv("QX_SHM_GROUP");
    const std::string savedGroup = saved != nullptr ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qxtest::ScratchDir proc;
        ASSERT_EQ(mkdir((proc.path() + "/4242").c_str(), 0755), 0);
        proc.write("4242/stat", "4242 (QovAmp) S 1 4242 4242 0 -1\n");
        if (!c.status.empty()) {
            proc.write("4242/status", "Name:\tQovAmp\nState:\tS (sleeping)\n" + c.status);
        }
        setenv("QX_SHM_GROUP", c.group, 1);
        u32 state = 0;
        // The lookup reads the fake table in place of the real one, and getpid() is passed as the
        // caller. Process 4242 is therefore always another process.
        EXPECT_EQ(kesta::processStateIn(proc.path().c_str(), "QovAmp", getpid(), &state),
                  RESULT_SUCCESS);
        EXPECT_EQ(state, c.expected);
    }
    if (saved != nullptr) {
        setenv("QX_SHM_GROUP", savedGroup.c_str(), 1);
    } else {
        unsetenv("QX_SHM_GROUP");
    }
}

TEST(KestaProcessState, UnreadableProcessTableAndBadArgumentsFail) {
    u32 state = 0;
    // A table that cannot be read is an error, not a state.
    EXPECT_NE(kesta::processStateIn("/nonexistent-proc", "QovAmp", getpid(), &state),
              RESULT_SUCCESS);
    EXPECT_EQ(osGetProcessState("", &state), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osGetProcessState(nullptr, &state), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osGetProcessState("QovAmp", nullptr), RESULT_INVALID_PARAMETER);
}

TEST(KestaMisc, BoundedCopyAlwaysTerminates) {
    struct Case {
        const char* src;
        u32 size;
        const char* expected;
    };
    // The size counts the terminator, so at most size - 1 characters are copied. "ABCDEFGHIJKL"
    // with size 10 gives nine letters plus the terminator, and size 1 gives an empty string.
    for (Case c : {Case{"Beldrin", 10, "Beldrin"}, Case{"ABCDEFGHIJKL", 10, "ABCDEFGHI"},
                   Case{"ABCDEFGHI", 10, "ABCDEFGHI"}, Case{"AB", 1, ""}, Case{"", 5, ""}}) {
        char dst[16];
        memset(dst, '#', sizeof dst);
        ASSERT_EQ(osLStrCpyn(dst, c.src, c.size), RESULT_SUCCESS);
        EXPECT_STREQ(dst, c.expected);
        // The '#' fill shows that no byte is written at dst[size] or beyond.
        EXPECT_EQ(dst[c.size], '#') << "nothing written past size";
    }
    char dst[4];
    EXPECT_EQ(osLStrCpyn(dst, "x", 0), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osLStrCpyn(nullptr, "x", 4), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osLStrCpyn(dst, nullptr, 4), RESULT_INVALID_PARAMETER);
    // Only the result of osSleep(1) is checked here.
    EXPECT_EQ(osSleep(1), RESULT_SUCCESS);
}

// Standard output or error (`stream`) on each kind of target that cannot take a line now, then on
// one that can: the call returns at once, having written nothing, or everything. Each target runs
// in a child, which an alarm ends if a write waits.
TEST(KestaStreams, WriteNoWaitNeverWaitsAndWritesWholeOrNothing) {
    enum Target { FULL_PIPE, PIPE_WITHOUT_READER, FULL_SOCKET, PIPE_WITH_ROOM };
    for (u32 stream : {u32{KESTA_STREAM_OUTPUT}, u32{KESTA_STREAM_ERROR}}) {
        for (Target target : {FULL_PIPE, PIPE_WITHOUT_READER, FULL_SOCKET, PIPE_WITH_ROOM}) {
            const int code = runInChild([&] {
                // If a write blocks, the alarm ends the child within five seconds, and the code is
                // then not 0.
                alarm(5);
                int ends[2];
                const bool socket = target == FULL_SOCKET;
                if ((socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends)) != 0) return 10;
                const int writeEnd = socket ? ends[0] : ends[1];
                const int readEnd = socket ? ends[1] : ends[0];
                if (target == FULL_PIPE || target == FULL_SOCKET) {
                    // The target is filled without blocking, first in whole pages and then byte by
                    // byte until nothing more fits. Blocking is then restored, so an ordinary
                    // write would wait.
                    fcntl(writeEnd, F_SETFL, O_NONBLOCK);
                    const char page[4096] = {};
                    for (size_t size : {sizeof page, size_t{1}}) {
                        while (write(writeEnd, page, size) > 0) {
                        }
                    }
                    fcntl(writeEnd, F_SETFL, 0);
                }
                // With the read end closed, a write has no reader. The call must still return the
                // same error as for a full target.
                if (target == PIPE_WITHOUT_READER) close(readEnd);
                // The stream value is used as the descriptor number, so the target takes the place
                // of standard output or standard error.
                if (dup2(writeEnd, static_cast<int>(stream)) < 0) return 11;
                const u32 result = osWriteNoWait(stream, "a line\n", 7);
                if (target != PIPE_WITH_ROOM) return result == KESTA_ERR_NO_MEMORY ? 0 : 12;
                char got[16] = {};
                // All seven bytes must be readable from the other end, so a write that succeeds is
                // whole.
                return result == RESULT_SUCCESS && read(readEnd, got, sizeof got) == 7 &&
                               std::string(got) == "a line\n"
                           ? 0
                           : 13;
            });
            EXPECT_EQ(code, 0) << "stream " << stream << ", target " << target;
        }
    }
    // Stream 3, zero length, a null buffer and one byte over KESTA_WRITE_NO_WAIT_MAX are each
    // refused.
    EXPECT_EQ(osWriteNoWait(3, "x", 1), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osWriteNoWait(KESTA_STREAM_ERROR, "x", 0), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osWriteNoWait(KESTA_STREAM_ERROR, nullptr, 1), RESULT_INVALID_PARAMETER);
    const std::string tooLong(KESTA_WRITE_NO_WAIT_MAX + 1, 'x');
    EXPECT_EQ(osWriteNoWait(KESTA_STREAM_ERROR, tooLong.data(), u32(tooLong.size())), RESULT_INVALID_PARAMETER);
}

}  // namespace
