// A libvyrapi double for the tone server's unit tests.
//
// Records every request with its arguments and a copy of the data it points at, returns results
// chosen by the test, and keeps the callback given to VyrConnectionOpen. Nothing is sent anywhere
// and no response arrives by itself: tests hand messages to the callback themselves. Requests may
// come from several threads (one lock guards the record; hooks run outside it).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vyrapi/vyrapi.h"

namespace vyrdouble {

// One recorded request.
struct Request {
    std::string op;              // e.g. "VyrMediaChannelOpen"
    std::vector<uint32_t> args;  // the integer arguments, in order
    std::vector<uint8_t> data;   // copy of the filter, block or frame (empty for the others)
    size_t platformCalls;        // platform double calls recorded before this request (ordering)
};

// Back to a clean double: no requests, every request accepted, no callback, no hook.
void reset();
std::vector<Request> requests();
// The recorded requests of one operation, in order.
std::vector<Request> requestsOf(const std::string& op);
// The operation names of all requests, in order.
std::vector<std::string> ops();

// Makes operation `op` return `result` for its next `times` calls (-1: every call from now on).
void setResult(const std::string& op, uint32_t result, int times = -1);

// The callback given to the last successful VyrConnectionOpen (null when none).
VyrMessageCallback callback();
// True between a successful VyrConnectionOpen and a successful VyrConnectionClose.
bool connectionOpen();

// Whether each request notes the platform double's call count (default on). Tests whose threads
// call the platform doubles while requests are made turn it off (the count is then 0).
void notePlatformCalls(bool on);

// A function run after each request is recorded (before it returns); null to clear.
void onRequest(void (*fn)(const Request& request));

}  // namespace vyrdouble
