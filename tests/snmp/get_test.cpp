// The generic get against the program's rows: when the wrapper is called, with what, and what
// comes back; the read-only test method; the program's own methods.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include "subagent/subagent_internal.h"
#include "tessik.h"
#include "test_helpers.h"

namespace {

using Ids = std::vector<u32>;

// Records the calls of a k-get wrapper and returns a chosen row.
struct WrapperRecord {
    // Each call overwrites the fields below, so after several calls they describe only the last
    // one.
    int calls = 0;
    s32 serialNum = 0;
    s32 nominator = -1;
    s32 searchType = 0;
    // Byte copy of the row v_get passed in, kept so the decoded indexes can be checked after v_get
    // returns.
    maxInstEntry_t decoded = {};
    // Sub-ids of the row's maxIndexOid copied at call time; empty when that pointer is null.
    Ids decodedIndex2;
    // Row the wrapper returns; null means no row, and v_get then answers null.
    void* answer = nullptr;
};
// Shared by the wrapper and the tests; GetTest::SetUp resets it so counts from one test never
// reach the next.
WrapperRecord g_record;

// Takes the place of the maxInstEntry k-get wrapper: it records its arguments and returns
// g_record.answer as it is.
void* RecordingMaxWrapper(s32 serialNum, ContextInfo* contextInfo, s32 nominator, s32 searchType,
                          void* row) {
    (void)contextInfo;
    ++g_record.calls;
    g_record.serialNum = serialNum;
    g_record.nominator = nominator;
    g_record.searchType = searchType;
    std::memcpy(&g_record.decoded, row, sizeof g_record.decoded);
    const OID* index2 = static_cast<maxInstEntry_t*>(row)->maxIndexOid;
    g_record.decodedIndex2 = index2 != nullptr ? Ids(index2->oid_ptr, index2->oid_ptr + index2->oid_length)
                                               : Ids{};
    return g_record.answer;
}

// Runs v_get on one column with a copy of maxInstEntryGetInfo whose kGet is the recording wrapper,
// so the program's own type and index tables drive the decoding.
class GetTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_record = WrapperRecord();
        info_ = maxInstEntryGetInfo;
        info_.kGet = RecordingMaxWrapper;
        object_ = OidList[3];  // maxInstInstance
    }

    // Builds the name as the column prefix followed by the instance sub-ids, then calls v_get with
    // serial number 77. name_ is a member so the OID's sub-id pointer stays valid during the call.
    VarBind* Get(const Ids& instance, s32 searchType) {
        name_.assign(IDmaxInstInstance, IDmaxInstInstance + TESSIK_OID_LENGTH);
        name_.insert(name_.end(), instance.begin(), instance.end());
        OID incoming = {static_cast<s32>(name_.size()), name_.data()};
        return v_get(&incoming, &object_, searchType, &context_, 77, &info_);
    }

    GetInfo info_;
    ObjectInfo object_;
    ContextInfo context_ = {""};
    Ids name_;
};

// An exact search needs an INTEGER, then a length-prefixed OID and nothing after it. So each of
// these is refused before the wrapper: empty, no length, length 2 with one sub-id, one extra
// sub-id, and a trailing 0 after length 0.
TEST_F(GetTest, ExactSearchOfWrongLengthDoesNotReachTheWrapper) {
    const Ids wrong[] = {{}, {1}, {1, 2, 8}, {1, 2, 8, 9, 10}, {1, 0, 0}};
    for (const Ids& instance : wrong) {
        EXPECT_EQ(nullptr, Get(instance, SEARCH_EXACT)) << instance.size() << " sub-ids";
    }
    EXPECT_EQ(0, g_record.calls);
}

TEST_F(GetTest, ExactSearchPassesTheDecodedRow) {
    EXPECT_EQ(nullptr, Get({5, 2, 8, 9}, SEARCH_EXACT));
    ASSERT_EQ(1, g_record.calls);
    EXPECT_EQ(77, g_record.serialNum);
    EXPECT_EQ(2, g_record.nominator);
    EXPECT_EQ(SEARCH_EXACT, g_record.searchType);
    EXPECT_EQ(5, g_record.decoded.maxIndexNumber);
    EXPECT_EQ((Ids{8, 9}), g_record.decodedIndex2);
    EXPECT_EQ(0x03, g_record.decoded.valid[0]);
}

