// Channel state machine: every transition of the table, song steps and the entries written.
#include <functional>

#include "player_fixture.h"

namespace playertest {
namespace {

// Fixture that puts channel 0 into a chosen state and song before each message under test; most
// tests rebuild it for every table row.
class StateMachineTest : public PlayerTest {
protected:
    // Channel 0 with five songs, "start" 0, brought into `state` at song `song`.
    void bringInto(u8 state, u16 song) {
        // Start 0 means an enable leaves the channel idle instead of starting a play, which lets
        // bringInto reach each state one message at a time.
        setChannel(0, 0);
        std::vector<std::pair<std::string, std::string>> songs;
        for (u8 i = 0; i < 5; i++) {
            // Five songs of 1000 bytes, each built with its own seed, so that NEXT and PREVIOUS
            // wrap around at 4 and 0.
            songs.push_back({"s" + std::to_string(i) + ".g7u", songBytes(1000, i)});
        }
        putSongs(0, songs);
        // The enable-request state is reached directly through channelRecordInit and not by
        // messages; songCount 5 stands in for a count left by an earlier run.
        if (state == STATE_ENABLE_REQUEST) {
            rec(0).songCount = 5;   // left by an earlier run; no playlist yet
            channelRecordInit(0);
            rec(0).currentSong = song;
            return;
        }
        send(MSG_ENABLE, 0);
        // currentSong is set only after the enable, because an enable resets the song to 0, as the
        // Transitions rows show.
        rec(0).currentSong = song;
        if (state == STATE_DISABLED) {
            send(MSG_DISABLE, 0);
        } else if (state == STATE_PLAYING || state == STATE_PAUSED) {
            send(MSG_PLAY, 0);
            if (state == STATE_PAUSED) {
                send(MSG_PAUSE, 0);
            }
        }
        // The ASSERT stops a row whose setup failed to reach `state`; clearing the log leaves only
        // the entries written by the message under test.
        ASSERT_EQ(rec(0).state, state);
        qxdouble::clearLog();
    }
};

// Rows read as state, message and song before, then state and song after. ENABLE always returns to
// idle at song 0. A disabled channel ignores everything except ENABLE. With five songs, NEXT from
// 4 wraps to 0 and PREVIOUS from 0 wraps to 4. In the enable-request state, NEXT and PREVIOUS step
// the song but leave the channel idle and not playing.
TEST_F(StateMachineTest, Transitions) {
    constexpr u8 D = STATE_DISABLED, I = STATE_IDLE, P = STATE_PLAYING, Z = STATE_PAUSED,
                 R = STATE_ENABLE_REQUEST;
    struct Row {
        u8 before;
        u32 message;
        u16 song;
        u8 after;
        u16 songAfter;
    } rows[] = {
        {D, MSG_ENABLE, 2, I, 0},   {D, MSG_DISABLE, 2, D, 2},  {D, MSG_PLAY, 2, D, 2},
        {D, MSG_STOP, 2, D, 2},     {D, MSG_PAUSE, 2, D, 2},    {D, MSG_NEXT, 2, D, 2},
        {D, MSG_PREVIOUS, 2, D, 2},
        {I, MSG_ENABLE, 2, I, 0},   {I, MSG_DISABLE, 2, D, 2},  {I, MSG_PLAY, 2, P, 2},
        {I, MSG_STOP, 2, I, 2},     {I, MSG_PAUSE, 2, I, 2},    {I, MSG_NEXT, 2, P, 3},
        {I, MSG_PREVIOUS, 2, P, 1}, {I, MSG_NEXT, 4, P, 0},     {I, MSG_PREVIOUS, 0, P, 4},
        {P, MSG_ENABLE, 2, I, 0},   {P, MSG_DISABLE, 2, D, 2},  {P, MSG_PLAY, 2, P, 2},
        {P, MSG_STOP, 2, I, 2},     {P, MSG_PAUSE, 2, Z, 2},    {P, MSG_NEXT, 2, P, 3},
        {P, MSG_PREVIOUS, 2, P, 1}, {P, MSG_NEXT, 4, P, 0},     {P, MSG_PREVIOUS, 0, P, 4},
        {Z, MSG_ENABLE, 2, I, 0},   {Z, MSG_DISABLE, 2, D, 2},  {Z, MSG_PLAY, 2, P, 2},
        {Z, MSG_STOP, 2, I, 2},     {Z, MSG_PAUSE, 2, P, 2},    {Z, MSG_NEXT, 2, P, 3},
        {Z, MSG_PREVIOUS, 2, P, 1},
        {R, MSG_ENABLE, 2, I, 0},   {R, MSG_DISABLE, 2, D, 2},  {R, MSG_PLAY, 2, R, 2},
        {R, MSG_STOP, 2, I, 2},     {R, MSG_PAUSE, 2, R, 2},    {R, MSG_NEXT, 2, I, 3},
        {R, MSG_PREVIOUS, 2, I, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "state " << int(r.before) << " message " << r.message
                                        << " song " << r.song);
        // Every row runs on a fresh fixture, so sockets, files and the log of one row cannot leak
        // into the next.
        TearDown();
        SetUp();
        bringInto(r.before, r.song);
        send(r.message, 0);
        EXPECT_EQ(rec(0).state, r.after);
        EXPECT_EQ(rec(0).currentSong, r.songAfter);
        // A playing or paused channel holds exactly one socket and only the file of its current
        // song; every other state holds neither.
        if (r.after == STATE_PLAYING || r.after == STATE_PAUSED) {
            EXPECT_EQ(qxdouble::openSockets().size(), 1u);
            const std::string name = "s" + std::to_string(r.songAfter) + ".g7u";
            EXPECT_EQ(qxdouble::openFiles(), std::vector<std::string>{songPath(name)});
        } else {
            EXPECT_TRUE(qxdouble::openSockets().empty());
            EXPECT_TRUE(qxdouble::openFiles().empty());
        }
        // A disabled channel writes no entry for any message other than ENABLE.
        if (r.before == STATE_DISABLED && r.message != MSG_ENABLE) {
            EXPECT_TRUE(texts().empty());
        }
        if (r.message == MSG_NEXT || r.message == MSG_PREVIOUS) {
            // A song step that ends in playing restarts the RTP sequence and timestamp at 0.
            if (r.after == STATE_PLAYING) {
                EXPECT_EQ(rec(0).rtpSeq, 0);
                EXPECT_EQ(rec(0).rtpTimestamp, 0u);
            }
        }
    }
}

// A song change within a play keeps the channel's socket bound: another program never finds the
// source port free between two songs.
TEST_F(StateMachineTest, NextInAPlaylistOfOneRestartsTheSongOnTheSameSocket) {
    // One song with start 2; the two ticks advance rtpSeq to 2, which gives the reset to 0 after
    // NEXT something to show.
    startChannel(0, 2, {{"only.g7u", songBytes(2000, 1)}});
    tick();
    tick();
    ASSERT_EQ(rec(0).rtpSeq, 2);
    const s32 socketBefore = rec(0).udpSocket;
    qxdouble::clearLog();
    send(MSG_NEXT, 0);
    EXPECT_EQ(rec(0).state, STATE_PLAYING);
    EXPECT_EQ(rec(0).currentSong, 0);
    EXPECT_EQ(rec(0).rtpSeq, 0);
    EXPECT_EQ(rec(0).udpSocket, socketBefore);
    EXPECT_EQ(rec(0).buffers[0].readPos, 0u);
    // These counts cover the whole test, startup included, so one socket, one bind and no close
    // mean the song change reused the original socket.
    EXPECT_EQ(qxdouble::countOf("osTCPSocket"), 1u);
    EXPECT_EQ(qxdouble::countOf("osTCPBind"), 1u);
    EXPECT_EQ(qxdouble::countOf("osTCPClose"), 0u);
    EXPECT_TRUE(qxdouble::logged("Channel [0] Stop Playing (socket kept)"));
}

// The socket goes with a stop, a disable, and an enable that leaves the channel without a play;
// it goes across an enable only when the source port changed.
TEST_F(StateMachineTest, SocketGoesWithTheEndOfAPlayOrAnotherPort) {
    // sockets counts every socket opened during startup and the action; open says whether one
    // socket is still held afterwards.
    struct Row {
        const char* name;
        std::function<void()> act;
        u8 after;
        size_t sockets;   // opened in all
        bool open;
    } rows[] = {
        {"stop", [&] { send(MSG_STOP, 0); }, STATE_IDLE, 1, false},
        {"disable", [&] { send(MSG_DISABLE, 0); }, STATE_DISABLED, 1, false},
        {"skip back", [&] { send(MSG_PREVIOUS, 0); }, STATE_PLAYING, 1, true},
        {"enable, same port", [&] { send(MSG_ENABLE, 0); }, STATE_PLAYING, 1, true},
        {"enable, another port",
         [&] {
             // A different SourcePort in the registry makes the enable replace the socket, so two
             // sockets have been opened in all and one stays open.
             qxdouble::setRegInt(channelKey(0), "SourcePort", 4000);
             send(MSG_ENABLE, 0);
         },
         STATE_PLAYING, 2, true},
        {"enable without start",
         [&] {
             // With the registry cleared, the enable cannot read the channel's settings, so the
             // channel ends disabled and its socket is closed.
             qxdouble::clearRegistry();
             send(MSG_ENABLE, 0);
         },
         STATE_DISABLED, 1, false},
        {"enable without playlist",
         [&] {
             qxdouble::removeFile(songPath("tracks00.cfg"));
             send(MSG_ENABLE, 0);
         },
         STATE_DISABLED, 1, false},
        {"enable with start 0", [&] { setChannel(0, 0); send(MSG_ENABLE, 0); }, STATE_IDLE, 1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        startChannel(0, 2, {{"a.g7u", songBytes(2000, 1)}, {"b.g7u", songBytes(2000, 2)}});
        r.act();
        EXPECT_EQ(rec(0).state, r.after);
        EXPECT_EQ(qxdouble::countOf("osTCPSocket"), r.sockets);
        EXPECT_EQ(qxdouble::openSockets().size(), r.open ? 1u : 0u);
        if (r.open) {
            // The last bind must pair the socket that is still open with the channel's current
            // srcPort and 0, which also covers the row where the port changed to 4000.
            const std::vector<qxdouble::Call> binds = qxdouble::callsOf("osTCPBind");
            ASSERT_FALSE(binds.empty());
            EXPECT_EQ(binds.back().args, std::to_string(qxdouble::openSockets()[0]) + "," +
                                             std::to_string(rec(0).srcPort) + ",0");
        }
    }
}

TEST_F(StateMachineTest, EntriesOfEachMessage) {
    struct Row {
        u8 before;
        u32 message;
        std::vector<std::string> entries;
    } rows[] = {
        {STATE_PLAYING, MSG_PLAY, {"Play Channel [0] State=3"}},
        {STATE_IDLE, MSG_STOP,
         {"Error: Channel [0] stop request on already closed session", "Stop Channel "}},
        {STATE_PLAYING, MSG_STOP,
         {"Channel [0] Stop Playing (WSAcloseSocket=0000)", "Stop Channel "}},
        {STATE_IDLE, MSG_PAUSE, {"Pause Channel 0"}},
        {STATE_PAUSED, MSG_PAUSE, {"Pause Channel 0"}},
        {STATE_PAUSED, MSG_PLAY, {"Play Channel [0] State=6"}},
        {STATE_IDLE, MSG_DISABLE, {"cmdDisable - Releasing RAM", "Disable Channel 0"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "state " << int(r.before) << " message " << r.message);
        TearDown();
        SetUp();
        // Every row starts at song 0, and the expected entries are the whole log written by the
        // one message.
        bringInto(r.before, 0);
        send(r.message, 0);
        EXPECT_EQ(texts(), r.entries);
    }
}

TEST_F(StateMachineTest, EnableOfADisabledChannelWithoutStart) {
    // The disabled channel first tries to read its settings, which fails on the empty registry; it
    // stays disabled and still writes the enable entry last.
    bringInto(STATE_DISABLED, 0);
    qxdouble::clearRegistry();
    send(MSG_ENABLE, 0);
    EXPECT_EQ(rec(0).state, STATE_DISABLED);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Failed to ReadConfig for QovAmp:0",
                                                 "Enable Channel "}));
}

TEST_F(StateMachineTest, EnableOfAnIdleChannelWhoseStartWasRemoved) {
    // An idle channel is released first, so the playlist pointer is null and the disable entries
    // come before the failed settings read.
    bringInto(STATE_IDLE, 0);
    qxdouble::clearRegistry();
    send(MSG_ENABLE, 0);
    EXPECT_EQ(rec(0).state, STATE_DISABLED);
    EXPECT_EQ(rec(0).playlist, nullptr);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Enable Channel 0", "cmdDisable - Releasing RAM",
                                                 "Failed to ReadConfig for QovAmp:0",
                                                 "Channel 0 DISABLED"}));
}

