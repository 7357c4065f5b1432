// Registry file parser: any text parses without fault into values and problems that lie on lines
// of the text, in line order, under lookup keys of the documented form; exactly the values that
// are not numbers are listed among the problems; every number that parses agrees with libc's
// reading of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "qxushared_internal.h"

namespace {

using qxfuzz::Require;

// A decimal or 0x number that parsed must be what strtoull reads (dotted addresses are left to the
// unit tests).
void CheckNumber(std::string_view text) {
    u32 value = 0;
    if (!qxu::registryParseNumber(text, &value) || text.find('.') != std::string_view::npos) {
        return;
    }
    const std::string copy(text);
    const bool hex = copy.size() > 2 && copy[0] == '0' && (copy[1] == 'x' || copy[1] == 'X');
    Require(copy.find_first_of("+- \t") == std::string::npos);
    char* end = nullptr;
    const unsigned long long reference = std::strtoull(copy.c_str(), &end, hex ? 16 : 10);
    Require(*end == '\0' && reference == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t lines = 1;
    for (char c : text) {
        lines += c == '\n';
    }
    const qxu::RegistryContent content = qxu::registryParse(text);
    for (const auto& [key, value] : content.values) {
        Require(value.line >= 1 && value.line <= lines);
        // Section and name joined by the one line feed, both in lower case, no NUL byte.
        Require(key.find('\n') != std::string::npos && key.find('\n') == key.rfind('\n'));
        Require(key.find('\0') == std::string::npos && value.text.find('\0') == std::string::npos);
        for (char c : key) {
            Require(c < 'A' || c > 'Z');
        }
        CheckNumber(value.text);
    }
    u32 previous = 0;
    for (const qxu::RegistryProblem& problem : content.problems) {
        Require(problem.line >= 1 && problem.line <= lines && !problem.reason.empty());
        Require(problem.line > previous);  // in line order, one per line
        previous = problem.line;
    }
    // Every value that is not a number is among the problems, at its line.
    for (const auto& [key, value] : content.values) {
        u32 number = 0;
        bool listed = false;
        for (const qxu::RegistryProblem& problem : content.problems) {
            listed = listed || problem.line == value.line;
        }
        Require(listed != qxu::registryParseNumber(value.text, &number));
    }
    CheckNumber(text);
    return 0;
}