// A next search hands any instance on, even an empty or overlong one, and leaves it to the wrapper
// to pick the following row.
TEST_F(GetTest, NextSearchReachesTheWrapperForAnyInstance) {
    EXPECT_EQ(nullptr, Get({}, SEARCH_NEXT));
    EXPECT_EQ(nullptr, Get({1, 2, 8, 9, 10, 11}, SEARCH_NEXT));
    EXPECT_EQ(2, g_record.calls);
    EXPECT_EQ(SEARCH_NEXT, g_record.searchType);
}

// Only SEARCH_EXACT and SEARCH_NEXT are served; any other value returns null without a wrapper
// call.
TEST_F(GetTest, OtherSearchTypesGetNothing) {
    EXPECT_EQ(nullptr, Get({1, 0}, 162));
    EXPECT_EQ(nullptr, Get({1, 0}, 0));
    EXPECT_EQ(0, g_record.calls);
}

// Names that lie wholly outside the column's subtree are answered here, without the wrapper,
// except a next search from before it.
TEST_F(GetTest, NameOutsideTheColumn) {
    u32 before[] = {1, 3, 6, 1, 4, 1, 99, 12, 17, 1};
    u32 after[] = {1, 3, 6, 1, 4, 1, 99, 12, 17, 1, 3, 1, 5, 0};
    OID beforeOid = {10, before};
    OID afterOid = {14, after};
    EXPECT_EQ(nullptr, v_get(&beforeOid, &object_, SEARCH_EXACT, &context_, 1, &info_));
    EXPECT_EQ(nullptr, v_get(&afterOid, &object_, SEARCH_NEXT, &context_, 1, &info_));
    EXPECT_EQ(0, g_record.calls);
    // Before the column, a next search starts at its first instance.
    EXPECT_EQ(nullptr, v_get(&beforeOid, &object_, SEARCH_NEXT, &context_, 1, &info_));
    EXPECT_EQ(1, g_record.calls);
}

// The answer's name is the column prefix plus the row's indexes encoded again (3, then length 2,
// then 4.4). Its value is the row's maxInstInstance OID, typed SYNTAX_OBJECT_ID.
TEST_F(GetTest, RowFoundBecomesTheAnswer) {
    u32 indexIds[] = {4, 4};
    u32 valueIds[] = {1, 3, 6, 1, 2};
    OID index2 = {2, indexIds};
    OID value = {5, valueIds};
    maxInstEntry_t found = {};
    found.maxIndexNumber = 3;
    found.maxIndexOid = &index2;
    found.maxInstInstance = &value;
    // 0x07 sets one more bit besides the two index bits, and without that bit the row gives no
    // value.
    found.valid[0] = 0x07;
    g_record.answer = &found;

    VarBind* vb = Get({}, SEARCH_NEXT);
    ASSERT_NE(nullptr, vb);
    Ids name(vb->name.oid_ptr, vb->name.oid_ptr + vb->name.oid_length);
    Ids expected(IDmaxInstInstance, IDmaxInstInstance + TESSIK_OID_LENGTH);
    expected.insert(expected.end(), {3, 2, 4, 4});
    EXPECT_EQ(expected, name);
    EXPECT_EQ(SYNTAX_OBJECT_ID, vb->type);
    EXPECT_EQ((Ids{1, 3, 6, 1, 2}), Ids(vb->oidValue.oid_ptr, vb->oidValue.oid_ptr + vb->oidValue.oid_length));
    // The caller owns the returned VarBind and releases it with FreeVarBind.
    FreeVarBind(vb);

    // Without the column's valid bit the row holds no value for it.
    found.valid[0] = 0x03;
    EXPECT_EQ(nullptr, Get({}, SEARCH_NEXT));
}

