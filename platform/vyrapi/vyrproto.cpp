// Frame codec of the libvyrapi wire protocol: one table of fields per operation drives both the
// encoder and the decoder, so the two cannot disagree.
#include "vyrapi/vyrproto.h"

#include <cstring>

#include "qxbytes.h"

namespace {

// Wire kinds: F32 and F16 are frame members reached by member pointer, FIXED is a data block of
// exactly `bytes`, and VAR is a u16 length prefix followed by at most `bytes` of data.
enum FieldKind : u8 { F32, F16, FIXED, VAR };

// Only the member pointer matching `kind` is read; the other stays null, and `bytes` matters only
// for FIXED and VAR.
struct Field {
    FieldKind kind;
    u32 VyrFrame::*m32;  // F32
    u16 VyrFrame::*m16;  // F16
    u16 bytes;           // FIXED: exact size; VAR: largest size
};

constexpr Field SEQ_FIELD{F32, &VyrFrame::seq, nullptr, 0};
constexpr Field CONTEXT_FIELD{F32, &VyrFrame::context, nullptr, 0};
constexpr Field RESULT_FIELD{F32, &VyrFrame::result, nullptr, 0};
constexpr Field RESERVED_FIELD{F32, &VyrFrame::reserved, nullptr, 0};
constexpr Field CHANNEL_FIELD{F16, nullptr, &VyrFrame::channel, 0};
constexpr Field MSG_ID_FIELD{F16, nullptr, &VyrFrame::msgId, 0};

// Only the first `count` entries of `fields` are used; they are listed in wire order, and entries
// past `count` stay zero.
struct OpLayout {
    u16 op;
    const char* name;
    u8 count;
    Field fields[6];
};

// Each layout has at most one FIXED or VAR field, because a frame has a single `data`/`dataLength`
// pair for both.
constexpr OpLayout LAYOUTS[] = {
    {VYR_OP_HELLO, "hello", 2, {SEQ_FIELD, {F32, &VyrFrame::version, nullptr, 0}}},
    {VYR_OP_CONFIG_QUERY, "config-query", 2, {SEQ_FIELD, CONTEXT_FIELD}},
    {VYR_OP_SIG_OPEN, "sig-open", 3, {SEQ_FIELD, CONTEXT_FIELD, RESERVED_FIELD}},
    {VYR_OP_CLIENT_ADDRESS, "client-address", 2, {SEQ_FIELD, CONTEXT_FIELD}},
    {VYR_OP_SIG_CONFIGURE, "sig-configure", 4, {SEQ_FIELD, CONTEXT_FIELD, CHANNEL_FIELD, {FIXED, nullptr, nullptr, VYR_FILTER_BYTES}}},
    {VYR_OP_SIG_DATA_SEND, "data-send", 4, {SEQ_FIELD, CONTEXT_FIELD, CHANNEL_FIELD, {VAR, nullptr, nullptr, VYR_SEND_MAX_DATA}}},
    {VYR_OP_MEDIA_OPEN, "media-open", 4, {SEQ_FIELD, CONTEXT_FIELD, {F32, &VyrFrame::type, nullptr, 0}, RESERVED_FIELD}},
    {VYR_OP_MEDIA_QUERY, "media-query", 3, {SEQ_FIELD, CONTEXT_FIELD, CHANNEL_FIELD}},
    {VYR_OP_MEDIA_CONFIGURE, "media-configure", 6,
     {SEQ_FIELD, CONTEXT_FIELD, CHANNEL_FIELD, {FIXED, nullptr, nullptr, VYR_MEDIA_CONFIG_BYTES}, RESERVED_FIELD,
      {F32, &VyrFrame::mask, nullptr, 0}}},
    {VYR_OP_ACK, "ack", 2, {SEQ_FIELD, RESULT_FIELD}},
    {VYR_OP_RESPONSE, "response", 4, {MSG_ID_FIELD, CONTEXT_FIELD, RESULT_FIELD, {VAR, nullptr, nullptr, VYR_RESPONSE_MAX_DATA}}},
    {VYR_OP_EVENT, "event", 3, {MSG_ID_FIELD, CHANNEL_FIELD, {VAR, nullptr, nullptr, VYR_EVENT_MAX_DATA}}},
};

// Frame size of an operation without variable data.
constexpr u32 FixedFrameBytes(u16 op) {
    // A VAR field counts only its 2-byte prefix here, so for ops without one this is the whole
    // frame size, e.g. ACK 6 + 4 + 4 = 14 and MEDIA_CONFIGURE 6 + 4 + 4 + 2 + 167 + 4 + 4 = 191;
    // an unknown op gives 0.
    for (const OpLayout& layout : LAYOUTS) {
        if (layout.op != op) continue;
        u32 n = VYR_FRAME_HEADER_BYTES;
        for (u8 i = 0; i < layout.count; ++i) {
            const Field& f = layout.fields[i];
            n += f.kind == F32 ? 4u : f.kind == F16 ? 2u : f.kind == FIXED ? f.bytes : 2u;
        }
        return n;
    }
    return 0;
}
// These tie the table to the published frame sizes: a layout changed without its constant stops
// the build.
static_assert(FixedFrameBytes(VYR_OP_ACK) == VYR_ACK_FRAME_BYTES);
static_assert(FixedFrameBytes(VYR_OP_HELLO) == VYR_HELLO_FRAME_BYTES);
static_assert(FixedFrameBytes(VYR_OP_SIG_CONFIGURE) == VYR_SIG_CONFIGURE_FRAME_BYTES);
static_assert(FixedFrameBytes(VYR_OP_MEDIA_CONFIGURE) == VYR_MEDIA_CONFIGURE_FRAME_BYTES);

const OpLayout* FindLayout(u16 op) {
    for (const OpLayout& layout : LAYOUTS) {
        if (layout.op == op) return &layout;
    }
    return nullptr;
}

// Bytes a field takes on the wire; VAR counts its length prefix.
u32 FieldBytes(const Field& f, u16 dataLength) {
    // `dataLength` is the frame's one data length; it is ignored for F32, F16 and FIXED.
    switch (f.kind) {
        case F32: return 4;
        case F16: return 2;
        case FIXED: return f.bytes;
        case VAR: return 2u + dataLength;
    }
    return 0;
}

}  // namespace

