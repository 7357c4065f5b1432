// The media-services client's frame decoder: the input is the byte stream from the manager. Frames
// are taken from it as the library's reader takes them (VyrFrameLength, then VyrDecodeFrame on a
// copy of exactly the frame's length), and every response and event is built into the message the
// callback gets. A decoded frame must encode back to the same bytes, and a message must have the
// size the library promises its callback.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "qxbytes.h"
#include "vyrapi/vyrmessage.h"
#include "vyrapi/vyrproto.h"

namespace {

using qxfuzz::Require;

void CheckMessage(const VyrFrame& frame) {
    auto message = std::make_unique<u8[]>(VYR_MESSAGE_MAX_BYTES);
    u32 messageLength = 0;
    const u32 built = VyrBuildMessage(&frame, message.get(), VYR_MESSAGE_MAX_BYTES, &messageLength);
    if (built != RESULT_SUCCESS) {
        return;
    }
    Require(messageLength <= VYR_MESSAGE_MAX_BYTES);
    const u16 kind = GetHost16(message.get() + VYR_OFF_KIND);
    Require(GetHost16(message.get() + VYR_OFF_MSG_ID) == frame.msgId);
    if (frame.op == VYR_OP_RESPONSE) {
        Require(kind == VYR_KIND_RESPONSE && messageLength >= VYR_RESPONSE_MIN_BYTES);
    } else {
        Require(kind == VYR_KIND_EVENT);
        Require(messageLength == VYR_EVENT_HEADER_BYTES + GetHost16(message.get() + VYR_OFF_EVT_LENGTH));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t position = 0;
    while (position < size) {
        const u32 available = static_cast<u32>(size - position);
        u32 frameLength = 0;
        const u32 framed = VyrFrameLength(data + position, available, &frameLength);
        if (framed != RESULT_SUCCESS) {
            Require(framed == VYR_PROTO_INCOMPLETE || framed == VYR_PROTO_BAD_LENGTH);
            break;   // more bytes needed, or a stream that cannot be resynchronised
        }
        Require(frameLength >= VYR_FRAME_HEADER_BYTES && frameLength <= VYR_FRAME_MAX_BYTES &&
                frameLength <= available);
        auto bytes = std::make_unique<u8[]>(frameLength);
        std::memcpy(bytes.get(), data + position, frameLength);
        position += frameLength;

        VyrFrame frame = {};
        const u32 decoded = VyrDecodeFrame(bytes.get(), frameLength, &frame);
        if (decoded != RESULT_SUCCESS) {
            Require(decoded == VYR_PROTO_BAD_OP || decoded == VYR_PROTO_BAD_FIELDS ||
                    decoded == VYR_PROTO_BAD_LENGTH);
            continue;
        }
        if (frame.dataLength > 0) {
            Require(frame.data >= bytes.get() && frame.data + frame.dataLength <= bytes.get() + frameLength);
        }
        auto again = std::make_unique<u8[]>(VYR_FRAME_MAX_BYTES);
        u32 written = 0;
        Require(VyrEncodeFrame(&frame, again.get(), VYR_FRAME_MAX_BYTES, &written) == RESULT_SUCCESS);
        Require(written == frameLength && std::memcmp(again.get(), bytes.get(), frameLength) == 0);
        (void)VyrOpName(frame.op);
        if (frame.op == VYR_OP_RESPONSE || frame.op == VYR_OP_EVENT) {
            CheckMessage(frame);
        }
    }
    return 0;
}
