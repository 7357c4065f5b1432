// Playlist reader: a channel's tracksNN.cfg in the audio directory, read into its playlist.
#pragma once
#include "qovampapi.h"
#include "qxtypes.h"

enum : u32 {
    PLAYLIST_QUOTE_LIMIT = 0xFFFF,   // more double quotes than the 16-bit counters hold: malformed
    PLAYLIST_FILE_PATH_LEN = 256,
    PLAYLIST_MAX_ENTRIES = PLAYLIST_QUOTE_LIMIT / 4,   // 16,383
    // The longest entry kept whole: a title of PLAYLIST_TITLE_LEN characters and the longest file
    // name a path holds (255 characters less the audio directory and a "/"), each in double quotes,
    // a blank between them and a carriage return and line feed after them: 261 bytes.
    PLAYLIST_MAX_ENTRY_BYTES =
        4 + PLAYLIST_TITLE_LEN + (PLAYLIST_PATH_LEN - sizeof QOVAMP_AUDIO_DIR - 1) + 1 + 2,
    // The largest playlist: a larger file is malformed, refused from its size without being read,
    // since reading it would hold the tick up (4,275,963 bytes).
    PLAYLIST_MAX_BYTES = PLAYLIST_MAX_ENTRIES * PLAYLIST_MAX_ENTRY_BYTES,
    PLAYLIST_READ_BLOCK = 16384,   // bytes asked of each read of the file
};

// Reads the channel's playlist file into a newly allocated playlist, sets songCount to the entries
// stored and configState to loaded. The caller has released the previous playlist. A missing file
// makes the channel DISABLED; a malformed file (a count of double quotes not a multiple of 4 or
// beyond PLAYLIST_QUOTE_LIMIT, or more than PLAYLIST_MAX_BYTES) or a failed allocation leaves it
// without a playlist and with songCount 0. 1 after a malformed file, 0 otherwise.
u32 ReadSongsFile(u8 channel);
