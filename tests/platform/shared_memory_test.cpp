// osShareMemory: one block seen by two processes, zero-filled creation, mode, wrong sizes, races.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kesta/kesta.h"
#include "test_support.h"

namespace {

using platform_test::runInChild;
using platform_test::uniqueName;

constexpr u32 SIZE = 4096;

// A shared-memory name of this test, removed at the end.
class KestaSharedMemory : public ::testing::Test {
protected:
    void TearDown() override { osRemoveSharedMemory(name.c_str()); }
    std::string name = uniqueName("qxtest.shm");
};

TEST_F(KestaSharedMemory, TwoProcessesSeeEachOthersWrites) {
    void* block = nullptr;
    ASSERT_EQ(osShareMemory(name.c_str(), SIZE, &block), RESULT_SUCCESS);
    ASSERT_NE(block, nullptr);
    auto* bytes = static_cast<volatile u8*>(block);
    for (u32 i = 0; i < SIZE; ++i) {
        ASSERT_EQ(bytes[i], 0) << "created zero-filled, byte " << i;
    }
    bytes[0] = 0xA5;

    int code = runInChild([&] {
        void* own = nullptr;
        if (osShareMemory(name.c_str(), SIZE, &own) != RESULT_SUCCESS || own == block) {
            return 1;  // the child must map the object by name, not use the inherited mapping
        }
        auto* ownBytes = static_cast<volatile u8*>(own);
        if (ownBytes[0] != 0xA5) {
            return 2;
        }
        ownBytes[SIZE - 1] = 0x5A;
        return osUnshareMemory(own, SIZE) == RESULT_SUCCESS ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(bytes[SIZE - 1], 0x5A);
    EXPECT_EQ(osUnshareMemory(block, SIZE), RESULT_SUCCESS);
}

TEST_F(KestaSharedMemory, CreatedWithMode0660WhateverTheUmask) {
    mode_t previous = umask(077);
    void* block = nullptr;
    u32 result = osShareMemory(name.c_str(), SIZE, &block);
    umask(previous);
    ASSERT_EQ(result, RESULT_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_size, SIZE);
    osUnshareMemory(block, SIZE);
}

TEST_F(KestaSharedMemory, ObjectOfAnotherSizeIsRefusedAndNotMapped) {
    void* block = nullptr;
    ASSERT_EQ(osShareMemory(name.c_str(), SIZE, &block), RESULT_SUCCESS);
    for (u32 other : {SIZE / 2, SIZE * 2, 1u}) {
        void* wrong = reinterpret_cast<void*>(1);
        EXPECT_EQ(osShareMemory(name.c_str(), other, &wrong), KESTA_ERR_BAD_LENGTH) << other;
        EXPECT_EQ(wrong, nullptr) << other;
    }
    osUnshareMemory(block, SIZE);
}

TEST_F(KestaSharedMemory, ProcessesRacingToCreateShareOneObject) {
    constexpr int PROCESSES = 8;
    constexpr int INCREMENTS = 1000;
    platform_test::Latch go;
    std::vector<pid_t> children;
    for (int i = 0; i < PROCESSES; ++i) {
        pid_t child = fork();
        if (child == 0) {
            go.wait();
            void* block = nullptr;
            if (osShareMemory(name.c_str(), SIZE, &block) != RESULT_SUCCESS) {
                _exit(1);
            }
            for (int n = 0; n < INCREMENTS; ++n) {
                __atomic_fetch_add(static_cast<u32*>(block), 1u, __ATOMIC_SEQ_CST);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (int i = 0; i < PROCESSES; ++i) {
        go.notify();
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    void* block = nullptr;
    ASSERT_EQ(osShareMemory(name.c_str(), SIZE, &block), RESULT_SUCCESS);
    EXPECT_EQ(*static_cast<u32*>(block), static_cast<u32>(PROCESSES * INCREMENTS));
    osUnshareMemory(block, SIZE);
}

TEST_F(KestaSharedMemory, RemovedObjectIsCreatedAfreshAndRemovingTwiceFails) {
    void* block = nullptr;
    ASSERT_EQ(osShareMemory(name.c_str(), SIZE, &block), RESULT_SUCCESS);
    static_cast<u8*>(block)[10] = 7;
    ASSERT_EQ(osRemoveSharedMemory(name.c_str()), RESULT_SUCCESS);
    EXPECT_EQ(static_cast<u8*>(block)[10], 7) << "an existing mapping stays valid";
    EXPECT_EQ(osRemoveSharedMemory(name.c_str()), KESTA_ERR_NOT_FOUND);
    void* fresh = nullptr;
    ASSERT_EQ(osShareMemory(name.c_str(), SIZE, &fresh), RESULT_SUCCESS);
    EXPECT_EQ(static_cast<u8*>(fresh)[10], 0);
    osUnshareMemory(block, SIZE);
    osUnshareMemory(fresh, SIZE);
}

// The objects' group (QX_SHM_GROUP, here "nogroup"): a new object belongs to it whoever creates it,
// a process outside it neither creates nor opens one, and an object that a stranger put in place
// (neither root's, nor the caller's, nor the group's) is refused.
class KestaSharedMemoryGroup : public KestaSharedMemory {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as other users";
        }
        const group* gr = getgrnam("nogroup");
        ASSERT_NE(gr, nullptr);
        groupId = gr->gr_gid;
        setenv("QX_SHM_GROUP", "nogroup", 1);
    }
    void TearDown() override {
        unsetenv("QX_SHM_GROUP");
        KestaSharedMemory::TearDown();
    }
    // Runs `body` in a child as user and group STRANGER, with `member` adding the objects' group.
    int asStranger(bool member, const std::function<int()>& body) {
        return runInChild([&] {
            gid_t groups[] = {groupId};
            if (setgroups(member ? 1 : 0, groups) != 0 || setgid(STRANGER) != 0 ||
                setuid(STRANGER) != 0) {
                return 100;
            }
            return body();
        });
    }
    std::string path() const { return "/dev/shm/" + name; }
    static constexpr uid_t STRANGER = 47011;
    gid_t groupId = 0;
};

TEST_F(KestaSharedMemoryGroup, NewObjectBelongsToTheGroupWhoeverCreatesIt) {
    struct Case {
        const char* creator;
        bool root;
    };
    for (Case c : {Case{"root", true}, Case{"a member of the group", false}}) {
        SCOPED_TRACE(c.creator);
        auto create = [&] {
            void* block = nullptr;
            return osShareMemory(name.c_str(), SIZE, &block) == RESULT_SUCCESS ? 0 : 1;
        };
        ASSERT_EQ(c.root ? create() : asStranger(true, create), 0);
        struct stat st;
        ASSERT_EQ(stat(path().c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, groupId);
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        osRemoveSharedMemory(name.c_str());
    }
}

TEST_F(KestaSharedMemoryGroup, ProcessOutsideTheGroupNeitherCreatesNorOpens) {
    auto attach = [&] {
        void* block = nullptr;
        return osShareMemory(name.c_str(), SIZE, &block) == KESTA_ERR_ACCESS_DENIED ? 0 : 1;
    };
    EXPECT_EQ(asStranger(false, attach), 0) << "creating";
    struct stat st;
    EXPECT_NE(stat(path().c_str(), &st), 0) << "no object left behind";
    void* block = nullptr;
    ASSERT_EQ(osShareMemory(name.c_str(), SIZE, &block), RESULT_SUCCESS);
    EXPECT_EQ(asStranger(false, attach), 0) << "opening";
    EXPECT_EQ(asStranger(true, [&] {
                  void* own = nullptr;
                  return osShareMemory(name.c_str(), SIZE, &own) == RESULT_SUCCESS ? 0 : 1;
              }),
              0)
        << "a member opens it";
    osUnshareMemory(block, SIZE);
}

TEST_F(KestaSharedMemoryGroup, ObjectPutInPlaceByAStrangerIsRefused) {
    int fd = open(path().c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    ASSERT_EQ(ftruncate(fd, SIZE), 0);
    ASSERT_EQ(fchown(fd, STRANGER, STRANGER), 0);
    close(fd);
    void* block = reinterpret_cast<void*>(1);
    EXPECT_EQ(osShareMemory(name.c_str(), SIZE, &block), KESTA_ERR_ACCESS_DENIED);
    EXPECT_EQ(block, nullptr);
}

// The player's unit filters out the chown calls: a creator whose own group is the objects' group
// must not need them.
TEST_F(KestaSharedMemoryGroup, CreatorOfTheGroupNeedsNoChown) {
    int code = runInChild([&] {
        if (setgid(groupId) != 0) {
            return 100;
        }
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchown, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            return 101;
        }
        void* block = nullptr;
        return osShareMemory(name.c_str(), SIZE, &block) == RESULT_SUCCESS ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, groupId);
}

TEST_F(KestaSharedMemoryGroup, WithoutTheGroupTheCreatorsGroupStays) {
    setenv("QX_SHM_GROUP", "qxtest-no-such-group", 1);
    void* block = nullptr;
    ASSERT_EQ(osShareMemory(name.c_str(), SIZE, &block), RESULT_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, getegid());
    osUnshareMemory(block, SIZE);
}

TEST(KestaSharedMemoryArguments, InvalidArgumentsAreRefused) {
    void* block = nullptr;
    struct Case {
        const char* name;
        u32 size;
    };
    for (Case c : {Case{nullptr, 16}, Case{"", 16}, Case{"/", 16}, Case{"a/b", 16}, Case{"..", 16},
                   Case{"qxtest.zero", 0}}) {
        EXPECT_EQ(osShareMemory(c.name, c.size, &block), RESULT_INVALID_PARAMETER)
            << (c.name ? c.name : "(null)");
    }
    EXPECT_EQ(osShareMemory("qxtest.null", 16, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osUnshareMemory(nullptr, 16), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osRemoveSharedMemory("a/b"), RESULT_INVALID_PARAMETER);
}

}  // namespace
