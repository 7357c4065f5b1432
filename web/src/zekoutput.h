// Output globals of SonveyZekSupport, set by the request intake.
#pragma once
#include <cstdio>

#include "qxtypes.h"

// Receives the usage text and the import and export handlers' messages: standard error at start,
// standard output from the first web request on.
extern FILE* pOutputStream;
// 1 from the first web request on (nothing clears it): usage lines get the "<p> " prefix,
// ParseCommand echoes the file name and a normal end writes " <p> done".
extern u8 bCGIApp;

// Writes text to out with "&", "<" and ">" written as HTML entities (for names from an archive).
void PrintHtmlEscaped(FILE* out, const char* text);
