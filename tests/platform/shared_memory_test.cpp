// osShareMemory: one block seen by two processes, zero-filled creation, mode, wrong sizes, races;
// the objects' folder and whose objects are used; objects cut short or grown under a mapping.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "kesta/kesta.h"
#include "test_support.h"

namespace {

using platform_test::objectPath;
using platform_test::objectsRoot;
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
    ASSERT_EQ(stat(objectPath(name).c_str(), &st), 0);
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

// The objects' group (QX_SHM_GROUP, here "nogroup") and other users: a new object belongs to the
// group whoever creates it, a process outside it neither creates nor opens one, and an object that
// a stranger put in place (neither root's, nor the caller's, nor the group's) is refused. Each test
// has an objects' folder of its own, made for the group it sets.
class KestaSharedMemoryGroup : public KestaSharedMemory {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as other users";
        }
        const group* gr = getgrnam("nogroup");
        ASSERT_NE(gr, nullptr);
        groupId = gr->gr_gid;
        useGroup("nogroup");
    }
    void TearDown() override {
        KestaSharedMemory::TearDown();
        unsetenv("QX_SHM_GROUP");
        setenv("QX_SHM_DIR", (objectsRoot() + "/shm").c_str(), 1);
    }
    // QX_SHM_GROUP = group ("" for none) and a folder of objects that does not exist yet.
    void useGroup(const char* group) {
        setenv("QX_SHM_GROUP", group, 1);
        folder = objectsRoot() + "/" + uniqueName("objects") + "/shm";
        setenv("QX_SHM_DIR", folder.c_str(), 1);
    }
    // Runs `body` in a child as user and group STRANGER, with `member` adding the objects' group.
    int asStranger(bool member, const std::function<int()>& body) {
        return asUser(STRANGER, member, body);
    }
    int asUser(uid_t uid, bool member, const std::function<int()>& body) {
        return runInChild([&] {
            gid_t groups[] = {groupId};
            if (setgroups(member ? 1 : 0, groups) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
                return 100;
            }
            return body();
        });
    }
    // Makes the folder as the first attach would, with nothing in it.
    void makeFolder() {
        u32 removed = 0;
        ASSERT_EQ(osRemoveUnusableSharedMemory(name.c_str(), SIZE, &removed), RESULT_SUCCESS);
    }
    // An object of `size` bytes (all of them allocated) under `file` in the folder, as only root
    // could put it there.
    void plant(const std::string& file, uid_t uid, gid_t gid, mode_t mode, u32 size) {
        int fd = open(objectPath(file).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(size == 0 ? 0 : posix_fallocate(fd, 0, size), 0);
        ASSERT_EQ(fchown(fd, uid, gid), 0);
        ASSERT_EQ(fchmod(fd, mode), 0);
        close(fd);
    }
    std::string path() const { return objectPath(name); }
    static constexpr uid_t STRANGER = 47011;
    static constexpr uid_t SERVICE_USER = 47010;
    gid_t groupId = 0;
    std::string folder;
};

