// The library's log module: filter, entry types, categories and event ids.
#include "api_fixture.h"

namespace {

// Only the first byte of the text is judged: \r and ~ pass, while \n, \t, DEL and a byte above
// 0x7F block the entry, as do a null or an empty text, and a non-ASCII byte later in the text is
// kept. Level 1 writes type 7 with the code as event id, in category 1 above 768 and category 4 up
// to it. Other levels write type 6 with a fixed event id, one for level 2 and another for levels
// 0, 3 and 15.
TEST_F(ApiTest, LogMsgFilterAndEntryFields) {
    struct Case {
        const char* name;
        const char* text;
        u8 level;
        u32 code;
        bool written;
        u8 type;
        u16 category;
        u32 eventId;
    } cases[] = {
        {"event above 768", "ev", 1, 769, true, 7, 1, 769},
        {"event at 768", "ev", 1, 768, true, 7, 4, 768},
        {"event code 0", "ev", 1, 0, true, 7, 4, 0},
        {"failure", "err", 2, 999, true, 6, 4, 0xC0FF0BB8},
        {"trace", "tr", 15, 999, true, 6, 4, 0x40FF03E8},
        {"level 0", "zero", 0, 999, true, 6, 4, 0x40FF03E8},
        {"level 3", "three", 3, 5, true, 6, 4, 0x40FF03E8},
        {"above the level", "high", 16, 0, false, 0, 0, 0},
        {"null text", nullptr, 2, 0, false, 0, 0, 0},
        {"empty text", "", 2, 0, false, 0, 0, 0},
        {"carriage return first", "\rtext", 2, 0, true, 6, 4, 0xC0FF0BB8},
        {"line feed first", "\ntext", 2, 0, false, 0, 0, 0},
        {"tab first", "\ttext", 2, 0, false, 0, 0, 0},
        {"tilde first", "~", 2, 0, true, 6, 4, 0xC0FF0BB8},
        {"DEL first", "\x7Ftext", 2, 0, false, 0, 0, 0},
        {"non-ASCII first", "\xC3\xA9t\xC3\xA9", 2, 0, false, 0, 0, 0},
        {"non-ASCII later", "caf\xC3\xA9", 2, 0, true, 6, 4, 0xC0FF0BB8},
    };
    // With the level that attach() leaves, level 15 is still written and level 16 is not.
    attach();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so the size check counts only this call's entry.
        qxdouble::clearLog();
        qovamp_LogMsg(c.text, c.level, c.code);
        ASSERT_EQ(qxdouble::logEntries().size(), c.written ? 1u : 0u);
        if (!c.written) {
            continue;
        }
        const qxdouble::LogEntry& e = qxdouble::logEntries()[0];
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.category, c.category);
        EXPECT_EQ(e.eventId, c.eventId);
        EXPECT_EQ(e.module, "QovAmpApi");
        EXPECT_EQ(e.logFile, "QovAmp.log");
    }
}

TEST_F(ApiTest, LogMsgWithoutModuleWritesNothing) {
    // The level alone is not enough: without attach no log module is registered and no entry call
    // is made.
    logLevel = 15;
    qovamp_LogMsg("text", 2, 0);
    EXPECT_EQ(qxdouble::countOf("QxuDiagAddLogEntry"), 0u);
}

TEST_F(ApiTest, LogMsgIgnoresTheLogResult) {
    attach();
    // The failing entry call is made exactly once and is not retried.
    qxdouble::failOp("QxuDiagAddLogEntry", QXU_ERR_ACCESS_DENIED);
    qovamp_LogMsg("text", 2, 0);
    EXPECT_EQ(qxdouble::countOf("QxuDiagAddLogEntry"), 1u);
}

}  // namespace