// A channel operation's follow-up message (play or stop after a load, reload of a changed
// playlist, stop after a halt) is carried out before the entries that follow the operation.
TEST_F(StateMachineTest, FollowUpMessagesKeepTheirPlaceInTheLog) {
    // Expected entries are built once here so that each row below reads as a sequence in log
    // order.
    const std::string open = "Channel [0] Open Socket To: 192.168.1.10:2216  From: port 2218";
    const std::string streamA = "Channel [0] Start streaming " + songPath("a.g7u") + " ";
    const std::string read = "DEBUG: attempt to read songs config file:";
    const std::string alloc = "DEBUG: attempt to MALLOC RAM for PLAYLIST:";
    const std::string readDone = "DEBUG: Completed reading PLAYLIST";
    const std::string eof = "INFORMATION: Channel [0] EOF";
    struct Row {
        const char* name;
        u8 before;
        u32 message;
        std::function<void()> arrange;
        u8 after;
        std::vector<std::string> entries;
    } rows[] = {
        {"load of a disabled channel plays", STATE_DISABLED, MSG_ENABLE,
         [&] { setChannel(0, 1); }, STATE_PLAYING,
         {read, alloc, readDone, "Play Channel [0] State=1", open, streamA, eof, "Enable Channel "}},
        {"load without songs stops", STATE_DISABLED, MSG_ENABLE,
         [&] {
             setChannel(0, 1);
             // An empty playlist gives no songs, so the follow-up after the load is a stop instead
             // of a play.
             putPlaylist(0, "");
         },
         STATE_IDLE,
         {read, alloc, readDone, "Error: Channel [0] stop request on already closed session",
          "Stop Channel ", "Enable Channel "}},
        {"stop after a load is ignored once the playlist is gone", STATE_IDLE, MSG_ENABLE,
         [&] { qxdouble::removeFile(songPath("tracks00.cfg")); }, STATE_DISABLED,
         {"Enable Channel 0", "cmdDisable - Releasing RAM", read,
          "Error: could not find songs config file:", songPath("tracks00.cfg"),
          "Channel 0 DISABLED"}},
        {"changed playlist reloads and plays", STATE_IDLE, MSG_PLAY,
         [&] {
             setChannel(0, 1);
             // CONFIG_CHANGED makes PLAY first reload the playlist through a disable and an
             // enable, and then play again, which is why the play entry appears twice.
             rec(0).configState = CONFIG_CHANGED;
         },
         STATE_PLAYING,
         {"Play Channel [0] State=1", "Enable Channel 0", "cmdDisable - Releasing RAM", read,
          alloc, readDone, "Play Channel [0] State=1", open, streamA, eof}},
        {"halt stops the channel", STATE_IDLE, MSG_PLAY,
         [&] {
             // The enable reads the one-song playlist; removing its file makes the following PLAY
             // fail to open any song, and the halt then issues a stop.
             send(MSG_ENABLE, 0);   // now with the one song of the playlist
             qxdouble::removeFile(songPath("a.g7u"));
             qxdouble::clearLog();
         },
         STATE_IDLE,
         {"Play Channel [0] State=1", open,
          "Error: Channel [0] failed to open file (0) " + songPath("a.g7u"),
          "Error: Channel [0] Unable to open any files from playlist. Playback halted",
          "Error: Channel [0] stop request on already closed session", "Stop Channel "}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        bringInto(r.before, 0);
        // Each row starts from a 500-byte a.g7u and a playlist holding only that song; arrange
        // then adjusts this setup for the row.
        qxdouble::putFile(songPath("a.g7u"), songBytes(500, 1));
        putPlaylist(0, playlistOf({"a.g7u"}));
        r.arrange();
        send(r.message, 0);
        EXPECT_EQ(rec(0).state, r.after);
        EXPECT_EQ(texts(), r.entries);
    }
}

TEST_F(StateMachineTest, UnknownMessagesAndChannelsDoNothing) {
    bringInto(STATE_PLAYING, 1);
    // None of these message numbers is handled, so the playing channel must neither change state
    // nor write an entry.
    for (u32 message : {0u, 1314u, 1320u, 1321u, 1324u, 0xFFFFFFFFu}) {
        send(message, 0);
    }
    // Channels 3 and 255 are out of range and are ignored like unknown messages.
    MessageHandler(MSG_STOP, 3, 0);
    MessageHandler(MSG_STOP, 255, 0);
    EXPECT_EQ(rec(0).state, STATE_PLAYING);
    EXPECT_TRUE(texts().empty());
    // only the low 8 bits of the channel count
    MessageHandler(MSG_STOP, 256, 0);
    EXPECT_EQ(rec(0).state, STATE_IDLE);
}

TEST_F(StateMachineTest, NextWithoutSongsOnlyStops) {
    setChannel(0, 1);
    // An empty playlist makes the enable end idle; with no songs, NEXT and PREVIOUS cannot step,
    // so currentSong keeps the 3 set by hand.
    putPlaylist(0, "");
    send(MSG_ENABLE, 0);
    rec(0).currentSong = 3;
    send(MSG_NEXT, 0);
    send(MSG_PREVIOUS, 0);
    EXPECT_EQ(rec(0).state, STATE_IDLE);
    EXPECT_EQ(rec(0).currentSong, 3);
}

}  // namespace
}  // namespace playertest