TEST_F(KestaSharedMemoryGroup, NewObjectBelongsToTheGroupWhoeverCreatesIt) {
    makeFolder();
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
    makeFolder();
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

TEST_F(KestaSharedMemoryGroup, ObjectsOfOthersOrWritableByOthersAreRefused) {
    struct Case {
        const char* label;
        const char* group;
        uid_t uid;
        bool inGroup;   // the object's group is the objects' group
        mode_t mode;
        u32 expected;
    };
    for (Case c : {Case{"a stranger's", "nogroup", STRANGER, false, 0666, KESTA_ERR_ACCESS_DENIED},
                   Case{"a stranger's without a group", "", STRANGER, false, 0660,
                        KESTA_ERR_ACCESS_DENIED},
                   Case{"a member's without a group", "", STRANGER, true, 0660,
                        KESTA_ERR_ACCESS_DENIED},
                   Case{"root's, writable by others", "nogroup", 0, true, 0666,
                        KESTA_ERR_ACCESS_DENIED},
                   Case{"a member's", "nogroup", STRANGER, true, 0660, RESULT_SUCCESS},
                   Case{"root's without a group", "", 0, false, 0660, RESULT_SUCCESS}}) {
        SCOPED_TRACE(c.label);
        useGroup(c.group);
        makeFolder();
        plant(name, c.uid, c.inGroup ? groupId : c.uid, c.mode, SIZE);
        void* block = reinterpret_cast<void*>(1);
        EXPECT_EQ(osShareMemory(name.c_str(), SIZE, &block), c.expected);
        if (c.expected == RESULT_SUCCESS) {
            EXPECT_NE(block, nullptr);
            osUnshareMemory(block, SIZE);
        } else {
            EXPECT_EQ(block, nullptr);
        }
        osRemoveSharedMemory(name.c_str());
    }
}

// A missing folder is made as the package's tmpfiles.d entry makes it, folders above it too.
TEST_F(KestaSharedMemoryGroup, MissingFolderIsMadeForTheGroup) {
    struct Case {
        const char* group;
        mode_t mode;
        bool ofTheGroup;
    };
    for (Case c : {Case{"nogroup", 02770, true}, Case{"", 0755, false}}) {
        SCOPED_TRACE(c.group);
        useGroup(c.group);
        void* block = nullptr;
        const mode_t previous = umask(077);
        ASSERT_EQ(osShareMemory(name.c_str(), SIZE, &block), RESULT_SUCCESS);
        umask(previous);
        struct stat st;
        ASSERT_EQ(stat(folder.substr(0, folder.rfind('/')).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << "the folder above, whatever the umask";
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, c.ofTheGroup ? groupId : getegid());
        osUnshareMemory(block, SIZE);
        osRemoveSharedMemory(name.c_str());
    }
}

// A folder in which somebody else could make or remove entries is not used, and nothing is made in
// it; nor is anything but a folder in its place.
TEST_F(KestaSharedMemoryGroup, FolderThatOthersCouldWriteIsRefused) {
    struct Case {
        const char* label;
        std::function<void(const std::string&)> make;
    };
    const gid_t otherGroup = STRANGER;
    auto dir = [](mode_t mode, uid_t uid, gid_t gid) {
        return [=](const std::string& path) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
            ASSERT_EQ(chmod(path.c_str(), mode), 0);
        };
    };
    for (const Case& c :
         {Case{"writable by others", dir(01777, 0, 0)},
          Case{"a stranger's", dir(0755, STRANGER, STRANGER)},
          Case{"a stranger's, writable by the group", dir(02770, STRANGER, otherGroup)},
          Case{"writable by another group", dir(02770, 0, otherGroup)},
          Case{"a link to a good folder",
               [&](const std::string& path) {
                   const std::string good = path + ".good";
                   dir(0755, 0, 0)(good);
                   ASSERT_EQ(symlink(good.c_str(), path.c_str()), 0);
               }},
          Case{"a file", [](const std::string& path) {
                   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                   ASSERT_GE(fd, 0);
                   close(fd);
               }}}) {
        SCOPED_TRACE(c.label);
        useGroup("nogroup");
        ASSERT_EQ(mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0755), 0);
        c.make(folder);
        void* block = reinterpret_cast<void*>(1);
        EXPECT_EQ(osShareMemory(name.c_str(), SIZE, &block), KESTA_ERR_ACCESS_DENIED);
        EXPECT_EQ(block, nullptr);
        struct stat st;
        EXPECT_NE(lstat(path().c_str(), &st), 0) << "nothing made in the folder";
        u32 id = 0;
        EXPECT_EQ(osCreateSemaphore(name.c_str(), 0, &id), KESTA_ERR_ACCESS_DENIED);
    }
}

// The service's unit makes the folder its user's, with the group: a member uses it too.
TEST_F(KestaSharedMemoryGroup, FolderOfTheServiceUserAndTheGroupIsUsed) {
    ASSERT_EQ(mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), SERVICE_USER, groupId), 0);
    ASSERT_EQ(chmod(folder.c_str(), 02770), 0);
    EXPECT_EQ(asStranger(true, [&] {
                  void* block = nullptr;
                  return osShareMemory(name.c_str(), SIZE, &block) == RESULT_SUCCESS ? 0 : 1;
              }),
              0);
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, groupId);
}

TEST_F(KestaSharedMemoryGroup, UserWhoCannotWriteAboveMakesNoFolder) {
    ASSERT_EQ(mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0755), 0);
    EXPECT_EQ(asStranger(true, [&] {
                  void* block = nullptr;
                  return osShareMemory(name.c_str(), SIZE, &block) != RESULT_SUCCESS ? 0 : 1;
              }),
              0);
    struct stat st;
    EXPECT_NE(stat(folder.c_str(), &st), 0);
}