// Zero-length data is stored as a null pointer, which the encoder's and VyrBuildMessage's
// null-data checks accept because they test data only when the length is nonzero.
VyrFrame VyrResponseFrame(u16 msgId, u32 context, u32 result, const u8* data, u16 length) {
    VyrFrame f{};
    f.op = VYR_OP_RESPONSE;
    f.msgId = msgId;
    f.context = context;
    f.result = result;
    f.data = length ? data : nullptr;
    f.dataLength = length;
    return f;
}

VyrFrame VyrEventFrame(u16 msgId, u16 handle, const u8* data, u16 length) {
    // Built as a response with context and result 0, then retyped as an event carrying the handle
    // in `channel`.
    VyrFrame f = VyrResponseFrame(msgId, 0, 0, data, length);
    f.op = VYR_OP_EVENT;
    f.channel = handle;
    return f;
}

const char* VyrOpName(u16 op) {
    const OpLayout* layout = FindLayout(op);
    return layout ? layout->name : "unknown";
}

// Only the 4-byte length is examined; the op is left to VyrDecodeFrame. With 3 bytes the result is
// INCOMPLETE and *frameLength is untouched; a stated length of 5 or 3000 gives BAD_LENGTH however
// many bytes are there.
u32 VyrFrameLength(const u8* buffer, u32 available, u32* frameLength) {
    if (buffer == nullptr || frameLength == nullptr) return RESULT_INVALID_PARAMETER;
    if (available < 4) return VYR_PROTO_INCOMPLETE;
    const u32 length = GetBe32(buffer);
    if (length < VYR_FRAME_HEADER_BYTES || length > VYR_FRAME_MAX_BYTES) return VYR_PROTO_BAD_LENGTH;
    *frameLength = length;
    return available < length ? u32(VYR_PROTO_INCOMPLETE) : u32(RESULT_SUCCESS);
}

