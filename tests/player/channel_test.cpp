// Channel enable, disable and play: start decision, failures of socket, bind and song files, the
// retry over songs and the halt, reloads of a changed playlist, refused Modes and song names.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "player_fixture.h"
#include "qxbytes.h"

namespace playertest {
namespace {

using ChannelTest = PlayerTest;

const std::string HALT0 =
    "Error: Channel [0] Unable to open any files from playlist. Playback halted";

std::string failText(u16 song, const std::string& codecPath) {
    return "Error: Channel [0] failed to open file (" + std::to_string(song) + ") " + codecPath;
}

TEST_F(ChannelTest, StartUpValuesOfARecord) {
    ChannelRecord& r = rec(1);
    r.state = STATE_PLAYING;
    r.action = ACTION_STOP;
    r.currentSong = 5;
    r.udpSocket = 9;
    r.songFile = OsFile{4, 4};
    r.playlist = reinterpret_cast<PlaylistEntry*>(0x10);   // left by an earlier process
    r.curBuffer = 1;
    r.songCount = 6;
    for (InputBuffer& b : r.buffers) {
        b = InputBuffer{1, 100, 50, 1, {}};
        b.data[0] = 0x42;
    }
    channelRecordInit(1);
    EXPECT_EQ(r.state, STATE_ENABLE_REQUEST);
    EXPECT_EQ(r.action, ACTION_NONE);
    EXPECT_EQ(r.currentSong, 0);
    EXPECT_EQ(r.udpSocket, -1);
    EXPECT_EQ(r.songFile.id, 0u);
    EXPECT_EQ(r.playlist, nullptr);
    EXPECT_EQ(r.curBuffer, 0);
    EXPECT_EQ(r.songCount, 6);   // kept
    for (const InputBuffer& b : r.buffers) {
        EXPECT_EQ(b.filled, 0);
        EXPECT_EQ(b.dataLength, 0u);
        EXPECT_EQ(b.readPos, 0u);
        EXPECT_EQ(b.lastBuffer, 0u);
        EXPECT_EQ(b.data[0], 0x42);
    }
    EXPECT_EQ(qxdouble::countOf("osTCPClose") + qxdouble::countOf("osCloseFile"), 0u);
}

TEST_F(ChannelTest, EnableWithStart1PlaysTheRememberedSongModuloTheCount) {
    setChannel(0, 1);
    putSongs(0, {{"a.g7u", songBytes(500, 1)}, {"b.g7u", songBytes(500, 2)},
                 {"c.g7u", songBytes(500, 3)}});
    rec(0).currentSong = 7;
    send(MSG_ENABLE, 0);
    EXPECT_EQ(rec(0).state, STATE_PLAYING);
    EXPECT_EQ(rec(0).currentSong, 1);
    EXPECT_EQ(qxdouble::openFiles(), std::vector<std::string>{songPath("b.g7u")});
    EXPECT_EQ(rec(0).fileSize, 500u);
    EXPECT_EQ(rec(0).rtpSeq, 0);
    EXPECT_EQ(rec(0).rtpTimestamp, 0u);
    EXPECT_TRUE(qxdouble::logged("Channel [0] Open Socket To: 192.168.1.10:2216  From: port 2218"));
    EXPECT_TRUE(qxdouble::logged("Channel [0] Start streaming /var/qx/QovAmp/AudioData/b.g7u "));
    ASSERT_EQ(qxdouble::openSockets().size(), 1u);
    const std::vector<qxdouble::Call> binds = qxdouble::callsOf("osTCPBind");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].args, std::to_string(qxdouble::openSockets()[0]) + "," +
                                 std::to_string(rec(0).srcPort) + ",0");
}

TEST_F(ChannelTest, EnableWithoutStart1StaysIdleAtSong0) {
    for (u32 start : {0u, 2u, 256u}) {
        setChannel(0, start);
        putSongs(0, {{"a.g7u", songBytes(500, 1)}});
        rec(0).currentSong = 2;
        send(MSG_ENABLE, 0);
        EXPECT_EQ(rec(0).state, STATE_IDLE) << start;
        EXPECT_EQ(rec(0).currentSong, 0) << start;
        EXPECT_EQ(rec(0).configState, CONFIG_LOADED) << start;
        EXPECT_TRUE(qxdouble::openSockets().empty()) << start;
    }
}

