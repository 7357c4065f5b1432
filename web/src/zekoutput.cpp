/*
 * Holds the message stream and web-run flag; HtmlEscaped rewrites outside text, OutsideText
 * applies it only when bCGIApp is set, and PrintHtmlEscaped writes it to a stream.
 */
#include "zekoutput.h"

FILE* pOutputStream = stderr;
u8 bCGIApp = 0;

std::string HtmlEscaped(const char* text)
{
    std::string escaped;
    if (text == nullptr) {
        return escaped;
    }
    // Each character is copied or replaced in turn, e.g. "a<b" gives "a&lt;b".
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += *p; break;
        }
    }
    return escaped;
}

std::string OutsideText(const char* text)
{
    return bCGIApp ? HtmlEscaped(text) : std::string(text != nullptr ? text : "");
}

void PrintHtmlEscaped(FILE* out, const char* text)
{
    if (out != nullptr) {
        fputs(HtmlEscaped(text).c_str(), out);
    }
}
