// osShareMemory and friends: named shared-memory objects in the objects' folder.
#include "kesta_internal.h"

u32 osShareMemory(const char* name, u32 size, void** out) {
    if (out == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    *out = nullptr;
    if (!kesta::validObjectName(name) || size == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    // The empty prefix makes the file name the bare name, and no init leaves a new object all zero
    // bytes.
    return kesta::openSharedObject(kesta::objectFileName("", name), size, nullptr, out);
}

u32 osUnshareMemory(void* block, u32 size) {
    if (block == nullptr || size == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    // Only the exact start and size that osShareMemory returned match a guarded slot; any other
    // pair is reported as an invalid parameter.
    const u32 result = kesta::releaseMapping(block, size);
    return result == KESTA_ERR_INVALID_HANDLE ? RESULT_INVALID_PARAMETER : result;
}

u32 osRemoveSharedMemory(const char* name) {
    if (!kesta::validObjectName(name)) {
        return RESULT_INVALID_PARAMETER;
    }
    return kesta::removeSharedObject(kesta::objectFileName("", name));
}

u32 osRemoveUnusableSharedMemory(const char* name, u32 size, u32* outRemoved) {
    if (outRemoved == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    *outRemoved = 0;
    if (!kesta::validObjectName(name) || size == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    // With no content check, an object counts as usable when its owner, mode, size and pages fit;
    // only an unlinked one sets *outRemoved.
    return kesta::removeUnusableObject(kesta::objectFileName("", name), size, nullptr, outRemoved);
}

u32 osCheckSharedMemory(void* block, u32 size, u32* outCut) {
    if (block == nullptr || size == 0 || outCut == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    *outCut = 0;
    // *outCut becomes 1 when the object was cut short or lost pages; KESTA_ERR_ALTERED means it
    // was restored.
    return kesta::checkMapping(block, size, outCut);
}
