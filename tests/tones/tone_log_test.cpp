// The tone server's log module: level filter, entry type, category and id, error entries, the
// module's registration and release.
#include <gtest/gtest.h>

#include "tone_log.h"
#include "tone_test_support.h"

using namespace tonetest;

namespace {

class ToneLog : public ::testing::Test {
protected:
    // Each test starts from the state ResetTone sets up, with the log module registered, as the
    // release and reset tests rely on.
    void SetUp() override { ResetTone(); }
};

// Which entries each configured level lets through: one event, one error, one address entry, one
// dump-level and one trace entry are written at every configured level.
TEST_F(ToneLog, ConfiguredLevelFiltersEntries) {
    struct Row {
        uint8_t configured;
        std::vector<std::string> written;
    };
    // Each configured level passes its own entries and all lower ones: dump entries from 4 up,
    // traces only from 15, and nothing at 0.
    const std::vector<Row> rows = {
        {0, {}},
        {1, {"event"}},
        {2, {"event", "error"}},
        {3, {"event", "error", "address"}},
        {4, {"event", "error", "address", "dump"}},
        {14, {"event", "error", "address", "dump"}},
        {15, {"event", "error", "address", "dump", "trace"}},
        {255, {"event", "error", "address", "dump", "trace"}},
    };
    for (const Row& row : rows) {
        // The argument is the configured logging level that the filter compares each entry's level
        // against.
        ResetTone(row.configured);
        LogStringAdd("event", TONE_LOG_EVENT, TONE_EVENT_ORDINARY);
        LogStringAdd("error", TONE_LOG_ERROR, 0);
        LogStringAdd("address", TONE_LOG_ADDRESS, 0);
        LogStringAdd("dump", TONE_LOG_DUMP, 0);
        LogStringAdd("trace", TONE_LOG_TRACE, 0);
        EXPECT_EQ(qxdouble::logTexts(), row.written) << "Logging " << int(row.configured);
    }
}

// Type, category and id of each level; the event code is used only at level 1.
TEST_F(ToneLog, TypeCategoryAndIdByLevel) {
    struct Row {
        uint8_t level;
        int32_t code;
        uint8_t type;
        uint16_t category;
        uint32_t eventId;
    };
    // Level 1 entries are type 7 with the code as event id, so -5 becomes 0xFFFFFFFB in 32 bits;
    // category is 1 for 769 and 770 and 4 otherwise. Level 2 has one fixed id and every level from
    // 3 up another, whatever the code.
    const std::vector<Row> rows = {
        {1, 256, 7, 4, 256},
        {1, 257, 7, 4, 257},
        {1, 258, 7, 4, 258},
        {1, 768, 7, 4, 768},
        {1, 769, 7, 1, 769},
        {1, 770, 7, 1, 770},
        {1, -5, 7, 4, 0xFFFFFFFB},
        {2, 0, 6, 4, 0xC0FF0BB8},
        {2, 770, 6, 4, 0xC0FF0BB8},
        {3, 0, 6, 4, 0x40FF03E8},
        {4, 0, 6, 4, 0x40FF03E8},
        {15, 0, 6, 4, 0x40FF03E8},
        {15, 999, 6, 4, 0x40FF03E8},
    };
    for (const Row& row : rows) {
        ResetTone(255);
        EXPECT_EQ(LogStringAdd("text", row.level, row.code), 0);
        ASSERT_EQ(qxdouble::logEntries().size(), 1u);
        const qxdouble::LogEntry& e = qxdouble::logEntries()[0];
        EXPECT_EQ(e.type, row.type) << "level " << int(row.level) << " code " << row.code;
        EXPECT_EQ(e.category, row.category) << "level " << int(row.level) << " code " << row.code;
        EXPECT_EQ(e.eventId, row.eventId) << "level " << int(row.level) << " code " << row.code;
        EXPECT_EQ(e.module, "Beldrin");
        EXPECT_EQ(e.logFile, "Beldrin.log");
    }
}

TEST_F(ToneLog, EmptyOrMissingTextIsRefused) {
    // A null or empty text is refused with RESULT_INVALID_PARAMETER and writes nothing.
    EXPECT_EQ(LogStringAdd(nullptr, TONE_LOG_ERROR, 0), int32_t{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(LogStringAdd("", TONE_LOG_ERROR, 0), int32_t{RESULT_INVALID_PARAMETER});
    EXPECT_TRUE(qxdouble::logEntries().empty());
    // A lone carriage return is a text; it and its line ends go through unchanged.
    EXPECT_EQ(LogStringAdd("\r", TONE_LOG_ERROR, 0), 0);
    EXPECT_EQ(LogStringAdd("a\r\n", TONE_LOG_ERROR, 0), 0);
    EXPECT_EQ(qxdouble::logTexts(), (std::vector<std::string>{"\r", "a\r\n"}));
}

TEST_F(ToneLog, FilteredEntryStillSucceeds) {
    // An entry dropped by the level filter still reports success.
    ResetTone(1);
    EXPECT_EQ(LogStringAdd("trace", TONE_LOG_TRACE, 0), 0);
    EXPECT_TRUE(qxdouble::logEntries().empty());
}

TEST_F(ToneLog, SystemErrorEntryCarriesTheCode) {
    // A code of 0 is refused. 1231 is printed with its hex 0x4CF, and -2 as the 32-bit 0xFFFFFFFE.
    EXPECT_EQ(LogSystemErrorAdd(0), int32_t{RESULT_INVALID_PARAMETER});
    EXPECT_TRUE(qxdouble::logEntries().empty());
    EXPECT_EQ(LogSystemErrorAdd(1231), 0);
    EXPECT_EQ(LogSystemErrorAdd(-2), 0);
    ASSERT_EQ(qxdouble::logEntries().size(), 2u);
    EXPECT_EQ(qxdouble::logEntries()[0].text, "System error code 1231 (0x4CF)");
    EXPECT_EQ(qxdouble::logEntries()[0].eventId, uint32_t{QXU_LOG_ID_ERROR});
    EXPECT_EQ(qxdouble::logEntries()[1].text, "System error code -2 (0xFFFFFFFE)");
    // It is a level-2 entry: Logging 1 drops it.
    ResetTone(1);
    EXPECT_EQ(LogSystemErrorAdd(5), 0);
    EXPECT_TRUE(qxdouble::logEntries().empty());
}

TEST_F(ToneLog, NothingIsWrittenWithoutAModule) {
    // Once released, no handle stays open, and entries are dropped while their calls still return
    // 0.
    LogFileRelease();
    EXPECT_TRUE(qxdouble::openLogHandles().empty());
    EXPECT_EQ(LogStringAdd("dropped", TONE_LOG_EVENT, TONE_EVENT_START), 0);
    EXPECT_EQ(LogSystemErrorAdd(5), 0);
    EXPECT_TRUE(qxdouble::logEntries().empty());
    // A second release does nothing.
    const size_t deregistrations = qxdouble::countOf("QxuDiagDeregisterModule");
    LogFileRelease();
    EXPECT_EQ(qxdouble::countOf("QxuDiagDeregisterModule"), deregistrations);
}

TEST_F(ToneLog, ResetRegistersTheModuleAfresh) {
    const std::vector<uint32_t> before = qxdouble::openLogHandles();
    ASSERT_EQ(before.size(), 1u);
    // Reset deregisters the old handle and registers the module again under a new handle, with the
    // executable, module and log file names shown.
    EXPECT_EQ(LogFileReset(), 0);
    const std::vector<uint32_t> after = qxdouble::openLogHandles();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]);
    const std::vector<qxdouble::Call> regs = qxdouble::callsOf("QxuDiagRegisterModule");
    ASSERT_FALSE(regs.empty());
    EXPECT_EQ(regs.back().args, "Beldrin.exe,Beldrin,Beldrin,Beldrin.log");
    EXPECT_EQ(qxdouble::callsOf("QxuDiagDeregisterModule").back().args, std::to_string(before[0]));
}

TEST_F(ToneLog, FailedRegistrationLeavesNoModule) {
    LogFileRelease();
    qxdouble::failOp("QxuDiagRegisterModule", QXU_ERR_ACCESS_DENIED);
    // The registration failure code is returned, and no entry is attempted afterwards.
    EXPECT_EQ(LogFileReset(), int32_t{QXU_ERR_ACCESS_DENIED});
    LogStringAdd("dropped", TONE_LOG_ERROR, 0);
    EXPECT_TRUE(qxdouble::logEntries().empty());
    EXPECT_EQ(qxdouble::countOf("QxuDiagAddLogEntry"), 0u);
}

TEST_F(ToneLog, FailedEntryPrintsANoticeOnce) {
    // Only the next entry call fails. That gives one printed notice for the lost entry, and the
    // following entry is written normally.
    qxdouble::failOp("QxuDiagAddLogEntry", QXU_ERR_ACCESS_DENIED, 1);
    EXPECT_EQ(LogStringAdd("lost", TONE_LOG_ERROR, 0), 0);
    EXPECT_EQ(LogStringAdd("kept", TONE_LOG_ERROR, 0), 0);
    const std::vector<qxdouble::Call> printed = qxdouble::callsOf("osWriteNoWait");
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].args, "1,\n Error in Qxu Logging");
    EXPECT_EQ(qxdouble::logTexts(), (std::vector<std::string>{"kept"}));
}

TEST_F(ToneLog, LongFormattedTextIsWrittenWhole) {
    const std::string name(1000, 'k');
    // A 1000-character argument is formatted into the text in full, with nothing cut off.
    LogStringFormat(TONE_LOG_ERROR, "<%s>", name.c_str());
    EXPECT_EQ(qxdouble::logTexts(), (std::vector<std::string>{"<" + name + ">"}));
}

}  // namespace