// Only an object that the caller could have used is removed when it cannot be used; what a stranger
// made, a link and a folder are left to the operator.
TEST_F(KestaSharedMemoryGroup, UnusableObjectIsRemovedWhenItIsOneOfOurs) {
    struct Case {
        const char* label;
        uid_t uid;
        bool inGroup;
        mode_t mode;
        u32 size;
        u32 result;
        u32 removed;
    };
    for (Case c : {Case{"root's, cut short", 0, false, 0660, SIZE / 2, RESULT_SUCCESS, 1},
                   Case{"root's, grown", 0, false, 0660, SIZE * 2, RESULT_SUCCESS, 1},
                   Case{"root's, writable by others", 0, false, 0666, SIZE, RESULT_SUCCESS, 1},
                   Case{"a member's, cut short", STRANGER, true, 0660, 0, RESULT_SUCCESS, 1},
                   Case{"root's, usable", 0, false, 0660, SIZE, RESULT_SUCCESS, 0},
                   Case{"a stranger's, cut short", STRANGER, false, 0660, 0,
                        KESTA_ERR_ACCESS_DENIED, 0}}) {
        SCOPED_TRACE(c.label);
        makeFolder();
        plant(name, c.uid, c.inGroup ? groupId : c.uid, c.mode, c.size);
        u32 removed = 9;
        EXPECT_EQ(osRemoveUnusableSharedMemory(name.c_str(), SIZE, &removed), c.result);
        EXPECT_EQ(removed, c.removed);
        struct stat st;
        EXPECT_EQ(stat(path().c_str(), &st) == 0, c.removed == 0);
        unlink(path().c_str());
    }
    makeFolder();
    u32 removed = 9;
    EXPECT_EQ(osRemoveUnusableSharedMemory(name.c_str(), SIZE, &removed), RESULT_SUCCESS);
    EXPECT_EQ(removed, 0u) << "no object at all";
    ASSERT_EQ(mkdir(path().c_str(), 0700), 0);
    EXPECT_EQ(osRemoveUnusableSharedMemory(name.c_str(), SIZE, &removed), KESTA_ERR_BAD_LENGTH);
    ASSERT_EQ(rmdir(path().c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", path().c_str()), 0);
    EXPECT_EQ(osRemoveUnusableSharedMemory(name.c_str(), SIZE, &removed), KESTA_ERR_BAD_LENGTH);
    struct stat st;
    EXPECT_EQ(lstat(path().c_str(), &st), 0) << "the link stays";
    unlink(path().c_str());
}

// The service (a member of the group, not root) finds the right size under the name, but an object
// it cannot write, or one with a hole punched into it whose page a full file system could not give
// back: either would keep every attach from working, and is replaced.
TEST_F(KestaSharedMemoryGroup, ReadOnlyOrHoledObjectOfOursIsRemoved) {
    struct Case {
        const char* label;
        uid_t owner;
        mode_t mode;
        bool hole;
        u32 removed;
    };
    for (Case c : {Case{"a member's, read-only", STRANGER, 0440, false, 1},
                   Case{"root's, read-only", 0, 0440, false, 1},
                   Case{"its own, read-only", SERVICE_USER, 0440, false, 1},
                   Case{"a member's, with a hole", STRANGER, 0660, true, 1},
                   Case{"a member's, usable", STRANGER, 0660, false, 0}}) {
        SCOPED_TRACE(c.label);
        makeFolder();
        plant(name, c.owner, groupId, c.mode, SIZE * 4);
        if (c.hole) {
            int fd = open(path().c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, SIZE, SIZE), 0);
            close(fd);
        }
        EXPECT_EQ(asUser(SERVICE_USER, true, [&] {
                      u32 removed = 9;
                      if (osRemoveUnusableSharedMemory(name.c_str(), SIZE * 4, &removed) !=
                          RESULT_SUCCESS) {
                          return 2;
                      }
                      return static_cast<int>(removed);
                  }),
                  static_cast<int>(c.removed));
        struct stat st;
        EXPECT_EQ(stat(path().c_str(), &st) == 0, c.removed == 0);
        unlink(path().c_str());
    }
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
    useGroup("qxtest-no-such-group");
    void* block = nullptr;
    ASSERT_EQ(osShareMemory(name.c_str(), SIZE, &block), RESULT_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, getegid());
    osUnshareMemory(block, SIZE);
}

// Another process that may write the object cuts it short or grows it under a mapping.
class KestaSharedMemoryGuard : public KestaSharedMemory {
protected:
    void SetUp() override {
        ASSERT_EQ(osShareMemory(name.c_str(), BIG, &block), RESULT_SUCCESS);
        bytes = static_cast<volatile u8*>(block);
        for (u32 page = 0; page < BIG / SIZE; ++page) {
            bytes[page * SIZE] = static_cast<u8>(0xA0 + page);
        }
    }
    void TearDown() override {
        osUnshareMemory(block, BIG);
        KestaSharedMemory::TearDown();
    }
    off_t sizeNow() const {
        struct stat st;
        return stat(objectPath(name).c_str(), &st) == 0 ? st.st_size : -1;
    }
    static constexpr u32 BIG = SIZE * 4;
    void* block = nullptr;
    volatile u8* bytes = nullptr;
};

TEST_F(KestaSharedMemoryGuard, AccessPastACutGivesTheObjectItsSizeBack) {
    ASSERT_EQ(truncate(objectPath(name).c_str(), SIZE), 0);
    EXPECT_EQ(bytes[3 * SIZE], 0) << "the part cut off reads 0";
    bytes[3 * SIZE + 1] = 0x55;
    EXPECT_EQ(bytes[3 * SIZE + 1], 0x55);
    EXPECT_EQ(sizeNow(), BIG);
    EXPECT_EQ(bytes[0], 0xA0) << "the part before the cut stays";
    u32 cut = 9;
    EXPECT_EQ(osCheckSharedMemory(block, BIG, &cut), KESTA_ERR_ALTERED);
    EXPECT_EQ(cut, 1u);
    EXPECT_EQ(osCheckSharedMemory(block, BIG, &cut), RESULT_SUCCESS);
    EXPECT_EQ(cut, 0u);
}

TEST_F(KestaSharedMemoryGuard, CheckSetsAnyOtherSizeBack) {
    struct Case {
        const char* label;
        off_t size;
        u32 result;
        u32 cut;
    };
    for (Case c : {Case{"unchanged", BIG, RESULT_SUCCESS, 0}, Case{"grown", BIG + 4096, KESTA_ERR_ALTERED, 0},
                   Case{"cut by a byte", BIG - 1, KESTA_ERR_ALTERED, 1},
                   Case{"cut to nothing", 0, KESTA_ERR_ALTERED, 1}}) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(truncate(objectPath(name).c_str(), c.size), 0);
        u32 cut = 9;
        EXPECT_EQ(osCheckSharedMemory(block, BIG, &cut), c.result);
        EXPECT_EQ(cut, c.cut);
        EXPECT_EQ(sizeNow(), BIG);
    }
    EXPECT_EQ(bytes[0], 0) << "what the cut took reads 0";
    u32 cut = 0;
    EXPECT_EQ(osCheckSharedMemory(block, SIZE, &cut), RESULT_INVALID_PARAMETER) << "not this size";
    EXPECT_EQ(osCheckSharedMemory(nullptr, BIG, &cut), RESULT_INVALID_PARAMETER);
}