// A null name, object or info, a length with no sub-ids, and a length over MAX_OID_LENGTH each
// return null before the wrapper. FreeVarBind is also called with null here.
TEST_F(GetTest, BadArgumentsGetNothing) {
    OID incoming = {TESSIK_OID_LENGTH, IDmaxInstInstance};
    EXPECT_EQ(nullptr, v_get(nullptr, &object_, SEARCH_NEXT, &context_, 1, &info_));
    EXPECT_EQ(nullptr, v_get(&incoming, nullptr, SEARCH_NEXT, &context_, 1, &info_));
    EXPECT_EQ(nullptr, v_get(&incoming, &object_, SEARCH_NEXT, &context_, 1, nullptr));
    OID lying = {5, nullptr};
    EXPECT_EQ(nullptr, v_get(&lying, &object_, SEARCH_NEXT, &context_, 1, &info_));
    OID tooLong = {MAX_OID_LENGTH + 1, IDmaxInstInstance};
    EXPECT_EQ(nullptr, v_get(&tooLong, &object_, SEARCH_NEXT, &context_, 1, &info_));
    EXPECT_EQ(0, g_record.calls);
    FreeVarBind(nullptr);
}

// The program's four columns yield no value for any instance, exact or next.
TEST(ProgramMethods, EveryGetYieldsNoValue) {
    // The shapes range from empty to five sub-ids, so each column is read with instances that do
    // and do not fit its index table.
    const Ids instances[] = {{}, {0}, {1, 0}, {2, 5, 6, 7}, {4, 1, 9, 2, 3}, {1, 2, 8, 9}};
    ContextInfo context = {""};
    int objects = 0;
    // OidList ends at the first entry whose getMethod is null; the loop counts the entries before
    // it.
    for (ObjectInfo* object = OidList; object->getMethod != nullptr; ++object, ++objects) {
        // Every column uses readOnly_test, so no column of the program can be set.
        EXPECT_EQ(readOnly_test, object->testMethod);
        for (const Ids& instance : instances) {
            Ids name(object->oid.oid_ptr, object->oid.oid_ptr + object->oid.oid_length);
            name.insert(name.end(), instance.begin(), instance.end());
            OID incoming = {static_cast<s32>(name.size()), name.data()};
            for (s32 search : {SEARCH_EXACT, SEARCH_NEXT}) {
                EXPECT_EQ(nullptr, object->getMethod(&incoming, object, search, &context, 1))
                    << object->oidname << " with " << instance.size() << " sub-ids";
            }
        }
    }
    EXPECT_EQ(4, objects);
    // The terminator at index 4 has an empty OID and no name or test method, as well as the null
    // getMethod that ended the loop.
    const ObjectInfo& end = OidList[4];
    EXPECT_EQ(0, end.oid.oid_length);
    EXPECT_EQ(nullptr, end.oid.oid_ptr);
    EXPECT_EQ(nullptr, end.oidname);
    EXPECT_EQ(nullptr, end.testMethod);
}

// The program's wrappers return no row, whether given a null row or a zeroed one, and both
// lifecycle hooks return 1.
TEST(ProgramMethods, WrappersWithoutRowAndHooks) {
    ContextInfo context = {""};
    EXPECT_EQ(nullptr, new_k_instanceEntry_get(1, &context, 2, SEARCH_EXACT, nullptr));
    EXPECT_EQ(nullptr, new_k_allocInstEntry_get(1, &context, 3, SEARCH_EXACT, nullptr));
    EXPECT_EQ(nullptr, new_k_maxInstEntry_get(1, &context, 2, SEARCH_EXACT, nullptr));
    instanceEntry_t a = {};
    allocInstEntry_t b = {};
    maxInstEntry_t c = {};
    EXPECT_EQ(nullptr, new_k_instanceEntry_get(1, &context, 2, SEARCH_NEXT, &a));
    EXPECT_EQ(nullptr, new_k_allocInstEntry_get(1, &context, 3, SEARCH_NEXT, &b));
    EXPECT_EQ(nullptr, new_k_maxInstEntry_get(1, &context, 2, SEARCH_NEXT, &c));
    EXPECT_EQ(1, k_initialize());
    EXPECT_EQ(1, k_terminate());
}

