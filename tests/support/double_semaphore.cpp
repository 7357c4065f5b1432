// Named-semaphore double: held or free, owned by a thread; never waits. A request for a semaphore
// that another holds answers RESULT_WAIT_TIMEOUT at once, a second request by the holder
// RESULT_WAIT_FAILED, as the real layer's does.
#include "double_state.h"

using qxdouble::detail::args;
using qxdouble::detail::enter;
using qxdouble::detail::lock;
using qxdouble::detail::Semaphore;
using qxdouble::detail::state;

namespace {

// The open semaphore with this id, or null (lock held).
Semaphore* findId(u32 id) {
    // Id 0 marks a semaphore closed by osCleanUpSemaphore, so a stale 0 never matches an entry.
    if (id == 0) {
        return nullptr;
    }
    // This is a linear search by id across all names. Ids come from one counter, so at most one
    // open entry matches.
    for (auto& s : state().semaphores) {
        if (s.second.id == id) {
            return &s.second;
        }
    }
    return nullptr;
}

}  // namespace

namespace qxdouble {

bool semaphoreHeld(const std::string& name) {
    std::lock_guard<std::mutex> g(lock());
    auto it = state().semaphores.find(name);
    // This is true for a hold by any thread of this process and for a hold made by
    // holdSemaphoreElsewhere.
    return it != state().semaphores.end() && it->second.held;
}

void holdSemaphoreElsewhere(const std::string& name, bool held) {
    std::lock_guard<std::mutex> g(lock());
    // operator[] may create an entry here with id 0 and exists false, which osCreateSemaphore can
    // later open.
    Semaphore& s = state().semaphores[name];
    s.held = held;
    s.heldElsewhere = held;
    // The holder is cleared so that a release from this process answers KESTA_ERR_NOT_OWNER.
    s.holder = std::thread::id();
}

bool semaphoreExists(const std::string& name) {
    std::lock_guard<std::mutex> g(lock());
    auto it = state().semaphores.find(name);
    return it != state().semaphores.end() && it->second.exists;
}

void setSemaphoreUnusable(const std::string& name) {
    std::lock_guard<std::mutex> g(lock());
    Semaphore& s = state().semaphores[name];
    s.exists = true;
    // This only changes the outcome of a create made while the semaphore is closed (id 0). An open
    // one keeps its id and keeps working.
    s.unusable = true;
}

uint32_t semaphoreId(const std::string& name) {
    std::lock_guard<std::mutex> g(lock());
    auto it = state().semaphores.find(name);
    return it == state().semaphores.end() ? 0 : it->second.id;
}

}  // namespace qxdouble

u32 osCreateSemaphore(const char* name, u32 initial, u32* outId) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osCreateSemaphore", args(name, initial), &forced)) {
        if (outId) {
            *outId = 0;
        }
        return forced;
    }
    // Only an initial count of 0 is accepted. On any refusal *outId is zeroed when it is given.
    if (!name || !outId || initial != 0) {
        if (outId) {
            *outId = 0;
        }
        return RESULT_INVALID_PARAMETER;
    }
    Semaphore& s = state().semaphores[name];
    if (s.id == 0 && s.unusable) {
        *outId = 0;
        return KESTA_ERR_BAD_LENGTH;
    }
    // A create of an already open name returns its existing id. Reopening after osCleanUpSemaphore
    // draws a new id, so old ids stop resolving.
    if (s.id == 0) {
        s.id = state().nextSemaphoreId++;
    }
    s.exists = true;
    *outId = s.id;
    return RESULT_SUCCESS;
}

