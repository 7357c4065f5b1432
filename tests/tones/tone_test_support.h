// Shared helpers of the tone server's unit tests: a clean state, messages as the library hands
// them to the callback, and log expectations with their levels.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vyrapi_double.h"
#include "platform_double.h"
#include "tone_config.h"

namespace tonetest {

// Doubles, library double and every global of the tone server back to process start; then the log
// module is registered and logLevel is `level`.
void ResetTone(uint8_t level = 255);

// One packed message, built field by field in host order.
struct Msg {
    std::vector<uint8_t> bytes;
    Msg& U16(uint32_t offset, uint16_t value);
    Msg& U32(uint32_t offset, uint32_t value);
    const void* ptr() const { return bytes.data(); }
};
// A response of VYR_RESPONSE_MIN_BYTES bytes with its id, context and result.
Msg Response(uint16_t id, uint32_t context, uint32_t result);
// An event with its id, handle and data.
Msg Event(uint16_t id, uint16_t handle, const std::vector<uint8_t>& data);

// One expected log entry.
struct Logged {
    uint8_t level;
    std::string text;
    uint8_t visibleFrom = 0;   // lowest configured level that shows it, when above `level` (dumps: 16)
};
// The entry LogSystemErrorAdd writes for `code`.
Logged SystemError(int32_t code);

// The log texts with the level each entry's type and id stand for (1 for events, 2 for errors,
// 0 for the levels 3, 4 and 15, which share their id).
std::vector<Logged> LoggedEntries();

// Checks that exactly the `expected` entries were written, in order (levels 3, 4 and 15 compared as
// the one kind of entry they are written as).
void ExpectWritten(const std::vector<Logged>& expected, const std::string& where = "");

// Runs `act` after `arrange` once per logging level that matters for `expected` (each expected
// level, the level below it, and 255) from a clean state, and checks that exactly the expected
// entries whose level the configured level lets through are written, in order, with the type,
// category and id of their level.
void ExpectLog(const std::function<void()>& arrange, const std::function<void()>& act,
               const std::vector<Logged>& expected);

// One expected request of the library double: operation and integer arguments.
struct Req {
    std::string op;
    std::vector<uint32_t> args;
};
// Checks the library double's recorded requests against `expected`, in order.
void ExpectRequests(const std::vector<Req>& expected);

// The bytes as "72 10 04 ..." (upper-case hex, one blank between).
std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace tonetest
