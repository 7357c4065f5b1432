#include "zekoutput.h"

FILE* pOutputStream = stderr;
u8 bCGIApp = 0;

void PrintHtmlEscaped(FILE* out, const char* text)
{
    if (out == nullptr || text == nullptr) {
        return;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
        case '&': fputs("&amp;", out); break;
        case '<': fputs("&lt;", out); break;
        case '>': fputs("&gt;", out); break;
        default: fputc(*p, out); break;
        }
    }
}
