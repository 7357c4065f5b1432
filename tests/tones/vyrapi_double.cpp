// The libvyrapi double: recorded requests, chosen results.
#include "vyrapi_double.h"

#include <map>
#include <mutex>

#include "platform_double.h"

namespace vyrdouble {
namespace {

// A forced result for one operation. `remaining` counts down to 0, after which the operation
// returns 0 again; -1 never counts down.
struct Forced {
    uint32_t result;
    int remaining;   // -1 = every call
};

// The whole double's state. reset() replaces it wholesale, which also turns notePlatformCalls back
// on and clears the hook and callback.
struct State {
    std::vector<Request> requests;
    std::map<std::string, Forced> forced;
    VyrMessageCallback callback = nullptr;
    bool open = false;
    void (*hook)(const Request&) = nullptr;
    bool notePlatformCalls = true;
};

State& state() {
    // A function-local static, so the state exists before any test or library call first touches
    // it.
    static State s;
    return s;
}

// Guards state().
std::mutex& lock() {
    static std::mutex m;
    return m;
}

// Records a request and returns the result chosen for it (0 unless set).
uint32_t record(const char* op, std::vector<uint32_t> args, const uint8_t* data = nullptr, size_t length = 0) {
    // The flag is read under the lock, but the platform call count is taken outside it. The second
    // locked section records the request and picks the result; another thread may change the state
    // in between.
    bool note = false;
    {
        std::lock_guard<std::mutex> guard(lock());
        note = state().notePlatformCalls;
    }
    Request r{op, std::move(args), {}, note ? qxdouble::calls().size() : 0};
    if (data != nullptr) {
        r.data.assign(data, data + length);
    }
    uint32_t result = 0;
    void (*hook)(const Request&) = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock());
        State& s = state();
        s.requests.push_back(r);
        auto it = s.forced.find(op);
        // With setResult(op, 5, 2), the first two calls return 5 and bring `remaining` to 0; the
        // third finds 0 and returns 0.
        if (it != s.forced.end() && it->second.remaining != 0) {
            result = it->second.result;
            if (it->second.remaining > 0) {
                it->second.remaining--;
            }
        }
        hook = s.hook;
    }
    // The hook was copied under the lock and runs after it is released. It may therefore block, as
    // a test's hook does while it waits, or make further requests without deadlocking on lock().
    if (hook != nullptr) {
        hook(r);
    }
    return result;
}

}  // namespace

void reset() {
    std::lock_guard<std::mutex> guard(lock());
    state() = State{};
}

std::vector<Request> requests() {
    std::lock_guard<std::mutex> guard(lock());
    return state().requests;
}

std::vector<Request> requestsOf(const std::string& op) {
    std::lock_guard<std::mutex> guard(lock());
    std::vector<Request> out;
    for (const Request& r : state().requests) {
        if (r.op == op) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<std::string> ops() {
    std::lock_guard<std::mutex> guard(lock());
    std::vector<std::string> out;
    for (const Request& r : state().requests) {
        out.push_back(r.op);
    }
    return out;
}

void setResult(const std::string& op, uint32_t result, int times) {
    std::lock_guard<std::mutex> guard(lock());
    // Replaces any earlier forcing of the same operation.
    state().forced[op] = Forced{result, times};
}

VyrMessageCallback callback() {
    std::lock_guard<std::mutex> guard(lock());
    return state().callback;
}

bool connectionOpen() {
    std::lock_guard<std::mutex> guard(lock());
    return state().open;
}

void notePlatformCalls(bool on) {
    std::lock_guard<std::mutex> guard(lock());
    state().notePlatformCalls = on;
}

void onRequest(void (*fn)(const Request& request)) {
    std::lock_guard<std::mutex> guard(lock());
    state().hook = fn;
}

}  // namespace vyrdouble

using vyrdouble::record;

u32 VyrConnectionOpen(u32 reserved, VyrMessageCallback callback) {
    const u32 result = record("VyrConnectionOpen", {reserved});
    // Only a successful open keeps the callback and marks the connection open; a forced failure
    // leaves the previous callback in place.
    if (result == 0) {
        std::lock_guard<std::mutex> guard(vyrdouble::lock());
        vyrdouble::state().callback = callback;
        vyrdouble::state().open = true;
    }
    return result;
}

u32 VyrConnectionClose(void) {
    const u32 result = record("VyrConnectionClose", {});
    // A forced failure of the close leaves the connection marked open.
    if (result == 0) {
        std::lock_guard<std::mutex> guard(vyrdouble::lock());
        vyrdouble::state().open = false;
    }
    return result;
}

u32 VyrConnectionDeadlineSet(u32 milliseconds) { return record("VyrConnectionDeadlineSet", {milliseconds}); }

u32 VyrConfigurationQuery(u32 context) { return record("VyrConfigurationQuery", {context}); }

u32 VyrSignalingChannelOpen(u32 context, u32 reserved) {
    return record("VyrSignalingChannelOpen", {context, reserved});
}

u32 VyrClientAddressAssign(u32 context) { return record("VyrClientAddressAssign", {context}); }

u32 VyrSignalingChannelConfigure(u32 context, u16 sigChannel, const u8* filter) {
    // A null filter still records the request, with empty data; otherwise VYR_FILTER_BYTES are
    // copied.
    return record("VyrSignalingChannelConfigure", {context, sigChannel}, filter, filter ? size_t{VYR_FILTER_BYTES} : size_t{0});
}

u32 VyrSignalingChannelDataSend(u32 context, u16 sigChannel, const u8* frame, u16 length) {
    // The length is recorded both as an argument and as the size of the copied frame.
    return record("VyrSignalingChannelDataSend", {context, sigChannel, length}, frame, frame ? length : 0);
}

u32 VyrMediaChannelOpen(u32 context, u32 type, u32 reserved) {
    return record("VyrMediaChannelOpen", {context, type, reserved});
}

u32 VyrMediaChannelQuery(u32 context, u16 mediaChannel) {
    return record("VyrMediaChannelQuery", {context, mediaChannel});
}

u32 VyrMediaChannelConfigure(u32 context, u16 mediaChannel, const u8* block, u32 reserved, u32 mask) {
    // The block is copied at VYR_MEDIA_CONFIG_BYTES; `reserved` and `mask` are kept as arguments.
    return record("VyrMediaChannelConfigure", {context, mediaChannel, reserved, mask}, block,
                  block ? size_t{VYR_MEDIA_CONFIG_BYTES} : size_t{0});
}