TEST_F(ChannelTest, EnableWithoutStartLeavesTheChannelDisabled) {
    logLevel = 2;
    putSongs(1, {{"a.g7u", songBytes(500, 1)}});
    send(MSG_ENABLE, 1);
    EXPECT_EQ(rec(1).state, STATE_DISABLED);
    EXPECT_EQ(texts(), std::vector<std::string>{"Failed to ReadConfig for QovAmp:1"});
    EXPECT_EQ(qxdouble::countOf("osOpenFile"), 0u);
}

TEST_F(ChannelTest, ModeWithoutCodecRefusesTheChannel) {
    for (int mode : {3, 5, 255}) {
        qxdouble::clearLog();
        logLevel = 2;
        setChannel(0, 1, mode);
        putSongs(0, {{"a.g7u", songBytes(500, 1)}});
        send(MSG_ENABLE, 0);
        EXPECT_EQ(rec(0).state, STATE_DISABLED) << mode;
        EXPECT_EQ(texts(), std::vector<std::string>{"Error: Channel [0] Mode " +
                                                    std::to_string(mode) +
                                                    " has no codec - channel disabled"});
        EXPECT_EQ(qxdouble::countOf("osOpenFile"), 0u) << mode;
        EXPECT_EQ(rec(0).playlist, nullptr) << mode;
        tick();
        EXPECT_TRUE(qxdouble::datagrams().empty()) << mode;
    }
}

TEST_F(ChannelTest, CodecRowsReachTheRecord) {
    setChannel(0, 1, 1);
    qxdouble::setRegInt(channelKey(0), "Fpp", 9);
    putSongs(0, {{"a.wav", songBytes(500, 1)}});
    send(MSG_ENABLE, 0);
    EXPECT_EQ(rec(0).payloadType, 18);
    EXPECT_EQ(rec(0).bytesPerPacket, 30);
    EXPECT_EQ(rec(0).fpp, 3);
    EXPECT_EQ(rec(0).bytesPerRead, 3000u);
    // the log shows the codec path; the file opened is the playlist's
    EXPECT_TRUE(qxdouble::logged("Channel [0] Start streaming /var/qx/QovAmp/AudioData/a.g729 "));
    EXPECT_EQ(qxdouble::openFiles(), std::vector<std::string>{songPath("a.wav")});
}

TEST_F(ChannelTest, AllSongsFailingHaltsAtTheStartingSong) {
    for (u16 k : {0, 1, 2}) {
        SCOPED_TRACE(k);
        qxdouble::clearLog();
        logLevel = 2;
        setChannel(0, 1);
        putPlaylist(0, playlistOf({"a.wav", "b.wav", "c.wav"}));
        rec(0).currentSong = k;
        send(MSG_ENABLE, 0);
        const char* names[] = {"a.g7u", "b.g7u", "c.g7u"};
        std::vector<std::string> want;
        for (u16 i = 0; i < 3; i++) {
            const u16 song = static_cast<u16>((k + i) % 3);
            want.push_back(failText(song, songPath(names[song])));
        }
        want.push_back(HALT0);
        EXPECT_EQ(texts(), want);
        EXPECT_EQ(rec(0).state, STATE_IDLE);
        EXPECT_EQ(rec(0).currentSong, k);
        EXPECT_EQ(rec(0).openFailures, 0);
        EXPECT_TRUE(qxdouble::openSockets().empty());
        // One socket for each play's round over the songs, let go by the halt's stop.
        EXPECT_EQ(qxdouble::countOf("osTCPSocket"), k + 1u);
    }
}

TEST_F(ChannelTest, RetryLogsLikeNestedNextAndPlayMessages) {
    setChannel(0, 1);
    putPlaylist(0, playlistOf({"a.g7u", "b.g7u"}));
    qxdouble::putFile(songPath("b.g7u"), songBytes(300, 1));
    send(MSG_ENABLE, 0);
    const std::vector<std::string> all = texts();
    const auto first = std::find(all.begin(), all.end(), "Play Channel [0] State=1");
    ASSERT_GE(all.end() - first, 8);
    // The socket opened for the first song is kept for the next one: no second "Open Socket".
    const std::vector<std::string> want = {
        "Play Channel [0] State=1",
        "Channel [0] Open Socket To: 192.168.1.10:2216  From: port 2218",
        failText(0, songPath("a.g7u")),
        "Next Channel ",
        "Error: Channel [0] stop request on already closed session",
        "Stop Channel ",
        "Play Channel [0] State=1",
        "Channel [0] Start streaming /var/qx/QovAmp/AudioData/b.g7u "};
    EXPECT_EQ(std::vector<std::string>(first, first + 8), want);
    EXPECT_EQ(rec(0).state, STATE_PLAYING);
    EXPECT_EQ(rec(0).currentSong, 1);
    EXPECT_EQ(rec(0).openFailures, 0);
    EXPECT_EQ(qxdouble::openSockets().size(), 1u);
}

