// The wire codec and the callback's message layout: round trips, exact bytes, and every way a
// received length can lie.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qxbytes.h"
#include "vyrapi/vyrmessage.h"
#include "vyrapi/vyrproto.h"

namespace {

// A failed encode is reported through EXPECT, and the test goes on with whatever n was set to.
std::vector<u8> EncodeOrDie(const VyrFrame& f) {
    std::vector<u8> out(VYR_FRAME_MAX_BYTES);
    u32 n = 0;
    EXPECT_EQ(VyrEncodeFrame(&f, out.data(), u32(out.size()), &n), RESULT_SUCCESS);
    out.resize(n);
    return out;
}

const u8 FILTER[VYR_FILTER_BYTES] = {0x72, 0x72, 0x72, 0x72};
// Filled in the round-trip test before Make hands it to the media-configure frame.
u8 mediaBlock[VYR_MEDIA_CONFIG_BYTES];
const u8 FUMP_HANDLE[16] = {0x72, 0x10, 4, 3, 2, 1, 0xFF, 0xFF, 0xC0, 0, 1, 0x47, 0, 0, 0x12, 0x34};

// Builds one frame per operation, with recognisable values in the fields that operation carries;
// the data pointers borrow this file's static arrays, so the frames stay valid for the whole test.
VyrFrame Make(u16 op) {
    VyrFrame f{};
    f.op = op;
    f.seq = 0x01020304;
    f.context = 2;
    switch (op) {
        case VYR_OP_HELLO: f.context = 0; f.version = 1; break;
        case VYR_OP_SIG_OPEN: f.reserved = 9; break;
        case VYR_OP_SIG_CONFIGURE: f.channel = 7; f.data = FILTER; f.dataLength = 16; break;
        case VYR_OP_SIG_DATA_SEND: f.channel = 7; f.data = FUMP_HANDLE; f.dataLength = 16; break;
        case VYR_OP_MEDIA_OPEN: f.type = 64; f.reserved = 1; break;
        case VYR_OP_MEDIA_QUERY: f.channel = 0x101; break;
        case VYR_OP_MEDIA_CONFIGURE:
            f.channel = 0x101; f.data = mediaBlock; f.dataLength = VYR_MEDIA_CONFIG_BYTES; f.reserved = 3; f.mask = 15;
            break;
        case VYR_OP_ACK: f.context = 0; f.result = 1225; break;
        case VYR_OP_RESPONSE: f.seq = 0; f.msgId = 0x1023; f.result = 5; f.data = FUMP_HANDLE; f.dataLength = 14; break;
        case VYR_OP_EVENT: f.seq = 0; f.context = 0; f.msgId = 0x2011; f.channel = 1; f.data = FUMP_HANDLE; f.dataLength = 16; break;
        default: break;
    }
    return f;
}

const u16 ALL_OPS[] = {VYR_OP_HELLO,     VYR_OP_CONFIG_QUERY,   VYR_OP_SIG_OPEN,    VYR_OP_CLIENT_ADDRESS,
                       VYR_OP_SIG_CONFIGURE, VYR_OP_SIG_DATA_SEND, VYR_OP_MEDIA_OPEN, VYR_OP_MEDIA_QUERY,
                       VYR_OP_MEDIA_CONFIGURE, VYR_OP_ACK,       VYR_OP_RESPONSE,   VYR_OP_EVENT};

TEST(VyrProto, EveryOperationSurvivesARoundTrip) {
    // u8(i * 7) wraps modulo 256, so neighbouring bytes always differ.
    for (u32 i = 0; i < VYR_MEDIA_CONFIG_BYTES; ++i) mediaBlock[i] = u8(i * 7);
    for (u16 op : ALL_OPS) {
        SCOPED_TRACE(VyrOpName(op));
        const VyrFrame in = Make(op);
        const std::vector<u8> bytes = EncodeOrDie(in);
        u32 length = 0;
        ASSERT_EQ(VyrFrameLength(bytes.data(), u32(bytes.size()), &length), RESULT_SUCCESS);
        // FrameLength must report exactly the bytes the encoder wrote, with nothing left over.
        ASSERT_EQ(length, bytes.size());
        VyrFrame out;
        ASSERT_EQ(VyrDecodeFrame(bytes.data(), length, &out), RESULT_SUCCESS);
        EXPECT_EQ(out.op, in.op);
        EXPECT_EQ(out.seq, in.seq);
        EXPECT_EQ(out.context, in.context);
        EXPECT_EQ(out.result, in.result);
        EXPECT_EQ(out.version, in.version);
        EXPECT_EQ(out.type, in.type);
        EXPECT_EQ(out.reserved, in.reserved);
        EXPECT_EQ(out.mask, in.mask);
        EXPECT_EQ(out.msgId, in.msgId);
        EXPECT_EQ(out.channel, in.channel);
        // ASSERT keeps memcmp from reading past out.data when the lengths differ.
        ASSERT_EQ(out.dataLength, in.dataLength);
        if (in.dataLength) {
            EXPECT_EQ(std::memcmp(out.data, in.data, in.dataLength), 0);
        }
    }
}

TEST(VyrProto, DataSendIsEncodedFieldByFieldBigEndian) {
    const std::vector<u8> bytes = EncodeOrDie(Make(VYR_OP_SIG_DATA_SEND));
    // 34 is the whole frame: 4 length, 2 op, 4 seq, 4 context, 2 channel and 2 data-length bytes,
    // 18 in all, plus 16 data bytes, each number big-endian.
    const std::vector<u8> expected = {
        0, 0, 0, 34,  0x01, 0x05,        // length, op
        1, 2, 3, 4,   0, 0, 0, 2,        // seq, context
        0, 7,         0, 16,             // channel, data length
        0x72, 0x10, 4, 3, 2, 1, 0xFF, 0xFF, 0xC0, 0, 1, 0x47, 0, 0, 0x12, 0x34};
    EXPECT_EQ(bytes, expected);
}

// A valid event frame, then one field changed: each row says what the decoder must answer.
struct LyingCase {
    const char* name;
    // Edits the encoded bytes in place before decoding.
    void (*mutate)(std::vector<u8>&);
    // The result VyrDecodeFrame must return.
    u32 decodeResult;
};

// Overwrites the stated frame length, the first four bytes, in big-endian order.
void SetLength(std::vector<u8>& b, u32 v) {
    PutBe32(b.data(), v);
}

TEST(VyrProto, LyingLengthsAreRejectedWithoutReadingPastTheFrame) {
    // Byte 11 is the low byte of the event's data length, 16 as encoded, so 17 and 15 disagree
    // with the frame, and bytes 10 and 11 set to 0x04 0x01 state 1025. Only a stated length that
    // differs from the bytes given is BAD_LENGTH; when those two agree, the inner faults are
    // BAD_FIELDS.
    const LyingCase cases[] = {
        {"inner length longer than the frame", [](std::vector<u8>& b) { b[11] = 17; }, VYR_PROTO_BAD_FIELDS},
        {"inner length shorter than the frame", [](std::vector<u8>& b) { b[11] = 15; }, VYR_PROTO_BAD_FIELDS},
        {"inner length over the event maximum",
         [](std::vector<u8>& b) { b[10] = 0x04; b[11] = 0x01; }, VYR_PROTO_BAD_FIELDS},
        {"frame cut inside the fixed fields",
         [](std::vector<u8>& b) { b.resize(9); SetLength(b, 9); }, VYR_PROTO_BAD_FIELDS},
        {"trailing bytes", [](std::vector<u8>& b) { b.push_back(0); SetLength(b, u32(b.size())); }, VYR_PROTO_BAD_FIELDS},
        {"stated length differs from the bytes given", [](std::vector<u8>& b) { SetLength(b, u32(b.size()) - 1); },
         VYR_PROTO_BAD_LENGTH},
        {"unknown operation", [](std::vector<u8>& b) { b[5] = 0x99; }, VYR_PROTO_BAD_OP},
        {"request operation codes are not events either", [](std::vector<u8>& b) { b[4] = 0x01; b[5] = 0x09; },
         VYR_PROTO_BAD_OP},
    };
    for (const LyingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly encoded event, so edits never accumulate.
        std::vector<u8> bytes = EncodeOrDie(Make(VYR_OP_EVENT));
        c.mutate(bytes);
        // Exactly sized heap copy: ASan catches any read past the frame.
        std::vector<u8> exact(bytes);
        VyrFrame out;
        EXPECT_EQ(VyrDecodeFrame(exact.data(), u32(exact.size()), &out), c.decodeResult);
    }
}

TEST(VyrProto, FrameLengthSaysWhenToReadMoreAndWhenToGiveUp) {
    std::vector<u8> bytes = EncodeOrDie(Make(VYR_OP_ACK));
    u32 length = 0;
    // Three bytes do not yet hold the four-byte stated length, so more must be read.
    EXPECT_EQ(VyrFrameLength(bytes.data(), 3, &length), VYR_PROTO_INCOMPLETE);
    EXPECT_EQ(VyrFrameLength(bytes.data(), u32(bytes.size()) - 1, &length), VYR_PROTO_INCOMPLETE);
    // Even while the frame is incomplete, once the length field is whole the full frame size is
    // reported, so a reader knows how much more to wait for.
    EXPECT_EQ(length, bytes.size());
    EXPECT_EQ(VyrFrameLength(bytes.data(), u32(bytes.size()), &length), RESULT_SUCCESS);

    // 0 and 5 are below the six bytes of length and op, and the other two exceed
    // VYR_FRAME_MAX_BYTES; both functions refuse them rather than waiting for more bytes.
    const u32 impossible[] = {0, 5, VYR_FRAME_MAX_BYTES + 1, 0xFFFFFFFFu};
    for (u32 stated : impossible) {
        SetLength(bytes, stated);
        EXPECT_EQ(VyrFrameLength(bytes.data(), u32(bytes.size()), &length), VYR_PROTO_BAD_LENGTH) << stated;
        VyrFrame out;
        EXPECT_EQ(VyrDecodeFrame(bytes.data(), u32(bytes.size()), &out), VYR_PROTO_BAD_LENGTH);
    }
}

TEST(VyrProto, EncoderRefusesOversizedDataAndWrongFixedSizes) {
    // One byte above VYR_SEND_MAX_DATA is refused for lack of room, not for its fields.
    std::vector<u8> big(VYR_SEND_MAX_DATA + 1);
    VyrFrame f = Make(VYR_OP_SIG_DATA_SEND);
    f.data = big.data();
    f.dataLength = u16(big.size());
    u8 out[VYR_FRAME_MAX_BYTES];
    u32 n = 0;
    EXPECT_EQ(VyrEncodeFrame(&f, out, sizeof(out), &n), VYR_PROTO_NO_ROOM);
    f = Make(VYR_OP_SIG_CONFIGURE);
    // Configure data has a fixed size, so 15 of Make's 16 bytes is a field error.
    f.dataLength = 15;
    EXPECT_EQ(VyrEncodeFrame(&f, out, sizeof(out), &n), VYR_PROTO_BAD_FIELDS);
    f = Make(VYR_OP_ACK);
    // A 10-byte output buffer cannot hold even the acknowledgement.
    EXPECT_EQ(VyrEncodeFrame(&f, out, 10, &n), VYR_PROTO_NO_ROOM);
}

TEST(VyrMessage, ResponseFieldsLandAtTheirOffsetsInHostOrder) {
    // media-channel query: handle 0x0101 at data 0, TN 0x1234 at data 12 (message offset 26).
    const u8 data[14] = {0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    VyrFrame f{};
    f.op = VYR_OP_RESPONSE;
    f.msgId = VYR_RESP_MEDIA_QUERY;
    f.context = 2;
    f.result = 0x01020304;
    f.data = data;
    f.dataLength = sizeof(data);
    u8 msg[VYR_MESSAGE_MAX_BYTES];
    // Filled with 0xAA so the checks below catch any byte the builder leaves unwritten.
    std::memset(msg, 0xAA, sizeof(msg));
    u32 length = 0;
    ASSERT_EQ(VyrBuildMessage(&f, msg, sizeof(msg), &length), RESULT_SUCCESS);
    // A response message always has its full fixed size, whatever its data.
    EXPECT_EQ(length, VYR_RESPONSE_MIN_BYTES);
    EXPECT_EQ(GetHost16(msg + VYR_OFF_KIND), VYR_KIND_RESPONSE);
    EXPECT_EQ(GetHost16(msg + VYR_OFF_MSG_ID), VYR_RESP_MEDIA_QUERY);
    EXPECT_EQ(GetHost32(msg + VYR_OFF_CONTEXT), 2u);
    EXPECT_EQ(GetHost32(msg + VYR_OFF_RESULT), 0x01020304u);
    // The data's big-endian pairs arrive as host-order 16-bit values, data byte 0 at message
    // offset 14.
    EXPECT_EQ(GetHost16(msg + 14), 0x0101);
    EXPECT_EQ(GetHost16(msg + 26), 0x1234);
    // Bytes past the last field the query uses are zero, not the 0xAA fill.
    for (u32 i = 28; i < VYR_RESPONSE_MIN_BYTES; ++i) {
        EXPECT_EQ(msg[i], 0) << i;
    }
    // Byte 2 is written as zero too, not left at 0xAA.
    EXPECT_EQ(msg[2], 0);
}

TEST(VyrMessage, ClientAddressAndConfigurationData) {
    u8 msg[VYR_MESSAGE_MAX_BYTES];
    u32 length = 0;
    const u8 lad[4] = {0x01, 0x02, 0x03, 0x04};
    VyrFrame f{};
    f.op = VYR_OP_RESPONSE;
    f.msgId = VYR_RESP_CLIENT_ADDRESS;
    f.data = lad;
    f.dataLength = 4;
    ASSERT_EQ(VyrBuildMessage(&f, msg, sizeof(msg), &length), RESULT_SUCCESS);
    // The client address is read as two big-endian 16-bit values and stored in host order.
    EXPECT_EQ(GetHost16(msg + 14), 0x0102);
    EXPECT_EQ(GetHost16(msg + 16), 0x0304);

    const u8 address[4] = {10, 1, 2, 3};  // network order, kept as it is
    f.msgId = VYR_RESP_CONFIG_QUERY;
    f.data = address;
    ASSERT_EQ(VyrBuildMessage(&f, msg, sizeof(msg), &length), RESULT_SUCCESS);
    EXPECT_EQ(std::memcmp(msg + 14, address, 4), 0);

}

TEST(VyrMessage, SuccessfulResponseShorterThanItsMessageIsRefusedNotPadded) {
    // Each response id with the data bytes its message needs; one byte less is malformed when the
    // response succeeded, and a failed one is handed on whatever data it carries.
    const struct {
        u16 msgId;
        u16 needed;
    } cases[] = {
        {VYR_RESP_CONFIG_QUERY, 4}, {VYR_RESP_SIG_OPEN, 4},   {VYR_RESP_SIG_CLOSE, 2},
        {VYR_RESP_MEDIA_OPEN, 2},   {VYR_RESP_MEDIA_QUERY, 14}, {VYR_RESP_CLIENT_ADDRESS, 4},
        {VYR_RESP_SIG_CONFIGURE, 0}, {VYR_RESP_SIG_DATA_SEND, 0}, {VYR_RESP_MEDIA_CONFIGURE, 0},
        {0x7777, 0},  // an id without a handler: handed on, the callback answers it
    };
    const u8 data[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    u8 msg[VYR_MESSAGE_MAX_BYTES];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msgId);
        for (u32 result : {0u, 9u}) {
            // First, each case with exactly its needed bytes, succeeding or failing, builds a
            // full-size message.
            VyrFrame f = VyrResponseFrame(c.msgId, 0, result, data, c.needed);
            u32 length = 0;
            EXPECT_EQ(VyrBuildMessage(&f, msg, sizeof(msg), &length), RESULT_SUCCESS);
            EXPECT_EQ(length, VYR_RESPONSE_MIN_BYTES);
            if (c.needed == 0) continue;
            // A successful response one byte short is malformed; a failed one (result 9) is built
            // anyway.
            const u32 shortOutcome = result == 0 ? u32(VYR_PROTO_SHORT_RESPONSE) : u32(RESULT_SUCCESS);
            f.dataLength = u16(c.needed - 1);
            f.data = f.dataLength ? data : nullptr;
            EXPECT_EQ(VyrBuildMessage(&f, msg, sizeof(msg), &length), shortOutcome);
            f.dataLength = 0;
            f.data = nullptr;
            // Refilled with 0xEE so the zero checks below prove the builder clears the data area
            // of a failed, empty response.
            std::memset(msg, 0xEE, sizeof(msg));
            EXPECT_EQ(VyrBuildMessage(&f, msg, sizeof(msg), &length), shortOutcome);
            if (result != 0) {
                EXPECT_EQ(length, VYR_RESPONSE_MIN_BYTES);
                EXPECT_EQ(GetHost32(msg + VYR_OFF_RESULT), result);
                for (u32 i = VYR_OFF_RESP_DATA; i < VYR_RESPONSE_MIN_BYTES; ++i) EXPECT_EQ(msg[i], 0) << i;
            }
        }
    }
}

TEST(VyrMessage, EventCarriesHandleLengthAndDataUnchanged) {
    VyrFrame f = Make(VYR_OP_EVENT);
    u8 msg[VYR_MESSAGE_MAX_BYTES];
    u32 length = 0;
    ASSERT_EQ(VyrBuildMessage(&f, msg, sizeof(msg), &length), RESULT_SUCCESS);
    // An event message is its header plus exactly its data, here 16 bytes.
    EXPECT_EQ(length, VYR_EVENT_HEADER_BYTES + 16u);
    EXPECT_EQ(GetHost16(msg + VYR_OFF_KIND), VYR_KIND_EVENT);
    EXPECT_EQ(GetHost16(msg + VYR_OFF_MSG_ID), VYR_EVT_SIG_DATA);
    EXPECT_EQ(GetHost16(msg + VYR_OFF_EVT_HANDLE), 1);
    EXPECT_EQ(GetHost16(msg + VYR_OFF_EVT_LENGTH), 16);
    EXPECT_EQ(std::memcmp(msg + VYR_OFF_EVT_DATA, FUMP_HANDLE, 16), 0);

    // The disconnect message is a bare event header with a zero data length.
    EXPECT_EQ(VyrBuildDisconnectMessage(msg), u32(VYR_EVENT_HEADER_BYTES));
    EXPECT_EQ(GetHost16(msg + VYR_OFF_MSG_ID), VYR_EVT_DISCONNECTED);
    EXPECT_EQ(GetHost16(msg + VYR_OFF_EVT_LENGTH), 0);

    // An acknowledgement has no callback message, so building one is refused.
    f.op = VYR_OP_ACK;
    EXPECT_EQ(VyrBuildMessage(&f, msg, sizeof(msg), &length), RESULT_INVALID_PARAMETER);
}

}  // namespace