// Saves g_subagentSettings before each test and restores it afterwards. If a test moved the log
// folder, QX_LOG_DIR is also set back or removed as it was before.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = g_subagentSettings; }
    void TearDown() override {
        // logDir_ is set only by UseLogFile, so the environment is restored only in tests that
        // changed it.
        if (!logDir_.empty()) {
            if (hadLogDir_) {
                setenv("QX_LOG_DIR", savedLogDir_.c_str(), 1);
            } else {
                unsetenv("QX_LOG_DIR");
            }
        }
        g_subagentSettings = saved_;
    }

    // Points the log file of program `name` into a fresh folder (QX_LOG_DIR) for this test.
    void UseLogFile(const char* name) {
        // The scratch folder sits in an optional so only file-logging tests create one, and the
        // fixture holds it for the rest of the test.
        logDir_ = logFolder_.emplace("tessiklog").path();
        const char* saved = std::getenv("QX_LOG_DIR");
        hadLogDir_ = saved != nullptr;
        savedLogDir_ = saved != nullptr ? saved : "";
        setenv("QX_LOG_DIR", logDir_.c_str(), 1);
        // snprintf bounds the copy to the programName buffer; that name also becomes the log
        // file's name.
        std::snprintf(g_subagentSettings.programName, sizeof g_subagentSettings.programName, "%s",
                      name);
        g_subagentSettings.logToFile = true;
    }

    std::string LogFile() const {
        // Where the tests expect the log: the QX_LOG_DIR folder, then the program name with .log
        // added.
        return logDir_ + "/" + g_subagentSettings.programName + ".log";
    }

    std::string LogFileText() const {
        return qxtest::ReadAll(LogFile());
    }

    SubagentSettings saved_;
    std::optional<qxtest::ScratchDir> logFolder_;
    std::string logDir_;
    bool hadLogDir_ = false;
    std::string savedLogDir_;
};

// Even with every class turned off, the refusal is written to standard error, and the status is
// SNMP_STATUS_GEN_ERR, which must equal 5.
TEST_F(LogTest, ReadOnlyTestRefusesWithGenErrWhateverClasses) {
    g_subagentSettings.logClasses = 0;
    ContextInfo context = {""};
    ::testing::internal::CaptureStderr();
    s32 status = readOnly_test(&OidList[0].oid, &OidList[0], &context, 3);
    std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(SNMP_STATUS_GEN_ERR, status);
    EXPECT_EQ(5, status);
    EXPECT_EQ("snmpd: Internal error. (attempted to set a read-only variable)\n", text);
}

// A message whose class is not in logClasses is dropped, and sr_dprintf returns 0. dlfprint adds a
// position line only after a written message, so the call with 43 prints nothing.
TEST_F(LogTest, ClassesFilterMessagesAndPositionFollowsOnlyWrittenOnes) {
    g_subagentSettings.logClasses = LOG_CLASS_ERROR;
    g_subagentSettings.logToFile = false;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(1, sr_dprintf(LOG_CLASS_ERROR, "InitSubagent failed\n"));
    // Only the file's last path part is printed, giving main.cpp:42.
    dlfprint(42, "/src/snmp/main.cpp");
    EXPECT_EQ(0, sr_dprintf(LOG_CLASS_WARNING, "%s: disconnected from master agent\n", "Tessik"));
    dlfprint(43, "/src/snmp/main.cpp");
    std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ("InitSubagent failed\n    at main.cpp:42\n", text);

    g_subagentSettings.logClasses = LOG_CLASS_WARNING;
    ::testing::internal::CaptureStderr();
    sr_dprintf(LOG_CLASS_WARNING, "%s: disconnected from master agent\n", "Tessik");
    sr_dprintf(LOG_CLASS_ERROR, "not written\n");
    EXPECT_EQ("Tessik: disconnected from master agent\n", ::testing::internal::GetCapturedStderr());
}

// With logToFile on, messages and their positions go only to the log file and nothing reaches
// standard error.
TEST_F(LogTest, TraceFileTakesTheMessages) {
    UseLogFile("TessikLog");
    g_subagentSettings.logClasses = LOG_CLASS_WARNING;
    g_subagentSettings.closeLogFile = true;  // so the file is complete after each message
    ::testing::internal::CaptureStderr();
    sr_dprintf(LOG_CLASS_WARNING, "%s: disconnected from master agent\n", "Tessik");
    dlfprint(7, "agent.cpp");
    sr_dprintf(LOG_CLASS_WARNING, "second\n");
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ("Tessik: disconnected from master agent\n    at agent.cpp:7\nsecond\n", LogFileText());
}

