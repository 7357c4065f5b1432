/*
 * Decodes POST bodies in place. unmangle maps the encoded bytes back, turning "+" into the ";" at
 * which CutRequest splits the body. CutRequest hands out one request at a time and advances a
 * position held by the caller. SplitCommandWords copies a "cmd=" request into a fixed buffer and
 * splits it at commas.
 */
#include "zekrequest.h"

#include <cstring>

#include "zekpaths.h"

void unmangle(char* str, int len)
{
    // Capping len below 65536 keeps every index within reach of the 16-bit counter.
    if (str == nullptr || len < 0 || len >= ZEK_MAX_POST_LENGTH) {
        return;
    }
    u8 bFirstSpace = 1;
    for (u16 i = 0; i < static_cast<u16>(len); ++i) {
        switch (str[i]) {
        case '*':
            str[i] = ',';
            bFirstSpace = 1;
            break;
        case '@':
            str[i] = ':';
            bFirstSpace = 1;
            break;
        case '-':
            str[i] = strSeparator[0];
            bFirstSpace = 1;
            break;
        case '+':
            // Tracing "+x+1*+y": the first "+" is armed and becomes ";", the next is unarmed and
            // becomes "=", "*" becomes "," and re-arms, so the last "+" becomes ";", giving
            // ";x=1,;y".
            str[i] = bFirstSpace ? ';' : '=';
            bFirstSpace = 0;
            break;
        default:
            break;
        }
    }
}

char* CutRequest(char* body, int len, int* position)
{
    if (body == nullptr || position == nullptr || len < 0 || *position < 0 || *position >= len) {
        return nullptr;
    }
    char* request = body + *position;
    // Only a ";" ends a request here; the last request gets no terminator from this function.
    for (int i = *position; i < len; ++i) {
        if (body[i] == ';') {
            body[i] = '\0';
            *position = i + 1;
            return request;
        }
    }
    *position = len;
    return request;
}

SplitResult SplitCommandWords(const char* text, char* cmdString, char* words[], int* count)
{
    if (count != nullptr) {
        *count = 0;
    }
    if (text == nullptr || cmdString == nullptr || words == nullptr || count == nullptr) {
        // Missing arguments give no words and still report SPLIT_OK, with *count set to zero when
        // count exists.
        return SPLIT_OK;
    }
    // 250 minus one byte for the terminator minus the 4 characters of "cmd=" leaves 245, so the
    // copy and its terminator always fit in cmdString.
    const size_t longest = ZEK_MAX_CMD_LENGTH - 1 - (sizeof(strCommandPrefix) - 1);  // 245
    const size_t length = strnlen(text, longest);
    memcpy(cmdString, text, length);
    cmdString[length] = '\0';
    if (length == 0) {
        return SPLIT_OK;
    }
    int found = 1;
    words[0] = cmdString;
    for (size_t i = 0; i < length; ++i) {
        if (cmdString[i] != ',') {
            continue;
        }
        cmdString[i] = '\0';
        // At most i+1 equals length, where the terminator sits, so this read stays inside the
        // copy. "a,b," gives two words, while ",a" gives an empty first word and then "a".
        if (cmdString[i + 1] == '\0') {
            break;  // a "," at the very end begins no word
        }
        // The tenth word was stored and its comma has just become a terminator, so *count is 10
        // when the split is refused.
        if (found == ZEK_MAX_ARGS) {
            *count = found;
            return SPLIT_TOO_MANY_WORDS;
        }
        words[found++] = cmdString + i + 1;
    }
    *count = found;
    return SPLIT_OK;
}
