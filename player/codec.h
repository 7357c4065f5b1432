// Codec settings by registry "Mode", and the song paths built from a playlist.
#pragma once
#include "qovampapi.h"
#include "qxtypes.h"

// Modes that have a row in the codec table.
enum : u8 {
    CODEC_G723 = 0,
    CODEC_G729 = 1,
    CODEC_G711U = 2,
    CODEC_G722 = 4,
};

// One row of the codec table.
struct CodecInfo {
    u8 mode;                  // registry "Mode"
    u8 payloadType;           // RTP payload type
    u16 bytesPerPacket;       // payload bytes per 30 ms packet
    u8 fpp;                   // frames per packet
    u32 bytesPerRead;         // bytes per buffer fill: 100 packets
    const char* extension;    // song file-name extension, without the dot
};

// The row of `mode`, or null when the table has none (Mode 3, Modes above 4).
const CodecInfo* CodecLookup(u8 mode);

// Sets payloadType, bytesPerPacket, fpp and bytesPerRead from the row of rec->codec; changes
// nothing for a Mode without a row or a missing record.
void RefreshSessionData(ChannelRecord* rec);

// Copies `source` into `dest` (at most size - 1 characters and a terminator) and puts the Mode's
// extension in place of everything after the last "." (searched back to the second character), cut
// to fit. 0 on success, also for a Mode without a row (plain copy); RESULT_INVALID_DATA when the
// path has no "." or an argument is missing (dest then holds the plain copy when there is one).
u32 GenerateFullpath(const char* source, char* dest, u8 mode, u32 size);

// Bytes per fill of a Mode with a row; 0 for any other.
u32 GetBytesPerRead(u8 mode);
// Rescales a byte offset counted in `fromMode` to `toMode`: offset * fill(toMode) / fill(fromMode),
// in unsigned 32-bit arithmetic. Leaves it unchanged when either Mode has no row.
void SetPlayOffset(u32* offset, u8 toMode, u8 fromMode);

// True when a playlist path may be opened as a song: it lies in the audio directory, and the name
// after the directory is not empty, not absolute and has no ".." component. Playlists are outside
// input, so a name must never lead out of the audio directory.
bool SongPathIsSafe(const char* path);
