// The tone server's message callback: after a state taken from the input, a series of messages,
// each a length (u16) and that many bytes, is handed to FumpClientPacketHandler in the sizes the
// media-services library guarantees: a response of at least VYR_RESPONSE_MIN_BYTES bytes (zero
// past what was given), an event of exactly its header and the data length its length field then
// states. Each message is in a heap block of exactly that size, so any read past it is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "qxbytes.h"
#include "tone_client.h"
#include "tone_state.h"
#include "vyrapi/vyrproto.h"

namespace {

constexpr size_t MAX_MESSAGES = 64;
constexpr size_t RESPONSE_MAX_BYTES = size_t{VYR_OFF_RESP_DATA} + size_t{VYR_RESPONSE_MAX_DATA};

// The message as the library would hand it on.
std::vector<u8> AsDelivered(std::vector<u8> message) {
    u16 kind = 0;
    if (message.size() >= 2) {
        kind = GetHost16(message.data() + VYR_OFF_KIND);
    }
    if (kind == VYR_KIND_EVENT) {
        message.resize(std::clamp<size_t>(message.size(), VYR_EVENT_HEADER_BYTES,
                                          VYR_EVENT_HEADER_BYTES + VYR_EVENT_MAX_DATA));
        PutHost16(message.data() + VYR_OFF_EVT_LENGTH,
                  static_cast<u16>(message.size() - VYR_EVENT_HEADER_BYTES));
    } else {
        message.resize(std::clamp<size_t>(message.size(), VYR_RESPONSE_MIN_BYTES, RESPONSE_MAX_BYTES));
    }
    return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qxfuzz::ByteReader input(data, size);
    qxfuzz::ToneStateFrom(input);
    for (size_t n = 0; n < MAX_MESSAGES && input.remaining() > 0; n++) {
        const u16 length = input.u16();
        const std::vector<u8> message = AsDelivered(input.bytes(length));
        auto block = std::make_unique<u8[]>(message.size());
        std::memcpy(block.get(), message.data(), message.size());
        (void)FumpClientPacketHandler(block.get());
    }
    return 0;
}
