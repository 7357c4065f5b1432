// Attach, detach, removal, own address and the server-active flag.
#include <algorithm>

#include "api_fixture.h"

namespace {

// Position of the first recorded call of `op`, or -1.
int firstCall(const std::string& op) {
    // The double records platform calls in the order they were made, so an index here is a
    // position in that order.
    const auto& calls = qxdouble::calls();
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].op == op) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Gives the position of the last recorded call of op, or -1 when there is none.
int lastCall(const std::string& op) {
    const auto& calls = qxdouble::calls();
    // i-- > 0 tests i and then steps it down, so the body sees size-1 down to 0, and an empty
    // record skips the loop.
    for (size_t i = calls.size(); i-- > 0;) {
        if (calls[i].op == op) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST_F(ApiTest, AttachMapsReadsRegistersThenCreatesTheSemaphore) {
    // MaxChannels is read from the registry into the block, so the 2 checked below shows that the
    // reads land in the mapped block.
    qxdouble::setRegInt(SERVICE_KEY, "MaxChannels", 2);
    SharedBlock* b = qovamp_libConnect();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, globalShared);
    EXPECT_EQ(b, qxdouble::sharedMemory(QOVAMP_SHARED_MEMORY_NAME));
    // The mapping is requested under the shared name with the size of the whole block.
    EXPECT_EQ(qxdouble::callsOf("osShareMemory").at(0).args,
              "QOVAMP_SHARED_MEMORY," + std::to_string(sizeof(SharedBlock)));
    EXPECT_EQ(b->maxChannels, 2);
    EXPECT_STREQ(b->dataPath, "\\var\\qx\\QovAmp\\AudioData");

    const int map = firstCall("osShareMemory");
    const int firstRead = firstCall("QxuGetRegEntryInt");
    // The last registry read may be of an int or of a string, so the later of the two positions is
    // taken.
    const int lastRead = std::max(lastCall("QxuGetRegEntryInt"), lastCall("QxuGetRegEntryString"));
    const int reg = firstCall("QxuDiagRegisterModule");
    const int sem = firstCall("osCreateSemaphore");
    // The required order is: map, then registry reads into the block, then log module
    // registration, then the semaphore.
    EXPECT_LT(map, firstRead);
    EXPECT_LT(lastRead, reg);
    EXPECT_LT(reg, sem);
    EXPECT_EQ(qxdouble::callsOf("QxuDiagRegisterModule").at(0).args,
              "QovAmpApi,QovAmpApi,QovAmp,QovAmp.log");
    EXPECT_EQ(qxdouble::callsOf("osCreateSemaphore").at(0).args, "MutexToProtectQovAmpApi,0");
    EXPECT_EQ(Sem_Id, qxdouble::semaphoreId(QOVAMP_SEMAPHORE_NAME));
    EXPECT_NE(Sem_Id, 0u);
    EXPECT_NE(hQxuDiagHandle_DLL, 0u);
    // The service-wide messages come before the registration: not written on a first attach.
    EXPECT_TRUE(qxdouble::logEntries().empty());
}

TEST_F(ApiTest, AttachFailures) {
    // Each case arranges one failure after a module has been registered, as by an earlier attach.
    // semaphoreAsked also tells whether the failed attach registered a module of its own: only
    // then does hQxuDiagHandle_DLL end at 0.
    struct Case {
        const char* name;
        void (*arrange)();
        const char* message;
        bool semaphoreAsked;
        size_t logModulesAfter;
    } cases[] = {
        {"mapping refused", [] { qxdouble::failOp("osShareMemory", 0x1FFFF); },
         "QovAmpApi - Return Code From osSharedMem -1 ", false, 1},
        {"mapping refused, positive", [] { qxdouble::failOp("osShareMemory", KESTA_ERR_BAD_LENGTH); },
         "QovAmpApi - Return Code From osSharedMem 24 ", false, 1},
        {"no pointer", [] { qxdouble::shareMemoryGivesNull(true); }, "Cannot Create Shared Memory",
         false, 1},
        {"no semaphore", [] { qxdouble::failOp("osCreateSemaphore", KESTA_ERR_ACCESS_DENIED); },
         "Error: Failed to create the Mutex (5)", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qxdouble::reset();
        resetLibraryGlobals();
        // A module registered by an earlier attach of this process makes the messages visible.
        ASSERT_EQ(QxuDiagRegisterModule("QovAmpApi", "QovAmpApi", "QovAmp", "QovAmp.log",
                                        &hQxuDiagHandle_DLL),
                  0u);
        c.arrange();
        EXPECT_EQ(qovamp_libConnect(), nullptr);
        EXPECT_EQ(globalShared, nullptr);
        EXPECT_EQ(Sem_Id, 0u);
        // Each failure writes exactly one message. The two mapping rows show how the returned code
        // is printed.
        EXPECT_EQ(qxdouble::logTexts(), std::vector<std::string>{c.message});
        EXPECT_EQ(qxdouble::countOf("osCreateSemaphore") > 0, c.semaphoreAsked);
        // Only the earlier attach's module is left: the failed attach deregistered its own.
        EXPECT_EQ(qxdouble::openLogHandles().size(), c.logModulesAfter);
        EXPECT_EQ(hQxuDiagHandle_DLL == 0, c.semaphoreAsked);
        // No failure path leaves the block mapped.
        EXPECT_EQ(qxdouble::sharedMemoryMappings(QOVAMP_SHARED_MEMORY_NAME), 0) << "left mapped";
    }
}

TEST_F(ApiTest, FailedFirstAttachWritesNothing) {
    // With no module registered beforehand nothing can be logged, so a failed first attach neither
    // writes an entry nor registers a module.
    qxdouble::failOp("osShareMemory", KESTA_ERR_NO_MEMORY);
    EXPECT_EQ(qovamp_libConnect(), nullptr);
    EXPECT_EQ(qxdouble::countOf("QxuDiagAddLogEntry"), 0u);
    EXPECT_EQ(qxdouble::countOf("QxuDiagRegisterModule"), 0u);
}

TEST_F(ApiTest, ReleaseUndoesTheAttach) {
    SharedBlock* b = attach();
    qovamp_libRelease(b);
    // Log module, then semaphore, then the mapping.
    EXPECT_LT(firstCall("QxuDiagDeregisterModule"), firstCall("osCleanUpSemaphore"));
    EXPECT_LT(firstCall("osCleanUpSemaphore"), firstCall("osUnshareMemory"));
    // Unmapping passes the same size the mapping used.
    EXPECT_EQ(qxdouble::callsOf("osUnshareMemory").at(0).args, std::to_string(sizeof(SharedBlock)));
    EXPECT_TRUE(qxdouble::openLogHandles().empty());
    EXPECT_EQ(hQxuDiagHandle_DLL, 0u);
    EXPECT_EQ(Sem_Id, 0u);
    EXPECT_EQ(qxdouble::callsOf("osCleanUpSemaphore").at(0).args, "MutexToProtectQovAmpApi");
    EXPECT_EQ(qxdouble::sharedMemoryMappings(QOVAMP_SHARED_MEMORY_NAME), 0);
    // Release only unmaps. The named block stays for other processes and for qovamp_libClean.
    EXPECT_TRUE(qxdouble::sharedMemoryExists(QOVAMP_SHARED_MEMORY_NAME)) << "only unmapped";
    EXPECT_EQ(globalShared, nullptr);
}

TEST_F(ApiTest, CleanAfterReleaseWritesThroughAFreshModuleOnly) {
    struct Case {
        u32 removeResult;
        const char* message;
    } cases[] = {{0, "Successfully deallocated the Shared Memory"},
                 {KESTA_ERR_NOT_FOUND, "Can't deallocate the Shared Memory"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        qxdouble::reset();
        resetLibraryGlobals();
        SharedBlock* b = attach();
        // The handle is kept to check that the clean does not write through the module the release
        // closed.
        const u32 oldHandle = hQxuDiagHandle_DLL;
        qovamp_libRelease(b);
        if (c.removeResult != 0) {
            // A failing removal leaves the block in place and changes the message logged.
            qxdouble::failOp("osRemoveSharedMemory", c.removeResult);
        }
        // After release the clean registers a module of its own for its one message and closes it
        // again.
        qovamp_libClean();
        EXPECT_EQ(qxdouble::sharedMemoryExists(QOVAMP_SHARED_MEMORY_NAME), c.removeResult != 0);
        EXPECT_FALSE(qxdouble::semaphoreExists(QOVAMP_SEMAPHORE_NAME)) << "the semaphore goes too";
        ASSERT_EQ(qxdouble::logEntries().size(), 1u);
        EXPECT_EQ(qxdouble::logEntries()[0].text, c.message);
        EXPECT_EQ(qxdouble::logEntries()[0].module, "QovAmpApi");
        EXPECT_EQ(qxdouble::logEntries()[0].eventId, 0xC0FF0BB8u);
        for (const auto& call : qxdouble::callsOf("QxuDiagAddLogEntry")) {
            // The first comma-separated argument of each log call is the module handle, and none
            // may be the released one.
            EXPECT_NE(call.args.substr(0, call.args.find(',')), std::to_string(oldHandle));
        }
        EXPECT_TRUE(qxdouble::openLogHandles().empty());
        EXPECT_EQ(hQxuDiagHandle_DLL, 0u);
    }
}

TEST_F(ApiTest, CleanWhileAttachedUsesTheLibraryModule) {
    attach();
    qovamp_libClean();
    EXPECT_TRUE(qxdouble::logged("Successfully deallocated the Shared Memory"));
    // While attached, the clean writes through the library's module, registers none, and leaves
    // that module open.
    EXPECT_EQ(qxdouble::countOf("QxuDiagRegisterModule"), 0u);
    EXPECT_EQ(qxdouble::openLogHandles(), std::vector<u32>{hQxuDiagHandle_DLL});
}

TEST_F(ApiTest, OwnAddressFromTheHostName) {
    SharedBlock* b = attach();
    qovamp_ReadMyIpAddress();
    // The host named qxhost resolves to the bytes 192, 168, 1, 10 as they lie in memory.
    EXPECT_EQ(bytesOf(b->myAddress), (std::vector<u8>{192, 168, 1, 10}));
    EXPECT_EQ(qxdouble::logTexts(), std::vector<std::string>{"The host name is qxhost"});
    EXPECT_EQ(qxdouble::callsOf("osTCPGetHostName").at(0).args, "256");

    // Changing the host's address after the lookup has no effect: once the address is known it is
    // kept, and no second host-name lookup is made.
    qxdouble::setHostAddress("qxhost", 0x01020304);
    qovamp_ReadMyIpAddress();
    EXPECT_EQ(bytesOf(b->myAddress), (std::vector<u8>{192, 168, 1, 10})) << "known: kept";
    EXPECT_EQ(qxdouble::countOf("osTCPGetHostName"), 1u);
    // The block only shows the address: what another process writes there is not the own one.
    setBytes(&b->myAddress, {10, 0, 0, 9});
    // qovamp_OwnAddress returns the library's own copy, not the block's field.
    EXPECT_EQ(bytesOf(qovamp_OwnAddress()), (std::vector<u8>{192, 168, 1, 10}));
}

// Another process of the group may write the block's address before this one has looked its own
// up (the service zeroes it at start, then looks up): the lookup is made all the same, and what
// the block shows is the address learned.
TEST_F(ApiTest, AddressWrittenIntoTheBlockFirstDoesNotStopTheLookup) {
    SharedBlock* b = attach();
    // A nonzero address in the block does not count as known, so the lookup still runs and
    // overwrites it.
    setBytes(&b->myAddress, {10, 0, 0, 9});
    qovamp_ReadMyIpAddress();
    EXPECT_EQ(bytesOf(qovamp_OwnAddress()), (std::vector<u8>{192, 168, 1, 10}));
    EXPECT_EQ(bytesOf(b->myAddress), (std::vector<u8>{192, 168, 1, 10}));
    EXPECT_EQ(qxdouble::countOf("osTCPGetHostName"), 1u);
}

TEST_F(ApiTest, OwnAddressFailures) {
    struct Case {
        const char* name;
        void (*arrange)();
        std::vector<std::string> messages;
    } cases[] = {
        {"host name unreadable", [] { qxdouble::failOp("osTCPGetHostName", KESTA_ERR_GENERAL); },
         {"Error has occured in reading the Hostname"}},
        {"host not found", [] { qxdouble::setHostName("nowhere"); },
         {"The host name is nowhere", " Error has coccured in reading the Address (0x02)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qxdouble::reset();
        resetLibraryGlobals();
        SharedBlock* b = attach();
        c.arrange();
        qovamp_ReadMyIpAddress();
        // On either failure the block's address stays 0.
        EXPECT_EQ(b->myAddress, 0u);
        EXPECT_EQ(qxdouble::logTexts(), c.messages);
    }
}

TEST_F(ApiTest, ServerActiveFlag) {
    SharedBlock* b = attach();
    EXPECT_EQ(qovamp_QryServerActive(), 0) << "a new block is all zero";
    qovamp_SetServerActive();
    EXPECT_EQ(b->serverActive, 1);
    EXPECT_EQ(qovamp_QryServerActive(), 1);
    qovamp_SetServerInactive();
    EXPECT_EQ(qovamp_QryServerActive(), 0);
}

TEST_F(ApiTest, NotAttachedCallsTouchNothing) {
    ChannelStatus st{};
    ChannelRtpParam rtp{};
    // Without an attach globalShared is null: calls that would use the block return
    // RESULT_INVALID_PARAMETER or 0, and no semaphore is created.
    EXPECT_EQ(qovamp_QryChannelStatus(0, &st), u32{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(qovamp_QryChannelRtpParam(0, &rtp), u32{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(qovamp_CmdChannel(0, CMD_PLAY, CmdParam{}), u32{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(qovamp_QryServerActive(), 0);
    qovamp_SetServerActive();
    qovamp_SetDefaults(0);
    qovamp_ReadMyIpAddress();
    EXPECT_EQ(qovamp_ReadConfig(0, "QovAmp"), u32{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(qxdouble::countOf("osCreateSemaphore"), 0u);
}


// What the service removes before its attach and while it runs: only objects the attach could not
// use; a usable block and semaphore stay.
TEST_F(ApiTest, RemoveUnusableTakesOnlyWhatTheAttachCouldNotUse) {
    struct Row {
        const char* name;
        bool cutBlock;
        bool brokenSemaphore;
        u32 removed;
    } rows[] = {{"nothing there", false, false, 0},
                {"block of another size", true, false, QOVAMP_OBJECT_BLOCK},
                {"broken semaphore", false, true, QOVAMP_OBJECT_SEMAPHORE},
                {"both", true, true, QOVAMP_OBJECT_BLOCK | QOVAMP_OBJECT_SEMAPHORE}};
    const u32 both = QOVAMP_OBJECT_BLOCK | QOVAMP_OBJECT_SEMAPHORE;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        qxdouble::reset();
        resetLibraryGlobals();
        if (r.cutBlock) {
            // Maps a 4096-byte block under the shared name and unmaps it again, which leaves a
            // named block of another size than SharedBlock.
            void* cut = nullptr;
            ASSERT_EQ(osShareMemory(QOVAMP_SHARED_MEMORY_NAME, 4096, &cut), 0u);
            osUnshareMemory(cut, 4096);
        }
        if (r.brokenSemaphore) {
            qxdouble::setSemaphoreUnusable(QOVAMP_SEMAPHORE_NAME);
        }
        // Only the objects asked for are looked at.
        EXPECT_EQ(qovamp_libRemoveUnusable(0), 0u);
        // The result has one bit set for each object removed.
        EXPECT_EQ(qovamp_libRemoveUnusable(both), r.removed);
        // The attach then creates fresh objects in place of the removed ones.
        EXPECT_NE(attach(), nullptr);
        EXPECT_EQ(qovamp_libRemoveUnusable(both), 0u) << "what the attach made is usable";
        EXPECT_TRUE(qxdouble::sharedMemoryExists(QOVAMP_SHARED_MEMORY_NAME));
        EXPECT_TRUE(qxdouble::semaphoreExists(QOVAMP_SEMAPHORE_NAME));
    }
}

TEST_F(ApiTest, KeepBlockTellsWhatHappenedToTheBlock) {
    // When not attached there is no block to check, and the result is KEPT.
    EXPECT_EQ(qovamp_libKeepBlock(), QOVAMP_BLOCK_KEPT) << "not attached";
    attach();
    EXPECT_EQ(qovamp_libKeepBlock(), QOVAMP_BLOCK_KEPT);
    // The double's alteration with false is reported as RESIZED, and with true as CUT.
    qxdouble::alterSharedMemory(QOVAMP_SHARED_MEMORY_NAME, false);
    EXPECT_EQ(qovamp_libKeepBlock(), QOVAMP_BLOCK_RESIZED);
    qxdouble::alterSharedMemory(QOVAMP_SHARED_MEMORY_NAME, true);
    EXPECT_EQ(qovamp_libKeepBlock(), QOVAMP_BLOCK_CUT);
    // Each alteration is reported once; the next call reads KEPT again.
    EXPECT_EQ(qovamp_libKeepBlock(), QOVAMP_BLOCK_KEPT);
    qxdouble::failOp("osCheckSharedMemory", KESTA_ERR_PRIVATE);
    EXPECT_EQ(qovamp_libKeepBlock(), QOVAMP_BLOCK_PRIVATE) << "no room to give the pages back";
    qxdouble::failOp("osCheckSharedMemory", KESTA_ERR_NO_MEMORY);
    // A failed check with any other error than PRIVATE reads as KEPT.
    EXPECT_EQ(qovamp_libKeepBlock(), QOVAMP_BLOCK_KEPT) << "a failed look changes nothing";
    EXPECT_EQ(qxdouble::callsOf("osCheckSharedMemory").at(0).args,
              std::to_string(sizeof(SharedBlock)));
}

}  // namespace
