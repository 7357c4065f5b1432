// The program's configuration file: its lines, and the files it does not trust.
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "capture.h"
#include "zekconfig.h"

namespace {

// Parses text as the file "F"; *complaints receives what standard error would say.
ZekConfig Parse(const char* text, std::string* complaints)
{
    // A temporary file stands in for standard error so the complaints can be compared.
    FILE* stream = tmpfile();
    ZekConfig config;
    // The name "F" is what each complaint quotes after the program name.
    ParseConfig(text, "F", stream, &config);
    *complaints = ReadStream(stream);
    fclose(stream);
    return config;
}

// The cases show names matched in any letter case, blanks around "=" and at the line's end
// dropped, lines starting with "#" or ";" skipped, and the last valid line winning; a refused line
// keeps the default, so 0, 86401, "5s" and -5 all leave ZEK_SCRIPT_TIME_LIMIT_DEFAULT.
TEST(Config, ReadsTheTimeLimitAndPassesByWhatItDoesNotUnderstand)
{
    const struct {
        const char* text;
        int limit;
        const char* complaint;   // what standard error says, "" for nothing
    } cases[] = {
        {"", ZEK_SCRIPT_TIME_LIMIT_DEFAULT, ""},
        {"RestoreScriptTimeLimit = 30\n", 30, ""},
        {"  restorescripttimelimit=7", 7, ""},
        {"# a comment\n; another\n\n\tRestoreScriptTimeLimit = 86400  \n", 86400, ""},
        {"RestoreScriptTimeLimit = 20\nRestoreScriptTimeLimit = 40\n", 40, ""},
        {"RestoreScriptTimeLimit = 0\n", ZEK_SCRIPT_TIME_LIMIT_DEFAULT,
         "SonveyZekSupport: F, line 1 ignored: RestoreScriptTimeLimit must be a number of seconds "
         "from 1 to 86400\n"},
        {"RestoreScriptTimeLimit = 86401\n", ZEK_SCRIPT_TIME_LIMIT_DEFAULT,
         "SonveyZekSupport: F, line 1 ignored: RestoreScriptTimeLimit must be a number of seconds "
         "from 1 to 86400\n"},
        {"\nRestoreScriptTimeLimit = 5s\n", ZEK_SCRIPT_TIME_LIMIT_DEFAULT,
         "SonveyZekSupport: F, line 2 ignored: RestoreScriptTimeLimit must be a number of seconds "
         "from 1 to 86400\n"},
        {"RestoreScriptTimeLimit = -5\n", ZEK_SCRIPT_TIME_LIMIT_DEFAULT,
         "SonveyZekSupport: F, line 1 ignored: RestoreScriptTimeLimit must be a number of seconds "
         "from 1 to 86400\n"},
        {"RestoreScriptTimeLimit 30\nTimeLimit = 3\nRestoreScriptTimeLimit = 9", 9,
         "SonveyZekSupport: F, line 1 ignored: not \"Name = value\"\n"
         "SonveyZekSupport: F, line 2 ignored: unknown name\n"},
    };
    // Each case gets a fresh ZekConfig from Parse, so no value carries over between cases.
    for (const auto& c : cases) {
        std::string complaints;
        EXPECT_EQ(Parse(c.text, &complaints).restoreScriptTimeLimit, c.limit) << c.text;
        EXPECT_EQ(complaints, c.complaint) << c.text;
    }
}

// DiskReserve takes 0 to 90 and accepts a "%" after the number, as "0 %" shows, but refuses "5
// MB"; ArchiveGroup takes a name with "." and "_" but refuses one starting with "-", one with a
// space and an empty value, with one complaint per line.
TEST(Config, ReadsTheDiskReserveAndTheArchiveGroup)
{
    const struct {
        const char* text;
        int reserve;
        const char* group;
        const char* complaint;
    } cases[] = {
        {"", ZEK_DISK_RESERVE_DEFAULT, strArchiveGroupDefault, ""},
        {"DiskReserve = 25\nArchiveGroup = lighttpd\n", 25, "lighttpd", ""},
        {"diskreserve = 0 %\narchivegroup=web_1.x", 0, "web_1.x", ""},
        {"DiskReserve = 91\n", ZEK_DISK_RESERVE_DEFAULT, strArchiveGroupDefault,
         "SonveyZekSupport: F, line 1 ignored: DiskReserve must be a percentage from 0 to 90\n"},
        {"DiskReserve = 5 MB\n", ZEK_DISK_RESERVE_DEFAULT, strArchiveGroupDefault,
         "SonveyZekSupport: F, line 1 ignored: DiskReserve must be a percentage from 0 to 90\n"},
        {"ArchiveGroup = -rf\nArchiveGroup = a b\nArchiveGroup =\n", ZEK_DISK_RESERVE_DEFAULT,
         strArchiveGroupDefault,
         "SonveyZekSupport: F, line 1 ignored: ArchiveGroup must be a group name\n"
         "SonveyZekSupport: F, line 2 ignored: ArchiveGroup must be a group name\n"
         "SonveyZekSupport: F, line 3 ignored: ArchiveGroup must be a group name\n"},
    };
    for (const auto& c : cases) {
        std::string complaints;
        const ZekConfig config = Parse(c.text, &complaints);
        EXPECT_EQ(config.diskReservePercent, c.reserve) << c.text;
        EXPECT_EQ(config.archiveGroup, c.group) << c.text;
        EXPECT_EQ(complaints, c.complaint) << c.text;
    }
}

TEST(Config, OnlyAFileThatOnlyItsOwnerMayChangeIsRead)
{
    // The scratch folder is the working directory, so the plain names below are created inside it.
    ScratchDir dir;
    std::ofstream("good") << "RestoreScriptTimeLimit = 12\n";
    // Modes are set explicitly so the result does not depend on the umask: 0644 lets only the
    // owner write, 0666 lets everyone.
    ASSERT_EQ(chmod("good", 0644), 0);
    std::ofstream("open") << "RestoreScriptTimeLimit = 12\n";
    ASSERT_EQ(chmod("open", 0666), 0);
    // The link points at the good file, so its refusal comes from being a link, not from its
    // content.
    ASSERT_EQ(symlink("good", "link"), 0);
    ASSERT_EQ(mkdir("folder", 0755), 0);
    // The valid first line is still not used because the whole file, over 70,000 bytes, is refused
    // as too long.
    std::ofstream("long") << "RestoreScriptTimeLimit = 12\n" << std::string(70000, '#') << "\n";
    const struct {
        const char* name;
        int limit;
        const char* complaint;   // the end of what standard error says, "" for nothing
    } cases[] = {
        {"good", 12, ""},
        {"missing", ZEK_SCRIPT_TIME_LIMIT_DEFAULT, ""},
        {"open", ZEK_SCRIPT_TIME_LIMIT_DEFAULT, " ignored: others than root may change it\n"},
        {"link", ZEK_SCRIPT_TIME_LIMIT_DEFAULT, " ignored: Too many levels of symbolic links\n"},
        {"folder", ZEK_SCRIPT_TIME_LIMIT_DEFAULT, " ignored: not a regular file\n"},
        {"long", ZEK_SCRIPT_TIME_LIMIT_DEFAULT, " ignored: too long\n"},
    };
    // A missing file silently gives the defaults; every other refusal names the absolute path, so
    // complaint holds only the text after it.
    for (const auto& c : cases) {
        FILE* complaints = tmpfile();
        const std::string path = dir.Path() + "/" + c.name;
        EXPECT_EQ(ReadConfig(path.c_str(), complaints).restoreScriptTimeLimit, c.limit) << c.name;
        const std::string said = ReadStream(complaints);
        fclose(complaints);
        // An empty complaint means standard error must stay empty, not merely end in nothing.
        if (c.complaint[0] == '\0') {
            EXPECT_EQ(said, "") << c.name;
        } else {
            EXPECT_EQ(said, "SonveyZekSupport: " + path + c.complaint) << c.name;
        }
    }
}

}  // namespace