// Failed-to-open entries in the log so far, by channel 0, as their song numbers.
std::vector<int> failedSongs(const std::vector<std::string>& entries) {
    std::vector<int> songs;
    for (const std::string& t : entries) {
        int song = -1;
        if (std::sscanf(t.c_str(), "Error: Channel [0] failed to open file (%d)", &song) == 1) {
            songs.push_back(song);
        }
    }
    return songs;
}

// A playlist of missing files is tried a few songs per tick, in playlist order, so that no tick
// waits on it; the entries are those of one unbroken chain of next-song messages.
TEST_F(ChannelTest, LongPlaylistOfMissingFilesIsTriedAFewSongsPerTick) {
    logLevel = 2;
    const int songs = 16383;   // 65532 double quotes: the most the counters hold
    std::string text;
    for (int i = 0; i < songs; i++) {
        text += "\"t\" \"missing" + std::to_string(i) + ".g7u\"\n";
    }
    setChannel(0, 1);
    putPlaylist(0, text);
    send(MSG_ENABLE, 0);   // the start-up enable starts the chain
    ASSERT_EQ(rec(0).songCount, songs);
    std::vector<std::string> all = texts();
    EXPECT_EQ(failedSongs(all).size(), size_t{SONG_OPEN_FAILURES_PER_TICK});
    int ticks = 0;
    while (all.back() != HALT0 && ticks < songs) {
        qxdouble::clearLog();
        tick();
        ticks++;
        const std::vector<std::string> entries = texts();
        ASSERT_LE(failedSongs(entries).size(), size_t{SONG_OPEN_FAILURES_PER_TICK}) << ticks;
        all.insert(all.end(), entries.begin(), entries.end());
    }
    std::vector<int> want(songs);
    for (int i = 0; i < songs; i++) {
        want[i] = i;
    }
    EXPECT_EQ(failedSongs(all), want);
    EXPECT_EQ(all.size(), static_cast<size_t>(songs) + 1);
    EXPECT_EQ(ticks, (songs + SONG_OPEN_FAILURES_PER_TICK - 1) / SONG_OPEN_FAILURES_PER_TICK - 1);
    EXPECT_EQ(rec(0).state, STATE_IDLE);
    EXPECT_EQ(rec(0).currentSong, 0);
    EXPECT_EQ(rec(0).openFailures, 0);
    EXPECT_TRUE(qxdouble::openSockets().empty());
    qxdouble::clearLog();
    tick();
    EXPECT_TRUE(texts().empty()) << "the halted chain went on";
}

// The entries of a chain spread over ticks, at the trace level, are exactly those of the chain of
// nested next and play messages (the socket opened once, for the first song), and the song that
// opens plays from that tick on.
TEST_F(ChannelTest, ChainSpreadOverTicksKeepsItsEntriesAndTheirOrder) {
    const int missing = 2 * SONG_OPEN_FAILURES_PER_TICK + 3;
    std::vector<std::string> names;
    for (int i = 0; i < missing; i++) {
        names.push_back("m" + std::to_string(i) + ".g7u");
    }
    names.push_back("good.g7u");
    setChannel(0, 0);
    putPlaylist(0, playlistOf(names));
    qxdouble::putFile(songPath("good.g7u"), songBytes(5000, 4));
    send(MSG_ENABLE, 0);
    qxdouble::clearLog();
    post(0, ACTION_PLAY);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(rec(0).state, STATE_IDLE);
        tick();
    }
    ASSERT_EQ(rec(0).state, STATE_PLAYING);
    EXPECT_EQ(rec(0).currentSong, missing);
    EXPECT_EQ(packetsOf(0).size(), 1u) << "the song that opened sends in the tick it opened";
    const std::string socket = "Channel [0] Open Socket To: 192.168.1.10:2216  From: port 2218";
    std::vector<std::string> want = {"Channel [0] Action:2"};
    for (int i = 0; i < missing; i++) {
        want.push_back("Play Channel [0] State=1");
        if (i == 0) {
            want.push_back(socket);
        }
        const std::vector<std::string> step = {
            failText(static_cast<u16>(i), songPath(names[i])), "Next Channel ",
            "Error: Channel [0] stop request on already closed session", "Stop Channel "};
        want.insert(want.end(), step.begin(), step.end());
    }
    want.insert(want.end(), {"Play Channel [0] State=1",
                             "Channel [0] Start streaming /var/qx/QovAmp/AudioData/good.g7u ",
                             "INFORMATION: Channel [0] EOF"});
    EXPECT_EQ(texts(), want);
}

