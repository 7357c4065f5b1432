// Recorded calls, forced failures and the reset of the test doubles.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "double_state.h"

namespace qxdouble {
namespace detail {

// Function-local statics are built on first use, so every double shares one mutex and one State,
// whichever file calls first.
std::mutex& lock() {
    static std::mutex m;
    return m;
}

std::condition_variable& tickEnded() {
    static std::condition_variable c;
    return c;
}

State& state() {
    static State s;
    return s;
}

// Records the call, then reports a forced failure if op has one with remaining not zero. A
// remaining of -1 fails forever, and a positive count counts down: after failOp("osReadFile", 5,
// 2), two calls return 5 and the third runs normally. Callers hold the lock.
bool enter(const char* op, std::string a, u32* result) {
    State& s = state();
    s.calls.push_back(Call{op, std::move(a)});
    // callThreads stays parallel to calls, index for index, so callsOnThread can pair them and
    // clearCalls must clear both.
    s.callThreads.push_back(std::this_thread::get_id());
    auto it = s.failures.find(op);
    if (it == s.failures.end() || it->second.remaining == 0) {
        return false;
    }
    *result = it->second.result;
    if (it->second.remaining > 0) {
        it->second.remaining--;
    }
    return true;
}

// Drops one leading backslash, joins with a backslash and lowercases the result, so keys match
// whatever their case: "\Soft\X" and "Name" give "soft\x\name".
std::string regKey(const std::string& key, const std::string& name) {
    std::string k = key;
    if (!k.empty() && k[0] == '\\') {
        k.erase(0, 1);
    }
    std::string out = k + "\\" + name;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace detail

using detail::lock;
using detail::state;

// Replaces the whole state, including failures, files and hooks, then seeds the one host address
// every test starts with.
void reset() {
    std::lock_guard<std::mutex> g(lock());
    state() = detail::State{};
    state().hostAddresses["qxhost"] = htonl(0xC0A8010Au);   // 192.168.1.10
}

const std::vector<Call>& calls() {
    std::lock_guard<std::mutex> g(lock());
    return state().calls;
}

std::vector<Call> callsOnThread(std::thread::id thread) {
    std::lock_guard<std::mutex> g(lock());
    std::vector<Call> out;
    for (size_t i = 0; i < state().calls.size(); i++) {
        if (state().callThreads[i] == thread) {
            out.push_back(state().calls[i]);
        }
    }
    return out;
}

std::vector<Call> callsOf(const std::string& op) {
    std::lock_guard<std::mutex> g(lock());
    std::vector<Call> out;
    for (const Call& c : state().calls) {
        if (c.op == op) {
            out.push_back(c);
        }
    }
    return out;
}

size_t countOf(const std::string& op) {
    std::lock_guard<std::mutex> g(lock());
    return std::count_if(state().calls.begin(), state().calls.end(),
                         [&](const Call& c) { return c.op == op; });
}

void clearCalls() {
    std::lock_guard<std::mutex> g(lock());
    state().calls.clear();
    state().callThreads.clear();
}

void failOp(const std::string& op, uint32_t result, int times) {
    std::lock_guard<std::mutex> g(lock());
    // Any negative count becomes -1, meaning every call fails. A count of 0 sets no failure, since
    // enter skips an entry whose remaining is 0.
    state().failures[op] = detail::Failure{result, times < 0 ? -1 : times};
}

void shareMemoryGivesNull(bool on) {
    std::lock_guard<std::mutex> g(lock());
    state().shmGivesNull = on;
}

void clearFailures() {
    std::lock_guard<std::mutex> g(lock());
    state().failures.clear();
}

}  // namespace qxdouble
