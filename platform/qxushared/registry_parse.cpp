// The registry file's text: sections, values and numbers.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "qxushared_internal.h"

namespace qxu {

namespace {

// Newline is not a blank because lines are split on '\n' before trimming; '\r' is one, so a line
// ending in CRLF trims to the same text as one ending in LF.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Each byte goes through unsigned char before tolower, because passing a negative char value to
// tolower is undefined.
std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// A value without its inline comment: ';' or '#' after a blank starts one.
std::string_view withoutComment(std::string_view value) {
    // The scan starts at index 1, so a ';' or '#' counts only when a blank comes right before it:
    // "5 ; note" gives "5", but "a;b" is kept whole. Without a comment the value comes back
    // untrimmed, so callers trim it first.
    for (size_t i = 1; i < value.size(); ++i) {
        if ((value[i] == ';' || value[i] == '#') && isBlank(value[i - 1])) {
            return trim(value.substr(0, i));
        }
    }
    return value;
}

// Accepts only digits of the base, with no sign or blanks. The 64-bit total cannot overflow within
// 10 decimal or 8 hex digits, so the range check after the loop is exact: "4294967295" passes,
// "4294967296" fails.
bool parseDigits(std::string_view text, u32 base, size_t maxDigits, u32* out) {
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        u32 digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<u32>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<u32>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<u32>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * base + digit;
    }
    if (value > UINT32_MAX) {
        return false;
    }
    *out = static_cast<u32>(value);
    return true;
}

bool parseDottedIPv4(std::string_view text, u32* out) {
    u32 result = 0;
    for (int part = 0; part < 4; ++part) {
        size_t dot = text.find('.');
        std::string_view digits = part < 3 ? text.substr(0, dot) : text;
        // Parts 0 to 2 must end at a dot and part 3 must hold none. So "1.2.3" fails at part 2 and
        // "1.2.3.4.5" fails at part 3.
        if ((part < 3) == (dot == std::string_view::npos)) {
            return false;  // not exactly four parts
        }
        u32 octet = 0;
        // An empty part, as in "1..2.3", fails in parseDigits. A part of up to three digits above
        // 255, such as "256", fails here.
        if (!parseDigits(digits, 10, 3, &octet) || octet > 255) {
            return false;
        }
        result = (result << 8) | octet;
        if (part < 3) {
            text.remove_prefix(dot + 1);
        }
    }
    *out = result;
    return true;
}

}  // namespace

bool registryParseNumber(std::string_view text, u32* out) {
    // "0x" alone is only two bytes long, so it falls through to the decimal parse and fails on the
    // 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return parseDigits(text.substr(2), 16, 8, out);
    }
    if (text.find('.') != std::string_view::npos) {
        return parseDottedIPv4(text, out);
    }
    return parseDigits(text, 10, 10, out);
}

// Leading backslashes are dropped and both parts are lowercased, so "[\\Net\\Tcp]" and
// "[net\\tcp]" give the same key. Trailing backslashes are kept.
std::string registryValueKey(std::string_view keyPath, std::string_view valueName) {
    while (!keyPath.empty() && keyPath.front() == '\\') {
        keyPath.remove_prefix(1);
    }
    // The section and the name are joined by a byte that neither can hold.
    return lowerCase(keyPath) + '\n' + lowerCase(valueName);
}

// A value before any section is stored under the empty section. Values under a section line that
// failed to parse are dropped without a problem of their own.
RegistryContent registryParse(std::string_view text) {
    RegistryContent content;
    std::string section;
    bool sectionValid = true;  // false after a section line that could not be parsed
    u32 lineNumber = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line with no '\n' is taken whole and ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        line = trim(line);
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.find('\0') != std::string_view::npos) {
            content.problems.push_back({lineNumber, "line holds a NUL byte"});
            continue;
        }
        if (line.front() == '[') {
            // The section line may carry an inline comment, so "[a] ; x" becomes "[a]". An empty
            // or blank name such as "[ ]" is rejected.
            std::string_view name = trim(withoutComment(line));
            if (name.size() < 2 || name.back() != ']' ||
                trim(name.substr(1, name.size() - 2)).empty()) {
                content.problems.push_back({lineNumber, "section line is not [key path]"});
                sectionValid = false;
                continue;
            }
            section = std::string(trim(name.substr(1, name.size() - 2)));
            sectionValid = true;
            continue;
        }
        // The name ends at the first '=', so the value may hold further '=' bytes. A line with no
        // '=', or one such as "= 5", is reported.
        size_t equals = line.find('=');
        std::string_view name =
            equals == std::string_view::npos ? "" : trim(line.substr(0, equals));
        if (name.empty()) {
            content.problems.push_back({lineNumber, "line is not Name = value"});
            continue;
        }
        // The name check runs before this one, so a malformed line under a bad section is still
        // reported.
        if (!sectionValid) {
            continue;  // its section was already reported
        }
        std::string_view value = withoutComment(trim(line.substr(equals + 1)));
        // A repeated key overwrites the earlier entry, even when it differs only in case, and
        // keeps the later line number.
        content.values[registryValueKey(section, name)] = {std::string(name), std::string(value),
                                                           lineNumber};
    }
    // Every stored value must parse as a number; an empty value does not. The text is kept even
    // when it fails, and only a problem is added.
    for (const auto& [key, value] : content.values) {
        u32 number = 0;
        if (!registryParseNumber(value.text, &number)) {
            content.problems.push_back(
                {value.line, "value \"" + value.name + "\" is not a number"});
        }
    }
    // Number problems are appended after all the line problems, so sorting puts them in line
    // order. Being stable, the sort keeps problems on the same line in the order they were added.
    std::stable_sort(content.problems.begin(), content.problems.end(),
                     [](const RegistryProblem& a, const RegistryProblem& b) { return a.line < b.line; });
    return content;
}

}  // namespace qxu