// A member posting plays at a channel of missing songs (one every tick) gets no more tries per
// tick than the chain itself. A request is carried out after the tick's tries of the chain under
// way: a stop or a disable then ends the chain, a pause leaves it going, a next skips a song.
TEST_F(ChannelTest, RequestsDuringAChainOfMissingSongs) {
    struct Row {
        const char* name;
        u8 action;        // posted before the second tick
        bool chainGoesOn;
        u8 after;         // state once the requests are done
    } rows[] = {
        {"plays", ACTION_PLAY, true, STATE_IDLE},
        {"pause", ACTION_PAUSE, true, STATE_IDLE},
        {"next", ACTION_NEXT, true, STATE_IDLE},
        {"stop", ACTION_STOP, false, STATE_IDLE},
        {"disable", ACTION_DISABLE, false, STATE_DISABLED},
    };
    constexpr size_t PER_TICK = SONG_OPEN_FAILURES_PER_TICK;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        logLevel = 2;
        std::vector<std::string> names;
        for (int i = 0; i < 100; i++) {
            names.push_back("m" + std::to_string(i) + ".g7u");
        }
        setChannel(0, 0);
        putPlaylist(0, playlistOf(names));
        send(MSG_ENABLE, 0);
        post(0, ACTION_PLAY);
        tick();
        EXPECT_EQ(failedSongs(texts()).size(), PER_TICK);
        post(0, r.action);
        tick();
        EXPECT_EQ(failedSongs(texts()).size(), 2 * PER_TICK) << "the chain's tries come first";
        size_t seen = 2 * PER_TICK;
        for (int i = 0; i < 4; i++) {
            if (r.action == ACTION_PLAY) {
                post(0, ACTION_PLAY);
            }
            tick();
            const size_t now = failedSongs(texts()).size();
            EXPECT_EQ(now - seen, r.chainGoesOn ? PER_TICK : 0) << "tick " << i;
            seen = now;
        }
        EXPECT_EQ(rec(0).state, r.after);
        EXPECT_FALSE(qxdouble::logged(HALT0));
        const std::vector<int> songs = failedSongs(texts());
        for (size_t i = 1; i < songs.size(); i++) {
            const int skipped = r.action == ACTION_NEXT && i == 2 * PER_TICK;
            EXPECT_EQ(songs[i], songs[i - 1] + 1 + skipped) << "songs are tried in order";
        }
    }
}

TEST_F(ChannelTest, UnsafeSongNamesAreNeverOpened) {
    logLevel = 2;
    setChannel(0, 1);
    putPlaylist(0, "\"1\" \"/etc/passwd\"\n\"2\" \"../../../etc/passwd\"\n\"3\" \"sub/../x.g7u\"\n"
                   "\"4\" \"\"\n\"5\" \"ok.g7u\"\n");
    qxdouble::putFile("/etc/passwd", "secret");
    qxdouble::putFile(AUDIO_DIR + "//etc/passwd", "secret");
    qxdouble::putFile(AUDIO_DIR + "/../../../etc/passwd", "secret");
    qxdouble::putFile(AUDIO_DIR + "/sub/../x.g7u", "secret");
    qxdouble::putFile(songPath("ok.g7u"), songBytes(240, 1));
    send(MSG_ENABLE, 0);
    const std::vector<std::string> want = {
        failText(0, AUDIO_DIR + "//etc/passwd"),
        failText(1, AUDIO_DIR + "/../../..g7u"),
        failText(2, AUDIO_DIR + "/sub/../x.g7u"),
        failText(3, AUDIO_DIR + "/"),
    };
    EXPECT_EQ(texts(), want);
    const std::vector<qxdouble::Call> opens = qxdouble::callsOf("osOpenFile");
    ASSERT_EQ(opens.size(), 2u);   // the playlist and ok.g7u
    EXPECT_EQ(opens[1].args, songPath("ok.g7u") + ",rb");
    EXPECT_EQ(rec(0).state, STATE_PLAYING);
    EXPECT_EQ(rec(0).currentSong, 4);
}

