// The codec table and its users: session settings, codec-specific song paths, fill sizes.
#include "codec.h"

#include <cstring>

namespace {

// Columns: Mode, payload type, bytes per packet, frames per packet, bytes per fill, extension.
// Each fill is 100 packets, e.g. G729: 30 × 100 = 3000.
const CodecInfo codecTable[] = {
    {CODEC_G723, 4, 24, 1, 2400, "g723"},
    {CODEC_G729, 18, 30, 3, 3000, "g729"},
    {CODEC_G711U, 0, 240, 3, 24000, "g7u"},
    {CODEC_G722, 9, 240, 3, 24000, "g722"},
};

}  // namespace

// Linear search that returns the first row with the Mode. Mode 3 and Modes above 4 find none.
const CodecInfo* CodecLookup(u8 mode) {
    for (const CodecInfo& row : codecTable) {
        if (row.mode == mode) {
            return &row;
        }
    }
    return nullptr;
}

void RefreshSessionData(ChannelRecord* rec) {
    if (rec == nullptr) {
        return;
    }
    const CodecInfo* row = CodecLookup(rec->codec);
    if (row == nullptr) {
        return;
    }
    rec->payloadType = row->payloadType;
    rec->bytesPerPacket = row->bytesPerPacket;
    rec->fpp = row->fpp;
    rec->bytesPerRead = row->bytesPerRead;
}

u32 GenerateFullpath(const char* source, char* dest, u8 mode, u32 size) {
    if (source == nullptr || dest == nullptr || size == 0) {
        return RESULT_INVALID_DATA;
    }
    size_t length = std::strlen(source);
    // size is at least 1 here, so size - 1 cannot wrap. Cutting to size - 1 leaves room for the
    // terminator.
    if (length > size - 1) {
        length = size - 1;
    }
    std::memcpy(dest, source, length);
    dest[length] = '\0';

    size_t dot = 0;   // 0: none, since a dot in the first position does not count
    // The loop stops before index 0, so a leading dot alone (".wav") counts as no dot. For
    // "a/b.wav" it finds the dot at index 3.
    for (size_t i = length; i > 1; i--) {
        if (dest[i - 1] == '.') {
            dot = i - 1;
            break;
        }
    }
    if (dot == 0) {
        return RESULT_INVALID_DATA;
    }
    const CodecInfo* row = CodecLookup(mode);
    if (row != nullptr) {
        // dot is at most size - 2, so room cannot wrap. Example: size 16, "song.wav" has its dot
        // at 4, room is 10, and "g729" fits, giving "song.g729".
        size_t room = size - 1 - (dot + 1);
        size_t extLength = std::strlen(row->extension);
        if (extLength > room) {
            extLength = room;
        }
        std::memcpy(dest + dot + 1, row->extension, extLength);
        dest[dot + 1 + extLength] = '\0';
    }
    return RESULT_SUCCESS;
}

u32 GetBytesPerRead(u8 mode) {
    const CodecInfo* row = CodecLookup(mode);
    return row == nullptr ? 0 : row->bytesPerRead;
}

void SetPlayOffset(u32* offset, u8 toMode, u8 fromMode) {
    const u32 to = GetBytesPerRead(toMode);
    const u32 from = GetBytesPerRead(fromMode);
    if (offset == nullptr || to == 0 || from == 0) {
        return;
    }
    *offset = *offset * to / from;
}

bool SongPathIsSafe(const char* path) {
    // The directory with its trailing slash. sizeof dir - 1 is its length without the terminator.
    static const char dir[] = QOVAMP_AUDIO_DIR "/";
    if (path == nullptr || std::strncmp(path, dir, sizeof dir - 1) != 0) {
        return false;
    }
    const char* name = path + sizeof dir - 1;
    if (*name == '\0' || *name == '/') {
        return false;
    }
    // Walks the name one slash-separated part at a time and refuses only a part that is exactly
    // "..". So "..x" passes, and empty parts from "//" pass.
    for (const char* part = name; *part != '\0';) {
        const char* end = std::strchr(part, '/');
        const size_t length = end ? static_cast<size_t>(end - part) : std::strlen(part);
        if (length == 2 && part[0] == '.' && part[1] == '.') {
            return false;
        }
        part += length;
        if (*part == '/') {
            part++;
        }
    }
    return true;
}
