// Playlist reader: a channel's tracksNN.cfg in the audio directory, read into its playlist.
#pragma once
#include "qxtypes.h"

enum : u32 {
    PLAYLIST_QUOTE_LIMIT = 0xFFFF,   // more double quotes than the 16-bit counters hold: malformed
    PLAYLIST_FILE_PATH_LEN = 256,
};

// Reads the channel's playlist file into a newly allocated playlist, sets songCount to the entries
// stored and configState to loaded. The caller has released the previous playlist. A missing file
// makes the channel DISABLED; a malformed file (a count of double quotes not a multiple of 4, or
// beyond PLAYLIST_QUOTE_LIMIT) or a failed allocation leaves it without a playlist and with
// songCount 0. 1 after a malformed file, 0 otherwise.
u32 ReadSongsFile(u8 channel);