TEST_F(ChannelTest, SocketAndBindFailuresMoveOnWithoutRetry) {
    struct Row {
        const char* op;
        u32 result;
        const char* entry;
    } rows[] = {
        {"osTCPSocket", 8, "Error: Channel [0] - failed to open socket"},
        {"osTCPBind", 0x2740, "Error: Channel [0] Failed to bind socket (0x2740)"},
        {"osTCPBind", 0xFFFFFFFF, "Error: Channel [0] Failed to bind socket (0xffffffff)"},
        {"osTCPBind", 0x18000, "Error: Channel [0] Failed to bind socket (0xffff8000)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.entry);
        TearDown();
        SetUp();
        logLevel = 2;
        setChannel(0, 1);
        putSongs(0, {{"a.g7u", songBytes(500, 1)}, {"b.g7u", songBytes(500, 2)}});
        qxdouble::failOp(r.op, r.result, 1);
        send(MSG_ENABLE, 0);
        EXPECT_EQ(texts(), std::vector<std::string>{r.entry});
        EXPECT_EQ(rec(0).state, STATE_IDLE);
        EXPECT_EQ(rec(0).currentSong, 1);
        EXPECT_EQ(rec(0).udpSocket, -1);
        EXPECT_TRUE(qxdouble::openSockets().empty());
        EXPECT_EQ(qxdouble::countOf("osTCPSocket"), 1u);
        EXPECT_EQ(qxdouble::countOf("osOpenFile"), 1u);   // the playlist only
    }
}

// Another process that marks a channel's playlist changed without pause (here: at every song the
// channel tries) while the channel moves through songs that will not open: each play would load the
// playlist again. It is loaded at most once a tick, however many songs the tick tries, and the songs
// are still tried in order.
TEST_F(ChannelTest, PlaylistMarkedChangedWithoutPauseIsLoadedAtMostOnceATick) {
    std::vector<std::string> names;
    for (int i = 0; i < 100; i++) {
        names.push_back("m" + std::to_string(i) + ".g7u");
    }
    setChannel(0, 1);
    putPlaylist(0, playlistOf(names));
    logLevel = 2;
    qxdouble::onOpenFile([](const char* path) {
        if (std::strstr(path, ".cfg") == nullptr) {
            globalShared->channels[0].configState = CONFIG_CHANGED;
        }
    });
    const std::string playlist = songPath("tracks00.cfg") + ",r";
    send(MSG_ENABLE, 0);   // the start-up enable starts the chain
    for (int i = 0; i < 6; i++) {
        qxdouble::clearCalls();
        tick();
        const std::vector<qxdouble::Call> opens = qxdouble::callsOf("osOpenFile");
        const size_t loads = std::count_if(opens.begin(), opens.end(), [&](const qxdouble::Call& c) {
            return c.args == playlist;
        });
        EXPECT_LE(loads, 1u) << "tick " << i;
        EXPECT_GE(opens.size(), loads + 1) << "tick " << i << ": the chain stood still";
    }
    qxdouble::onOpenFile(nullptr);
    const std::vector<int> songs = failedSongs(texts());
    ASSERT_GE(songs.size(), 6u);
    for (size_t i = 0; i < songs.size(); i++) {
        EXPECT_EQ(songs[i], static_cast<int>(i)) << "songs are tried in order";
    }
}

TEST_F(ChannelTest, ChangedPlaylistIsReloadedAtTheNextPlay) {
    setChannel(0, 0);
    putSongs(0, {{"a.g7u", songBytes(500, 1)}});
    send(MSG_ENABLE, 0);
    ASSERT_EQ(rec(0).state, STATE_IDLE);

    // "start" now 0: reloaded, stays idle
    putSongs(0, {{"a.g7u", songBytes(500, 1)}, {"b.g7u", songBytes(500, 2)}});
    rec(0).configState = CONFIG_CHANGED;
    send(MSG_PLAY, 0);
    EXPECT_EQ(rec(0).state, STATE_IDLE);
    EXPECT_EQ(rec(0).songCount, 2);
    EXPECT_EQ(rec(0).configState, CONFIG_LOADED);

    // "start" 1: reloaded and played
    setChannel(0, 1);
    rec(0).configState = CONFIG_CHANGED;
    rec(0).currentSong = 1;
    send(MSG_PLAY, 0);
    EXPECT_EQ(rec(0).state, STATE_PLAYING);
    EXPECT_EQ(rec(0).currentSong, 1);
    EXPECT_EQ(qxdouble::countOf("osOpenFile"), 4u);   // three playlist reads, then b.g7u
    EXPECT_EQ(qxdouble::openFiles(), std::vector<std::string>{songPath("b.g7u")});
}

TEST_F(ChannelTest, DisableFreesThePlaylistButKeepsTheCount) {
    startChannel(0, 2, {{"a.g7u", songBytes(500, 1)}, {"b.g7u", songBytes(500, 2)}});
    ASSERT_EQ(rec(0).state, STATE_PLAYING);
    send(MSG_DISABLE, 0);
    EXPECT_EQ(rec(0).state, STATE_DISABLED);
    EXPECT_EQ(rec(0).playlist, nullptr);
    EXPECT_EQ(rec(0).songCount, 2);
    EXPECT_EQ(rec(0).udpSocket, -1);
    EXPECT_EQ(rec(0).songFile.id, 0u);
    EXPECT_TRUE(qxdouble::openSockets().empty());
    EXPECT_TRUE(qxdouble::openFiles().empty());
    for (const char* t : {"cmdDisable - closing socket", "cmdDisable - closing file",
                          "cmdDisable - Releasing RAM", "Disable Channel 0"}) {
        EXPECT_TRUE(qxdouble::logged(t)) << t;
    }
}

TEST_F(ChannelTest, EmptySongFileReachesPlayingWithOneFill) {
    startChannel(0, 2, {{"empty.g7u", ""}});
    EXPECT_EQ(rec(0).state, STATE_PLAYING);
    EXPECT_EQ(rec(0).buffers[0].lastBuffer, 1u);
    EXPECT_EQ(rec(0).buffers[0].dataLength, 0u);
    size_t songReads = 0;
    for (const qxdouble::Call& c : qxdouble::callsOf("osReadFile")) {
        songReads += c.args.find(",24000,") != std::string::npos;
    }
    EXPECT_EQ(songReads, 1u);
}

TEST_F(ChannelTest, CurrentSongBeyondThePlaylistIsTakenModuloTheCount) {
    setChannel(0, 0);
    putSongs(0, {{"a.g7u", songBytes(500, 1)}, {"b.g7u", songBytes(500, 2)}});
    send(MSG_ENABLE, 0);
    rec(0).currentSong = 9;   // written by the control tool
    send(MSG_PLAY, 0);
    EXPECT_EQ(rec(0).state, STATE_PLAYING);
    EXPECT_EQ(rec(0).currentSong, 1);
    EXPECT_EQ(qxdouble::openFiles(), std::vector<std::string>{songPath("b.g7u")});
}

TEST_F(ChannelTest, PlayWithoutSongsChangesNothing) {
    setChannel(0, 1);
    putPlaylist(0, "");
    send(MSG_ENABLE, 0);
    EXPECT_EQ(rec(0).state, STATE_IDLE);
    send(MSG_PLAY, 0);
    EXPECT_EQ(rec(0).state, STATE_IDLE);
    EXPECT_EQ(qxdouble::countOf("osTCPSocket"), 0u);
}

// The block is writable by the service's group: a playlist pointer, song count, socket or file
// handle written into a record from outside is never followed, indexed with or closed.
TEST_F(ChannelTest, ValuesWrittenIntoTheBlockFromOutsideAreNeverUsed) {
    startChannel(0, 2, {{"a.g7u", songBytes(2400, 1)}, {"b.g7u", songBytes(2400, 2)}});
    startChannel(1, 2, {{"c.g7u", songBytes(24000, 3)}});
    const s32 socket0 = rec(0).udpSocket;
    const s32 socket1 = rec(1).udpSocket;
    qxdouble::putFile(songPath("forged.g7u"), songBytes(2400, 9));
    PlaylistEntry forged[1];
    std::memset(forged[0].title, ' ', sizeof forged[0].title);
    std::snprintf(forged[0].path, sizeof forged[0].path, "%s", songPath("forged.g7u").c_str());
    rec(0).playlist = forged;
    rec(0).songCount = 1;
    rec(0).udpSocket = socket1;
    rec(0).songFile = rec(1).songFile;

    send(MSG_NEXT, 0);   // stops channel 0 and plays its own next song
    EXPECT_EQ(rec(0).state, STATE_PLAYING);
    EXPECT_EQ(rec(0).currentSong, 1);
    std::vector<std::string> open = qxdouble::openFiles();
    std::sort(open.begin(), open.end());
    EXPECT_EQ(open, (std::vector<std::string>{songPath("b.g7u"), songPath("c.g7u")}));
    // Channel 1's socket, forged into channel 0's record, stays open; channel 0 keeps its own.
    std::vector<s32> sockets = qxdouble::openSockets();
    std::sort(sockets.begin(), sockets.end());
    EXPECT_EQ(sockets, (std::vector<s32>{std::min(socket0, socket1), std::max(socket0, socket1)}));
    EXPECT_EQ(rec(0).songCount, 2) << "the block shows the service's own values again";
    EXPECT_NE(rec(0).playlist, forged);

    rec(0).udpSocket = socket1;
    rec(0).songFile = rec(1).songFile;
    send(MSG_STOP, 0);
    tick();
    EXPECT_EQ(qxdouble::openFiles(), std::vector<std::string>{songPath("c.g7u")});
    const std::vector<std::vector<u8>> sent = packetsOf(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].begin() + 12, sent[0].end()), songBytes(24000, 3).substr(0, 240));
}

