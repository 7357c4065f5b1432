// The diagnostic log: line format, escaping, shared files, whole lines from many writers, failures,
// the size cap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "qxushared/qxushared.h"
#include "flock_watch.h"
#include "qxushared/qxushared_internal.h"
#include "test_helpers.h"
#include "test_support.h"

namespace {

using qxtest::ReadAll;
using qxtest::ScratchDir;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// "2026-12-17T11:05:50.123Z ": digits where the pattern has 9.
bool isTimeStamp(const std::string& text) {
    const std::string pattern = "9999-99-99T99:99:99.999Z ";
    if (text.size() != pattern.size()) {
        return false;
    }
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '9' ? !isdigit(static_cast<unsigned char>(text[i]))
                              : text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

TEST(QxuLogLine, FormatAndEscaping) {
    tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 17;
    when.tm_hour = 11;
    when.tm_min = 5;
    when.tm_sec = 50;
    timespec at{timegm(&when), 123456789};
    EXPECT_EQ(qxu::logFormatLine(at, "QovAmpApi", 6, 4, 0xC0FF0BB8, "Cmd Attempt"),
              "2026-12-17T11:05:50.123Z QovAmpApi type=6 cat=4 id=0xC0FF0BB8 Cmd Attempt\n");
    EXPECT_EQ(qxu::logFormatLine(at, "M", 7, 1, 0x301, ""),
              "2026-12-17T11:05:50.123Z M type=7 cat=1 id=0x00000301 \n");

    struct Case {
        std::string_view text;
        const char* escaped;
    };
    for (Case c :
         {Case{"a\r\nb", "a\\r\\nb"}, Case{"tab\there", "tab\\there"},
          Case{"back\\slash", "back\\\\slash"}, Case{std::string_view("nul\0x", 5), "nul\\x00x"},
          Case{"\x01\x1f\x7f", "\\x01\\x1F\\x7F"}, Case{"caf\xc3\xa9", "caf\\xC3\\xA9"},
          Case{"plain ASCII ~!", "plain ASCII ~!"}}) {
        std::string line = qxu::logFormatLine(at, "M", 6, 4, 0, c.text);
        EXPECT_EQ(line.substr(line.find("id=0x00000000 ") + 14), std::string(c.escaped) + "\n");
    }
}

// A log folder in a scratch folder, named by QX_LOG_DIR for the test.
class QxuLog : public ::testing::Test {
protected:
    void SetUp() override { setenv("QX_LOG_DIR", dir.path().c_str(), 1); }
    void TearDown() override { unsetenv("QX_LOG_DIR"); }

    u32 registerModule(const char* module, const char* app, const char* file) {
        u32 handle = 0;
        EXPECT_EQ(QxuDiagRegisterModule("x.exe", module, app, file, &handle), RESULT_SUCCESS);
        EXPECT_NE(handle, 0u);
        return handle;
    }
    // A module of QovAmp's log whose file has the cap `cap` (QX_LOG_MAX_BYTES, as text).
    u32 registerCapped(const std::string& cap, const char* module = "QovAmp") {
        setenv("QX_LOG_MAX_BYTES", cap.c_str(), 1);
        const u32 handle = registerModule(module, "QovAmp", "QovAmp.log");
        unsetenv("QX_LOG_MAX_BYTES");
        return handle;
    }

    ScratchDir dir;
};

// Writers in `processes` forked processes of `threads` threads each, writing `entries` entries
// (text from writer number and entry number) through module "Writer" into "shared.log".
// `whileWriting`, when given, runs in this process once all writers are started (no thread may be
// started before the fork).
void writeFromProcesses(int processes, int threads, int entries,
                        const std::function<std::string(int, int)>& textOf,
                        const std::function<void(const std::vector<pid_t>&)>& whileWriting = {}) {
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t child = fork();
        if (child == 0) {
            u32 handle = 0;
            QxuDiagRegisterModule("x", "Writer", "App", "shared.log", &handle);
            std::vector<std::thread> writers;
            for (int t = 0; t < threads; ++t) {
                writers.emplace_back([&, t] {
                    for (int i = 0; i < entries; ++i) {
                        std::string text = textOf(p * threads + t, i);
                        QxuDiagAddLogEntry(handle, 6, 4, static_cast<u32>(i), text.c_str());
                    }
                });
            }
            for (auto& writer : writers) {
                writer.join();
            }
            _exit(0);
        }
        children.push_back(child);
    }
    if (whileWriting) {
        whileWriting(children);
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// True once every child has ended; none is reaped.
bool allEnded(const std::vector<pid_t>& children) {
    for (pid_t child : children) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == 0) {
            return false;
        }
    }
    return true;
}

TEST_F(QxuLog, EntryIsOneLineInTheNamedFile) {
    u32 handle = registerModule("QovAmp", "QovAmp", "QovAmp.log");
    EXPECT_EQ(QxuDiagAddLogEntry(handle, 6, 4, 0x40FF03E8, "*** Stoping service QovAmp"),
              RESULT_SUCCESS);
    EXPECT_EQ(QxuDiagAddLogEntry(handle, 7, 1, 773, "two\nlines"), RESULT_SUCCESS);
    auto lines = linesOf(ReadAll(dir.path() + "/QovAmp.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(isTimeStamp(lines[0].substr(0, 25))) << lines[0];
    EXPECT_EQ(lines[0].substr(25), "QovAmp type=6 cat=4 id=0x40FF03E8 *** Stoping service QovAmp");
    EXPECT_EQ(lines[1].substr(25), "QovAmp type=7 cat=1 id=0x00000305 two\\nlines");
    EXPECT_EQ(QxuDiagDeregisterModule(handle), RESULT_SUCCESS);
    EXPECT_EQ(QxuDiagAddLogEntry(handle, 6, 4, 0, "late"), QXU_ERR_INVALID_HANDLE);
    EXPECT_EQ(QxuDiagDeregisterModule(handle), QXU_ERR_INVALID_HANDLE);
}

TEST_F(QxuLog, ModulesOfOneApplicationAndFileShareIt) {
    u32 service = registerModule("QovAmp", "QovAmp", "QovAmp.log");
    u32 library = registerModule("QovAmpApi", "QovAmp", "QovAmp.log");
    u32 tones = registerModule("Beldrin", "Beldrin", "Beldrin.log");
    EXPECT_EQ(QxuDiagAddLogEntry(service, 6, 4, 1, "from service"), RESULT_SUCCESS);
    EXPECT_EQ(QxuDiagAddLogEntry(library, 6, 4, 2, "from library"), RESULT_SUCCESS);
    EXPECT_EQ(QxuDiagAddLogEntry(tones, 6, 4, 3, "from tones"), RESULT_SUCCESS);
    EXPECT_EQ(QxuDiagDeregisterModule(service), RESULT_SUCCESS);
    EXPECT_EQ(QxuDiagAddLogEntry(library, 6, 4, 4, "library goes on"), RESULT_SUCCESS);
    auto shared = linesOf(ReadAll(dir.path() + "/QovAmp.log"));
    ASSERT_EQ(shared.size(), 3u);
    EXPECT_NE(shared[0].find(" QovAmp type=6 cat=4 id=0x00000001 from service"), std::string::npos);
    EXPECT_NE(shared[1].find(" QovAmpApi type=6 cat=4 id=0x00000002 from library"),
              std::string::npos);
    EXPECT_NE(shared[2].find("library goes on"), std::string::npos);
    EXPECT_EQ(linesOf(ReadAll(dir.path() + "/Beldrin.log")).size(), 1u);
    QxuDiagDeregisterModule(library);
    QxuDiagDeregisterModule(tones);
}

// Every process that attaches the control block writes into the service's log: a new log file is
// writable by the group (the folder's, where it is set-group-id) whatever the umask; the mode of a
// file that exists is left as it is.
TEST_F(QxuLog, NewFileIsWritableByTheGroupWhateverTheUmask) {
    const std::string kept = dir.path() + "/Kept.log";
    { std::ofstream(kept) << ""; }
    ASSERT_EQ(chmod(kept.c_str(), 0600), 0);
    mode_t previous = umask(077);
    u32 fresh = registerModule("QovAmp", "QovAmp", "QovAmp.log");
    u32 existing = registerModule("Kept", "Kept", "Kept.log");
    EXPECT_EQ(QxuDiagAddLogEntry(fresh, 6, 4, 1, "entry"), RESULT_SUCCESS);
    EXPECT_EQ(QxuDiagAddLogEntry(existing, 6, 4, 1, "entry"), RESULT_SUCCESS);
    umask(previous);
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/QovAmp.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QxuDiagDeregisterModule(fresh);
    QxuDiagDeregisterModule(existing);
}

TEST_F(QxuLog, UnwritableFolderMakesTheEntryFailWithoutBlocking) {
    std::string notAFolder = dir.write("plain-file", "x");
    for (std::string folder : {notAFolder, dir.path() + "/missing/folder"}) {
        setenv("QX_LOG_DIR", folder.c_str(), 1);
        u32 handle = registerModule("QovAmp", "QovAmp", "QovAmp.log");
        EXPECT_NE(QxuDiagAddLogEntry(handle, 6, 4, 0, "lost"), RESULT_SUCCESS) << folder;
        QxuDiagDeregisterModule(handle);
    }
    // A FIFO in place of the file must not hang the writer.
    setenv("QX_LOG_DIR", dir.path().c_str(), 1);
    ASSERT_EQ(mkfifo((dir.path() + "/fifo.log").c_str(), 0600), 0);
    u32 handle = registerModule("QovAmp", "QovAmp", "fifo.log");
    EXPECT_NE(QxuDiagAddLogEntry(handle, 6, 4, 0, "lost"), RESULT_SUCCESS);
    QxuDiagDeregisterModule(handle);
}

// The log folder is writable by the whole group, and the tool writes into the service's log as
// whichever operator runs it: a link put in place of a log file, from the start or once the file
// was moved away, must not make the writer append to the file it points at.
TEST_F(QxuLog, LinkInPlaceOfTheFileIsNotFollowed) {
    const std::string victim = dir.write("victim.txt", "untouched\n");
    const std::string path = dir.path() + "/QovAmp.log";
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    u32 handle = registerModule("QovAmp", "QovAmp", "QovAmp.log");
    EXPECT_NE(QxuDiagAddLogEntry(handle, 6, 4, 1, "through the link"), RESULT_SUCCESS);
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(QxuDiagAddLogEntry(handle, 6, 4, 2, "into a file"), RESULT_SUCCESS);
    ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_NE(QxuDiagAddLogEntry(handle, 6, 4, 3, "through the link again"), RESULT_SUCCESS);
    EXPECT_EQ(ReadAll(victim), "untouched\n");
    EXPECT_EQ(linesOf(ReadAll(path + ".moved")).size(), 1u);
    QxuDiagDeregisterModule(handle);
}

// The log file removed, or its folder replaced, while the service runs: the next entry goes to the
// file that the path names now, not into the one that is gone.
TEST_F(QxuLog, RemovedFileOrReplacedFolderIsOpenedAnew) {
    u32 handle = registerModule("QovAmp", "QovAmp", "QovAmp.log");
    std::string path = dir.path() + "/QovAmp.log";
    ASSERT_EQ(QxuDiagAddLogEntry(handle, 6, 4, 1, "first"), RESULT_SUCCESS);
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(QxuDiagAddLogEntry(handle, 6, 4, 2, "after the removal"), RESULT_SUCCESS);
    auto lines = linesOf(ReadAll(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("after the removal"), std::string::npos);

    ASSERT_EQ(rename(dir.path().c_str(), (dir.path() + ".old").c_str()), 0);
    ASSERT_EQ(mkdir(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(QxuDiagAddLogEntry(handle, 6, 4, 3, "in the new folder"), RESULT_SUCCESS);
    lines = linesOf(ReadAll(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("in the new folder"), std::string::npos);
    EXPECT_EQ(linesOf(ReadAll(dir.path() + ".old/QovAmp.log")).size(), 1u) << "the old file is left";
    std::filesystem::remove_all(dir.path() + ".old");
    QxuDiagDeregisterModule(handle);
}

// A file that takes only part of an entry (here a file size limit, as a full file system would):
// the piece is taken back, so the file holds whole lines and the next entry starts a line.
TEST_F(QxuLog, EntryCutShortIsTakenBack) {
    std::string path = dir.path() + "/QovAmp.log";
    int code = platform_test::runInChild([&] {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG instead
        u32 handle = 0;
        QxuDiagRegisterModule("x", "QovAmp", "QovAmp", "QovAmp.log", &handle);
        if (QxuDiagAddLogEntry(handle, 6, 4, 1, "whole") != RESULT_SUCCESS) {
            return 1;
        }
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        rlimit tight = limit;
        tight.rlim_cur = static_cast<rlim_t>(ReadAll(path).size() + 40);
        setrlimit(RLIMIT_FSIZE, &tight);
        if (QxuDiagAddLogEntry(handle, 6, 4, 2, std::string(200, 'c').c_str()) == RESULT_SUCCESS) {
            return 2;  // it cannot have fitted
        }
        setrlimit(RLIMIT_FSIZE, &limit);
        return QxuDiagAddLogEntry(handle, 6, 4, 3, "next") == RESULT_SUCCESS ? 0 : 3;
    });
    ASSERT_EQ(code, 0);
    std::string text = ReadAll(path);
    auto lines = linesOf(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_NE(lines[0].find(" whole"), std::string::npos) << text;
    EXPECT_TRUE(isTimeStamp(lines[1].substr(0, 25))) << text;
    EXPECT_NE(lines[1].find(" next"), std::string::npos) << text;
    EXPECT_EQ(lines[1].find("type="), lines[1].rfind("type=")) << "one entry per line: " << text;
    EXPECT_EQ(text.find("ccc"), std::string::npos) << "the cut piece is left: " << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(QxuLog, InvalidArgumentsAreRefused) {
    u32 handle = 9;
    for (const char* file : {"", "../escape.log", "sub/file.log", ".", ".."}) {
        EXPECT_EQ(QxuDiagRegisterModule("x", "M", "A", file, &handle), RESULT_INVALID_PARAMETER)
            << file;
        EXPECT_EQ(handle, 0u);
    }
    EXPECT_EQ(QxuDiagRegisterModule("x", nullptr, "A", "f.log", &handle), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(QxuDiagRegisterModule("x", "M", "A", "f.log", nullptr), RESULT_INVALID_PARAMETER);
    handle = registerModule("M", "A", "f.log");
    EXPECT_EQ(QxuDiagAddLogEntry(handle, 6, 4, 0, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(QxuDiagAddLogEntry(0, 6, 4, 0, "x"), QXU_ERR_INVALID_HANDLE);
    QxuDiagDeregisterModule(handle);
}

// Many writers in two processes, two threads each: every line is whole.
TEST_F(QxuLog, WritersInTwoProcessesNeverInterleaveInsideALine) {
    constexpr int PROCESSES = 2;
    constexpr int THREADS = 2;
    constexpr int ENTRIES = 1500;
    auto textOf = [](int writer) {
        return "writer " + std::to_string(writer) + " " + std::string(400, 'a' + writer);
    };
    writeFromProcesses(PROCESSES, THREADS, ENTRIES,
                       [&](int writer, int) { return textOf(writer); });
    std::set<std::string> whole;
    for (int writer = 0; writer < PROCESSES * THREADS; ++writer) {
        whole.insert(textOf(writer));
    }
    auto lines = linesOf(ReadAll(dir.path() + "/shared.log"));
    EXPECT_EQ(lines.size(), static_cast<size_t>(PROCESSES * THREADS * ENTRIES));
    size_t broken = 0;
    for (const std::string& line : lines) {
        size_t at = line.find(" Writer type=6 cat=4 id=0x");
        if (at != 24 || line.size() < at + 35 || whole.count(line.substr(at + 35)) == 0) {
            ++broken;
        }
    }
    EXPECT_EQ(broken, 0u);
}

// The entries of `path` as their numbers (the text "entry <n>" of each line); false when a line is
// not one whole entry of the module.
bool entryNumbers(const std::string& path, const char* module, std::vector<long>* numbers) {
    for (const std::string& line : linesOf(ReadAll(path))) {
        const std::string head = std::string(" ") + module + " type=6 cat=4 id=0x";
        size_t at = line.find(head);
        size_t text = line.find(" entry ");
        if (!isTimeStamp(line.substr(0, 25)) || at != 24 || text == std::string::npos ||
            line.find(" entry ", text + 1) != std::string::npos) {
            return false;
        }
        numbers->push_back(std::stol(line.substr(text + 7)));
    }
    return true;
}

off_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A file over the cap moves to "<name>.1", replacing the one before, and the entry starts the new
// file; entries are never split, and the two files together hold the latest entries without a gap.
TEST_F(QxuLog, FileOverTheCapRotatesToOneOlderFile) {
    u32 handle = registerCapped("2000");
    const std::string path = dir.path() + "/QovAmp.log";
    constexpr long ENTRIES = 300;
    for (long i = 0; i < ENTRIES; ++i) {
        std::string text = "entry " + std::to_string(i) + " " + std::string(i % 50, 'x');
        ASSERT_EQ(QxuDiagAddLogEntry(handle, 6, 4, 1, text.c_str()), RESULT_SUCCESS);
    }
    QxuDiagDeregisterModule(handle);
    std::vector<long> numbers;
    ASSERT_TRUE(entryNumbers(path + ".1", "QovAmp", &numbers)) << ReadAll(path + ".1");
    size_t older = numbers.size();
    ASSERT_TRUE(entryNumbers(path, "QovAmp", &numbers)) << ReadAll(path);
    ASSERT_GT(older, 0u);
    ASSERT_LT(older, numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_EQ(numbers[i], ENTRIES - static_cast<long>(numbers.size() - i)) << "at " << i;
    }
    EXPECT_LE(sizeOf(path), 2000);
    EXPECT_LE(sizeOf(path + ".1"), 2000);
    EXPECT_GT(sizeOf(path + ".1"), 2000 - 200) << "the older file is a whole file's worth";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              2)
        << "one older file only";
}

// A cap that is not a positive number leaves the default of 16 MB.
TEST_F(QxuLog, CapThatIsNotANumberKeepsTheDefault) {
    for (const char* cap : {"abc", "0", "-5", "12k"}) {
        u32 handle = registerCapped(cap);
        for (int i = 0; i < 100; ++i) {
            QxuDiagAddLogEntry(handle, 6, 4, 1, std::string(100, 'y').c_str());
        }
        QxuDiagDeregisterModule(handle);
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/QovAmp.log.1")) << cap;
    }
}

// Every entry counts against the cap, a process's first one too: each run of the control tool
// opens the file afresh and writes a few entries, so runs that found the file full must not each
// add to it unchecked.
TEST_F(QxuLog, FirstEntryAfterOpeningChecksTheCap) {
    constexpr off_t CAP = 1000;
    const std::string path = dir.path() + "/QovAmp.log";
    for (int run = 0; run < 30; ++run) {
        u32 handle = registerCapped(std::to_string(CAP), "QovAmpApi");
        const std::string text = "run " + std::to_string(run) + " " + std::string(60, 'r');
        ASSERT_EQ(QxuDiagAddLogEntry(handle, 6, 4, 1, text.c_str()), RESULT_SUCCESS);
        QxuDiagDeregisterModule(handle);   // the last module: the file is closed
        ASSERT_LE(sizeOf(path), CAP) << "after run " << run;
    }
    EXPECT_TRUE(std::filesystem::exists(path + ".1"));
    EXPECT_LE(sizeOf(path + ".1"), CAP);
}

// The lock that orders a move is taken on the log file, which every member of the group can open:
// a process that holds such a lock and never lets go (hostile, or stopped) must not hold up an
// entry, and with it the player's tick, once the file is full; nor may the file then grow without
// end. Entries go into the full file until it is an eighth over its cap, later ones are lost, and
// the first entry after the lock is let go moves the file.
TEST_F(QxuLog, LockHeldElsewhereHoldsNoEntryUpAndTheCapHolds) {
    constexpr off_t CAP = 800;
    u32 handle = registerCapped(std::to_string(CAP));
    const std::string path = dir.path() + "/QovAmp.log";
    ASSERT_EQ(QxuDiagAddLogEntry(handle, 6, 4, 1, std::string(700, 'a').c_str()), RESULT_SUCCESS);
    int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    constexpr int ENTRIES = 100;
    std::vector<u32> results;
    FlockWatchReset();
    for (int i = 0; i < ENTRIES; ++i) {
        results.push_back(QxuDiagAddLogEntry(handle, 6, 4, 2, "while the lock is held"));
    }
    const FlockCalls calls = FlockWatchCalls();
    const off_t held = sizeOf(path);
    flock(holder, LOCK_UN);
    close(holder);
    // One try at most per entry, never one that waits: the layer once tried again and again for
    // 20 ms at each entry.
    EXPECT_EQ(calls.blocking, 0) << "an entry waited for the lock";
    EXPECT_LE(calls.tries, ENTRIES) << "entries tried the lock again and again";
    EXPECT_LE(held, CAP + CAP / 8);
    EXPECT_GT(held, CAP + CAP / 8 - 100) << "entries went into the full file up to its limit";
    const size_t written = linesOf(ReadAll(path)).size() - 1;
    EXPECT_EQ(std::count(results.begin(), results.end(), RESULT_SUCCESS),
              static_cast<long>(written));
    EXPECT_EQ(std::count(results.begin(), results.end(), QXU_ERR_LOG_FULL),
              static_cast<long>(ENTRIES - written));
    EXPECT_EQ(QxuDiagAddLogEntry(handle, 6, 4, 3, "once the lock is free"), RESULT_SUCCESS);
    EXPECT_EQ(linesOf(ReadAll(path)).size(), 1u) << "the full file was moved";
    EXPECT_EQ(linesOf(ReadAll(path + ".1")).size(), written + 1);
    QxuDiagDeregisterModule(handle);
}

// When the full file cannot be moved (a folder at "<name>.1", put there by any member of the
// group), it is emptied in place instead, so it still never outgrows its cap: the entries before
// are lost, as a later move would have lost them, and the file begins with an entry that says
// why. The folder is left alone.
TEST_F(QxuLog, FileThatCannotBeMovedIsEmptiedAndKeepsItsCap) {
    constexpr off_t CAP = 2000;
    u32 handle = registerCapped(std::to_string(CAP));
    const std::string path = dir.path() + "/QovAmp.log";
    std::filesystem::create_directory(path + ".1");
    std::ofstream(path + ".1/inside") << "someone's file\n";
    constexpr long ENTRIES = 300;
    for (long i = 0; i < ENTRIES; ++i) {
        std::string text = "entry " + std::to_string(i) + " " + std::string(i % 50, 'x');
        ASSERT_EQ(QxuDiagAddLogEntry(handle, 6, 4, 1, text.c_str()), RESULT_SUCCESS) << i;
        ASSERT_LE(sizeOf(path), CAP) << "after entry " << i;
    }
    QxuDiagDeregisterModule(handle);
    std::vector<std::string> lines = linesOf(ReadAll(path));
    ASSERT_GT(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" QovAmp type=6 cat=4 id=0xC0FF0BB8 Log file emptied: it could not be "
                            "moved to QovAmp.log.1 (Is a directory)"),
              std::string::npos)
        << lines[0];
    lines.erase(lines.begin());
    std::ofstream(path) << [&] {
        std::string rest;
        for (const std::string& line : lines) {
            rest += line + "\n";
        }
        return rest;
    }();
    std::vector<long> numbers;
    ASSERT_TRUE(entryNumbers(path, "QovAmp", &numbers)) << ReadAll(path);
    for (size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_EQ(numbers[i], ENTRIES - static_cast<long>(numbers.size() - i)) << "at " << i;
    }
    EXPECT_TRUE(std::filesystem::is_directory(path + ".1"));
    EXPECT_EQ(ReadAll(path + ".1/inside"), "someone's file\n");
}

// Two processes, two threads each, writing one capped file: both see it over the cap at once, many
// times. Only one of them moves it; the other writes on into the new file. So the older file is
// always a whole file's worth (a second move would put the nearly empty new file over it), every
// line is whole, and neither file outgrows the cap by more than the entries in flight.
TEST_F(QxuLog, ProcessesSharingACappedFileRotateItOnce) {
    constexpr int PROCESSES = 2;
    constexpr int THREADS = 2;
    constexpr int ENTRIES = 4000;
    constexpr off_t CAP = 4096;
    const std::string path = dir.path() + "/shared.log";
    off_t smallestOlder = CAP;
    setenv("QX_LOG_MAX_BYTES", std::to_string(CAP).c_str(), 1);
    writeFromProcesses(
        PROCESSES, THREADS, ENTRIES,
        [](int writer, int i) {
            return "w" + std::to_string(writer) + " entry " + std::to_string(i) + " " +
                   std::string(i % 40, 'z');
        },
        [&](const std::vector<pid_t>& children) {
            while (!allEnded(children)) {
                off_t size = sizeOf(path + ".1");
                if (size > 0 && size < smallestOlder) {
                    smallestOlder = size;
                }
            }
        });
    unsetenv("QX_LOG_MAX_BYTES");
    constexpr off_t LONGEST_LINE = 130;
    std::vector<long> numbers;
    EXPECT_TRUE(entryNumbers(path + ".1", "Writer", &numbers)) << ReadAll(path + ".1");
    EXPECT_TRUE(entryNumbers(path, "Writer", &numbers)) << ReadAll(path);
    EXPECT_GT(smallestOlder, CAP - LONGEST_LINE) << "a rotation was undone by a second one";
    const off_t slack = PROCESSES * THREADS * LONGEST_LINE;
    EXPECT_LE(sizeOf(path), CAP + slack);
    EXPECT_LE(sizeOf(path + ".1"), CAP + slack);
    EXPECT_GT(sizeOf(path + ".1"), CAP - LONGEST_LINE);
}

}  // namespace