// A trace file that cannot be opened (a folder it may not write) sends the messages to standard
// error and says why, once until the file opens again.
TEST_F(LogTest, TraceFileThatCannotBeOpenedIsReportedOnce) {
    // The folder is removed after its path is taken, so opening the log file fails with No such
    // file or directory.
    UseLogFile("TessikNoLog");
    const std::string path = LogFile();
    rmdir(logDir_.c_str());
    g_subagentSettings.logClasses = LOG_CLASS_WARNING;
    g_subagentSettings.closeLogFile = true;
    ::testing::internal::CaptureStderr();
    // The notice is printed before the first message only; the second goes straight to standard
    // error.
    sr_dprintf(LOG_CLASS_WARNING, "first\n");
    sr_dprintf(LOG_CLASS_WARNING, "second\n");
    EXPECT_EQ("TessikNoLog: cannot open the log file " + path +
                  " (No such file or directory): messages go to standard error\nfirst\nsecond\n",
              ::testing::internal::GetCapturedStderr());
    // Once the folder exists again, the next message opens the file and goes there alone.
    ASSERT_EQ(0, mkdir(logDir_.c_str(), 0700));
    ::testing::internal::CaptureStderr();
    sr_dprintf(LOG_CLASS_WARNING, "third\n");
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ("third\n", LogFileText());
}

// Messages prepared for the stop-signal handler follow the classes and the log file as they were
// when prepared.
TEST_F(LogTest, PreparedMessagesFollowClassesAndLogFile) {
    // Each PreparedMessage keeps the decision made when it was prepared. `off` was prepared while
    // EMANATE was not logged, so it writes nothing even after the classes change.
    g_subagentSettings.logClasses = LOG_CLASS_ERROR;
    g_subagentSettings.logToFile = false;
    PreparedMessage off;
    PrepareMessage(LOG_CLASS_EMANATE, "Tessik: SIGTERM or SIGINT, exiting\n", &off);
    PreparedMessage on;
    g_subagentSettings.logClasses = LOG_CLASS_EMANATE;
    PrepareMessage(LOG_CLASS_EMANATE, "Tessik: died from SIGTERM\n", &on);
    ::testing::internal::CaptureStderr();
    WritePreparedMessage(&off);
    WritePreparedMessage(&on);
    EXPECT_EQ("Tessik: died from SIGTERM\n", ::testing::internal::GetCapturedStderr());

    // A message prepared after the log file is turned on is written to that file, not to standard
    // error.
    UseLogFile("TessikStop");
    PreparedMessage toFile;
    PrepareMessage(LOG_CLASS_EMANATE, "Tessik: SIGTERM or SIGINT, exiting\n", &toFile);
    WritePreparedMessage(&toFile);
    EXPECT_EQ("Tessik: SIGTERM or SIGINT, exiting\n", LogFileText());
}

// Set-up refuses a registration list it cannot hand to the master agent. Run in a child process:
// set-up installs signal handlers and starts the agent library.
u32 g_badListIds[] = {1, 3, 6, 1, 4, 1, 99, 12, 17, 1, 1, 1, 3};

// A list whose second entry has a zero length; InitSubagentWithOidList is expected to refuse it
// with -1.
int SetUpWithMalformedList() {
    ObjectInfo list[] = {
        {{13, g_badListIds}, "good", SYNTAX_INTEGER, ACCESS_READ_ONLY, 2, 0x20, instanceEntry_get,
         readOnly_test},
        {{0, g_badListIds}, "no length", SYNTAX_INTEGER, ACCESS_READ_ONLY, 3, 0x20, instanceEntry_get,
         readOnly_test},
        {{0, nullptr}, nullptr, 0, 0, 0, 0, nullptr, nullptr},
    };
    return InitSubagentWithOidList(list);
}

TEST(SubagentSetUp, MalformedListIsALocalFailure) {
    // The child turns -1 into exit code 3 and any other result into 4, so the parent learns the
    // result from the exit status alone. A null list is checked in this process and must also give
    // -1.
    EXPECT_EXIT(std::exit(SetUpWithMalformedList() == -1 ? 3 : 4), ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(-1, InitSubagentWithOidList(nullptr));
}

}  // namespace