// A state written into the block from outside can make a playing channel look IDLE: a play then
// starts a song while the service still holds the song file of the one before. It lets that file
// go, or a process of the group writing IDLE and posting plays would have the service leak a file
// every tick until it could open none. The socket stays the channel's one.
TEST_F(ChannelTest, PlayOverAStateWrittenIdleLetsTheSongFileBeforeGo) {
    startChannel(0, 2, {{"a.g7u", songBytes(2400, 1)}, {"b.g7u", songBytes(2400, 2)}});
    ASSERT_EQ(rec(0).state, STATE_PLAYING);
    for (int i = 0; i < 5; i++) {
        rec(0).state = STATE_IDLE;
        post(0, ACTION_PLAY);
        tick();
        EXPECT_EQ(rec(0).state, STATE_PLAYING);
        EXPECT_EQ(qxdouble::openFiles().size(), 1u) << "play " << i;
        EXPECT_EQ(qxdouble::openSockets().size(), 1u) << "play " << i;
    }
}

// The destination and the source port are the service's own, read from the registry at the
// enable: what another process of the group writes into the record (or into the own address the
// defaults come from) changes what the record shows, never where the packets go or come from; the
// record shows the service's values again at the next song.
TEST_F(ChannelTest, DestinationAndSourcePortWrittenIntoTheBlockAreNotUsed) {
    struct Route {
        u32 addr;   // host order
        u16 dstPort;
        u16 srcPort;
    };
    struct Row {
        const char* name;
        bool fromRegistry;
        Route want;
    } rows[] = {{"registry values", true, {0x0A010203, 5004, 5006}},
                {"defaults from the own address", false, {0xC0A8010A, 2216, 2218}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        setChannel(0, 1);
        if (r.fromRegistry) {
            qxdouble::setRegInt(channelKey(0), "DestinationAddress", r.want.addr);
            qxdouble::setRegInt(channelKey(0), "DestinationPort", r.want.dstPort);
            qxdouble::setRegInt(channelKey(0), "SourcePort", r.want.srcPort);
        }
        block->myAddress = HostToNet32(0x7F000001);   // written from outside before the enable
        putSongs(0, {{"a.g7u", songBytes(2400, 1)}, {"b.g7u", songBytes(2400, 2)}});
        send(MSG_ENABLE, 0);
        auto forge = [&] {
            rec(0).dstAddr = HostToNet32(0xE0000001);   // 224.0.0.1
            rec(0).dstPort = HostToNet16(5555);
            rec(0).srcPort = HostToNet16(5353);
        };
        forge();
        tick();
        send(MSG_NEXT, 0);
        tick();
        forge();
        send(MSG_STOP, 0);
        send(MSG_PLAY, 0);
        tick();
        ASSERT_EQ(qxdouble::datagrams().size(), 3u);
        for (const qxdouble::Datagram& d : qxdouble::datagrams()) {
            EXPECT_EQ(NetToHost32(d.to.addr), r.want.addr);
            EXPECT_EQ(NetToHost16(d.to.port), r.want.dstPort);
            EXPECT_EQ(NetToHost16(d.from.port), r.want.srcPort);
        }
        for (const qxdouble::Call& bind : qxdouble::callsOf("osTCPBind")) {
            EXPECT_EQ(bind.args.substr(bind.args.find(',') + 1),
                      std::to_string(HostToNet16(r.want.srcPort)) + ",0");
        }
        EXPECT_EQ(NetToHost32(rec(0).dstAddr), r.want.addr) << "shown again by the play";
        EXPECT_EQ(NetToHost16(rec(0).dstPort), r.want.dstPort);
        EXPECT_EQ(NetToHost16(rec(0).srcPort), r.want.srcPort);
    }
}

}  // namespace
}  // namespace playertest

