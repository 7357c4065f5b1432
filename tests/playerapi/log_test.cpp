// The library's log module: filter, entry types, categories and event ids.
#include "api_fixture.h"

namespace {

// Level-1 events use entry type 7 and their code as event id, with category 1 only above 768; all
// other levels use type 6, category 4 and one of two fixed ids, the failure one at level 2. Text
// that is null or empty, or whose first byte is neither '\r' nor printable ASCII, is not written.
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
    // Attaching supplies the log module; without it nothing is written.
    attach();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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

// Every message of the library, byte for byte, and the level it is written at: failures at 2,
// traces at 15.
TEST_F(ApiTest, EachMessageAtItsLevel) {
    struct Case {
        const char* text;
        u8 level;
        // Each case runs after a fresh connect under its own Logging value.
        void (*run)();   // runs in a process attached with the case's "Logging"
    } cases[] = {
        {"QovAmpApi - Return Code From osSharedMem -1 ", 2,
         [] {
             qxdouble::failOp("osShareMemory", 0x1FFFF);
             qovamp_libConnect();
         }},
        {"Cannot Create Shared Memory", 2,
         [] {
             qxdouble::shareMemoryGivesNull(true);
             qovamp_libConnect();
         }},
        {"Error: Failed to create the Mutex (5)", 2,
         [] {
             qxdouble::failOp("osCreateSemaphore", KESTA_ERR_ACCESS_DENIED);
             qovamp_libConnect();
         }},
        {"Read success", 15,
         [] {
             qxdouble::setRegInt(SERVICE_KEY, "MaxChannels", 3);
             qovamp_SystemConfig("QovAmp");
         }},
        {"Read Failed", 15, [] { qovamp_SystemConfig("QovAmp"); }},
        {"The host name is qxhost", 15, [] { qovamp_ReadMyIpAddress(); }},
        {"Error has occured in reading the Hostname", 2,
         [] {
             qxdouble::failOp("osTCPGetHostName", KESTA_ERR_GENERAL);
             qovamp_ReadMyIpAddress();
         }},
        {" Error has coccured in reading the Address (0x02)", 2,
         [] {
             qxdouble::setHostName("nowhere");
             qovamp_ReadMyIpAddress();
         }},
        {"Cmd Attempt", 15, [] { qovamp_CmdChannel(0, CMD_STOP, CmdParam{}); }},
        {"Cmd Attempt- Invalid Channel Id 3", 15,
         [] { qovamp_CmdChannel(3, CMD_STOP, CmdParam{}); }},
        {"Failed to create the Semaphore", 2,
         [] {
             qxdouble::failOp("osCreateSemaphore", KESTA_ERR_NO_MEMORY);
             qovamp_CmdChannel(0, CMD_STOP, CmdParam{});
         }},
        {"Wait Failed Code: 0004", 2,
         [] {
             qxdouble::failOp("osRequestSemaphore", RESULT_WAIT_FAILED, 1);
             qovamp_CmdChannel(0, CMD_STOP, CmdParam{});
         }},
        {"Error: Timeout on Mutex", 2,
         [] {
             qxdouble::holdSemaphoreElsewhere(QOVAMP_SEMAPHORE_NAME);
             qovamp_CmdChannel(0, CMD_STOP, CmdParam{});
         }},
        {"Successfully deallocated the Shared Memory", 2,
         [] {
             qovamp_libRelease(globalShared);
             qovamp_libClean();
         }},
        {"Can't deallocate the Shared Memory", 2,
         [] {
             qxdouble::failOp("osRemoveSharedMemory", KESTA_ERR_NOT_FOUND);
             qovamp_libClean();
         }},
    };
    for (const Case& c : cases) {
        // At 15 both traces and failures are written, at 14 only failures at level 2, at 1
        // neither.
        for (u32 logging : {15u, 14u, 1u}) {
            SCOPED_TRACE(std::string(c.text) + " at Logging " + std::to_string(logging));
            // Resetting the double and the library globals makes each run start from a new
            // connection and empty registry.
            qxdouble::reset();
            resetLibraryGlobals();
            qxdouble::setRegInt(SERVICE_KEY, "Logging", logging);
            ASSERT_NE(qovamp_libConnect(), nullptr);
            qxdouble::clearLog();
            c.run();
            std::vector<qxdouble::LogEntry> found;
            for (const qxdouble::LogEntry& e : qxdouble::logEntries()) {
                if (e.text == c.text) {
                    found.push_back(e);
                }
            }
            // The matching message must appear exactly once when its level is within Logging, and
            // never otherwise.
            ASSERT_EQ(found.size(), c.level <= logging ? 1u : 0u)
                << testing::PrintToString(qxdouble::logTexts());
            if (!found.empty()) {
                EXPECT_EQ(found[0].type, 6);
                EXPECT_EQ(found[0].category, 4);
                EXPECT_EQ(found[0].eventId, c.level == 2 ? 0xC0FF0BB8u : 0x40FF03E8u);
                EXPECT_EQ(found[0].module, "QovAmpApi");
            }
        }
    }
}

// Without a connection there is no module, so even a level within the filter produces no log call.
TEST_F(ApiTest, LogMsgWithoutModuleWritesNothing) {
    logLevel = 15;
    qovamp_LogMsg("text", 2, 0);
    EXPECT_EQ(qxdouble::countOf("QxuDiagAddLogEntry"), 0u);
}

// A failing log call is made once and its error is neither retried nor passed back.
TEST_F(ApiTest, LogMsgIgnoresTheLogResult) {
    attach();
    qxdouble::failOp("QxuDiagAddLogEntry", QXU_ERR_ACCESS_DENIED);
    qovamp_LogMsg("text", 2, 0);
    EXPECT_EQ(qxdouble::countOf("QxuDiagAddLogEntry"), 1u);
}

}  // namespace
