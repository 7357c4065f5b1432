// Bounded string copy and concatenation used for every path of SonveyZekSupport.
#pragma once
#include "qxtypes.h"

// Copies src into dest, a buffer of maxlen bytes, and fills the rest of it with zero bytes.
// Returns 1 when src fitted (at most maxlen - 1 characters); otherwise dest holds the first
// maxlen - 1 characters, terminated, and the result is 0. Missing buffers or maxlen <= 0 give 0.
u8 StringCopy(char* dest, const char* src, int maxlen);

// Appends src to the terminated text in dest, a buffer of maxlen bytes. Returns 1 when both
// together are below maxlen characters; otherwise appends what fits, keeps dest terminated and
// returns 0. Missing buffers or maxlen <= 0 give 0.
u8 StringCat(char* dest, const char* src, int maxlen);