namespace playertest {
namespace {

// The figures shown are the current song's or none: a song whose size cannot be had (a failed
// seek or size query, a song of 4 GiB or more) shows the size unknown, never the previous song's.
TEST_F(ChannelTest, SongSizeThatCannotBeHadIsShownUnknown) {
    struct Row {
        const char* failingOp;
        int times;   // the failure covers the next song's first calls of the operation
    } rows[] = {{"osQueryFileSize", 1}, {"osSeekFile", 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.failingOp);
        TearDown();
        SetUp();
        startChannel(0, 2, {{"a.g7u", songBytes(24000, 1)}, {"b.g7u", songBytes(2400, 2)}});
        ASSERT_EQ(rec(0).fileSize, 24000u);
        qxdouble::failOp(r.failingOp, KESTA_ERR_BAD_LENGTH, r.times);
        send(MSG_NEXT, 0);
        qxdouble::clearFailures();
        EXPECT_EQ(rec(0).state, STATE_PLAYING);
        EXPECT_EQ(rec(0).fileSize, QOVAMP_SIZE_UNKNOWN);
        ChannelStatus status{};
        ASSERT_EQ(qovamp_QryChannelStatus(0, &status), 0u);
        EXPECT_EQ(status.remaining, QOVAMP_REMAINING_UNKNOWN);
        send(MSG_NEXT, 0);   // a song whose size can be had shows it again
        EXPECT_EQ(rec(0).fileSize, 24000u);
    }
}

// A source port of 0 leaves the choice to the system: the record shows the port it chose, and it
// stays shown while the socket is kept from song to song.
TEST_F(ChannelTest, SourcePortZeroShowsThePortTheSystemChose) {
    setChannel(0, 1, 2);
    qxdouble::setRegInt(channelKey(0), "SourcePort", 0);
    putSongs(0, {{"a.g7u", songBytes(2400, 1)}, {"b.g7u", songBytes(2400, 2)}});
    send(MSG_ENABLE, 0);
    ASSERT_EQ(rec(0).state, STATE_PLAYING);
    ASSERT_NE(rec(0).udpSocket, -1);
    const u16 chosen = static_cast<u16>(49152 + rec(0).udpSocket);
    EXPECT_EQ(NetToHost16(rec(0).srcPort), chosen);
    ChannelRtpParam rtp{};
    ASSERT_EQ(qovamp_QryChannelRtpParam(0, &rtp), 0u);
    EXPECT_EQ(rtp.srcPort, chosen);
    send(MSG_NEXT, 0);
    EXPECT_EQ(NetToHost16(rec(0).srcPort), chosen);
    tick();
    ASSERT_EQ(qxdouble::datagrams().size(), 1u);
    EXPECT_EQ(NetToHost16(qxdouble::datagrams()[0].from.port), chosen);
}

}  // namespace
}  // namespace playertest
