// Named semaphores: held by one thread or process at a time, robust against a holder's death,
// bounded waits, release by the holder only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "kesta/kesta.h"
#include "test_support.h"

namespace {

using platform_test::Latch;
using platform_test::objectPath;
using platform_test::runInChild;
using platform_test::uniqueName;

constexpr u32 SHORT_WAIT = 2;  // units of 10 ms
constexpr u32 LONG_WAIT = 1000;

// A semaphore name unique to the test; its object is removed at the end.
class KestaSemaphore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(osCreateSemaphore(name.c_str(), 0, &id), RESULT_SUCCESS); }
    void TearDown() override {
        osCleanUpSemaphore(name.c_str());
        osRemoveSemaphore(name.c_str());
        for (pid_t child : children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }

    // Starts a child that opens the semaphore, requests it and holds it until killed.
    void startHoldingChild() {
        Latch holding;
        pid_t child = fork();
        if (child == 0) {
            u32 childId = 0;
            if (osCreateSemaphore(name.c_str(), 0, &childId) != RESULT_SUCCESS ||
                osRequestSemaphore(childId, LONG_WAIT) != RESULT_SUCCESS) {
                _exit(1);
            }
            holding.notify();
            for (;;) {
                pause();
            }
        }
        children.push_back(child);
        ASSERT_TRUE(holding.wait()) << "child did not get the semaphore";
    }

    std::string name = uniqueName("qxtest.sem");
    u32 id = 0;
    std::vector<pid_t> children;
};

TEST_F(KestaSemaphore, CreatedFreeWithNonZeroIdAndReopenedBySameId) {
    EXPECT_NE(id, 0u);
    u32 again = 0;
    EXPECT_EQ(osCreateSemaphore(name.c_str(), 0, &again), RESULT_SUCCESS);
    EXPECT_EQ(again, id);
    EXPECT_EQ(osRequestSemaphore(id, 0), RESULT_SUCCESS);
    EXPECT_EQ(osReleaseSemaphore(id), RESULT_SUCCESS);
}

TEST_F(KestaSemaphore, HolderThreadExcludesOthersUntilRelease) {
    Latch held;
    Latch done;
    std::thread holder([&] {
        EXPECT_EQ(osRequestSemaphore(id, LONG_WAIT), RESULT_SUCCESS);
        held.notify();
        done.wait();
        EXPECT_EQ(osReleaseSemaphore(id), RESULT_SUCCESS);
    });
    ASSERT_TRUE(held.wait());
    EXPECT_EQ(osRequestSemaphore(id, SHORT_WAIT), RESULT_WAIT_TIMEOUT);
    EXPECT_EQ(osReleaseSemaphore(id), KESTA_ERR_NOT_OWNER) << "this thread does not hold it";
    EXPECT_EQ(osRequestSemaphore(id, SHORT_WAIT), RESULT_WAIT_TIMEOUT) << "still held";
    done.notify();
    holder.join();
    EXPECT_EQ(osRequestSemaphore(id, LONG_WAIT), RESULT_SUCCESS);
    EXPECT_EQ(osReleaseSemaphore(id), RESULT_SUCCESS);
}

TEST_F(KestaSemaphore, AnotherProcessHoldingItMakesRequestsTimeOutAndReleasesFail) {
    startHoldingChild();
    EXPECT_EQ(osRequestSemaphore(id, 0), RESULT_WAIT_TIMEOUT);
    EXPECT_EQ(osRequestSemaphore(id, SHORT_WAIT), RESULT_WAIT_TIMEOUT);
    EXPECT_EQ(osReleaseSemaphore(id), KESTA_ERR_NOT_OWNER);
    EXPECT_EQ(osRequestSemaphore(id, SHORT_WAIT), RESULT_WAIT_TIMEOUT)
        << "release must not free it";
}