u32 osRequestSemaphore(u32 id, u32 waitMs) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    bool forcedResult = enter("osRequestSemaphore", args(id, waitMs), &forced);
    // The lookup happens before the forced-result branch, so a forced RESULT_ABANDONED can still
    // hand over a semaphore that exists.
    Semaphore* s = findId(id);
    if (forcedResult) {
        // A forced RESULT_ABANDONED still hands the semaphore over, as the real one does.
        if (forced == RESULT_ABANDONED && s) {
            s->held = true;
            s->heldElsewhere = false;
            s->holder = std::this_thread::get_id();
        }
        return forced;
    }
    if (!s) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    // The holder check must come before the plain held check. Otherwise a repeat request by the
    // holder would answer RESULT_WAIT_TIMEOUT. waitMs is only recorded; nothing ever waits.
    if (s->held && !s->heldElsewhere && s->holder == std::this_thread::get_id()) {
        return RESULT_WAIT_FAILED;   // as the real one: a second request by the holder fails
    }
    if (s->held) {
        return RESULT_WAIT_TIMEOUT;
    }
    s->held = true;
    s->heldElsewhere = false;
    s->holder = std::this_thread::get_id();
    return RESULT_SUCCESS;
}

u32 osReleaseSemaphore(u32 id) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osReleaseSemaphore", args(id), &forced)) {
        return forced;
    }
    Semaphore* s = findId(id);
    if (!s) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    // Releasing a semaphore held elsewhere, held by another thread, or not held at all answers
    // KESTA_ERR_NOT_OWNER, and the state is left as it was.
    if (!s->held || s->heldElsewhere || s->holder != std::this_thread::get_id()) {
        return KESTA_ERR_NOT_OWNER;
    }
    s->held = false;
    s->holder = std::thread::id();
    return RESULT_SUCCESS;
}

u32 osCleanUpSemaphore(const char* name) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osCleanUpSemaphore", args(name), &forced)) {
        return forced;
    }
    if (!name) {
        return RESULT_INVALID_PARAMETER;
    }
    auto it = state().semaphores.find(name);
    // A closed entry (id 0) counts as not found, so a second cleanup of the same name fails.
    if (it == state().semaphores.end() || it->second.id == 0) {
        return KESTA_ERR_NOT_FOUND;
    }
    Semaphore& s = it->second;
    const bool heldHere = s.held && !s.heldElsewhere;
    if (heldHere && s.holder != std::this_thread::get_id()) {
        return KESTA_ERR_NOT_OWNER;   // another thread of this process holds it
    }
    // As the real one: closing lets go of a semaphore the caller holds.
    if (heldHere) {
        s.held = false;
        s.holder = std::thread::id();
    }
    // The entry stays in the map and its exists flag is kept. Only this process's handle is
    // dropped.
    s.id = 0;
    return RESULT_SUCCESS;
}

u32 osRemoveSemaphore(const char* name) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osRemoveSemaphore", args(name), &forced)) {
        return forced;
    }
    if (!name) {
        return RESULT_INVALID_PARAMETER;
    }
    auto it = state().semaphores.find(name);
    // This check depends on exists, not on id, so a closed semaphore can still be removed, and an
    // open one keeps its id after removal.
    if (it == state().semaphores.end() || !it->second.exists) {
        return KESTA_ERR_NOT_FOUND;
    }
    // The name goes; this process keeps the one it has open.
    it->second.exists = false;
    it->second.unusable = false;
    return RESULT_SUCCESS;
}

u32 osRemoveUnusableSemaphore(const char* name, u32* outRemoved) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    // *outRemoved is zeroed before the forced check, so it reads 0 even when a failure is forced.
    if (outRemoved) {
        *outRemoved = 0;
    }
    if (enter("osRemoveUnusableSemaphore", args(name), &forced)) {
        return forced;
    }
    if (!name || !outRemoved) {
        return RESULT_INVALID_PARAMETER;
    }
    auto it = state().semaphores.find(name);
    // Only a named, unusable semaphore is removed. Any other case succeeds with *outRemoved left
    // at 0.
    if (it != state().semaphores.end() && it->second.exists && it->second.unusable) {
        it->second.exists = false;
        it->second.unusable = false;
        *outRemoved = 1;
    }
    return RESULT_SUCCESS;
}
