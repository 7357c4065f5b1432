// The eight request operations of libvyrapi: each checks its arguments, encodes one request frame
// (copying the caller's filter, block or frame) and returns the manager's acknowledgement.
#include "vyrapi/vyrapi.h"
#include "vyrapi/vyrclient.h"

namespace {

// The frame starts zeroed so fields the op lacks are encoded as 0; `seq` is left for
// VyrSendRequest to fill.
VyrFrame Request(u16 op, u32 context) {
    VyrFrame frame{};
    frame.op = op;
    frame.context = context;
    return frame;
}

}  // namespace

u32 VyrConfigurationQuery(u32 context) {
    VyrFrame frame = Request(VYR_OP_CONFIG_QUERY, context);
    return VyrSendRequest(&frame);
}

u32 VyrSignalingChannelOpen(u32 context, u32 reserved) {
    VyrFrame frame = Request(VYR_OP_SIG_OPEN, context);
    frame.reserved = reserved;
    return VyrSendRequest(&frame);
}

u32 VyrClientAddressAssign(u32 context) {
    VyrFrame frame = Request(VYR_OP_CLIENT_ADDRESS, context);
    return VyrSendRequest(&frame);
}

// The filter must hold VYR_FILTER_BYTES bytes; it is only borrowed for the call, since the frame
// is encoded before the send.
u32 VyrSignalingChannelConfigure(u32 context, u16 sigChannel, const u8* filter) {
    if (filter == nullptr) return RESULT_INVALID_PARAMETER;
    VyrFrame frame = Request(VYR_OP_SIG_CONFIGURE, context);
    frame.channel = sigChannel;
    frame.data = filter;
    frame.dataLength = VYR_FILTER_BYTES;
    return VyrSendRequest(&frame);
}

u32 VyrSignalingChannelDataSend(u32 context, u16 sigChannel, const u8* data, u16 length) {
    // An empty send is refused here although the VAR encoding would accept it; an oversized one
    // gets RESULT_INVALID_PARAMETER instead of the encoder's VYR_PROTO_NO_ROOM.
    if (data == nullptr || length == 0 || length > VYR_SEND_MAX_DATA) return RESULT_INVALID_PARAMETER;
    VyrFrame frame = Request(VYR_OP_SIG_DATA_SEND, context);
    frame.channel = sigChannel;
    frame.data = data;
    frame.dataLength = length;
    return VyrSendRequest(&frame);
}

// `type` and `reserved` go to the manager unchecked; any refusal comes back as the
// acknowledgement's result.
u32 VyrMediaChannelOpen(u32 context, u32 type, u32 reserved) {
    VyrFrame frame = Request(VYR_OP_MEDIA_OPEN, context);
    frame.type = type;
    frame.reserved = reserved;
    return VyrSendRequest(&frame);
}

u32 VyrMediaChannelQuery(u32 context, u16 mediaChannel) {
    VyrFrame frame = Request(VYR_OP_MEDIA_QUERY, context);
    frame.channel = mediaChannel;
    return VyrSendRequest(&frame);
}

// `block` must hold VYR_MEDIA_CONFIG_BYTES bytes, since the encoder copies exactly that many;
// `reserved` and `mask` follow it on the wire.
u32 VyrMediaChannelConfigure(u32 context, u16 mediaChannel, const u8* block, u32 reserved, u32 mask) {
    if (block == nullptr) return RESULT_INVALID_PARAMETER;
    VyrFrame frame = Request(VYR_OP_MEDIA_CONFIGURE, context);
    frame.channel = mediaChannel;
    frame.data = block;
    frame.dataLength = VYR_MEDIA_CONFIG_BYTES;
    frame.reserved = reserved;
    frame.mask = mask;
    return VyrSendRequest(&frame);
}
