// The kit's log file ("-log_tracefile"): written only as a regular file reached without following
// a link, by sr_dprintf and by a stop signal's prepared message alike; anything else at its path
// sends the messages to standard error and is never written through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include "subagent/subagent_internal.h"

namespace {

// The text of a regular file; "" for anything else (a FIFO is not opened: that would wait).
std::string ReadAll(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What stands at the log file's path, and the file a link there names.
struct PathCase {
    const char* name;
    std::function<void(const std::string& log, const std::string& other)> make;
    bool logged;  // the message lands in the log file
};

class TraceFile : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = g_subagentSettings;
        char tmpl[] = "/tmp/tessiklog.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("QX_LOG_DIR", dir_.c_str(), 1);
        g_subagentSettings = DefaultSubagentSettings("Tessik");
        g_subagentSettings.logToFile = true;
        g_subagentSettings.closeLogFile = true;  // each message opens the file afresh
    }
    void TearDown() override {
        g_subagentSettings = saved_;
        unsetenv("QX_LOG_DIR");
        for (const char* name : {"/Tessik.log", "/other", "/Tessik.log-1"}) unlink((dir_ + name).c_str());
        rmdir(dir_.c_str());
    }
    SubagentSettings saved_;
    std::string dir_;
};

TEST_F(TraceFile, OnlyARegularFileReachedWithoutALinkIsWritten) {
    int reader = -1;  // keeps a FIFO open for reading, so that opening it to write would not wait
    const PathCase cases[] = {
        {"no file yet", [](const std::string&, const std::string&) {}, true},
        {"a regular file", [](const std::string& log, const std::string&) { std::ofstream(log) << "old\n"; }, true},
        {"a link to another file",
         [](const std::string& log, const std::string& other) {
             std::ofstream(other) << "";
             ASSERT_EQ(symlink(other.c_str(), log.c_str()), 0);
         },
         false},
        {"a link to a file not there yet",
         [](const std::string& log, const std::string& other) { ASSERT_EQ(symlink(other.c_str(), log.c_str()), 0); },
         false},
        {"a FIFO with a reader",
         [&reader](const std::string& log, const std::string&) {
             ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
             reader = open(log.c_str(), O_RDONLY | O_NONBLOCK);
         },
         false},
    };
    const std::string log = dir_ + "/Tessik.log";
    const std::string other = dir_ + "/other";
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log.c_str());
        unlink(other.c_str());
        c.make(log, other);
        const std::string before = ReadAll(log);
        PreparedMessage prepared;
        PrepareMessage(LOG_CLASS_ERROR, "Tessik: prepared\n", &prepared);
        ::testing::internal::CaptureStderr();
        sr_dprintf(LOG_CLASS_ERROR, "Tessik: %s\n", "logged");
        WritePreparedMessage(&prepared);
        const std::string err = ::testing::internal::GetCapturedStderr();

        struct stat st;
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        if (c.logged) {
            EXPECT_EQ(ReadAll(log), before + "Tessik: logged\nTessik: prepared\n");
            EXPECT_EQ(err, "");
        } else {
            EXPECT_FALSE(S_ISREG(st.st_mode)) << "the path was replaced";
            EXPECT_EQ(ReadAll(other), "") << "written through the link";
            EXPECT_NE(err.find("Tessik: logged\n"), std::string::npos) << err;
            EXPECT_NE(err.find("Tessik: prepared\n"), std::string::npos) << err;
        }
        if (reader >= 0) {
            char buffer[64];
            EXPECT_LE(read(reader, buffer, sizeof(buffer)), 0) << "written into the FIFO";
            close(reader);
            reader = -1;
        }
    }
}

// The file kept open between messages follows logrotate's rename: the next message makes a new
// Tessik.log, which, like the first and like the one a stop signal's message makes, is 0660 (the
// mode of the system's other logs) whatever the umask.
TEST_F(TraceFile, KeptOpenFileIsLeftForTheNewOneAfterARename) {
    g_subagentSettings.closeLogFile = false;
    const mode_t savedMask = umask(027);
    const std::string log = dir_ + "/Tessik.log";
    const std::string rotated = dir_ + "/Tessik.log-1";
    auto mode = [](const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    sr_dprintf(LOG_CLASS_ERROR, "Tessik: %s\n", "first");
    EXPECT_EQ(mode(log), 0660u);
    ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
    sr_dprintf(LOG_CLASS_ERROR, "Tessik: %s\n", "second");
    EXPECT_EQ(ReadAll(rotated), "Tessik: first\n");
    EXPECT_EQ(ReadAll(log), "Tessik: second\n");
    EXPECT_EQ(mode(log), 0660u);
    unlink(log.c_str());
    PreparedMessage prepared;
    PrepareMessage(LOG_CLASS_ERROR, "Tessik: prepared\n", &prepared);
    WritePreparedMessage(&prepared);
    EXPECT_EQ(ReadAll(log), "Tessik: prepared\n");
    EXPECT_EQ(mode(log), 0660u);
    umask(savedMask);
    g_subagentSettings.closeLogFile = true;
    sr_dprintf(LOG_CLASS_ERROR, "Tessik: %s\n", "closes the file");
}

}  // namespace
