// Channel enable, disable and play.
#include "channel.h"

#include <atomic>

#include "codec.h"
#include "kesta/kesta.h"
#include "loader.h"
#include "log.h"
#include "playlist.h"
#include "qxbytes.h"
#include "song_input.h"

namespace {

// After a song that could not be played: closes its file and moves currentSong on by one.
void skipFailedSong(ChannelRecord& rec, u8 channel) {
    closeChannelSongFile(channel);
    const u16 count = channelOwn(channel).songCount;
    if (count > 0) {
        rec.currentSong = static_cast<u16>((rec.currentSong + 1u) % count);
    }
}

// Lets go of what the channel holds: song file and playlist, and its socket unless keepSocket.
void releaseChannel(u8 channel, bool keepSocket) {
    ChannelOwn& own = channelOwn(channel);
    if (own.udpSocket != -1 && !keepSocket) {
        Log("cmdDisable - closing socket", LOG_TRACE, 0);
        closeChannelSocket(channel);
    }
    if (own.songFile.id != 0) {
        Log("cmdDisable - closing file", LOG_TRACE, 0);
        closeChannelSongFile(channel);
    }
    if (own.playlist != nullptr) {
        Log("cmdDisable - Releasing RAM", LOG_TRACE, 0);
        freeChannelPlaylist(channel);
    }
}

// Opens the channel's socket and binds it to the channel's source port, unless the socket it has
// is bound to that port already: a channel keeps its socket from song to song, so that no other
// program can take the port at a song change. False, once the failure is logged and cleaned up,
// when the socket cannot be had.
bool openChannelSocket(ChannelRecord& rec, u8 channel) {
    ChannelOwn& own = channelOwn(channel);
    if (own.udpSocket != -1 && own.boundPort == own.srcPort) {
        return true;
    }
    closeChannelSocket(channel);   // bound to a port the channel no longer has
    s32 sock = -1;
    if (osTCPSocket(KESTA_FAMILY_IPV4, KESTA_TYPE_DATAGRAM, &sock) != RESULT_SUCCESS) {
        LogFormat(LOG_ERROR, "Error: Channel [%d] - failed to open socket", channel);
        HandlePlayRequestError(&rec, channel);
        return false;
    }
    if (sock <= 0) {
        Log("Error in creating the Socket", LOG_ERROR, 0);
        return false;
    }
    own.udpSocket = sock;
    showChannelOwn(channel);
    LogFormat(LOG_STREAM, "Channel [%d] Open Socket To: %s:%d  From: port %d", channel,
              FormatDotted(own.destination.addr).text, NetToHost16(own.destination.port),
              NetToHost16(own.srcPort));
    const SockAddr local{own.srcPort, 0, 0};
    const u32 bound = osTCPBind(own.udpSocket, &local);
    if (bound != RESULT_SUCCESS) {
        LogFormat(LOG_ERROR, "Error: Channel [%d] Failed to bind socket (0x%4.4x)", channel,
                  LogResult(bound));
        HandlePlayRequestError(&rec, channel);
        return false;
    }
    own.boundPort = own.srcPort;
    // Port 0 leaves the choice to the system: the record shows the port it chose.
    SockAddr chosen{0, 0, 0};
    if (own.srcPort == 0 && osTCPGetLocalAddr(own.udpSocket, &chosen) == RESULT_SUCCESS) {
        own.localPort = chosen.port;
        showChannelRoute(channel);
    }
    return true;
}

// Logs a song that cannot be played and asks for the next one, or halts the playlist (asks for a
// stop) once every song has failed in a row.
u32 songFailed(ChannelRecord& rec, u8 channel, u16 song, const char* codecPath) {
    ChannelOwn& own = channelOwn(channel);
    const u16 count = own.songCount;
    LogFormat(LOG_ERROR, "Error: Channel [%d] failed to open file (%d) %s", channel, song,
              codecPath);
    // The socket stays bound for the next song; the stop after a halt lets it go.
    skipFailedSong(rec, channel);
    // Counted in the service's own memory: a count written into the block must not keep the tick
    // trying songs for ever.
    own.openFailures++;
    const bool allFailed = own.openFailures >= count;
    if (allFailed) {
        own.openFailures = 0;
    }
    showChannelOwn(channel);
    if (allFailed) {
        LogFormat(LOG_ERROR,
                  "Error: Channel [%d] Unable to open any files from playlist. Playback halted",
                  channel);
        return FOLLOW_STOP;
    }
    // Take the advance back: the next-song step of the caller makes it again.
    rec.currentSong = static_cast<u16>((rec.currentSong + count - 1u) % count);
    return FOLLOW_NEXT_SONG;
}

}  // namespace

