// The block's global fields: own address and the server-active flag.
#include <atomic>

#include "api_internal.h"
#include "qxbytes.h"

namespace {

// Room for the host name: the layer's longest name and its terminator.
constexpr u32 HOST_NAME_LEN = 256;

// The address this process learned; the block's field only shows it.
u32 ownAddress = 0;

}  // namespace

void qovamp_ReadMyIpAddress(void) {
    // Known once this process has learned it and the block still shows it: a value that another
    // process wrote into the block is not the own address.
    if (globalShared == nullptr || (ownAddress != 0 && globalShared->myAddress == ownAddress)) {
        return;
    }
    ownAddress = 0;
    char name[HOST_NAME_LEN] = {};
    if (osTCPGetHostName(name, sizeof name) != RESULT_SUCCESS) {
        qovamp_LogMsg("Error has occured in reading the Hostname", API_LOG_ERROR, 0);
        return;
    }
    name[HOST_NAME_LEN - 1] = '\0';
    apiLogf(API_LOG_TRACE, 0, "The host name is %s", name);

    OsHostEntry entry{};
    const u32 result = osGetHostByName(name, &entry);
    if (result != RESULT_SUCCESS) {
        apiLogf(API_LOG_ERROR, 0, " Error has coccured in reading the Address (0x%2.2x)", result);
        return;
    }
    ownAddress = GetHost32(entry.firstAddr);
    globalShared->myAddress = ownAddress;
}

u32 qovamp_OwnAddress(void) { return ownAddress; }

// serverActive is written by the service's main thread and read by other processes and threads:
// accessed through std::atomic_ref.
void qovamp_SetServerActive(void) {
    if (globalShared != nullptr) {
        std::atomic_ref<u8>(globalShared->serverActive).store(1);
    }
}

void qovamp_SetServerInactive(void) {
    if (globalShared != nullptr) {
        std::atomic_ref<u8>(globalShared->serverActive).store(0);
    }
}

u8 qovamp_QryServerActive(void) {
    if (globalShared == nullptr) {
        return 0;
    }
    return std::atomic_ref<u8>(globalShared->serverActive).load();
}