TEST_F(KestaSemaphore, HolderKilledHandsItOverAsAbandoned) {
    startHoldingChild();
    kill(children.back(), SIGKILL);
    waitpid(children.back(), nullptr, 0);
    children.pop_back();
    EXPECT_EQ(osRequestSemaphore(id, LONG_WAIT), RESULT_ABANDONED);
    EXPECT_EQ(osReleaseSemaphore(id), RESULT_SUCCESS);
    EXPECT_EQ(osRequestSemaphore(id, LONG_WAIT), RESULT_SUCCESS) << "consistent again";
    EXPECT_EQ(osReleaseSemaphore(id), RESULT_SUCCESS);
}

TEST_F(KestaSemaphore, CleanUpLeavesTheSemaphoreToOtherProcesses) {
    startHoldingChild();
    EXPECT_EQ(osCleanUpSemaphore(name.c_str()), RESULT_SUCCESS);
    EXPECT_EQ(osRequestSemaphore(id, 0), KESTA_ERR_INVALID_HANDLE) << "id closed";
    u32 reopened = 0;
    ASSERT_EQ(osCreateSemaphore(name.c_str(), 0, &reopened), RESULT_SUCCESS);
    EXPECT_EQ(osRequestSemaphore(reopened, SHORT_WAIT), RESULT_WAIT_TIMEOUT)
        << "the child's hold survives: the same semaphore, not a new one";
}

TEST_F(KestaSemaphore, CleanUpByTheHolderLetsItGo) {
    ASSERT_EQ(osRequestSemaphore(id, 0), RESULT_SUCCESS);
    ASSERT_EQ(osCleanUpSemaphore(name.c_str()), RESULT_SUCCESS);
    int code = platform_test::runInChild([&] {
        u32 childId = 0;
        if (osCreateSemaphore(name.c_str(), 0, &childId) != RESULT_SUCCESS) {
            return 10;
        }
        return static_cast<int>(osRequestSemaphore(childId, LONG_WAIT));
    });
    EXPECT_EQ(code, static_cast<int>(RESULT_SUCCESS));
}

TEST_F(KestaSemaphore, SecondRequestByTheHolderFailsInsteadOfHanging) {
    ASSERT_EQ(osRequestSemaphore(id, 0), RESULT_SUCCESS);
    EXPECT_EQ(osRequestSemaphore(id, SHORT_WAIT), RESULT_WAIT_FAILED);
    EXPECT_EQ(osReleaseSemaphore(id), RESULT_SUCCESS);
    EXPECT_EQ(osReleaseSemaphore(id), KESTA_ERR_NOT_OWNER) << "released already";
}

// The removal takes the name away: the next create makes a new semaphore, while a process that
// has the old one open goes on using it.
TEST_F(KestaSemaphore, RemovedSemaphoreIsMadeAnewWhileTheOldOneWorksOn) {
    startHoldingChild();
    EXPECT_EQ(osRemoveSemaphore(name.c_str()), RESULT_SUCCESS);
    EXPECT_EQ(osRemoveSemaphore(name.c_str()), KESTA_ERR_NOT_FOUND);
    EXPECT_EQ(osRequestSemaphore(id, SHORT_WAIT), RESULT_WAIT_TIMEOUT) << "the old one, still held";
    EXPECT_EQ(runInChild([&] {
                  u32 fresh = 0;
                  osCleanUpSemaphore(name.c_str());  // the parent's use, inherited
                  return osCreateSemaphore(name.c_str(), 0, &fresh) == RESULT_SUCCESS &&
                                 osRequestSemaphore(fresh, SHORT_WAIT) == RESULT_SUCCESS
                             ? 0
                             : 1;
              }),
              0)
        << "a new one, free";
}

