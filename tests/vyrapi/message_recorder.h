// The libvyrapi callback of the tests: records a copy of every message, then runs an optional hook.
#pragma once
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "qxbytes.h"
#include "qxtypes.h"

struct MessageRecorder {
    std::mutex m;  // guards messages
    std::condition_variable cv;
    std::vector<std::vector<u8>> messages;
    std::function<void(const u8*)> hook;  // set only while no connection is open
};
extern MessageRecorder gRec;

// The callback handed to VyrConnectionOpen.
s32 RecordingCallback(const void* message);
// Clears the messages and the hook.
void ResetRecorder();
// Messages delivered so far, after waiting up to 5 s for at least `count`.
std::vector<std::vector<u8>> WaitMessages(size_t count);
// How many recorded messages carry message id `id`.
size_t CountId(const std::vector<std::vector<u8>>& messages, u16 id);
