// Playlist reader. The file is read twice: a counting pass that checks the double quotes, then a
// storing pass that fills the entries. Each pass takes the file one byte at a time, from blocks
// read into the reader's own buffer.
//
// Grammar: an entry is a title and a file name, each in double quotes; anything else between
// strings is ignored. The counting pass passes over the byte after every "/"; the storing pass over
// the byte after a carriage return outside an entry.
#include "playlist.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel_own.h"
#include "kesta/kesta.h"
#include "log.h"
#include "qovampapi.h"

namespace {

constexpr char QUOTE = '"';
constexpr u32 PLAYLIST_READ_TIMEOUT = 10;
constexpr u32 PATH_TEXT_MAX = PLAYLIST_PATH_LEN - 1;

// An open playlist file, the block of it read last, and whether a read of it failed: a failed
// read must not pass for the end of the file, or an unreadable playlist would load as a short or
// empty one without a word.
struct PlaylistFile {
    OsFile handle;
    bool readFailed;
    bool tooLarge;   // a pass met more than PLAYLIST_MAX_BYTES bytes
    u32 passBytes;   // bytes read from the file in this pass
    u32 next;        // block[next, end) come next
    u32 end;
    char block[PLAYLIST_READ_BLOCK];
};

// Starts a pass at the current position of the file.
void startPass(PlaylistFile& file) {
    file.passBytes = 0;
    file.next = 0;
    file.end = 0;
}

// Reads the next block of the pass; false at the end of the file, when the read fails, and once
// the pass has taken PLAYLIST_MAX_BYTES bytes and more follow (a file that grew after its size
// was asked).
bool readBlock(PlaylistFile& file) {
    u32 got = 0;
    if (osReadFile(file.handle, file.block, sizeof file.block, &got, PLAYLIST_READ_TIMEOUT) !=
        RESULT_SUCCESS) {
        file.readFailed = true;
        return false;
    }
    if (got == 0 || got > sizeof file.block) {
        return false;
    }
    if (got > PLAYLIST_MAX_BYTES - file.passBytes) {
        file.tooLarge = true;
        return false;
    }
    file.passBytes += got;
    file.next = 0;
    file.end = got;
    return true;
}

// True while the block holds a byte, reading the next block when it is used up.
inline bool haveByte(PlaylistFile& file) {
    return file.next < file.end || readBlock(file);
}

// Reads one byte; false where haveByte is.
inline bool readByte(PlaylistFile& file, char* out) {
    if (!haveByte(file)) {
        return false;
    }
    *out = file.block[file.next++];
    return true;
}

// Double quotes of the whole file, the byte after each "/" not looked at. Stops counting once
// the count is beyond PLAYLIST_QUOTE_LIMIT.
u32 countQuotes(PlaylistFile& file) {
    u32 quotes = 0;
    bool passOver = false;   // the byte after a "/", which may begin the next block
    while (haveByte(file)) {
        u32 at = file.next + (passOver ? 1 : 0);
        passOver = false;
        for (; at < file.end; at++) {
            if (file.block[at] == QUOTE) {
                if (++quotes > PLAYLIST_QUOTE_LIMIT) {
                    return quotes;
                }
            } else if (file.block[at] == '/') {
                passOver = ++at == file.end;
            }
        }
        file.next = file.end;
    }
    return quotes;
}

// Reads up to the next double quote, handing the bytes before it to `take` (a pointer and a
// count) a stretch at a time. False when the file ended first.
template <typename Take>
bool readString(PlaylistFile& file, Take take) {
    while (haveByte(file)) {
        const char* from = file.block + file.next;
        const u32 left = file.end - file.next;
        const char* quote = static_cast<const char*>(std::memchr(from, QUOTE, left));
        const u32 length = quote != nullptr ? static_cast<u32>(quote - from) : left;
        take(from, length);
        file.next += length;
        if (quote != nullptr) {
            file.next++;
            return true;
        }
    }
    return false;
}

// Appends up to `room` - `*length` of the `count` bytes to `field` at `*length`; the rest are
// passed over.
void appendCut(char* field, u32* length, u32 room, const char* bytes, u32 count) {
    const u32 taken = std::min(count, room - *length);
    std::memcpy(field + *length, bytes, taken);
    *length += taken;
}

// Reads one entry whose opening quote has just been read. False when the file ended inside it;
// the entry then holds what was read so far (no path when the file name never began).
bool readEntry(PlaylistFile& file, PlaylistEntry* entry) {
    u32 titleLength = 0;
    bool more = readString(file, [&](const char* bytes, u32 count) {
        appendCut(entry->title, &titleLength, PLAYLIST_TITLE_LEN, bytes, count);
    });
    std::memset(entry->title + titleLength, ' ', PLAYLIST_TITLE_LEN - titleLength);
    if (!more || !readString(file, [](const char*, u32) {})) {
        entry->path[0] = '\0';
        return false;
    }
    static constexpr char DIRECTORY[] = QOVAMP_AUDIO_DIR "/";
    u32 pathLength = 0;
    appendCut(entry->path, &pathLength, PATH_TEXT_MAX, DIRECTORY, sizeof DIRECTORY - 1);
    more = readString(file, [&](const char* bytes, u32 count) {
        appendCut(entry->path, &pathLength, PATH_TEXT_MAX, bytes, count);
    });
    entry->path[pathLength] = '\0';
    return more;
}

// Stores up to `count` entries from the start of the file; the number stored.
u16 storeEntries(PlaylistFile& file, PlaylistEntry* list, u16 count) {
    u16 stored = 0;
    char c;
    while (stored < count && readByte(file, &c)) {
        if (c == '\r') {
            if (!readByte(file, &c)) {
                break;
            }
        } else if (c == QUOTE) {
            const bool more = readEntry(file, &list[stored]);
            stored++;
            if (!more) {
                break;
            }
        }
    }
    return stored;
}

// Keeps an entry of the reading for PlaylistApply to write.
void note(PlaylistLoad* out, const char* text, u8 level, u32 code = 0) {
    out->entries.push_back(PlaylistLogEntry{text, level, code});
}

// A playlist that cannot be opened or read.
void playlistNotFound(PlaylistLoad* out, const char* path) {
    note(out, "Error: could not find songs config file:", LOG_ERROR);
    note(out, path, LOG_ERROR);
}

void playlistPath(u8 channel, char (&path)[PLAYLIST_FILE_PATH_LEN]) {
    std::snprintf(path, sizeof path, "%s/tracks%2.2d.cfg", QOVAMP_AUDIO_DIR, channel);
}

// Fills *out from the open file; the file stays open.
void readOpenPlaylist(PlaylistFile& file, const char* path, PlaylistLoad* out) {
    // A file larger than the largest playlist is refused from its size. When the size cannot be
    // had, the reading stops beyond that size instead.
    u32 size = 0;
    if (osQueryFileSize(file.handle, &size) != RESULT_SUCCESS) {
        size = 0;
    }
    u32 quotes = 0;
    if (size <= PLAYLIST_MAX_BYTES) {
        startPass(file);
        quotes = countQuotes(file);
    }
    if (file.readFailed) {
        playlistNotFound(out, path);
        out->result = PLAYLIST_NOT_FOUND;
        return;
    }
    out->setsCount = true;
    if (size > PLAYLIST_MAX_BYTES || file.tooLarge || quotes % 4 != 0 ||
        quotes > PLAYLIST_QUOTE_LIMIT) {
        note(out, "Malformed songs.cfg file at:", LOG_ERROR);
        note(out, path, LOG_ERROR);
        note(out,
             "Sonvey Error: Integrated MOH player -malformed songs.cfg file. Unable to proceed, "
             "service shutting down.",
             LOG_FATAL, EVENT_MALFORMED_PLAYLIST);
        out->result = PLAYLIST_MALFORMED;
        return;
    }

    note(out, "DEBUG: attempt to MALLOC RAM for PLAYLIST:", LOG_TRACE);
    const u16 count = static_cast<u16>(quotes / 4);
    PlaylistEntry* list = nullptr;
    if (count > 0) {
        list = static_cast<PlaylistEntry*>(std::calloc(count, sizeof(PlaylistEntry)));
        if (list == nullptr) {
            note(out, "Error: could not alloc RAM for PLAYLIST:", LOG_ERROR);
            note(out, path, LOG_ERROR);
            out->result = PLAYLIST_NO_MEMORY;
            return;
        }
    }

    u32 position = 0;
    if (osSeekFile(file.handle, 0, KESTA_SEEK_START, &position) != RESULT_SUCCESS) {
        file.readFailed = true;
    }
    startPass(file);
    // The storing pass can store fewer entries than were counted (a quote after a carriage
    // return); entries never stored must never be played.
    const u16 stored = count > 0 && !file.readFailed ? storeEntries(file, list, count) : 0;
    if (file.readFailed) {
        std::free(list);
        playlistNotFound(out, path);
        out->result = PLAYLIST_NOT_FOUND;
        return;
    }
    note(out, "DEBUG: Completed reading PLAYLIST", LOG_TRACE);
    out->result = PLAYLIST_LOADED;
    out->list = list;
    out->count = stored;
}

}  // namespace