// A semaphore object that cannot be used (cut short, grown, not set up by this layer) is refused
// by the create and removed by osRemoveUnusableSemaphore; a good one is kept.
TEST_F(KestaSemaphore, UnusableObjectIsRemoved) {
    const std::string path = objectPath("qxsem." + name);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const off_t size = st.st_size;
    u32 removed = 9;
    EXPECT_EQ(osRemoveUnusableSemaphore(name.c_str(), &removed), RESULT_SUCCESS);
    EXPECT_EQ(removed, 0u) << "a good one stays";
    struct Case {
        const char* label;
        off_t size;
        bool clearMagic;
    };
    for (Case c : {Case{"cut to nothing", 0, false}, Case{"grown", size + 8, false},
                   Case{"not set up by this layer", size, true}}) {
        SCOPED_TRACE(c.label);
        osCleanUpSemaphore(name.c_str());
        osRemoveSemaphore(name.c_str());
        ASSERT_EQ(osCreateSemaphore(name.c_str(), 0, &id), RESULT_SUCCESS);
        osCleanUpSemaphore(name.c_str());
        ASSERT_EQ(truncate(path.c_str(), c.clearMagic ? 0 : c.size), 0);
        ASSERT_EQ(truncate(path.c_str(), c.size), 0);
        u32 refused = 0;
        EXPECT_NE(osCreateSemaphore(name.c_str(), 0, &refused), RESULT_SUCCESS);
        EXPECT_EQ(refused, 0u);
        EXPECT_EQ(osRemoveUnusableSemaphore(name.c_str(), &removed), RESULT_SUCCESS);
        EXPECT_EQ(removed, 1u);
        ASSERT_EQ(osCreateSemaphore(name.c_str(), 0, &id), RESULT_SUCCESS);
        EXPECT_EQ(osRequestSemaphore(id, SHORT_WAIT), RESULT_SUCCESS);
        EXPECT_EQ(osReleaseSemaphore(id), RESULT_SUCCESS);
    }
}

// Any member of the group may swap what stands under the name at any moment: a FIFO put there
// between the look at the object and the open to read it is not waited on (no writer would ever
// come), however often it happens.
TEST_F(KestaSemaphore, ObjectSwappedForAFifoMeanwhileHoldsNothingUp) {
    const std::string path = objectPath("qxsem." + name);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const off_t size = st.st_size;
    const std::string plain = path + ".plain", fifo = path + ".fifo";
    // Processes, not a thread: a child forked beside a running thread may inherit a lock that
    // thread held (the sanitizers' allocator), and would hang for that reason instead.
    const pid_t swapper = fork();
    if (swapper == 0) {
        alarm(120);  // never outlives the test
        for (;;) {
            // Right size, not set up by this layer: the look opens it to read its content.
            if (truncate(plain.c_str(), 0) != 0) {
                close(open(plain.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660));
            }
            (void)!truncate(plain.c_str(), size);
            rename(plain.c_str(), path.c_str());
            mkfifo(fifo.c_str(), 0660);
            rename(fifo.c_str(), path.c_str());
        }
    }
    ASSERT_GT(swapper, 0);
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);  // what a wait for ever would become
        u32 removed = 0;
        for (int i = 0; i < 3000; ++i) {
            osRemoveUnusableSemaphore(name.c_str(), &removed);
        }
        _exit(0);
    }
    int status = 0;
    if (child > 0) {
        waitpid(child, &status, 0);
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    unlink(path.c_str());
    unlink(plain.c_str());
    unlink(fifo.c_str());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the look at the object waited on a FIFO (status " << status << ")";
}

TEST(KestaSemaphoreArguments, InvalidArgumentsAreRefused) {
    u32 id = 99;
    EXPECT_EQ(osCreateSemaphore("qxtest.initial", 1, &id), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(osCreateSemaphore(nullptr, 0, &id), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osCreateSemaphore("a/b", 0, &id), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osCreateSemaphore("qxtest.null", 0, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osRequestSemaphore(0, 0), KESTA_ERR_INVALID_HANDLE);
    EXPECT_EQ(osReleaseSemaphore(0xDEAD), KESTA_ERR_INVALID_HANDLE);
    EXPECT_EQ(osCleanUpSemaphore("qxtest.never.opened"), KESTA_ERR_NOT_FOUND);
    u32 removed = 0;
    EXPECT_EQ(osRemoveSemaphore("a/b"), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osRemoveUnusableSemaphore("..", &removed), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osRemoveUnusableSemaphore("qxtest.null", nullptr), RESULT_INVALID_PARAMETER);
}

}  // namespace
