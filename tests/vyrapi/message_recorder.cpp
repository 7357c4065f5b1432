/*
 * Copies each message the library hands the callback into gRec, wakes waiters on gRec.cv, then
 * runs the hook; tests read the copies through WaitMessages after ResetRecorder clears them.
 */
#include "message_recorder.h"

#include <chrono>

#include "vyrapi/vyrapi.h"

MessageRecorder gRec;

s32 RecordingCallback(const void* message) {
    const u8* m = static_cast<const u8*>(message);
    // An event copies its header plus the data length it states; a response always copies
    // VYR_RESPONSE_MIN_BYTES.
    const u32 length = GetHost16(m) == VYR_KIND_EVENT ? VYR_EVENT_HEADER_BYTES + GetHost16(m + VYR_OFF_EVT_LENGTH)
                                                    : u32(VYR_RESPONSE_MIN_BYTES);
    {
        std::lock_guard<std::mutex> guard(gRec.m);
        gRec.messages.emplace_back(m, m + length);
    }
    gRec.cv.notify_all();
    // Called outside the lock, so a hook may itself take gRec.m.
    if (gRec.hook) gRec.hook(m);
    return 0;
}

void ResetRecorder() {
    std::lock_guard<std::mutex> guard(gRec.m);
    gRec.messages.clear();
    gRec.hook = nullptr;
}

std::vector<std::vector<u8>> WaitMessages(size_t count) {
    std::unique_lock<std::mutex> guard(gRec.m);
    gRec.cv.wait_for(guard, std::chrono::seconds(5), [&] { return gRec.messages.size() >= count; });
    return gRec.messages;
}

size_t CountId(const std::vector<std::vector<u8>>& messages, u16 id) {
    size_t n = 0;
    for (const auto& m : messages) n += GetHost16(m.data() + VYR_OFF_MSG_ID) == id;
    return n;
}
