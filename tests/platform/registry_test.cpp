// The registry file: number forms, letter case, leading backslash, comments, malformed lines,
// re-reading after a change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <cstring>
#include <thread>

#include "qxushared/qxushared.h"
#include "qxushared/qxushared_internal.h"
#include "test_helpers.h"
#include "test_support.h"

namespace {

using qxtest::ScratchDir;
using platform_test::StderrCapture;

// The tests read with this leading-backslash spelling, while the section headers they write omit
// that backslash, so every read through it also depends on the leading backslash being ignored.
constexpr const char* SERVICE_KEY = "\\Services\\QovAmp\\Parameters";

// A registry file in a scratch folder, named by QX_REGISTRY for the test.
class QxuRegistry : public ::testing::Test {
protected:
    // Each test points QX_REGISTRY at registry.ini in its own scratch folder. The third argument,
    // 1, overwrites any value already set, and TearDown unsets it so no test outside this fixture
    // sees the variable.
    void SetUp() override { setenv("QX_REGISTRY", path.c_str(), 1); }
    void TearDown() override { unsetenv("QX_REGISTRY"); }

    // Replaces the file at once (written aside, then renamed), as an editor saving it would.
    void writeRegistry(const std::string& text) {
        // The text goes to a second name first, so a reader racing the rename sees either the
        // whole old file or the whole new one, never a half-written file; the two-thread test
        // depends on this.
        dir.write("registry.new", text);
        // This is a fatal assertion inside a void helper, so on failure it returns only from this
        // helper and the calling test carries on.
        ASSERT_EQ(rename((dir.path() + "/registry.new").c_str(), path.c_str()), 0);
    }

    // Every integer read in the fixture passes a null first argument, as all direct calls in this
    // document do.
    u32 readInt(const char* key, const char* name, u32* value) {
        return QxuGetRegEntryInt(nullptr, key, name, value);
    }

