// Decoding of web requests: the POST body's character rule, the cutting of a body into requests
// and the splitting of a "cmd=" request into words.
#pragma once
#include "qxtypes.h"

// Request prefixes.
inline constexpr char strCreateDirCommand[] = "createdir=1";
inline constexpr char strListDirCommand[] = "listdir=";
inline constexpr char strCleanUpDirCommand[] = "cleanup=";
inline constexpr char strCommandPrefix[] = "cmd=";

enum {
    ZEK_MAX_ARGS = 10,          // words of one "cmd=" request
    ZEK_MAX_CMD_LENGTH = 250,   // a request text, "cmd=" included, must be shorter than this
    ZEK_MAX_POST_LENGTH = 65536 // a POST body must be shorter than this (unmangle's index is 16 bits)
};

// Decodes the first len bytes of str in place: "*" to ",", "@" to ":", "-" to "/", each of them
// arming the next "+", which becomes ";" (armed, also at the start) or "=" (otherwise). Other
// bytes, zero bytes included, stay. len outside 0..65535 or a missing str decodes nothing.
void unmangle(char* str, int len);

// Cuts the next request out of body (length len) from *position: the next ";" before len is
// replaced by a terminator and *position moves past it, or *position moves to len. Returns the
// request's first byte, or nullptr when the arguments are invalid or *position is not below len.
char* CutRequest(char* body, int len, int* position);

// Result of splitting a "cmd=" request.
enum SplitResult {
    SPLIT_OK = 0,
    SPLIT_TOO_MANY_WORDS = 1,  // the request would have an eleventh word
};

// Copies text (the request after "cmd=", at most 245 characters are taken) into cmdString, a
// buffer of ZEK_MAX_CMD_LENGTH bytes, and splits the copy in place at ",": each "," followed by
// another character begins a new word, a "," at the very end none. Stores up to ZEK_MAX_ARGS word
// pointers in words and their number in *count. An empty text has no words.
SplitResult SplitCommandWords(const char* text, char* cmdString, char* words[], int* count);
