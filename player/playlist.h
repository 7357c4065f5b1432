// Playlist reader: a channel's tracksNN.cfg in the audio directory, read into its playlist.
#pragma once
#include <string>
#include <vector>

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

// What a reading of a playlist file came to.
enum PlaylistResult : u32 {
    PLAYLIST_LOADED = 0,      // the entries are stored (none for a file without double quotes)
    PLAYLIST_MALFORMED = 1,   // a count of double quotes not a multiple of 4 or beyond
                              // PLAYLIST_QUOTE_LIMIT, or more than PLAYLIST_MAX_BYTES
    PLAYLIST_NOT_FOUND = 2,   // the file cannot be opened or read
    PLAYLIST_NO_MEMORY = 3,   // the playlist cannot be allocated
};

// An entry of the reading, written when the playlist is handed over, so that the log shows it in
// the enable's place whichever thread read the file.
struct PlaylistLogEntry {
    std::string text;
    u8 level;
    u32 code;
};

// A playlist read from its file, not yet the channel's.
struct PlaylistLoad {
    PlaylistResult result = PLAYLIST_NOT_FOUND;
    PlaylistEntry* list = nullptr;   // heap array of count entries, or null
    u16 count = 0;                   // entries stored
    bool setsCount = false;          // false: the channel's songCount stays (a file never opened)
    std::vector<PlaylistLogEntry> entries;   // of the reading, in order (a few at most)
};

// Reads the channel's playlist file into *out, on the calling thread, with the entries of what
// the reading met. Touches neither the block, the channel nor the log: off the tick, for
// PlaylistApply to hand over.
// The reading stops at PLAYLIST_MAX_BYTES, whatever the file holds.
void PlaylistRead(u8 channel, PlaylistLoad* out);
// Writes the reading's entries, then makes the playlist read the channel's (which has released its
// previous one): playlist, songCount
// and configState loaded, the block's dataPath the audio directory; a file not found makes the
// channel DISABLED; any other failure leaves it without a playlist and with songCount 0. The list
// passes to the channel. Returns the reading's result.
PlaylistResult PlaylistApply(u8 channel, PlaylistLoad* load);
// Frees a playlist read and not handed over.
void PlaylistDiscard(PlaylistLoad* load);
// PlaylistRead and PlaylistApply at once, on the calling thread.
PlaylistResult ReadSongsFile(u8 channel);