    // dir must be declared before path: members are built in declaration order, and path's
    // initializer calls dir.path().
    ScratchDir dir;
    std::string path = dir.path() + "/registry.ini";
};

TEST_F(QxuRegistry, NumberForms) {
    writeRegistry(
        "[Services\\QovAmp\\Parameters]\n"
        "Dec = 42\n"
        "Zero = 0\n"
        "Max = 4294967295\n"
        "Hex = 0x1F\n"
        "HexUpper = 0XfF\n"
        "HexMax = 0xFFFFFFFF\n"
        "Ip = 192.168.1.20\n"
        "IpLow = 0.0.0.1\n"
        "Commented = 7 ; the default\n"
        "Hashed = 8\t# the default\n"
        "Over = 4294967296\n"
        "HexLong = 0x123456789\n"
        "HexEmpty = 0x\n"
        "ShortIp = 1.2.3\n"
        "LongIp = 1.2.3.4.5\n"
        "BigOctet = 1.2.3.256\n"
        "EmptyOctet = 1..3.4\n"
        "Negative = -1\n"
        "Text = abc\n"
        "Trailing = 12abc\n"
        "Empty =\n");
    // When present is false, the read must fail and leave the output untouched; the value field is
    // then ignored.
    struct Case {
        const char* name;
        bool present;
        u32 value;
    };
    for (Case c : {Case{"Dec", true, 42},         Case{"Zero", true, 0},
                   Case{"Max", true, 0xFFFFFFFF}, Case{"Hex", true, 31},
                   Case{"HexUpper", true, 255},   Case{"HexMax", true, 0xFFFFFFFF},
                   Case{"Ip", true, 0xC0A80114},  Case{"IpLow", true, 1},
                   Case{"Commented", true, 7},    Case{"Hashed", true, 8},
                   Case{"Over", false, 0},        Case{"HexLong", false, 0},
                   Case{"HexEmpty", false, 0},    Case{"ShortIp", false, 0},
                   Case{"LongIp", false, 0},      Case{"BigOctet", false, 0},
                   Case{"EmptyOctet", false, 0},  Case{"Negative", false, 0},
                   Case{"Text", false, 0},        Case{"Trailing", false, 0},
                   Case{"Empty", false, 0},       Case{"Missing", false, 0}}) {
        // 12345 matches no expected value, so a failed read that still wrote to the output is
        // caught by the check below.
        u32 value = 12345;
        u32 result = readInt(SERVICE_KEY, c.name, &value);
        if (c.present) {
            EXPECT_EQ(result, RESULT_SUCCESS) << c.name;
            EXPECT_EQ(value, c.value) << c.name;
        } else {
            EXPECT_NE(result, RESULT_SUCCESS) << c.name;
            EXPECT_EQ(value, 12345u) << c.name << ": left untouched";
        }
    }
}

TEST_F(QxuRegistry, LetterCaseAndLeadingBackslashDoNotMatter) {
    writeRegistry(
        "[Services\\QovAmp\\Parameters\\00]\nStart = 1\n[\\Services\\Beldrin]\nLogging=3\n");
    // Three spellings of the key, crossed with three spellings of the name, give nine reads that
    // must all find Start = 1.
    for (const char* key :
         {"Services\\QovAmp\\Parameters\\00", "\\Services\\QovAmp\\Parameters\\00",
          "\\SERVICES\\qovamp\\parameters\\00"}) {
        for (const char* name : {"Start", "start", "START"}) {
            u32 value = 0;
            EXPECT_EQ(readInt(key, name, &value), RESULT_SUCCESS) << key << " " << name;
            EXPECT_EQ(value, 1u);
        }
    }
    u32 value = 0;
    // The section header was written with a leading backslash; here it is read without one and in
    // other letter cases.
    EXPECT_EQ(readInt("services\\beldrin", "LOGGING", &value), RESULT_SUCCESS)
        << "a section written with its backslash";
    EXPECT_EQ(value, 3u);
    // Keys match whole paths only: the child section "...\\00" does not answer a read of its
    // parent.
    EXPECT_EQ(readInt("Services\\QovAmp\\Parameters", "Start", &value), QXU_ERR_NOT_FOUND)
        << "a parent key holds no child's values";
}

TEST_F(QxuRegistry, StringIsCopiedOnlyWhenItFits) {
    writeRegistry("[Paths]\nDir = \\var\\qx\\QovAmp\\AudioData\n");
    const std::string expected = "\\var\\qx\\QovAmp\\AudioData";
    char out[64];
    // "dir" matches the file's "Dir", so names in string reads also ignore letter case.
    ASSERT_EQ(QxuGetRegEntryString(nullptr, "Paths", "dir", out, sizeof out), RESULT_SUCCESS);
    EXPECT_EQ(out, expected);
    // The string has 24 characters, so exact is 25, which leaves room for the terminating NUL.
    // exact - 1 is 24, one byte short, and must be refused.
    auto exact = static_cast<u32>(expected.size() + 1);
    // Filling with '#' makes any write visible, including a copy cut short.
    memset(out, '#', sizeof out);
    EXPECT_EQ(QxuGetRegEntryString(nullptr, "Paths", "Dir", out, exact), RESULT_SUCCESS);
    EXPECT_EQ(out, expected);
    memset(out, '#', sizeof out);
    EXPECT_EQ(QxuGetRegEntryString(nullptr, "Paths", "Dir", out, exact - 1),
              RESULT_BUFFER_TOO_SMALL);
    // On a buffer that is too small, not even a truncated prefix is written.
    EXPECT_EQ(out[0], '#') << "nothing copied";
    EXPECT_EQ(QxuGetRegEntryString(nullptr, "Paths", "Other", out, sizeof out), QXU_ERR_NOT_FOUND);
    EXPECT_EQ(QxuGetRegEntryString(nullptr, "Paths", "Dir", nullptr, 10), RESULT_INVALID_PARAMETER);
}

TEST_F(QxuRegistry, MalformedLineIsAbsentAndReportedOnceWithFileAndLine) {
    writeRegistry("[Services\\Beldrin]\nLogging = 2\nthis line has no equals sign\nMode = two\n");
    StderrCapture capture;
    u32 value = 0;
    // Each value is read three times. The checks below still expect one report per bad line, so
    // reports come from parsing, not from each lookup.
    for (int read = 0; read < 3; ++read) {
        EXPECT_EQ(readInt("Services\\Beldrin", "Logging", &value), RESULT_SUCCESS);
        EXPECT_NE(readInt("Services\\Beldrin", "Mode", &value), RESULT_SUCCESS);
    }
    std::string text = capture.text();
    // Counts every occurrence; the next search starts one past the last match, so occurrences that
    // overlap are counted too.
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(path + ":3:"), 1u) << text;
    EXPECT_EQ(count(path + ":4:"), 1u) << text;
    // Exactly two newlines means nothing was written besides the two reports.
    EXPECT_EQ(count("\n"), 2u) << text;
}

