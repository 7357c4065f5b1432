// The callback's message layout built from a received frame.
#include "vyrapi/vyrmessage.h"

#include <cstring>

#include "qxbytes.h"

// The callback's layout: fields follow one another without padding.
static_assert(u32(VYR_OFF_MSG_ID) + 2 == u32(VYR_OFF_CONTEXT) && u32(VYR_OFF_CONTEXT) + 4 == u32(VYR_OFF_RESULT));
static_assert(u32(VYR_OFF_RESULT) + 4 == u32(VYR_OFF_RESP_DATA));
static_assert(u32(VYR_OFF_EVT_HANDLE) + 2 == u32(VYR_OFF_EVT_LENGTH) && u32(VYR_OFF_EVT_LENGTH) + 2 == u32(VYR_OFF_EVT_DATA));
static_assert(u32(VYR_OFF_EVT_DATA) == u32(VYR_EVENT_HEADER_BYTES));
static_assert(u32(VYR_OFF_RESP_DATA) + 14 <= u32(VYR_RESPONSE_MIN_BYTES));  // the TN at 26, 2 bytes

namespace {

// The data each response's message needs (bytes from message offset 14), and its 16-bit fields as
// offsets from the data start. Ids not listed need no data.
struct ResponseFields {
    u16 msgId;
    u8 needed;  // bytes
    u8 count;
    u8 offsets[2];
};
const ResponseFields RESPONSE_FIELDS[] = {
    {VYR_RESP_CONFIG_QUERY, 4, 0, {}},         // own address, network order
    {VYR_RESP_SIG_OPEN, 4, 2, {0, 2}},         // value that must be 0, handle
    {VYR_RESP_SIG_CLOSE, 2, 1, {0}},           // handle
    {VYR_RESP_MEDIA_OPEN, 2, 1, {0}},          // handle
    {VYR_RESP_MEDIA_QUERY, 14, 2, {0, 12}},    // handle, TN (message offset 26)
    {VYR_RESP_CLIENT_ADDRESS, 4, 2, {0, 2}},   // LAD, STNX
};

const ResponseFields* FindFields(u16 msgId) {
    for (const ResponseFields& fields : RESPONSE_FIELDS) {
        if (fields.msgId == msgId) return &fields;
    }
    return nullptr;
}

}  // namespace

u32 VyrBuildMessage(const VyrFrame* frame, u8* message, u32 capacity, u32* messageLength) {
    if (frame == nullptr || message == nullptr || messageLength == nullptr) return RESULT_INVALID_PARAMETER;
    if (capacity < VYR_MESSAGE_MAX_BYTES) return RESULT_INVALID_PARAMETER;
    if (frame->dataLength != 0 && frame->data == nullptr) return RESULT_INVALID_PARAMETER;
    if (frame->op == VYR_OP_RESPONSE) {
        if (frame->dataLength > VYR_RESPONSE_MAX_DATA) return RESULT_INVALID_PARAMETER;
        // A failure needs no data: only a successful response must carry what its handler reads.
        const ResponseFields* fields = FindFields(frame->msgId);
        if (fields != nullptr && frame->result == 0 && frame->dataLength < fields->needed) {
            return VYR_PROTO_SHORT_RESPONSE;
        }
        u32 length = VYR_OFF_RESP_DATA + frame->dataLength;
        if (length < VYR_RESPONSE_MIN_BYTES) length = VYR_RESPONSE_MIN_BYTES;
        std::memset(message, 0, length);
        PutHost16(message + VYR_OFF_KIND, VYR_KIND_RESPONSE);
        PutHost16(message + VYR_OFF_MSG_ID, frame->msgId);
        PutHost32(message + VYR_OFF_CONTEXT, frame->context);
        PutHost32(message + VYR_OFF_RESULT, frame->result);
        u8* data = message + VYR_OFF_RESP_DATA;
        if (frame->dataLength) std::memcpy(data, frame->data, frame->dataLength);
        for (u8 i = 0; fields != nullptr && i < fields->count; ++i) {
            const u8 off = fields->offsets[i];
            // A field cut short by the end of the data is none: zero, not half a value.
            PutHost16(data + off, off + 2u <= frame->dataLength ? GetBe16(data + off) : u16(0));
        }
        *messageLength = length;
        return RESULT_SUCCESS;
    }
    if (frame->op == VYR_OP_EVENT) {
        if (frame->dataLength > VYR_EVENT_MAX_DATA) return RESULT_INVALID_PARAMETER;
        std::memset(message, 0, VYR_EVENT_HEADER_BYTES);
        PutHost16(message + VYR_OFF_KIND, VYR_KIND_EVENT);
        PutHost16(message + VYR_OFF_MSG_ID, frame->msgId);
        PutHost16(message + VYR_OFF_EVT_HANDLE, frame->channel);
        PutHost16(message + VYR_OFF_EVT_LENGTH, frame->dataLength);
        if (frame->dataLength) std::memcpy(message + VYR_OFF_EVT_DATA, frame->data, frame->dataLength);
        *messageLength = VYR_EVENT_HEADER_BYTES + frame->dataLength;
        return RESULT_SUCCESS;
    }
    return RESULT_INVALID_PARAMETER;
}

u32 VyrBuildDisconnectMessage(u8* message) {
    std::memset(message, 0, VYR_EVENT_HEADER_BYTES);
    PutHost16(message + VYR_OFF_KIND, VYR_KIND_EVENT);
    PutHost16(message + VYR_OFF_MSG_ID, VYR_EVT_DISCONNECTED);
    return VYR_EVENT_HEADER_BYTES;
}
