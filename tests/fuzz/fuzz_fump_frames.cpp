// The tone server's reading of FUMP frames: after a state taken from the input (client address,
// tone ids, logging level), the rest of the input is one frame handed to FumpMessageReceive, in a
// heap block of exactly its length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "tone_fump.h"
#include "tone_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qxfuzz::ByteReader input(data, size);
    qxfuzz::ToneStateFrom(input);
    const size_t length = input.remaining() < 0xFFFF ? input.remaining() : 0xFFFF;
    const std::vector<u8> bytes = input.bytes(length);
    auto frame = std::make_unique<u8[]>(length);
    if (length > 0) {
        std::memcpy(frame.get(), bytes.data(), length);
    }
    const s32 result = FumpMessageReceive(frame.get(), static_cast<u16>(length));
    qxfuzz::Require(result == RESULT_SUCCESS || result == RESULT_INVALID_PARAMETER);
    return 0;
}