void PlaylistRead(u8 channel, PlaylistLoad* out) {
    *out = PlaylistLoad{};
    if (channel >= QOVAMP_MAX_CHANNELS) {
        return;
    }
    note(out, "DEBUG: attempt to read songs config file:", LOG_TRACE);
    // Paths are built from this fixed directory: another process's attach rewrites dataPath.
    char path[PLAYLIST_FILE_PATH_LEN];
    playlistPath(channel, path);
    PlaylistFile file{};
    if (osOpenFile(path, "r", &file.handle) != RESULT_SUCCESS || file.handle.id == 0) {
        playlistNotFound(out, path);
        return;
    }
    readOpenPlaylist(file, path, out);
    osCloseFile(file.handle);
}

PlaylistResult PlaylistApply(u8 channel, PlaylistLoad* load) {
    const PlaylistResult result = load->result;
    for (const PlaylistLogEntry& entry : load->entries) {
        Log(entry.text.c_str(), entry.level, entry.code);
    }
    if (!validChannel(channel)) {
        PlaylistDiscard(load);
        return result;
    }
    ChannelRecord& rec = channelRecord(channel);
    std::snprintf(globalShared->dataPath, DATA_PATH_LEN, "%s", QOVAMP_AUDIO_DIR);
    if (load->setsCount) {
        ChannelOwn& own = channelOwn(channel);
        own.playlist = load->list;
        own.songCount = load->count;
        showChannelOwn(channel);
    }
    *load = PlaylistLoad{};
    if (result == PLAYLIST_NOT_FOUND) {
        rec.state = STATE_DISABLED;
    } else if (result == PLAYLIST_LOADED) {
        rec.configState = CONFIG_LOADED;
    } else if (result == PLAYLIST_MALFORMED) {
        ShutdownCondition = EXIT_FATAL;   // the run ends with 1 (the stream goes on meanwhile)
    }
    return result;
}

void PlaylistDiscard(PlaylistLoad* load) {
    std::free(load->list);
    *load = PlaylistLoad{};
}

PlaylistResult ReadSongsFile(u8 channel) {
    if (!validChannel(channel)) {
        return PLAYLIST_NOT_FOUND;
    }
    PlaylistLoad load;
    PlaylistRead(channel, &load);
    return PlaylistApply(channel, &load);
}