u32 VyrDecodeFrame(const u8* buffer, u32 length, VyrFrame* frame) {
    if (buffer == nullptr || frame == nullptr) return RESULT_INVALID_PARAMETER;
    *frame = VyrFrame{};
    if (length < VYR_FRAME_HEADER_BYTES || length > VYR_FRAME_MAX_BYTES) return VYR_PROTO_BAD_LENGTH;
    // The stated length must equal the `length` argument, so the decoder never trusts a header
    // that disagrees with what the caller sliced out.
    if (GetBe32(buffer) != length) return VYR_PROTO_BAD_LENGTH;
    const OpLayout* layout = FindLayout(GetBe16(buffer + 4));
    if (layout == nullptr) return VYR_PROTO_BAD_OP;
    frame->op = layout->op;

    u32 pos = VYR_FRAME_HEADER_BYTES;
    for (u8 i = 0; i < layout->count; ++i) {
        const Field& f = layout->fields[i];
        // This cannot wrap: each case checks `left` before advancing `pos`, so `pos` never passes
        // `length`.
        const u32 left = length - pos;
        switch (f.kind) {
            case F32:
                if (left < 4) return VYR_PROTO_BAD_FIELDS;
                frame->*f.m32 = GetBe32(buffer + pos);
                pos += 4;
                break;
            case F16:
                if (left < 2) return VYR_PROTO_BAD_FIELDS;
                frame->*f.m16 = GetBe16(buffer + pos);
                pos += 2;
                break;
            case FIXED:
                if (left < f.bytes) return VYR_PROTO_BAD_FIELDS;
                frame->dataLength = f.bytes;
                frame->data = buffer + pos;
                pos += f.bytes;
                break;
            case VAR: {
                if (left < 2) return VYR_PROTO_BAD_FIELDS;
                const u16 n = GetBe16(buffer + pos);
                // `left - 2` is safe because `left >= 2` was checked just above; e.g. left 10 with
                // a prefix of 9 fails because 9 > 8.
                if (n > f.bytes || n > left - 2) return VYR_PROTO_BAD_FIELDS;
                frame->dataLength = n;
                // `data` points into `buffer` and is valid only while that buffer is.
                frame->data = n ? buffer + pos + 2 : nullptr;
                pos += 2u + n;
                break;
            }
        }
    }
    // Trailing bytes are refused: an ACK stated as 15 bytes ends its fields at 14, so it gives
    // BAD_FIELDS.
    if (pos != length) return VYR_PROTO_BAD_FIELDS;
    return RESULT_SUCCESS;
}

// There are two passes: the first validates and sums the length, so nothing is written to `out`
// unless every check passes.
u32 VyrEncodeFrame(const VyrFrame* frame, u8* out, u32 capacity, u32* written) {
    if (frame == nullptr || out == nullptr || written == nullptr) return RESULT_INVALID_PARAMETER;
    const OpLayout* layout = FindLayout(frame->op);
    if (layout == nullptr) return VYR_PROTO_BAD_OP;

    u32 length = VYR_FRAME_HEADER_BYTES;
    for (u8 i = 0; i < layout->count; ++i) {
        const Field& f = layout->fields[i];
        // An ACK or another op with no data field ignores `data` and `dataLength`; these checks
        // only apply to ops that carry data.
        if (f.kind == VAR && frame->dataLength > f.bytes) return VYR_PROTO_NO_ROOM;
        if (f.kind == FIXED && frame->dataLength != f.bytes) return VYR_PROTO_BAD_FIELDS;
        if (f.kind != F32 && f.kind != F16 && frame->dataLength != 0 && frame->data == nullptr) {
            return RESULT_INVALID_PARAMETER;
        }
        length += FieldBytes(f, frame->dataLength);
    }
    if (length > capacity || length > VYR_FRAME_MAX_BYTES) return VYR_PROTO_NO_ROOM;

    PutBe32(out, length);
    PutBe16(out + 4, frame->op);
    u32 pos = VYR_FRAME_HEADER_BYTES;
    for (u8 i = 0; i < layout->count; ++i) {
        const Field& f = layout->fields[i];
        switch (f.kind) {
            case F32: PutBe32(out + pos, frame->*f.m32); break;
            case F16: PutBe16(out + pos, frame->*f.m16); break;
            case FIXED: std::memcpy(out + pos, frame->data, f.bytes); break;
            case VAR:
                PutBe16(out + pos, frame->dataLength);
                if (frame->dataLength) std::memcpy(out + pos + 2, frame->data, frame->dataLength);
                break;
        }
        // It advances by the same FieldBytes used for the sum, so `pos` ends exactly at `length`.
        pos += FieldBytes(f, frame->dataLength);
    }
    *written = length;
    return RESULT_SUCCESS;
}
