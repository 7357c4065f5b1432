// Registry access of the control library: numbers, texts and the unused write.
#include <cstring>

#include "api_internal.h"
#include "qxushared/qxushared.h"

namespace {

// What the registry is asked for at most: 255 bytes, into a buffer with room for one more.
constexpr u32 REG_STRING_LEN = 255;

}  // namespace

u32 regReadDword(const char* key, const char* valueName, u32* out) {
    if (key == nullptr || valueName == nullptr || out == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    u32 value = 0;
    if (QxuGetRegEntryInt(nullptr, key, valueName, &value) != RESULT_SUCCESS) {
        return RESULT_INVALID_PARAMETER;
    }
    *out = value;
    return RESULT_SUCCESS;
}

u32 regReadDwordInRange(const char* key, const char* valueName, u32 low, u32 high, u32* out) {
    if (key == nullptr || valueName == nullptr || out == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    u32 value = 0;
    if (QxuGetRegEntryIntInRange(nullptr, key, valueName, low, high, &value) != RESULT_SUCCESS) {
        return RESULT_INVALID_PARAMETER;
    }
    *out = value;
    return RESULT_SUCCESS;
}

u32 regReadString(const char* key, const char* valueName, char* dest, u32 destSize) {
    if (key == nullptr || valueName == nullptr || dest == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    char text[REG_STRING_LEN + 1] = {};
    const u32 result = QxuGetRegEntryString(nullptr, key, valueName, text, REG_STRING_LEN);
    if (result != RESULT_SUCCESS) {
        return result;
    }
    if (destSize < REG_STRING_LEN) {
        return RESULT_BUFFER_TOO_SMALL;
    }
    text[REG_STRING_LEN] = '\0';
    std::memcpy(dest, text, std::strlen(text) + 1);
    return RESULT_SUCCESS;
}

u32 regWriteDword(const char* key, const char* valueName, u32 value) {
    if (key == nullptr || valueName == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    return QxuSetRegEntryInt(nullptr, key, valueName, value);
}
