// The location check of an archive file, the directory-word rule and the age rule.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "capture.h"
#include "zeksession.h"
#include "zekstatus.h"

namespace {

// Replaces each "%F" with file. The search resumes after the inserted text, so a file name that
// itself holds "%F" is not replaced again. For example, "a %F b %F" with "x" gives "a x b x".
std::string WithFile(std::string text, const std::string& file)
{
    for (size_t at = text.find("%F"); at != std::string::npos; at = text.find("%F", at + file.size())) {
        text.replace(at, 2, file);
    }
    return text;
}

TEST(CheckFileLocation, AcceptsFilesOfTheSessionDirectoryOnly)
{
    // The two templates differ in spacing and letter case and are matched exactly as written.
    const std::string shouldBe = " <p>Zeksupport Error  : File \"%F\" should be in \"/var/qx/cplcfg/D/\" directory";
    const std::string noDots = " <p>ZekSupport  Error  : File \"%F\" cannot contain \"..\"";
    const struct {
        const char* file;
        u8 result;
        std::string texts;
    } cases[] = {
        {"/var/qx/cplcfg/D/x.tar", 1, ""},
        {"/var/qx/cplcfg/D/sub/x.tar", 1, ""},
        {"/var/qx/cplcfg/E/x.tar", 0, shouldBe},
        {"/var/qx/cplcfg/d/x.tar", 0, shouldBe},   // letter case counts
        {"/var/qx/cplcfg/D/x..tar", 0, noDots},
        {"/var/qx/cplcfg/D/../E/x.tar", 0, noDots},
        {"/var/qx/cplcfg/E/../D/x.tar", 0, shouldBe + noDots},
        {"/var/qx/cplcfg/D", 0, shouldBe},
    };
    for (const auto& c : cases) {
        StdoutCapture capture;
        const u8 result = CheckFileLocation("D", c.file);
        const std::string text = capture.Finish();
        EXPECT_EQ(result, c.result) << c.file;
        EXPECT_EQ(text, WithFile(c.texts, c.file)) << c.file;
    }
}

TEST(CheckFileLocation, RefusesADirectoryWordWhosePathWouldNotFit)
{
    const std::string word(90, 'w');
    const std::string file = "/var/qx/cplcfg/" + word + "/x.tar";
    StdoutCapture capture;
    // A 90-character word is refused with the length message. Null word or file returns 0 too.
    EXPECT_EQ(CheckFileLocation(word.c_str(), file.c_str()), 0);
    EXPECT_EQ(capture.Finish(), " <p> Zeksupport Error : Directory \"" + word +
                                    "\" is too long. Must be less than 100 characters");
    EXPECT_EQ(CheckFileLocation(nullptr, "x"), 0);
    EXPECT_EQ(CheckFileLocation("D", nullptr), 0);
}

// Needs the real sandbox path: runs inside the namespace sandbox only (web_unit_sandboxed).
TEST(CheckFileFolders, SandboxedRefusesALinkOrAFolderOthersMayWrite)
{
    if (!InSandbox()) {
        GTEST_SKIP() << "needs the namespace sandbox";
    }
    namespace fs = std::filesystem;
    const std::string sandbox = "/var/qx/cplcfg";
    fs::remove_all(sandbox);
    fs::create_directories(sandbox + "/D/sub");
    fs::create_directories(sandbox + "/D/open");
    std::ofstream(sandbox + "/D/file") << "x";
    fs::create_directory_symlink("sub", sandbox + "/D/link");
    fs::create_directory_symlink("D", sandbox + "/L");
    // Folders on the path get 0755. "open" gets 01777, which others may write despite the sticky
    // bit, so it is refused.
    for (const char* folder : {"", "/D", "/D/sub"}) {
        chmod((sandbox + folder).c_str(), 0755);
    }
    chmod((sandbox + "/D/open").c_str(), 01777);
    const std::string refusal = " <p> Zeksupport Error : Directory \"%F\" must be a directory (not a "
                                "link) that only root may change";
    const struct {
        const char* file;
        u8 result;
        const char* refused;   // the folder named in the refusal
    } cases[] = {
        {"/var/qx/cplcfg/D/x.tar", 1, nullptr},
        {"/var/qx/cplcfg/D//sub/./x.tar", 1, nullptr},
        {"/var/qx/cplcfg/D/missing/x.tar", 1, nullptr},   // nothing there: tar fails on its own
        {"/var/qx/cplcfg/D/file/x.tar", 1, nullptr},
        {"/var/qx/cplcfg/D/link/x.tar", 0, "/var/qx/cplcfg/D/link"},
        {"/var/qx/cplcfg/L/x.tar", 0, "/var/qx/cplcfg/L"},
        {"/var/qx/cplcfg/D/open/x.tar", 0, "/var/qx/cplcfg/D/open"},
    };
    for (const auto& c : cases) {
        StdoutCapture capture;
        EXPECT_EQ(CheckFileFolders(c.file), c.result) << c.file;
        EXPECT_EQ(capture.Finish(), c.refused ? WithFile(refusal, c.refused) : "") << c.file;
    }
    // Group write on the sandbox root is enough to refuse it, and the refusal names the root
    // itself.
    chmod(sandbox.c_str(), 0775);
    StdoutCapture capture;
    EXPECT_EQ(CheckFileFolders("/var/qx/cplcfg/D/x.tar"), 0);
    EXPECT_EQ(capture.Finish(), WithFile(refusal, sandbox));
    fs::remove_all(sandbox);
}

TEST(SessionWord, NamesOneEntryDirectlyUnderTheSandbox)
{
    const struct {
        const char* word;
        bool accepted;
    } cases[] = {
        {"d5F5E1000_1A2B", true}, {"any name", true}, {"...", true}, {"", false},
        {".", false}, {"..", false}, {"a/b", false}, {"/", false}, {"../x", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSessionWord(c.word), c.accepted) << (c.word ? c.word : "(null)");
    }
}

TEST(SessionWord, RefusedWordsTouchNothingAndSayWhy)
{
    // Each operation answers whether it refused the word. The file word of a "cmd=" request follows
    // the same rule: "cmd=,/var/qx/cplcfg//x.tar,..." would otherwise write into the sandbox itself.
    using Refuses = bool (*)(const char* word);
    // Each lambda turns that operation's failure value into true: 0 for ListSessionDir and
    // CheckFileLocation, ZEK_FAILURE for cleanup.
    const Refuses operations[] = {
        [](const char* word) { return ListSessionDir(word) == 0; },
        [](const char* word) { return CleanUpSessionDir(word) == ZEK_FAILURE; },
        [](const char* word) {
            const std::string file = std::string("/var/qx/cplcfg/") + word + "/x.tar";
            return CheckFileLocation(word, file.c_str()) == 0;
        },
    };
    for (const char* word : {"", ".", "..", "a/b"}) {
        for (const Refuses refuses : operations) {
            StdoutCapture capture;
            EXPECT_TRUE(refuses(word)) << word;
            // Every operation must print this one refusal and nothing else for each bad word.
            EXPECT_EQ(capture.Finish(), std::string(" <p> Zeksupport Error : Directory \"") + word +
                                            "\" must name one directory in \"/var/qx/cplcfg\"");
        }
    }
    const std::string longWord(90, 'w');
    StdoutCapture capture;
    // A 90-character word is a valid session word, yet the cleanup still refuses it for length.
    EXPECT_EQ(CleanUpSessionDir(longWord.c_str()), ZEK_FAILURE);
    EXPECT_EQ(capture.Finish(), " <p> Zeksupport Error : Directory \"" + longWord +
                                    "\" is too long. Must be less than 100 characters");
}

TEST(AgeSweep, DirectoryExactly172800SecondsOldStays)
{
    // A fixed now keeps the test independent of the clock.
    const time_t now = 1800000000;
    EXPECT_FALSE(IsStale(now - 172799, now));
    // 172800 s is 48 hours. Only an age strictly above it is stale, and a zero age is not.
    EXPECT_FALSE(IsStale(now - 172800, now));
    EXPECT_TRUE(IsStale(now - 172801, now));
    EXPECT_FALSE(IsStale(now, now));
}

TEST(SessionName, IsDTimeUnderscorePidInUpperCaseHex)
{
    char path[100] = "/var/qx/cplcfg/";
    const time_t before = time(nullptr);
    AppendUniqueDirectoryName(path, sizeof path);
    const time_t after = time(nullptr);
    char expectBefore[64];
    // Both expected names are built, because the second may change between the two time() calls.
    char expectAfter[64];
    snprintf(expectBefore, sizeof expectBefore, "/var/qx/cplcfg/d%X_%X", static_cast<unsigned>(before),
             static_cast<unsigned>(getpid()));
    snprintf(expectAfter, sizeof expectAfter, "/var/qx/cplcfg/d%X_%X", static_cast<unsigned>(after),
             static_cast<unsigned>(getpid()));
    EXPECT_TRUE(std::string(path) == expectBefore || std::string(path) == expectAfter) << path;
    // "/var/qx/cplcfg/" is 15 characters, plus "d", up to 8 hex digits, "_" and up to 8 more,
    // which makes at most 33.
    EXPECT_LE(std::string(path).size(), 33u);
}

}  // namespace
