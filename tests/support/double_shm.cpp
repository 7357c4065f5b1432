// Shared-memory double: blocks in process memory, by name; another size is refused.
#include <algorithm>

#include "double_state.h"

using qxdouble::detail::args;
using qxdouble::detail::enter;
using qxdouble::detail::lock;
using qxdouble::detail::ShmBlock;
using qxdouble::detail::state;

namespace {

// The named block that still has its name, or null (lock held).
std::shared_ptr<ShmBlock> findNamed(const std::string& name) {
    // Removed blocks are skipped, so a fresh block may take a name while an old mapped block with
    // the same name lives on.
    for (auto& b : state().shm) {
        if (!b->removed && b->name == name) {
            return b;
        }
    }
    return nullptr;
}

// Frees blocks that have neither a name nor a mapping (lock held).
void dropUnused() {
    auto& v = state().shm;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [](const std::shared_ptr<ShmBlock>& b) {
                               // Only a block that has lost its name and has no mapping left is
                               // erased. A shared_ptr obtained earlier keeps its memory alive
                               // until released.
                               return b->removed && b->mappings <= 0;
                           }),
            v.end());
}

}  // namespace

namespace qxdouble {

void* sharedMemory(const std::string& name) {
    std::lock_guard<std::mutex> g(lock());
    auto b = findNamed(name);
    // The pointer is valid only while the block exists. It dangles once removal and the last unmap
    // have dropped it.
    return b ? b->bytes.get() : nullptr;
}

bool sharedMemoryExists(const std::string& name) {
    std::lock_guard<std::mutex> g(lock());
    return findNamed(name) != nullptr;
}

int sharedMemoryMappings(const std::string& name) {
    std::lock_guard<std::mutex> g(lock());
    auto b = findNamed(name);
    return b ? b->mappings : 0;
}

void alterSharedMemory(const std::string& name, bool cut) {
    std::lock_guard<std::mutex> g(lock());
    auto b = findNamed(name);
    if (b) {
        b->altered = true;
        // The cut flag stays set once set, until the next osCheckSharedMemory reports it. Zeroing
        // the bytes lets a test see that the content was lost.
        b->cut = b->cut || cut;
        if (cut) {
            std::fill(b->bytes.get(), b->bytes.get() + b->size, 0);
        }
    }
}

void onCheckSharedMemory(void (*fn)()) {
    std::lock_guard<std::mutex> g(lock());
    state().checkHook = fn;
}

}  // namespace qxdouble

u32 osShareMemory(const char* name, u32 size, void** out) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osShareMemory", args(name, size), &forced)) {
        if (out) {
            *out = nullptr;
        }
        return forced;
    }
    if (!name || !out || size == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    auto b = findNamed(name);
    // A name reused with a different size is refused, and the existing block and its mappings are
    // unchanged.
    if (b && b->size != size) {
        *out = nullptr;
        return KESTA_ERR_BAD_LENGTH;
    }
    if (!b) {
        b = std::make_shared<ShmBlock>();
        b->name = name;
        b->size = size;
        // The trailing () value-initialises the array, so a new block starts as all zero bytes.
        b->bytes.reset(new u8[size]());
        b->mappings = 0;
        b->removed = false;
        state().shm.push_back(b);
    }
    // A null pointer stands for a mapping that did not happen: nothing to unmap.
    if (state().shmGivesNull) {
        *out = nullptr;
        return RESULT_SUCCESS;
    }
    b->mappings++;
    *out = b->bytes.get();
    return RESULT_SUCCESS;
}

u32 osUnshareMemory(void* block, u32 size) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osUnshareMemory", args(size), &forced)) {
        return forced;
    }
    for (auto& b : state().shm) {
        // Only a block with a live mapping matches, and the size must equal the size it was
        // created with. The last unmap of a removed block frees its memory.
        if (b->bytes.get() == block && b->mappings > 0) {
            if (b->size != size) {
                return RESULT_INVALID_PARAMETER;
            }
            b->mappings--;
            dropUnused();
            return RESULT_SUCCESS;
        }
    }
    return RESULT_INVALID_PARAMETER;
}

u32 osRemoveSharedMemory(const char* name) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osRemoveSharedMemory", args(name), &forced)) {
        return forced;
    }
    if (!name) {
        return RESULT_INVALID_PARAMETER;
    }
    auto b = findNamed(name);
    if (!b) {
        return KESTA_ERR_NOT_FOUND;
    }
    // The name goes at once, but the memory stays while mappings remain. A later osShareMemory of
    // the name makes a new zeroed block.
    b->removed = true;
    dropUnused();
    return RESULT_SUCCESS;
}

u32 osRemoveUnusableSharedMemory(const char* name, u32 size, u32* outRemoved) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (outRemoved) {
        *outRemoved = 0;
    }
    if (enter("osRemoveUnusableSharedMemory", args(name, size), &forced)) {
        return forced;
    }
    if (!name || !outRemoved || size == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    auto b = findNamed(name);
    // Only a size mismatch counts as unusable. A block of matching size is kept, and *outRemoved
    // stays 0.
    if (b && b->size != size) {
        b->removed = true;
        dropUnused();
        *outRemoved = 1;
    }
    return RESULT_SUCCESS;
}

u32 osCheckSharedMemory(void* block, u32 size, u32* outCut) {
    // The hook runs first with the lock released, so it can call alterSharedMemory and have this
    // very check report the change.
    void (*hook)() = nullptr;
    {
        std::lock_guard<std::mutex> g(lock());
        hook = state().checkHook;
    }
    if (hook) {
        hook();
    }
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (outCut) {
        *outCut = 0;
    }
    if (enter("osCheckSharedMemory", args(size), &forced)) {
        return forced;
    }
    if (!outCut) {
        return RESULT_INVALID_PARAMETER;
    }
    for (auto& b : state().shm) {
        // A match needs the same pointer, a live mapping and the same size. Any other combination
        // answers RESULT_INVALID_PARAMETER.
        if (b->bytes.get() == block && b->mappings > 0 && b->size == size) {
            const bool altered = b->altered;
            *outCut = b->cut ? 1 : 0;
            // Both flags are cleared after being read. A second check after one alteration returns
            // RESULT_SUCCESS with *outCut 0.
            b->altered = false;
            b->cut = false;
            return altered ? static_cast<u32>(KESTA_ERR_ALTERED) : static_cast<u32>(RESULT_SUCCESS);
        }
    }
    return RESULT_INVALID_PARAMETER;
}