// Another process may give the object its size back between this process's fault and its
// handler's look at the size: the access goes on, and the guard stays for the cuts that follow.
TEST_F(KestaSharedMemoryGuard, CutAndRestoredByAnotherProcessMeanwhileKeepsTheGuard) {
    const std::string path = objectPath(name);
    int code = runInChild([&] {
        std::atomic<bool> cutting{true};
        std::thread cutter([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (std::chrono::steady_clock::now() < end) {
                if (truncate(path.c_str(), 0) != 0 || truncate(path.c_str(), BIG) != 0) {
                    break;
                }
            }
            cutting = false;
        });
        while (cutting) {
            (void)bytes[3 * SIZE];
        }
        cutter.join();
        if (truncate(path.c_str(), SIZE) != 0) {
            return 2;
        }
        return static_cast<int>(bytes[3 * SIZE]);  // the cut after the race
    });
    EXPECT_EQ(code, 0) << "128 + " << SIGBUS << ": the guard was gone";
    EXPECT_EQ(sizeNow(), BIG);
}

// A SIGBUS that is none of the guard's still ends the process: a fault in a mapping the guard does
// not keep, and the signal sent by another process.
TEST_F(KestaSharedMemoryGuard, OtherBusErrorsStillEndTheProcess) {
    const std::string plain = objectsRoot() + "/" + uniqueName("plain");
    int fd = open(plain.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, SIZE * 2), 0);
    void* map = mmap(nullptr, SIZE * 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    EXPECT_NE(runInChild([&] { return static_cast<volatile u8*>(map)[SIZE] == 0 ? 0 : 1; }), 0);
    EXPECT_NE(runInChild([] {
                  kill(getpid(), SIGBUS);
                  return 0;
              }),
              0);
    munmap(map, SIZE * 2);
    close(fd);
    unlink(plain.c_str());
}

