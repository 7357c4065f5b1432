// The text of one log entry.
#include <cstdio>

#include "qxushared_internal.h"

namespace qxu {

namespace {

// Copies each byte of the text, escaping any that would break the one-line form or the plain ASCII
// of the file, so that a newline in the text cannot start a second entry.
void appendEscaped(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // Control bytes without a short escape, and 0x7F and up, become two uppercase hex
                // digits: 0xE9 gives "\xE9" (high nibble 14 picks 'E', low nibble 9 picks '9').
                if (byte < 0x20 || byte >= 0x7F) {
                    out += "\\x";
                    out += hex[byte >> 4];
                    out += hex[byte & 0x0F];
                } else {
                    out += c;
                }
        }
    }
}

}  // namespace

std::string logFormatLine(const timespec& when, std::string_view module, u8 type, u16 category,
                          u32 eventId, std::string_view text) {
    tm utc;
    time_t seconds = when.tv_sec;
    // gmtime_r is the reentrant form, since entries may be formatted on several threads at once.
    gmtime_r(&seconds, &utc);
    char head[96];
    // Milliseconds come from truncating nanoseconds: 123987654 ns gives ".123".
    snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ", utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
             when.tv_nsec / 1000000L);
    std::string line(head);
    appendEscaped(line, module);
    snprintf(head, sizeof head, " type=%u cat=%u id=0x%08X ", static_cast<unsigned>(type),
             static_cast<unsigned>(category), static_cast<unsigned>(eventId));
    line += head;
    appendEscaped(line, text);
    // This is the line's only raw newline, because escaping has removed every other one.
    line += '\n';
    return line;
}

}  // namespace qxu
