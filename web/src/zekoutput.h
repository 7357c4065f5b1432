// Output globals of SonveyZekSupport, set by the request intake, and how outside text enters the
// answer.
#pragma once
#include <cstdio>
#include <string>

#include "qxtypes.h"

// Receives the usage text and the import and export handlers' messages: standard error at start,
// standard output from the first web request on.
extern FILE* pOutputStream;
// 1 from the first web request on (nothing clears it): usage lines get the "<p> " prefix,
// ParseCommand echoes the file name and a normal end writes " <p> done".
extern u8 bCGIApp;

// The header lines of every web answer and the blank line after them. The answer is the
// program's own markup around escaped text: nothing in it may run a script or load anything, and
// no browser may take it for anything but HTML.
inline constexpr char strResponseHeader[] =
    "Content-type: text/html\r\n"
    "Content-Security-Policy: default-src 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "\r\n";

// text with "&", "<", ">" and "\"" written as HTML entities: the one way in which a text from the
// request, the file system or a child enters the answer. A missing text gives "".
std::string HtmlEscaped(const char* text);

// An outside text as the program's messages show it: HtmlEscaped in a web run (bCGIApp is 1),
// unchanged in a shell.
std::string OutsideText(const char* text);

// Writes HtmlEscaped(text) to out.
void PrintHtmlEscaped(FILE* out, const char* text);
