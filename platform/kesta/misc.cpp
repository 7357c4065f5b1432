// Sleep and bounded string copy.
#include <time.h>

#include <cerrno>
#include <cstring>

#include "kesta_internal.h"

u32 osSleep(u32 ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest back into `left`, so after a signal (EINTR) the loop
    // sleeps only the time still due; any other error ends the sleep.
    while (nanosleep(&left, &left) != 0) {
        if (errno != EINTR) {
            return kesta::resultFromErrno(errno);
        }
    }
    return RESULT_SUCCESS;
}

u32 osLStrCpyn(char* dst, const char* src, u32 size) {
    if (dst == nullptr || src == nullptr || size == 0) {
        return RESULT_INVALID_PARAMETER;
    }
    // At most size - 1 bytes, so the terminator always fits; a longer src is cut.
    size_t length = strnlen(src, size - 1);
    memmove(dst, src, length);
    dst[length] = '\0';
    return RESULT_SUCCESS;
}
