/*
 * Bounded copy and append into fixed buffers; each returns 0 when the text was cut short, so
 * callers can refuse an overlong path.
 */
#include "zekstring.h"

#include <cstring>

u8 StringCopy(char* dest, const char* src, int maxlen)
{
    if (dest == nullptr || src == nullptr || maxlen <= 0) {
        return 0;
    }
    const size_t size = static_cast<size_t>(maxlen);
    dest[size - 1] = '\0';
    size_t i = 0;
    for (; i < size && src[i] != '\0'; ++i) {
        dest[i] = src[i];
    }
    for (size_t j = i; j < size; ++j) {
        dest[j] = '\0';
    }
    // A non-zero last byte means src filled the whole buffer: maxlen 4 with "abcd" copies 'd' into
    // dest[3], so it is cut and gives 0.
    if (dest[size - 1] != '\0') {
        dest[size - 1] = '\0';
        return 0;
    }
    return 1;
}

u8 StringCat(char* dest, const char* src, int maxlen)
{
    if (dest == nullptr || src == nullptr || maxlen <= 0) {
        return 0;
    }
    const size_t size = static_cast<size_t>(maxlen);
    const size_t destLen = strnlen(dest, size);
    if (destLen >= size) {  // not terminated within the buffer
        dest[size - 1] = '\0';
        return 0;
    }
    const size_t srcLen = strlen(src);
    if (destLen + srcLen < size) {
        memcpy(dest + destLen, src, srcLen + 1);
        return 1;
    }
    // With size 8, dest "abcde" and src "xyz" (5+3 is not below 8), room is 2, giving "abcdexy".
    const size_t room = size - destLen - 1;
    memcpy(dest + destLen, src, room);
    dest[destLen + room] = '\0';
    return 0;
}