// Every problem of the file is reported when the file is read, in the order of its lines, whatever
// order the program asks for values in: lines that cannot be parsed and values that are not
// numbers alike.
TEST_F(QxuRegistry, ProblemsAreReportedInFileOrder) {
    writeRegistry(
        "[Services\\QovAmp\\Parameters]\n"  // 1
        "Logging = lots\n"                     // 2: not a number
        "MaxChannels 3\n"                      // 3: no "="
        "[Services\\QovAmp\\Parameters\\00]\n"
        "start = 1\n"
        "Mode = two\n"                         // 6: not a number
        "[Services\\QovAmp\\Parameters\\01\n"  // 7: section line cut short
        "Fpp = x\n"                            // (its section was reported)
        "[Services\\QovAmp\\Parameters\\02]\n"
        "DestinationPort = 0x\n"               // 10: not a number
        "= 3\n");                              // 11: no name
    StderrCapture capture;
    u32 value = 0;
    // Values are asked for in an order unlike the file's (section 02 before 00, Logging last). The
    // expected text is still in line order.
    for (const char* key : {"Services\\QovAmp\\Parameters\\02", "Services\\QovAmp\\Parameters\\00"}) {
        for (const char* name : {"DestinationPort", "Mode", "start"}) {
            readInt(key, name, &value);
        }
    }
    readInt(SERVICE_KEY, "Logging", &value);
    // Under the program's name, as its other lines on standard error.
    const std::string at = std::string(program_invocation_short_name) + ": registry: " + path + ":";
    // A section line cut short is reported once, and the Fpp line under it adds no report of its
    // own.
    EXPECT_EQ(capture.text(), at + "2: value \"Logging\" is not a number\n" +
                                  at + "3: line is not Name = value\n" +
                                  at + "6: value \"Mode\" is not a number\n" +
                                  at + "7: section line is not [key path]\n" +
                                  at + "10: value \"DestinationPort\" is not a number\n" +
                                  at + "11: line is not Name = value\n");
}

