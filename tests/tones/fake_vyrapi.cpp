// The fake libvyrapi: recorded requests, chosen results.
#include "fake_vyrapi.h"

#include <map>

#include "platform_double.h"

namespace fakevyr {
namespace {

// One programmed outcome for an operation name: the result to return and how many more calls get
// it. A count of 0 means the entry is used up, and calls fall back to returning 0.
struct Forced {
    uint32_t result;
    int remaining;   // -1 = every call
};

// Every exported call and every query function share this one function-local static, so recorded
// requests and forced results persist across calls until reset() replaces the whole object.
struct State {
    std::vector<Request> requests;
    std::map<std::string, Forced> forced;
    VyrMessageCallback callback = nullptr;
    bool open = false;
    void (*hook)(const Request&) = nullptr;
};

State& state() {
    static State s;
    return s;
}

// Records a request and returns the result chosen for it (0 unless set).
uint32_t record(const char* op, std::vector<uint32_t> args, const uint8_t* data = nullptr, size_t length = 0) {
    State& s = state();
    // The last field is the number of calls the platform double has recorded so far. A test can
    // use it to place a library request relative to platform calls.
    Request r{op, std::move(args), {}, qxdouble::calls().size()};
    if (data != nullptr) {
        r.data.assign(data, data + length);
    }
    // The request is stored before the forced result is looked up, so it is recorded even when the
    // call is made to fail.
    s.requests.push_back(r);
    uint32_t result = 0;
    auto it = s.forced.find(op);
    // Negative counts are never decremented, so -1 forces the result on every call. For example,
    // setResult("X", 5, 2) makes the calls return 5, then 5, then 0 from the third call on.
    if (it != s.forced.end() && it->second.remaining != 0) {
        result = it->second.result;
        if (it->second.remaining > 0) {
            it->second.remaining--;
        }
    }
    // The hook runs after the push, so it already sees the request in requests().
    if (s.hook != nullptr) {
        s.hook(r);
    }
    return result;
}

}  // namespace

// Assigning a fresh State clears the requests, the forced results, the callback, the open flag and
// the hook all together.
void reset() { state() = State{}; }

const std::vector<Request>& requests() { return state().requests; }

std::vector<Request> requestsOf(const std::string& op) {
    std::vector<Request> out;
    for (const Request& r : state().requests) {
        if (r.op == op) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const Request& r : state().requests) {
        out.push_back(r.op);
    }
    return out;
}

// Any earlier setting for the same op is replaced, and its count starts again.
void setResult(const std::string& op, uint32_t result, int times) { state().forced[op] = Forced{result, times}; }

VyrMessageCallback callback() { return state().callback; }

bool connectionOpen() { return state().open; }

void onRequest(void (*fn)(const Request& request)) { state().hook = fn; }

}  // namespace fakevyr

using fakevyr::record;

u32 VyrConnectionOpen(u32 reserved, VyrMessageCallback callback) {
    const u32 result = record("VyrConnectionOpen", {reserved});
    // Only a zero result stores the callback and marks the connection open. A forced failure keeps
    // the previous callback and the previous open flag.
    if (result == 0) {
        fakevyr::state().callback = callback;
        fakevyr::state().open = true;
    }
    return result;
}

u32 VyrConnectionClose(void) {
    const u32 result = record("VyrConnectionClose", {});
    // A forced failure leaves the connection marked open.
    if (result == 0) {
        fakevyr::state().open = false;
    }
    return result;
}

u32 VyrConfigurationQuery(u32 context) { return record("VyrConfigurationQuery", {context}); }

u32 VyrSignalingChannelOpen(u32 context, u32 reserved) {
    return record("VyrSignalingChannelOpen", {context, reserved});
}

u32 VyrClientAddressAssign(u32 context) { return record("VyrClientAddressAssign", {context}); }

u32 VyrSignalingChannelConfigure(u32 context, u16 sigChannel, const u8* filter) {
    // The byte count comes from VYR_FILTER_BYTES, not from the caller. A null filter records no
    // data but still records the arguments.
    return record("VyrSignalingChannelConfigure", {context, sigChannel}, filter, filter ? size_t{VYR_FILTER_BYTES} : size_t{0});
}

u32 VyrSignalingChannelDataSend(u32 context, u16 sigChannel, const u8* frame, u16 length) {
    // length is recorded twice: as an argument, and as the number of bytes copied from frame.
    return record("VyrSignalingChannelDataSend", {context, sigChannel, length}, frame, frame ? length : 0);
}

u32 VyrMediaChannelOpen(u32 context, u32 type, u32 reserved) {
    return record("VyrMediaChannelOpen", {context, type, reserved});
}

u32 VyrMediaChannelQuery(u32 context, u16 mediaChannel) {
    return record("VyrMediaChannelQuery", {context, mediaChannel});
}

u32 VyrMediaChannelConfigure(u32 context, u16 mediaChannel, const u8* block, u32 reserved, u32 mask) {
    // A non-null block is always copied as VYR_MEDIA_CONFIG_BYTES bytes, which the tests then
    // compare byte by byte.
    return record("VyrMediaChannelConfigure", {context, mediaChannel, reserved, mask}, block,
                  block ? size_t{VYR_MEDIA_CONFIG_BYTES} : size_t{0});
}