void channelRecordInit(u8 channel) {
    if (!validChannel(channel)) {
        return;
    }
    ChannelRecord& rec = channelRecord(channel);
    rec.state = STATE_ENABLE_REQUEST;
    std::atomic_ref<u8>(rec.action).store(ACTION_NONE);
    rec.currentSong = 0;
    // The count an earlier run left in the block goes with no playlist, so it never indexes one.
    channelOwn(channel) = ChannelOwn{nullptr, rec.songCount, -1, {0, 0}, 0, false};
    showChannelOwn(channel);
    inputBufferInit(channel);
    rec.curBuffer = 0;
}

namespace {

// The first step of an enable, before its load: the channel lets go of what it holds (a socket
// stays for the play that may follow, which keeps it only while it is bound to the channel's
// source port) and takes its defaults. Normally nothing is held here; a DISABLED state written into
// the block from outside could leave a file or playlist held: released rather than lost.
void beginEnable(u8 channel) {
    ChannelOwn& own = channelOwn(channel);
    own.rememberedSong = channelRecord(channel).currentSong;
    releaseChannel(channel, true);
    own.justLoaded = false;
    qovamp_SetDefaults(channel);
}

// The enable with its load; a socket the channel held is still open when it returns.
u32 enableKeepingSocket(u8 channel, ChannelLoad& load) {
    ChannelRecord& rec = channelRecord(channel);
    ChannelOwn& own = channelOwn(channel);
    const u16 remembered = own.rememberedSong;
    // The destination and source port are the service's own: what the block holds only shows them.
    const ChannelConfig config = load.config;
    const u32 read = load.configRead;
    own.destination = SockAddr{config.dstPort, 0, config.dstAddr};
    own.srcPort = config.srcPort;
    qovamp_ShowChannelConfig(channel, &config);
    showChannelOwn(channel);
    if (read != RESULT_SUCCESS) {
        LogFormat(LOG_ERROR, "Failed to ReadConfig for %s:%d", QOVAMP_SERVICE_NAME, channel);
        return FOLLOW_NONE;
    }
    // A Mode without a codec would stream packets of no audio forever: refuse the channel.
    if (CodecLookup(rec.codec) == nullptr) {
        rec.state = STATE_DISABLED;
        LogFormat(LOG_ERROR, "Error: Channel [%d] Mode %d has no codec - channel disabled", channel,
                  rec.codec);
        return FOLLOW_NONE;
    }
    RefreshSessionData(&rec);
    const PlaylistResult playlist = PlaylistApply(channel, &load.playlist);
    if (playlist == PLAYLIST_NOT_FOUND) {
        return FOLLOW_NONE;   // the channel is DISABLED: it waits for the next enable
    }
    if (playlist == PLAYLIST_LOADED && config.autoStart == 1 && own.playlist != nullptr &&
        own.songCount > 0) {
        rec.currentSong = static_cast<u16>(remembered % own.songCount);
        own.justLoaded = true;
        return FOLLOW_PLAY;
    }
    return FOLLOW_STOP;
}

}  // namespace