// A process that keeps the reports back writes nothing to standard error for a missing file, a
// line that cannot be parsed or a value that is not a number, and still reads what it can.
TEST_F(QxuRegistry, KeptReportsAreNotWritten) {
    // Keeping reports back applies to the whole process, so it runs in a child, and later tests in
    // the parent still get their reports.
    int code = platform_test::runInChild([&] {
        QxuRegistryKeepReports();
        StderrCapture capture;
        u32 value = 0;
        // This read happens before any file is written, so it covers the missing-file case.
        bool absent = readInt("Services\\Beldrin", "Logging", &value) == QXU_ERR_NOT_FOUND;
        writeRegistry("[Services\\Beldrin]\nLogging = 2\nno equals sign\nMode = two\n");
        bool read = readInt("Services\\Beldrin", "Logging", &value) == RESULT_SUCCESS && value == 2;
        bool notNumber = readInt("Services\\Beldrin", "Mode", &value) != RESULT_SUCCESS;
        // Exit code 1 means a read gave the wrong result; 2 means something reached standard error
        // despite keeping reports back.
        if (!absent || !read || !notNumber) {
            return 1;
        }
        return capture.text().empty() ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
}

// Standard error on a pipe whose reader is gone: the report is lost, not the process (no SIGPIPE),
// and the next report that can be written says how many were lost.
TEST_F(QxuRegistry, ReportToAGoneReaderIsCountedNotFatal) {
    // The test runs in a child so that, if SIGPIPE did kill the process, only the child would die
    // and the test would fail on its exit code.
    int code = platform_test::runInChild([&] {
        int fds[2];
        if (pipe(fds) != 0) {
            return 1;
        }
        // With the read end closed first, the pipe has no reader, and writes to standard error
        // fail.
        close(fds[0]);
        // A copy of the real standard error, restored once the lost report has been attempted.
        const int saved = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        writeRegistry("[A]\nValue = two\n");
        u32 value = 0;
        readInt("A", "Value", &value);
        dup2(saved, STDERR_FILENO);
        close(saved);
        StderrCapture capture;
        // The contents change, so the next read parses again and produces one report that can be
        // written, carrying the count of 1 lost before.
        writeRegistry("[A]\nOther = x\n");
        readInt("A", "Other", &value);
        const std::string expected =
            std::string(program_invocation_short_name) + ": registry: " + path +
            ":2: value \"Other\" is not a number (1 earlier reports could not be written)\n";
        return capture.text() == expected ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(QxuRegistry, ChangedFileIsReadAfresh) {
    writeRegistry("[A]\nValue = 2\n");
    u32 value = 0;
    ASSERT_EQ(readInt("A", "Value", &value), RESULT_SUCCESS);
    EXPECT_EQ(value, 2u);
    // Same size, rewritten in place within the same clock tick.
    dir.write("registry.ini", "[A]\nValue = 3\n");
    ASSERT_EQ(readInt("A", "Value", &value), RESULT_SUCCESS);
    EXPECT_EQ(value, 3u);
    writeRegistry("[A]\nOther = 1\n");
    // After a replacement, the old value is gone: nothing from the earlier parse survives.
    EXPECT_EQ(readInt("A", "Value", &value), QXU_ERR_NOT_FOUND);
    // Once the file is removed, reads must report not found rather than serve the last contents;
    // quiet swallows the missing-file report.
    unlink(path.c_str());
    StderrCapture quiet;
    EXPECT_EQ(readInt("A", "Other", &value), QXU_ERR_NOT_FOUND) << "file gone";
}

// The file is parsed once per change of the file (its size, time stamps or inode): reads of an
// unchanged file come from memory, an edit of any kind is parsed at the next read.
TEST_F(QxuRegistry, FileIsParsedOncePerChange) {
    writeRegistry("[A]\nValue = 2\nOther = 7\n");
    u32 value = 0;
    // The count is taken after the write but before any read, so the first read's parse accounts
    // for the expected + 1.
    const u32 before = qxu::registryParseCount();
    for (int i = 0; i < 20; i++) {
        // Twenty integer reads of two names plus one string read must all share that single parse.
        ASSERT_EQ(readInt("A", i % 2 ? "Value" : "Other", &value), RESULT_SUCCESS);
    }
    char text[16];
    ASSERT_EQ(QxuGetRegEntryString(nullptr, "A", "Other", text, sizeof text), RESULT_SUCCESS);
    EXPECT_EQ(qxu::registryParseCount(), before + 1);

    struct Edit {
        const char* what;
        std::function<void()> make;
        u32 value;
    } edits[] = {
        {"replaced (new inode)", [&] { writeRegistry("[A]\nValue = 3\n"); }, 3},
        {"rewritten in place, same size", [&] { dir.write("registry.ini", "[A]\nValue = 4\n"); },
         4},
        {"only touched", [&] {
             // UTIME_OMIT leaves the access time alone, and the second entry sets the modification
             // time to a fixed value. The contents stay the same, so the value stays 4, yet a
             // parse is still expected.
             const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
         }, 4},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        const u32 parsed = qxu::registryParseCount();
        e.make();
        ASSERT_EQ(readInt("A", "Value", &value), RESULT_SUCCESS);
        EXPECT_EQ(value, e.value);
        // The second read after each edit must come from memory: each edit costs exactly one
        // parse.
        ASSERT_EQ(readInt("A", "Value", &value), RESULT_SUCCESS);
        EXPECT_EQ(qxu::registryParseCount(), parsed + 1);
    }
}

// A number outside the range its field holds is reported as a line that cannot be parsed is, once,
// naming file and line, and read as not there.
TEST_F(QxuRegistry, NumberOutOfRangeIsReportedOnceAndNotRead) {
    // 0x101 is 257, above 255, and 70000 is above 65535. 65535 sits exactly at its upper bound, so
    // the bounds are inclusive.
    writeRegistry("[A]\nstart = 0x101\nPort = 70000\nGood = 65535\n");
    StderrCapture capture;
    u32 value = 99;
    // Two passes over the out-of-range values still give one report each, as the expected text
    // below shows.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(QxuGetRegEntryIntInRange(nullptr, "A", "start", 0, 255, &value),
                  u32{RESULT_INVALID_DATA});
        EXPECT_EQ(QxuGetRegEntryIntInRange(nullptr, "A", "Port", 0, 65535, &value),
                  u32{RESULT_INVALID_DATA});
    }
    // Out-of-range reads leave the output as it was.
    EXPECT_EQ(value, 99u);
    EXPECT_EQ(QxuGetRegEntryIntInRange(nullptr, "A", "Good", 0, 65535, &value), RESULT_SUCCESS);
    EXPECT_EQ(value, 65535u);
    // A name that is absent gives not found, not invalid data.
    EXPECT_EQ(QxuGetRegEntryIntInRange(nullptr, "A", "Absent", 0, 1, &value), QXU_ERR_NOT_FOUND);
    const std::string at = std::string(program_invocation_short_name) + ": registry: " + path + ":";
    EXPECT_EQ(capture.text(), at + "2: value \"start\" is out of range (0..255)\n" +
                                  at + "3: value \"Port\" is out of range (0..65535)\n");
}

TEST_F(QxuRegistry, ReadsFromTwoThreadsWhileTheFileChanges) {
    writeRegistry("[A]\nValue = 2\n");
    std::atomic<bool> wrong{false};
    // Two readers do 300 reads each while the file is swapped 50 times. Each swap is a rename, so
    // every read must succeed with 2 or 3. wrong is atomic because both threads may set it.
    auto reader = [&] {
        for (int i = 0; i < 300; ++i) {
            u32 value = 0;
            if (readInt("A", "Value", &value) != RESULT_SUCCESS || (value != 2 && value != 3)) {
                wrong = true;
            }
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    for (int i = 0; i < 50; ++i) {
        writeRegistry(i % 2 == 0 ? "[A]\nValue = 3\n" : "[A]\nValue = 2\n");
    }
    first.join();
    second.join();
    EXPECT_FALSE(wrong.load());
}

TEST_F(QxuRegistry, RegistryIsNeverWritten) {
    writeRegistry("[A]\nValue = 2\n");
    // Writing is refused, and the file is checked to be unchanged byte for byte.
    EXPECT_EQ(QxuSetRegEntryInt(nullptr, "A", "Value", 5), QXU_ERR_ACCESS_DENIED);
    EXPECT_EQ(qxtest::ReadAll(path), "[A]\nValue = 2\n");
}

TEST(QxuRegistryParse, ProblemsNameTheirLines) {
    qxu::RegistryContent content = qxu::registryParse(
        "; comment\n"
        "[Good]\r\n"
        "A = 1\r\n"
        "[Broken\n"
        "B = 2\n"
        "= 3\n"
        "[]\n"
        "[Good]\n"
        "C\n"
        "   # indented comment\n"
        "D = x = y\n");
    std::vector<u32> lines;
    for (const auto& problem : content.problems) {
        lines.push_back(problem.line);
    }
    EXPECT_EQ(lines, (std::vector<u32>{4, 6, 7, 9, 11})) << "line 11: a value that is not a number";
    // The lowercase lookup finds "[Good]" / "A", so keys are case-insensitive here too.
    EXPECT_EQ(content.values.count(qxu::registryValueKey("good", "a")), 1u);
    EXPECT_EQ(content.values.count(qxu::registryValueKey("broken", "b")), 0u)
        << "values under a broken section line are absent";
    ASSERT_EQ(content.values.count(qxu::registryValueKey("Good", "D")), 1u);
    // A line splits at its first "=", so D's text keeps the second "=" and is stored although it
    // is not a number.
    EXPECT_EQ(content.values.at(qxu::registryValueKey("Good", "D")).text, "x = y");
    // Each value keeps its line number, which later reports such as out of range use to name the
    // line.
    EXPECT_EQ(content.values.at(qxu::registryValueKey("Good", "A")).line, 3u);
}

TEST(QxuRegistryParse, NulByteAndEndWithoutNewline) {
    using namespace std::string_view_literals;
    qxu::RegistryContent content = qxu::registryParse("[S]\nA = 1\0\nB = 2"sv);
    ASSERT_EQ(content.problems.size(), 1u);
    EXPECT_EQ(content.problems[0].line, 2u);
    EXPECT_EQ(content.values.count(qxu::registryValueKey("S", "A")), 0u);
    EXPECT_EQ(content.values.at(qxu::registryValueKey("S", "B")).text, "2");
}

}  // namespace