// The objects' folder on a small file system that another process fills: a cut or a punched hole
// whose pages the guard cannot get back. Each case runs in a child with a mount namespace of its
// own, holding a tmpfs of a few pages.
class KestaSharedMemoryFull : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to mount a small file system";
        }
    }
    // Runs body with QX_SHM_DIR on a fresh tmpfs of `pages` pages; body gets the folder.
    static int onSmallFileSystem(u32 pages, const std::function<int(const std::string&)>& body) {
        return runInChild([&] {
            const std::string mount = objectsRoot() + "/" + uniqueName("small");
            if (unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mkdir(mount.c_str(), 0755) != 0 ||
                ::mount("qxsmall", mount.c_str(), "tmpfs", 0,
                        ("size=" + std::to_string(pages * SIZE)).c_str()) != 0) {
                return 100;
            }
            setenv("QX_SHM_DIR", (mount + "/shm").c_str(), 1);
            setenv("QX_SHM_GROUP", "", 1);
            return body(mount);
        });
    }
    // Takes every free page of the file system into `filler`.
    static void fill(const std::string& filler) {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char> page(SIZE, 'x');
        while (fd >= 0 && write(fd, page.data(), page.size()) > 0) {
        }
        close(fd);
    }
    static constexpr u32 BIG = SIZE * 4;
};

TEST_F(KestaSharedMemoryFull, PagesThatCannotBeHadBackRunPrivateUntilRoomComesBack) {
    struct Case {
        const char* label;
        bool hole;  // else cut to nothing
    };
    for (Case c : {Case{"cut to nothing", false}, Case{"a hole punched", true}}) {
        SCOPED_TRACE(c.label);
        const int code = onSmallFileSystem(12, [&](const std::string& mount) {
            const std::string name = uniqueName("qxtest.full");
            void* block = nullptr;
            if (osShareMemory(name.c_str(), BIG, &block) != RESULT_SUCCESS) {
                return 101;
            }
            volatile u8* bytes = static_cast<volatile u8*>(block);
            bytes[0] = 0x11;
            bytes[2 * SIZE] = 0x22;
            const std::string path = objectPath(name);
            int fd = open(path.c_str(), O_RDWR);
            const int taken = c.hole ? fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                                 2 * SIZE, SIZE)
                                     : ftruncate(fd, 0);
            if (fd < 0 || taken != 0) {
                return 102;
            }
            fill(mount + "/filler");
            // Each of these would end the process by SIGBUS, there being no room for the page.
            if (bytes[2 * SIZE] != 0) {
                return 103;
            }
            bytes[2 * SIZE + 1] = 0x33;
            u32 cut = 9;
            if (osCheckSharedMemory(block, BIG, &cut) != KESTA_ERR_PRIVATE || cut != 1) {
                return 104;
            }
            if (bytes[2 * SIZE + 1] != 0x33) {
                return 105;
            }
            unlink((mount + "/filler").c_str());
            if (osCheckSharedMemory(block, BIG, &cut) != KESTA_ERR_ALTERED || cut != 1) {
                return 106;
            }
            // The mapping is the object's again: what was written meanwhile is in it, and another
            // process's write shows in the mapping.
            u8 seen = 0;
            const u8 other = 0x44;
            if (pread(fd, &seen, 1, 2 * SIZE + 1) != 1 || seen != 0x33 ||
                pwrite(fd, &other, 1, 3 * SIZE) != 1 || bytes[3 * SIZE] != 0x44) {
                return 107;
            }
            struct stat st;
            if (fstat(fd, &st) != 0 || st.st_size != BIG ||
                osCheckSharedMemory(block, BIG, &cut) != RESULT_SUCCESS) {
                return 108;
            }
            close(fd);
            osUnshareMemory(block, BIG);
            return 0;
        });
        EXPECT_EQ(code, 0);
    }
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
    u32 removed = 0;
    EXPECT_EQ(osRemoveUnusableSharedMemory("a/b", 16, &removed), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osRemoveUnusableSharedMemory("qxtest.zero", 0, &removed), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osRemoveUnusableSharedMemory("qxtest.null", 16, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osCheckSharedMemory(nullptr, 16, &removed), RESULT_INVALID_PARAMETER);
}

}  // namespace
