// Registry double: values kept as text, read as numbers the way the real registry parses them.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "double_state.h"

using qxdouble::detail::args;
using qxdouble::detail::enter;
using qxdouble::detail::lock;
using qxdouble::detail::regKey;
using qxdouble::detail::state;

namespace {

// Decimal, 0x hexadecimal or dotted IPv4 (a.b.c.d = a<<24 | ... | d). False for anything else.
bool parseNumber(const std::string& text, u32* out) {
    // The number of dots picks the form: exactly three means dotted IPv4, and any other count goes
    // to the plain number path. There, "1.2" fails because strtoull stops at the dot.
    int dots = 0;
    for (char c : text) {
        dots += c == '.';
    }
    if (dots == 3) {
        u32 value = 0;
        const char* p = text.c_str();
        for (int i = 0; i < 4; i++) {
            char* end = nullptr;
            // strtoul would skip leading spaces and accept a sign, so each part must begin with a
            // digit. For example, "1. 2.3.4" is refused here.
            if (*p < '0' || *p > '9') {
                return false;
            }
            unsigned long part = std::strtoul(p, &end, 10);
            if (part > 255 || (i < 3 && *end != '.') || (i == 3 && *end != '\0')) {
                return false;
            }
            value = (value << 8) | static_cast<u32>(part);
            // The pointer steps over the dot only after the first three parts. After the fourth,
            // end already points at the terminator.
            p = end + (i < 3);
        }
        *out = value;
        return true;
    }
    // strtoull would accept a leading sign or space, and a minus would wrap to a large value, so
    // these are refused before it runs.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    // strtoull in base 16 accepts the 0x prefix itself. A bare "0x" (size 2) is not treated as
    // hex, so base 10 stops at 'x' and the end check refuses it.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtoull sets errno only on overflow, so errno is cleared first to avoid seeing an earlier
    // error.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    // Values wider than 32 bits are refused rather than truncated. "4294967296" fails, while
    // "0xFFFFFFFF" and "4294967295" pass.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) {
        return false;
    }
    *out = static_cast<u32>(v);
    return true;
}

}  // namespace

namespace qxdouble {

// The value is stored as decimal text, so a later read goes through parseNumber like any string
// seeded with setRegString.
void setRegInt(const std::string& key, const std::string& name, uint32_t value) {
    std::lock_guard<std::mutex> g(lock());
    state().registry[regKey(key, name)] = std::to_string(value);
}

// This replaces any value already under the same regKey, whichever setter stored it.
void setRegString(const std::string& key, const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> g(lock());
    state().registry[regKey(key, name)] = value;
}

void clearRegistry() {
    std::lock_guard<std::mutex> g(lock());
    state().registry.clear();
}

}  // namespace qxdouble

// The root argument is ignored, so every root reads from the same map. A result forced through
// enter comes back before the arguments are checked, so a test can force any result even with null
// pointers, and *out is left untouched.
u32 QxuGetRegEntryInt(const char* root, const char* keyPath, const char* valueName, u32* out) {
    (void)root;
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("QxuGetRegEntryInt", args(keyPath, valueName), &forced)) {
        return forced;
    }
    if (!keyPath || !valueName || !out) {
        return RESULT_INVALID_PARAMETER;
    }
    auto it = state().registry.find(regKey(keyPath, valueName));
    u32 value;
    // A stored value that does not parse reads as missing (QXU_ERR_NOT_FOUND), not as a separate
    // error.
    if (it == state().registry.end() || !parseNumber(it->second, &value)) {
        return QXU_ERR_NOT_FOUND;
    }
    *out = value;
    return RESULT_SUCCESS;
}

// Recorded as the QxuGetRegEntryInt it makes; a number out of range answers as the real layer does.
u32 QxuGetRegEntryIntInRange(const char* root, const char* keyPath, const char* valueName, u32 low,
                              u32 high, u32* out) {
    u32 value = 0;
    // Only one QxuGetRegEntryInt call is recorded, and nothing under this function's own name. Any
    // failure from it, forced or real, passes straight through.
    const u32 result = QxuGetRegEntryInt(root, keyPath, valueName, &value);
    if (result != RESULT_SUCCESS) {
        return result;
    }
    // The bounds are inclusive. With low 1 and high 10, a stored "0" gives RESULT_INVALID_DATA and
    // *out keeps its old value.
    if (value < low || value > high) {
        return RESULT_INVALID_DATA;
    }
    *out = value;
    return RESULT_SUCCESS;
}

u32 QxuGetRegEntryString(const char* root, const char* keyPath, const char* valueName, char* out,
                         u32 size) {
    (void)root;
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("QxuGetRegEntryString", args(keyPath, valueName, size), &forced)) {
        return forced;
    }
    // A size of zero leaves no room even for the terminator, so it is refused.
    if (!keyPath || !valueName || !out || size == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    auto it = state().registry.find(regKey(keyPath, valueName));
    if (it == state().registry.end()) {
        return QXU_ERR_NOT_FOUND;
    }
    // The terminator must fit. "abc" needs a size of at least 4; with size 3 the result is
    // RESULT_BUFFER_TOO_SMALL and out is untouched.
    if (it->second.size() + 1 > size) {
        return RESULT_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, it->second.c_str(), it->second.size() + 1);
    return RESULT_SUCCESS;
}

u32 QxuSetRegEntryInt(const char* root, const char* keyPath, const char* valueName, u32 value) {
    (void)root;
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("QxuSetRegEntryInt", args(keyPath, valueName, value), &forced)) {
        return forced;
    }
    // Writes are never stored. Without a forced result every write is denied, so tests seed values
    // through setRegInt or setRegString.
    return QXU_ERR_ACCESS_DENIED;
}
