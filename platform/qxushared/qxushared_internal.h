// Declarations shared by the sources of libQxuShared; not part of its interface.
#pragma once
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qxushared/qxushared.h"

namespace qxu {

// The layer's result for a failed system call's errno: the one place where errno values become
// results.
u32 resultFromErrno(int err);

// The setting `name` from the environment, or `fallback` when it is unset or empty.
std::string setting(const char* name, const char* fallback);

// ---- Registry text ----

// One value of the registry file.
struct RegistryValue {
    std::string name;  // as the file writes it
    std::string text;  // trimmed, inline comment removed
    u32 line = 0;      // 1-based line of the file
};

// A line that could not be parsed, or a value that is not a number.
struct RegistryProblem {
    u32 line = 0;        // 1-based
    std::string reason;  // what is wrong, for the report
};

// The parsed registry file. Values by registryValueKey(section, name); problems in line order.
struct RegistryContent {
    std::map<std::string, RegistryValue> values;
    std::vector<RegistryProblem> problems;
};

// Parses the text of a registry file. Never fails: a line that cannot be parsed is left out and
// listed in problems; a later value of the same name replaces an earlier one. A value that is not
// a number is kept (a program may read it as a text) and listed in problems too: every value the
// programs read as a number must be one, so the report is made once, when the file is read, in
// line order with the others.
RegistryContent registryParse(std::string_view text);

// The lookup key of a value: key path without leading backslashes, and name, both in lower case.
std::string registryValueKey(std::string_view keyPath, std::string_view valueName);

// A number: decimal, 0x hexadecimal, or dotted IPv4 a.b.c.d (a<<24 | b<<16 | c<<8 | d). false
// when the text is none of these or does not fit 32 bits.
bool registryParseNumber(std::string_view text, u32* out);

// How many times this process has parsed the registry file: once per change of the file.
u32 registryParseCount();

// ---- Log lines ----

// One log entry as its line, newline included:
//   2026-12-17T11:05:50.123Z <module> type=<t> cat=<c> id=0x<8 hex> <text>
// `when` is UTC wall-clock time. Control bytes, backslash and bytes from 0x7F up in the module
// name and the text are escaped (\r \n \t \\ \xNN).
std::string logFormatLine(const timespec& when, std::string_view module, u8 type, u16 category,
                          u32 eventId, std::string_view text);

// ---- Service manager ----

// Sends `state` (e.g. "READY=1") to the service manager when NOTIFY_SOCKET names one (a path, or
// '@' for an abstract socket); 0 when it is not set.
u32 notifyServiceManager(const char* state);

}  // namespace qxu
