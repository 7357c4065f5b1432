// The one removal of trees: what it removes, what it keeps and says, and that it never leaves the
// mount where it began.
#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "zekremove.h"

namespace {

namespace fs = std::filesystem;

// Records what a removal reports, one line each.
class Recorder : public RemovalWatch {
public:
    // Answers true for every name but "passed". For "passed" the comma expression first records
    // "passed <folderPath>" and then yields false, so the removal must leave that entry alone and
    // report the folder it sits in.
    bool MayTouch(const std::string& folderPath, const char* name) override
    {
        return std::string(name) != "passed" || (lines.push_back("passed " + folderPath), false);
    }
    void TooDeep(const std::string& path) override { lines.push_back("deep " + path); }
    void FileKept(const std::string& path) override { lines.push_back("file " + path); }
    void FolderKept(const std::string& path) override { lines.push_back("folder " + path); }
    void MountKept(const std::string& path) override { lines.push_back("mount " + path); }
    // Reports are kept in the order they were made. The tests sort them before comparing, so no
    // order of reports is asserted.
    std::vector<std::string> lines;
};

// Writes one byte, so each file made this way is a non-empty regular file.
void Touch(const std::string& path)
{
    std::ofstream(path) << "x";
}

TEST(RemoveTree, RemovesEverythingBelowWithoutFollowingLinks)
{
    ScratchDir dir;
    fs::create_directories("t/a/b");
    fs::create_directories("outside/kept");
    Touch("t/a/b/f");
    Touch("outside/kept/f");
    // From t/a, "../../outside" resolves to the real outside folder. Only the link may go;
    // outside/kept/f must survive.
    fs::create_directory_symlink("../../outside", "t/a/link");
    Recorder watch;
    // Starts from the working folder (AT_FDCWD). Reports name the tree "t", and the default depth
    // limit applies. True means all of it went and nothing was reported.
    EXPECT_TRUE(RemoveTreeAt(AT_FDCWD, "t", "t", ZEK_REMOVE_MAX_DEPTH, &watch));
    EXPECT_FALSE(fs::exists("t"));
    EXPECT_TRUE(fs::exists("outside/kept/f"));
    EXPECT_TRUE(watch.lines.empty());
    EXPECT_TRUE(RemoveTreeAt(AT_FDCWD, "missing")) << "a missing entry is no failure";
}

TEST(RemoveTree, KeepsWhatIsTooDeepOrPassedByAndSaysSo)
{
    ScratchDir dir;
    fs::create_directories("t/1/2/3");
    Touch("t/1/2/3/f");
    Touch("t/1/passed");
    Touch("t/1/f");
    Recorder watch;
    // With a limit of 3, T/1/2/3 is reported too deep and kept. That keeps T/1/2, T/1 and T, and
    // each is reported as a kept folder. The refused "passed" adds "passed T/1". t/1/f still goes,
    // and the call returns false.
    EXPECT_FALSE(RemoveTreeAt(AT_FDCWD, "t", "T", 3, &watch));
    std::sort(watch.lines.begin(), watch.lines.end());
    EXPECT_EQ(watch.lines, (std::vector<std::string>{"deep T/1/2/3", "folder T", "folder T/1",
                                                     "folder T/1/2", "passed T/1"}));
    EXPECT_TRUE(fs::exists("t/1/2/3/f"));
    EXPECT_TRUE(fs::exists("t/1/passed"));
    EXPECT_FALSE(fs::exists("t/1/f"));
}

// Mounts need the namespace sandbox (web_unit_sandboxed).
TEST(RemoveTree, SandboxedNeverEntersOrRemovesAMount)
{
    if (!InSandbox()) {
        GTEST_SKIP() << "needs the namespace sandbox";
    }
    ScratchDir dir;
    const std::string here = dir.Path();
    fs::create_directories("t/bind");
    fs::create_directories("t/tmp");
    fs::create_directories("songs");
    Touch("songs/song");
    Touch("t/file");
    Touch("t/filebind");
    // Three mount points in the tree: a folder bind, a tmpfs and a file bound onto a file.
    ASSERT_EQ(mount((here + "/songs").c_str(), (here + "/t/bind").c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", (here + "/t/tmp").c_str(), "tmpfs", 0, nullptr), 0);
    ASSERT_EQ(mount((here + "/songs/song").c_str(), (here + "/t/filebind").c_str(), nullptr, MS_BIND,
                    nullptr), 0);
    Touch("t/tmp/on-tmpfs");
    Recorder watch;
    // Each mount point is reported once as "mount" and neither entered nor removed. Only t/file
    // goes, so T stays and is reported as a kept folder.
    EXPECT_FALSE(RemoveTreeAt(AT_FDCWD, (here + "/t").c_str(), "T", ZEK_REMOVE_MAX_DEPTH, &watch));
    std::sort(watch.lines.begin(), watch.lines.end());
    EXPECT_EQ(watch.lines, (std::vector<std::string>{"folder T", "mount T/bind", "mount T/filebind",
                                                     "mount T/tmp"}));
    EXPECT_TRUE(fs::exists("songs/song"));
    EXPECT_TRUE(fs::exists("t/tmp/on-tmpfs"));
    EXPECT_FALSE(fs::exists("t/file"));
    // A tree that is itself a mount point is not entered either.
    const int parent = open(here.c_str(), O_RDONLY | O_DIRECTORY);
    Recorder top;
    // Here the path is resolved against an opened folder rather than the working folder. Its root
    // is itself the tmpfs mount, so the only report is "mount M".
    EXPECT_FALSE(RemoveTreeAt(parent, "t/tmp", "M", ZEK_REMOVE_MAX_DEPTH, &top));
    close(parent);
    EXPECT_EQ(top.lines, (std::vector<std::string>{"mount M"}));
    EXPECT_TRUE(fs::exists("t/tmp/on-tmpfs"));
    // Undoes the three mounts so they do not outlast the test.
    for (const char* target : {"/t/bind", "/t/tmp", "/t/filebind"}) {
        umount((here + target).c_str());
    }
}

}  // namespace
