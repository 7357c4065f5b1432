// Log front end: text filter, level filter, entry layout and the fatal level.
#include "player_fixture.h"

namespace playertest {
namespace {

using LogTest = PlayerTest;

// Whether an entry is written depends only on the first character of the text. A carriage return,
// a blank or '~' first lets it through. A tab, a line feed, 0x7F or any byte from 0x80 up first
// stops it, and so does an empty text. "a\tb" passes because its tab is not the first character.
TEST_F(LogTest, FilterLooksAtTheFirstCharacterOnly) {
    struct Row {
        const char* text;
        bool written;
    } rows[] = {
        {"", false},        {"\rtext", true},  {"\ttext", false}, {"\ntext", false},
        {"\x7F" "text", false}, {"\x80text", false}, {"\xFFtext", false}, {" text", true},
        {"~", true},        {"a\tb", true},
    };
    // Each row clears the log first, so the size checked below counts only that row's entry.
    for (const Row& r : rows) {
        qxdouble::clearLog();
        Log(r.text, LOG_ERROR, 0);
        EXPECT_EQ(qxdouble::logEntries().size(), r.written ? 1u : 0u) << "text: " << r.text;
    }
    qxdouble::clearLog();
    // A null text is checked on its own: it writes nothing, and the call must return without
    // faulting.
    Log(nullptr, LOG_ERROR, 0);
    EXPECT_TRUE(qxdouble::logEntries().empty());
}

// The levels are listed so that a logging value lets through a prefix of them. Logging 0 writes
// nothing, not even fatal. Logging 2 writes fatal, event and error. Trace needs 15: 14 still stops
// at stream.
TEST_F(LogTest, LevelIsComparedWithLogging) {
    const u8 levels[] = {LOG_FATAL, LOG_EVENT, LOG_ERROR, LOG_STREAM, LOG_TRACE};
    struct Row {
        u8 logging;
        size_t written;   // of the five levels above, the first `written` pass
    } rows[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {14, 4}, {15, 5}};
    for (const Row& r : rows) {
        // logLevel is a global that SetUp sets to 15, so each row must set its own value.
        logLevel = r.logging;
        for (size_t i = 0; i < 5; i++) {
            qxdouble::clearLog();
            Log("text", levels[i], 0);
            EXPECT_EQ(qxdouble::logEntries().size(), i < r.written ? 1u : 0u)
                << "Logging " << int(r.logging) << " level " << int(levels[i]);
        }
    }
}

// Fatal and event entries have type 7 and the code as their event id. Their category is 1 for
// codes above 768 (769, 771, 0xFFFFFFFF) and 4 otherwise (4, 257, 768). Error, stream and trace
// entries have type 6 and category 4. Their event id ignores the code: error has one id, stream
// and trace share another.
TEST_F(LogTest, EntryLayoutFollowsTheLevel) {
    struct Row {
        u8 level;
        u32 code;
        u8 type;
        u16 category;
        u32 eventId;
    } rows[] = {
        {LOG_FATAL, 771, 7, 1, 771},       {LOG_FATAL, 4, 7, 4, 4},
        {LOG_EVENT, 257, 7, 4, 257},       {LOG_EVENT, 768, 7, 4, 768},
        {LOG_EVENT, 769, 7, 1, 769},       {LOG_EVENT, 0xFFFFFFFF, 7, 1, 0xFFFFFFFF},
        {LOG_ERROR, 771, 6, 4, 0xC0FF0BB8}, {LOG_STREAM, 5, 6, 4, 0x40FF03E8},
        {LOG_TRACE, 0, 6, 4, 0x40FF03E8},
    };
    for (const Row& r : rows) {
        qxdouble::clearLog();
        Log("entry", r.level, r.code);
        ASSERT_EQ(qxdouble::logEntries().size(), 1u);
        const qxdouble::LogEntry e = qxdouble::logEntries()[0];
        EXPECT_EQ(e.type, r.type) << "level " << int(r.level) << " code " << r.code;
        EXPECT_EQ(e.category, r.category) << "level " << int(r.level) << " code " << r.code;
        EXPECT_EQ(e.eventId, r.eventId) << "level " << int(r.level) << " code " << r.code;
        // The module and log file names come from the QxuDiagRegisterModule call in
        // PlayerTest::SetUp.
        EXPECT_EQ(e.module, "QovAmp");
        EXPECT_EQ(e.logFile, "QovAmp.log");
    }
}

// The exit code is the business of the code that meets the fatal condition, never of the log.
TEST_F(LogTest, FatalEntriesLeaveTheExitCodeAlone) {
    // With logging 0 neither call writes. With logging 2 both do, which gives the two entries
    // counted below.
    for (u8 logging : {0, 2}) {
        logLevel = logging;
        Log("Sonvey Error: fatal", LOG_FATAL, 771);
        LogFormat(LOG_FATAL, "Sonvey Error: %s", "fatal");
    }
    EXPECT_EQ(qxdouble::logEntries().size(), 2u) << "written at level 1 only";
    // ShutdownCondition keeps the EXIT_INITIAL value that SetUp gave it.
    EXPECT_EQ(ShutdownCondition.load(), 666u);
    // Texts the filter refuses, and non-fatal levels, are tried as well, so no path through Log
    // may touch the exit code.
    Log("", LOG_FATAL, 771);
    Log("\tfatal", LOG_FATAL, 771);
    EXPECT_EQ(ShutdownCondition.load(), 666u);
    Log("Error", LOG_ERROR, 0);
    Log("Event", LOG_EVENT, 257);
    EXPECT_EQ(ShutdownCondition.load(), 666u);
}

// The expectation compares the level constant with logLevel as numbers. For example, logging 3
// writes event, error and stream but not trace, and 15 writes all four.
TEST_F(LogTest, FormattedTextsFollowTheSameLevelFilter) {
    const u8 levels[] = {LOG_EVENT, LOG_ERROR, LOG_STREAM, LOG_TRACE};
    for (u8 logging : {1, 2, 3, 15}) {
        logLevel = logging;
        for (u8 level : levels) {
            qxdouble::clearLog();
            LogFormat(level, "Channel [%d]", 1);
            EXPECT_EQ(qxdouble::logEntries().size(), level <= logging ? 1u : 0u)
                << "Logging " << int(logging) << " level " << int(level);
        }
    }
}

// A 300-character argument leaves an entry of exactly its first 255 characters.
TEST_F(LogTest, FormattedTextIsCutAt255Characters) {
    const std::string longText(300, 'x');
    LogFormat(LOG_ERROR, "%s", longText.c_str());
    ASSERT_EQ(qxdouble::logEntries().size(), 1u);
    EXPECT_EQ(qxdouble::logEntries()[0].text, std::string(255, 'x'));
}

// Only the low 16 bits are kept, read as a signed value. 0x12345678 gives 0x5678, 0xFFFF gives -1,
// and 0x8000 gives the most negative value, -32768.
TEST_F(LogTest, ResultsAreLoggedAsSigned16Bits) {
    EXPECT_EQ(LogResult(87), 87);
    EXPECT_EQ(LogResult(0xFFFF), -1);
    EXPECT_EQ(LogResult(0x12345678), 0x5678);
    EXPECT_EQ(LogResult(0x8000), -32768);
}

}  // namespace
}  // namespace playertest