u32 cmdEnableChannel(u8 channel) {
    if (!validChannel(channel)) {
        return FOLLOW_NONE;
    }
    if (!channelOwn(channel).loadWaiting) {
        beginEnable(channel);
    }
    ChannelLoad load;
    if (ChannelLoadTake(channel, &load) == LOAD_WAITING) {
        channelRecord(channel).state = STATE_ENABLE_PENDING;
        return FOLLOW_WAIT_LOAD;
    }
    const u32 followUp = enableKeepingSocket(channel, load);
    ChannelLoadDiscard(&load);   // what the enable did not take: a playlist it never got to
    // A socket kept through the enable serves only the play that follows it.
    if (followUp != FOLLOW_PLAY) {
        closeChannelSocket(channel);
    }
    return followUp;
}

void cmdDisableChannel(u8 channel) {
    if (!validChannel(channel)) {
        return;
    }
    releaseChannel(channel, false);
}

u32 cmdPlay(u8 channel) {
    if (!validChannel(channel)) {
        return FOLLOW_NONE;
    }
    ChannelRecord& rec = channelRecord(channel);
    ChannelOwn& own = channelOwn(channel);
    // A play reloads a changed playlist once: a mark written again during that load waits for the
    // next play, or another process marking it without pause would keep the tick loading.
    const bool justLoaded = own.justLoaded;
    own.justLoaded = false;
    if (rec.configState == CONFIG_CHANGED && !justLoaded) {
        return FOLLOW_ENABLE;
    }
    if (own.playlist == nullptr || own.songCount == 0) {
        return FOLLOW_NONE;
    }
    // The control tool may write any value here at any time: read it once and index with that.
    u16 song = loadOnce(rec.currentSong);
    if (song >= own.songCount) {
        song = static_cast<u16>(song % own.songCount);
        rec.currentSong = song;
    }

    showChannelRoute(channel);
    if (!openChannelSocket(rec, channel)) {
        return FOLLOW_NONE;
    }
    // Normally none is held here; a state written into the block from outside (a playing channel
    // shown IDLE) leaves the song file before: let it go rather than lose it.
    closeChannelSongFile(channel);

    const PlaylistEntry& entry = own.playlist[song];
    char codecPath[PLAYLIST_PATH_LEN];
    GenerateFullpath(entry.path, codecPath, rec.codec, sizeof codecPath);
    // Deliberate: the codec path is only logged; the file opened is the playlist's path as written.
    OsFile file{0, 0};
    if (!SongPathIsSafe(entry.path) ||
        osOpenFile(entry.path, "rb", &file) != RESULT_SUCCESS || file.id == 0) {
        return songFailed(rec, channel, song, codecPath);
    }
    own.songFile = file;
    showChannelOwn(channel);
    LogFormat(LOG_STREAM, "Channel [%d] Start streaming %s ", channel, codecPath);
    own.openFailures = 0;
    showChannelOwn(channel);

    // The figures are this song's or none: a failed query shows the size as unknown rather than
    // leave the previous song's.
    u32 position = 0;
    u32 size = 0;
    const bool sized = osSeekFile(file, 0, KESTA_SEEK_END, &position) == RESULT_SUCCESS &&
                       osQueryFileSize(file, &size) == RESULT_SUCCESS;
    rec.fileSize = sized ? size : QOVAMP_SIZE_UNKNOWN;
    if (osSeekFile(file, 0, KESTA_SEEK_START, &position) != RESULT_SUCCESS) {
        LogFormat(LOG_ERROR, "Error: Channel [%d] failed to seek to the start of %s", channel,
                  codecPath);
    }

    rec.rtpSeq = 0;
    rec.rtpTimestamp = 0;
    rec.curBuffer = 0;
    inputReadBuffer(channel, 0);
    if (rec.buffers[0].lastBuffer == 0) {
        inputReadBuffer(channel, 1);
    }
    // Last, so that a channel is only ever seen PLAYING with socket, file and buffers in place.
    rec.state = STATE_PLAYING;
    return FOLLOW_NONE;
}

void HandlePlayRequestError(ChannelRecord* record, u8 channel) {
    if (record == nullptr || channel >= QOVAMP_MAX_CHANNELS) {
        return;
    }
    closeChannelSocket(channel);
    skipFailedSong(*record, channel);
}
