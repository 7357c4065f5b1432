// Attach to and detach from the shared control block, and removal of the block.
#include "api_internal.h"
#include "qxushared/qxushared.h"

SharedBlock* globalShared = nullptr;
u32 Sem_Id = 0;

namespace {

// Registers the library's log module; it writes into the service's log.
void registerLogModule() {
    QxuDiagRegisterModule("QovAmpApi", "QovAmpApi", QOVAMP_SERVICE_NAME, "QovAmp.log",
                          &hQxuDiagHandle_DLL);
}

void deregisterLogModule() {
    if (hQxuDiagHandle_DLL != 0) {
        QxuDiagDeregisterModule(hQxuDiagHandle_DLL);
        hQxuDiagHandle_DLL = 0;
    }
}

}  // namespace

SharedBlock* qovamp_libConnect(void) {
    void* mapped = nullptr;
    const u32 result = osShareMemory(QOVAMP_SHARED_MEMORY_NAME, sizeof(SharedBlock), &mapped);
    if (result != RESULT_SUCCESS) {
        apiLogf(API_LOG_ERROR, 0, "QovAmpApi - Return Code From osSharedMem %d ",
                apiLowResult(result));
        return nullptr;
    }
    if (mapped == nullptr) {
        qovamp_LogMsg("Cannot Create Shared Memory", API_LOG_ERROR, 0);
        return nullptr;
    }
    globalShared = static_cast<SharedBlock*>(mapped);

    qovamp_SystemConfig(QOVAMP_SERVICE_NAME);
    registerLogModule();

    const u32 created = osCreateSemaphore(QOVAMP_SEMAPHORE_NAME, 0, &Sem_Id);
    if (Sem_Id == 0) {
        apiLogf(API_LOG_ERROR, 0, "Error: Failed to create the Mutex (%d)", apiLowResult(created));
        // Undone in the reverse order of the attach: nothing of it outlives the failure.
        deregisterLogModule();
        osUnshareMemory(mapped, sizeof(SharedBlock));
        globalShared = nullptr;
        return nullptr;
    }
    return globalShared;
}

void qovamp_libRelease(SharedBlock* block) {
    deregisterLogModule();
    if (Sem_Id != 0) {
        osCleanUpSemaphore(QOVAMP_SEMAPHORE_NAME);
        Sem_Id = 0;
    }
    if (block != nullptr) {
        osUnshareMemory(block, sizeof(SharedBlock));
    }
    if (block == globalShared) {
        globalShared = nullptr;
    }
}

void qovamp_libClean(void) {
    const u32 result = osRemoveSharedMemory(QOVAMP_SHARED_MEMORY_NAME);
    // The semaphore goes with the block: nothing of the library is left behind.
    osRemoveSemaphore(QOVAMP_SEMAPHORE_NAME);
    // Called after the detach has deregistered the log module: the module is registered again
    // for the one message, never written through the old handle.
    const bool borrowed = hQxuDiagHandle_DLL == 0 && logLevel >= API_LOG_ERROR;
    if (borrowed) {
        registerLogModule();
    }
    qovamp_LogMsg(result == RESULT_SUCCESS ? "Successfully deallocated the Shared Memory"
                                           : "Can't deallocate the Shared Memory",
                  API_LOG_ERROR, 0);
    if (borrowed) {
        deregisterLogModule();
    }
}

u32 qovamp_libRemoveUnusable(u32 objects) {
    u32 removed = 0;
    u32 what = 0;
    if ((objects & QOVAMP_OBJECT_BLOCK) != 0 &&
        osRemoveUnusableSharedMemory(QOVAMP_SHARED_MEMORY_NAME, sizeof(SharedBlock), &removed) ==
            RESULT_SUCCESS &&
        removed != 0) {
        what |= QOVAMP_OBJECT_BLOCK;
    }
    if ((objects & QOVAMP_OBJECT_SEMAPHORE) != 0 &&
        osRemoveUnusableSemaphore(QOVAMP_SEMAPHORE_NAME, &removed) == RESULT_SUCCESS && removed != 0) {
        what |= QOVAMP_OBJECT_SEMAPHORE;
    }
    return what;
}

u32 qovamp_libKeepBlock(void) {
    if (globalShared == nullptr) {
        return QOVAMP_BLOCK_KEPT;
    }
    u32 cut = 0;
    const u32 checked = osCheckSharedMemory(globalShared, sizeof(SharedBlock), &cut);
    if (checked == KESTA_ERR_PRIVATE) {
        return QOVAMP_BLOCK_PRIVATE;
    }
    if (checked != KESTA_ERR_ALTERED) {
        return QOVAMP_BLOCK_KEPT;
    }
    return cut != 0 ? QOVAMP_BLOCK_CUT : QOVAMP_BLOCK_RESIZED;
}
