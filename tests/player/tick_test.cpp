// The tick: RTP packets byte for byte per codec, song ends, underruns, pause, request intake.
#include "player_fixture.h"
#include "qxbytes.h"
#include "rtp_packet.h"

namespace playertest {
namespace {

// RTP keeps the sequence number in header bytes 2 and 3, high byte first, and GetBe16 reads it
// from there.
u16 seqOf(const std::vector<u8>& p) { return GetBe16(p.data() + 2); }
// The timestamp lies in header bytes 4 to 7, high byte first.
u32 tsOf(const std::vector<u8>& p) { return GetBe32(p.data() + 4); }
// Everything after the fixed header is the song audio or the 0xFF padding the player sent. It is
// returned as a string so that expected padding can be built with std::string's count constructor.
std::string payloadOf(const std::vector<u8>& p) {
    return std::string(p.begin() + RTP_HEADER_BYTES, p.end());
}
// Builds the twelve header bytes the player is expected to send: 0x80, the payload type, the
// sequence and timestamp high byte first, then four zero bytes. For example, header(4, 1, 240)
// gives 80 04 00 01 00 00 00 F0 00 00 00 00.
std::vector<u8> header(u8 pt, u16 seq, u32 ts) {
    std::vector<u8> h = {0x80, pt, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    PutBe16(h.data() + 2, seq);
    PutBe32(h.data() + 4, ts);
    return h;
}

class TickTest : public PlayerTest {
protected:
    // Ticks until the channel has sent `count` more packets (bounded); the packets sent.
    std::vector<std::vector<u8>> tickFor(u8 channel, size_t count) {
        // Counting from the packets already recorded lets tickFor be called again in the middle of
        // a song and return just the new packets.
        const size_t before = packetsOf(channel).size();
        // The loop stops once enough packets have arrived, or after count*2+10 ticks, so a player
        // that sends too few makes the caller's size check fail instead of looping forever. For
        // count 204 that is at most 418 ticks. The slack also covers ticks that send nothing, such
        // as a song change.
        for (size_t i = 0; i < count * 2 + 10 && packetsOf(channel).size() < before + count; i++) {
            tick();
        }
        const std::vector<std::vector<u8>> all = packetsOf(channel);
        return std::vector<std::vector<u8>>(all.begin() + before, all.end());
    }
    // Makes both of the channel's buffers unfilled so that every tick is an underrun.
    void starve(u8 channel) {
        // Every buffer of the channel is cleared, not only the one being read, so the player finds
        // no data in either one.
        for (InputBuffer& b : rec(channel).buffers) {
            b.filled = 0;
            b.readPos = 0;
            b.dataLength = 1;
            b.lastBuffer = 0;
        }
    }
};

// Each row gives a mode, the payload type its packets carry, the payload bytes per packet and the
// bytes of one buffer read. In every row a read is 100 packets (2400/24, 3000/30, 24000/240), and
// the timestamp steps by 240 per packet whatever the codec.
TEST_F(TickTest, StreamsEachCodecByteForByte) {
    struct Row {
        int mode;
        u8 payloadType;
        u32 bytesPerPacket;
        u32 bytesPerRead;
    } rows[] = {{0, 4, 24, 2400}, {1, 18, 30, 3000}, {2, 0, 240, 24000}, {4, 9, 240, 24000}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << r.mode);
        // TearDown then SetUp gives each row a fresh fixture, as if it were a test of its own.
        TearDown();
        SetUp();
        // The song is two full reads, three packets and 7 bytes more, so it crosses buffer refills
        // and ends in the middle of a packet. For mode 0 that is 2*2400+3*24+7 = 4879 bytes.
        const std::string first = songBytes(2 * r.bytesPerRead + 3 * r.bytesPerPacket + 7, 1);
        const std::string second = songBytes(r.bytesPerPacket + 1, 2);
        startChannel(0, r.mode, {{"first.wav", first}, {"second.wav", second}});
        ASSERT_EQ(rec(0).state, STATE_PLAYING);

        // Rounds up: 4879 bytes at 24 per packet need (4879+23)/24 = 204 packets, and the last one
        // holds only 7 song bytes.
        const size_t firstPackets = (first.size() + r.bytesPerPacket - 1) / r.bytesPerPacket;
        std::vector<std::vector<u8>> sent = tickFor(0, firstPackets);
        ASSERT_EQ(sent.size(), firstPackets);
        std::string audio;
        for (size_t i = 0; i < sent.size(); i++) {
            ASSERT_EQ(sent[i].size(), RTP_HEADER_BYTES + r.bytesPerPacket);
            EXPECT_EQ(std::vector<u8>(sent[i].begin(), sent[i].begin() + RTP_HEADER_BYTES),
                      header(r.payloadType, static_cast<u16>(i), static_cast<u32>(240 * i)));
            audio += payloadOf(sent[i]);
        }
        // The last packet is filled out with 0xFF bytes: for mode 0 that is 204*24-4879 = 17
        // bytes.
        const std::string padding(firstPackets * r.bytesPerPacket - first.size(), '\xFF');
        EXPECT_EQ(audio, first + padding);

        // the next tick ends the song and sends nothing; the one after starts the next song
        tick();
        EXPECT_EQ(packetsOf(0).size(), firstPackets);
        // The song index has already moved on in the tick that sent nothing, so the song change
        // costs exactly that one tick.
        EXPECT_EQ(rec(0).currentSong, 1);
        // The second song of bytesPerPacket+1 bytes takes two packets, numbered 0 and 1 from the
        // restart, so the second timestamp is 240. Only one song byte lies in that second packet,
        // and the rest is padding.
        sent = tickFor(0, 2);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(seqOf(sent[0]), 0);
        EXPECT_EQ(tsOf(sent[1]), 240u);
        EXPECT_EQ(payloadOf(sent[0]) + payloadOf(sent[1]),
                  second + std::string(r.bytesPerPacket - 1, '\xFF'));

        // after the last song the playlist starts again at the first
        tick();
        EXPECT_EQ(rec(0).currentSong, 0);
        sent = tickFor(0, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(seqOf(sent[0]), 0);
        EXPECT_EQ(payloadOf(sent[0]), first.substr(0, r.bytesPerPacket));
    }
}

TEST_F(TickTest, PacketsGoFromTheSourcePortToTheDestination) {
    qxdouble::setRegInt(channelKey(2), "DestinationAddress", 0x0A010203);
    qxdouble::setRegInt(channelKey(2), "DestinationPort", 5004);
    qxdouble::setRegInt(channelKey(2), "SourcePort", 5006);
    startChannel(2, 2, {{"a.g7u", songBytes(2400, 1)}});
    tick();
    ASSERT_EQ(qxdouble::datagrams().size(), 1u);
    const qxdouble::Datagram d = qxdouble::datagrams()[0];
    const u8* to = reinterpret_cast<const u8*>(&d.to);
    // The expected bytes are 5004 (0x138C) high byte first, two zero bytes, then 0x0A010203 high
    // byte first: the registry port and address as they lie in the double's destination record.
    EXPECT_EQ(std::vector<u8>(to, to + 8), (std::vector<u8>{0x13, 0x8C, 0, 0, 10, 1, 2, 3}));
    // The source port is converted from network order before the compare, so the check holds on
    // any host byte order.
    EXPECT_EQ(NetToHost16(d.from.port), 5006);
    // The datagram goes out on the socket kept in the channel record.
    EXPECT_EQ(d.socket, rec(2).udpSocket);
}

// The first song is exactly one read of 2400 bytes, which is 100 full packets, so no packet is
// part-filled. The player still sends a 101st packet made only of padding before it moves on.
TEST_F(TickTest, WholeFillSongSendsOnePacketOfPaddingThenMovesOn) {
    startChannel(0, 0, {{"a.g723", songBytes(2400, 1)}, {"b.g723", songBytes(48, 2)}});
    std::vector<std::vector<u8>> sent = tickFor(0, 101);
    ASSERT_EQ(sent.size(), 101u);
    // Packet 99 carries the song's last 24 bytes, bytes 2376 to 2399.
    EXPECT_EQ(payloadOf(sent[99]), songBytes(2400, 1).substr(2376, 24));
    EXPECT_EQ(payloadOf(sent[100]), std::string(24, '\xFF'));
    EXPECT_EQ(seqOf(sent[100]), 100);
    // The song changes only in the tick after the padding packet, and that tick sends nothing.
    tick();
    EXPECT_EQ(packetsOf(0).size(), 101u);
    EXPECT_EQ(rec(0).currentSong, 1);
}

// A channel that moves to its next song sends nothing in that tick; the channels after it still
// take their requests and send their packets. With an empty song that is every tick.
TEST_F(TickTest, EmptySongCostsTheOtherChannelsNothing) {
    // An empty song is over at once, so channel 0 changes song in every tick and never sends, yet
    // it stays PLAYING.
    startChannel(0, 2, {{"empty.g7u", ""}});
    startChannel(1, 2, {{"b.g7u", songBytes(24000, 2)}});
    startChannel(2, 2, {{"c.g7u", songBytes(24000, 3)}});
    for (int i = 0; i < 5; i++) {
        tick();
    }
    EXPECT_TRUE(packetsOf(0).empty());
    EXPECT_EQ(rec(0).state, STATE_PLAYING);
    EXPECT_EQ(packetsOf(1).size(), 5u);
    EXPECT_EQ(packetsOf(2).size(), 5u);
    // Both requests are taken in a tick that channel 0 again spends on a song change, which shows
    // that tick still goes on to channels 1 and 2.
    post(1, ACTION_PAUSE);
    post(2, ACTION_STOP);
    tick();
    EXPECT_EQ(rec(1).action, ACTION_NONE);
    EXPECT_EQ(rec(1).state, STATE_PAUSED);
    EXPECT_EQ(rec(2).state, STATE_IDLE);
    ASSERT_EQ(packetsOf(1).size(), 6u);
    EXPECT_EQ(seqOf(packetsOf(1)[5]), 5) << "the pause packet holds the next number";
    // A stopped channel sends nothing in the tick in which it stops.
    EXPECT_EQ(packetsOf(2).size(), 5u);
}

// Each row gives a codec's silence payload: 0xFF bytes for modes 2 and 1, and a fixed frame for
// mode 0.
TEST_F(TickTest, PausedChannelSendsTheHeldNumbersInFull) {
    struct Row {
        int mode;
        u8 payloadType;
        std::string silence;
    } rows[] = {
        {2, 0, std::string(240, '\xFF')},
        {0, 4, std::string(reinterpret_cast<const char*>(g723SilenceFrame), 24)},
        {1, 18, std::string(30, '\xFF')},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mode);
        TearDown();
        SetUp();
        startChannel(0, r.mode, {{"a.wav", songBytes(30000, 1)}});
        // These start values have big-endian bytes that are easy to spot: 258 shows as 01 02 and
        // 480 as 00 00 01 E0 in the header checked below.
        rec(0).rtpSeq = 258;
        rec(0).rtpTimestamp = 480;
        // The pause arrives through the message path rather than as a posted request, and each of
        // the three ticks after it sends silence.
        send(MSG_PAUSE, 0);
        for (int i = 0; i < 3; i++) {
            tick();
        }
        const std::vector<std::vector<u8>> sent = packetsOf(0);
        ASSERT_EQ(sent.size(), 3u);
        for (const std::vector<u8>& p : sent) {
            EXPECT_EQ(std::vector<u8>(p.begin(), p.begin() + 12),
                      (std::vector<u8>{0x80, r.payloadType, 0x01, 0x02, 0x00, 0x00, 0x01, 0xe0, 0,
                                       0, 0, 0}));
            EXPECT_EQ(payloadOf(p), r.silence);
        }
        // A paused channel repeats the held sequence and timestamp without stepping them, and
        // reads nothing from its buffer.
        EXPECT_EQ(rec(0).rtpSeq, 258);
        EXPECT_EQ(rec(0).rtpTimestamp, 480u);
        EXPECT_EQ(rec(0).buffers[0].readPos, 0u);
    }
}

TEST_F(TickTest, PauseAndResumeLeaveNoGap) {
    const std::string song = songBytes(24000, 4);
    startChannel(0, 2, {{"a.g7u", song}});
    // Packets 0 to 2 carry song bytes 0 to 719.
    tickFor(0, 3);
    // The first pause request turns the next four packets into silence that keeps sequence 3. The
    // second request resumes playback.
    post(0, ACTION_PAUSE);
    tickFor(0, 4);
    post(0, ACTION_PAUSE);
    tick();
    const std::vector<std::vector<u8>> sent = packetsOf(0);
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(seqOf(sent[6]), 3);   // the paused packets hold the next numbers
    EXPECT_EQ(seqOf(sent[7]), 3);
    // Playback resumes at timestamp 3*240 = 720 and at song byte 720, so no audio is skipped or
    // repeated across the pause.
    EXPECT_EQ(tsOf(sent[7]), 720u);
    EXPECT_EQ(payloadOf(sent[7]), song.substr(720, 240));
}

TEST_F(TickTest, SequenceAndTimestampWrap) {
    startChannel(0, 2, {{"a.g7u", songBytes(24000, 1)}});
    // Both counters start at their top. The first packet carries 65535 and 0xFFFFFF10, and adding
    // one and 240 wraps both to 0 in the second packet.
    rec(0).rtpSeq = 65535;
    rec(0).rtpTimestamp = 0xFFFFFFFFu - 239;
    tick();
    tick();
    const std::vector<std::vector<u8>> sent = packetsOf(0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(seqOf(sent[0]), 65535);
    EXPECT_EQ(tsOf(sent[0]), 0xFFFFFF10u);
    EXPECT_EQ(seqOf(sent[1]), 0);
    EXPECT_EQ(tsOf(sent[1]), 0u);
}

// A channel whose datagrams cannot be sent goes on streaming; the failures are counted and logged
// at the first and every hundredth after, and the other channels are served as ever.
TEST_F(TickTest, SendFailuresAreCountedAndLoggedEveryHundredth) {
    logLevel = 2;
    // Songs of 300 packets: no song change within the 250 ticks.
    startChannel(0, 2, {{"a.g7u", songBytes(72000, 1)}});
    startChannel(1, 2, {{"b.g7u", songBytes(72000, 2)}});
    const s32 failing = rec(0).udpSocket;
    qxdouble::clearLog();
    for (int i = 0; i < 250; i++) {
        // The failure is armed anew each tick. Because channel 0 sends first, its send is the one
        // that fails, and channel 1's send in the same tick goes through.
        qxdouble::failOp("osTCPSendTo", KESTA_ERR_GENERAL, 1);
        tick();   // channel 0 sends first: the failure is its
    }
    qxdouble::clearFailures();
    // Entries are written when the failure count reaches 1, 101 and 201, so 250 failures give
    // three lines.
    const std::vector<std::string> want = {
        "ERROR: Channel (0) - send failed, error " + std::to_string(LogResult(KESTA_ERR_GENERAL)) +
            " (1 Failures)",
        "ERROR: Channel (0) - send failed, error " + std::to_string(LogResult(KESTA_ERR_GENERAL)) +
            " (101 Failures)",
        "ERROR: Channel (0) - send failed, error " + std::to_string(LogResult(KESTA_ERR_GENERAL)) +
            " (201 Failures)"};
    std::vector<std::string> sendEntries;
    for (const std::string& t : texts()) {
        if (t.find("send failed") != std::string::npos) {
            sendEntries.push_back(t);
        }
    }
    EXPECT_EQ(sendEntries, want);
    // All 250 failures are counted on channel 0 and none on channel 1.
    EXPECT_EQ(channelOwn(0).sendFailures, 250u);
    EXPECT_EQ(channelOwn(1).sendFailures, 0u);
    // The socket is kept through the failures, not reopened.
    EXPECT_EQ(rec(0).udpSocket, failing);
    EXPECT_EQ(packetsOf(1).size(), 250u);
}

TEST_F(TickTest, UnderrunsLogEveryTenthAndGiveUpAt501) {
    logLevel = 2;
    startChannel(0, 2, {{"a.g7u", songBytes(24000, 1)}, {"b.g7u", songBytes(24000, 2)}});
    // With both buffers starved, every tick is an underrun, and each underrun still sends a packet
    // of 240 padding bytes.
    starve(0);
    qxdouble::clearLog();
    for (int i = 0; i < 500; i++) {
        tick();
    }
    std::vector<std::string> want;
    // The logged number is the count before the current underrun. The 1st underrun logs 0, the
    // 11th logs 10, and so on up to 490: 50 entries in 500 ticks.
    for (int s = 0; s <= 490; s += 10) {
        want.push_back("ERROR: Channel (0) - underrun file input buffers (" + std::to_string(s) +
                       " Strikes)");
    }
    EXPECT_EQ(texts(), want);
    std::vector<std::vector<u8>> sent = packetsOf(0);
    ASSERT_EQ(sent.size(), 500u);
    EXPECT_EQ(payloadOf(sent[499]), std::string(240, '\xFF'));
    EXPECT_EQ(seqOf(sent[499]), 499);
    // Five hundred underruns do not yet change the song.
    EXPECT_EQ(rec(0).currentSong, 0);

    // the next song's fills fail, so its buffers stay as starved: the count goes on from 501
    qxdouble::failOp("osReadFile", 31);
    const std::vector<std::string> giveUp = {
        "ERROR: Channel (0) - underrun file input buffers (500 Strikes)",
        "Channel [0]: Error in reading the file at index 0",
        "Channel [0]: Error in reading the file at index 1"};
    qxdouble::clearLog();
    // The 501st underrun logs count 500, gives up on the song and moves to song 1 without sending.
    // The song change does not reset the count.
    tick();   // the 501st underrun
    EXPECT_EQ(texts(), giveUp);
    EXPECT_EQ(packetsOf(0).size(), 500u);
    EXPECT_EQ(rec(0).currentSong, 1);
    EXPECT_EQ(rec(0).state, STATE_PLAYING);
    EXPECT_EQ(rec(0).underrunStrikes, 501u);
    qxdouble::clearLog();
    // These nine underruns come at counts 501 to 509, none of them a multiple of ten, so they log
    // nothing. They send padding numbered 0 to 8 in the new song.
    for (int i = 0; i < 9; i++) {
        tick();
    }
    EXPECT_TRUE(texts().empty());
    EXPECT_EQ(packetsOf(0).size(), 509u);
    EXPECT_EQ(seqOf(packetsOf(0).back()), 8);
    tick();   // the new song's 10th underrun, count 510
    // At count 510 the logged underrun gives up on the song again, and the playlist goes back to
    // song 0. Past 500, every tenth underrun changes the song.
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "ERROR: Channel (0) - underrun file input buffers (510 Strikes)",
                           giveUp[1], giveUp[2]}));
    EXPECT_EQ(rec(0).currentSong, 0);
}

TEST_F(TickTest, AudioPacketResetsTheUnderrunCount) {
    startChannel(0, 2, {{"a.g7u", songBytes(24000, 1)}});
    // A packet of song audio sets the count back to 0, so only an unbroken run of underruns
    // reaches the give-up.
    rec(0).underrunStrikes = 400;
    tick();
    EXPECT_EQ(rec(0).underrunStrikes, 0u);
}

// Each row posts one request on channel 0. After one tick it checks the log, that the request was
// taken (the action is back to NONE), the state, and how many packets the channel sent.
TEST_F(TickTest, RequestIntake) {
    struct Row {
        const char* name;
        u8 start;            // registry "start"; 255: no "start", the channel is DISABLED
        u8 action;
        std::vector<std::string> entries;
        u8 after;
        size_t packets;      // sent by the channel in this tick
    } rows[] = {
        {"stop on a disabled channel", 255, ACTION_STOP, {"Channel [0] Action:3"}, STATE_DISABLED,
         0},
        {"unknown on a disabled channel", 255, 6, {"Channel [0] Action:6"}, STATE_DISABLED, 0},
        {"enable on a disabled channel", 255, ACTION_ENABLE,
         {"Channel [0] Action:1", "Failed to ReadConfig for QovAmp:0"}, STATE_DISABLED, 0},
        {"unknown on a playing channel", 1, 6,
         {"Channel [0] Action:6", "Channel [0] Action:6 UNKNOWN"}, STATE_PLAYING, 1},
        {"unknown 254", 1, 254,
         {"Channel [0] Action:254", "Channel [0] Action:254 UNKNOWN"}, STATE_PLAYING, 1},
        {"pause", 1, ACTION_PAUSE, {"Channel [0] Action:4"}, STATE_PAUSED, 1},
        {"stop", 1, ACTION_STOP, {"Channel [0] Action:3"}, STATE_IDLE, 0},
        {"play on idle", 0, ACTION_PLAY, {"Channel [0] Action:2"}, STATE_PLAYING, 1},
        {"disable", 1, ACTION_DISABLE, {"Channel [0] Action:0"}, STATE_DISABLED, 0},
        {"next", 1, ACTION_NEXT, {"Channel [0] Action:7"}, STATE_PLAYING, 1},
        {"previous", 1, ACTION_PREVIOUS, {"Channel [0] Action:8"}, STATE_PLAYING, 1},
        {"none", 1, ACTION_NONE, {}, STATE_PLAYING, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        logLevel = 2;
        if (r.start != 255) {
            setChannel(0, r.start);
        }
        putSongs(0, {{"a.g7u", songBytes(24000, 1)}, {"b.g7u", songBytes(24000, 2)}});
        // The enable brings the channel to the state its "start" value gives: playing for 1, idle
        // for 0, disabled when the value is absent.
        send(MSG_ENABLE, 0);
        qxdouble::clearLog();
        post(0, r.action);
        tick();
        // On a disabled channel a request is only logged: an unknown one gets no UNKNOWN line, and
        // enable fails to read its configuration. On a playing channel an unknown action adds a
        // second UNKNOWN entry, and play goes on.
        EXPECT_EQ(texts(), r.entries);
        EXPECT_EQ(rec(0).action, ACTION_NONE);
        EXPECT_EQ(rec(0).state, r.after);
        EXPECT_EQ(packetsOf(0).size(), r.packets);
    }
}

TEST_F(TickTest, PlayRequestSendsTheFirstPacketInTheSameTick) {
    setChannel(0, 0);
    const std::string song = songBytes(5000, 3);
    putSongs(0, {{"a.g7u", song}});
    send(MSG_ENABLE, 0);
    post(0, ACTION_PLAY);
    // The play request moves the idle channel to playing and sends packet 0, at timestamp 0, in
    // the same tick, carrying the song's first 240 bytes.
    tick();
    ASSERT_EQ(packetsOf(0).size(), 1u);
    const std::vector<u8> p = packetsOf(0)[0];
    EXPECT_EQ(std::vector<u8>(p.begin(), p.begin() + 12), header(0, 0, 0));
    EXPECT_EQ(payloadOf(p), song.substr(0, 240));
}

TEST_F(TickTest, NextRequestDoesNotEndTheTick) {
    startChannel(0, 2, {{"a.g7u", songBytes(24000, 1)}, {"b.g7u", songBytes(24000, 2)}});
    startChannel(1, 2, {{"c.g7u", songBytes(24000, 3)}});
    tick();
    post(0, ACTION_NEXT);
    // Next restarts the sequence at 0 and sends the next song's first bytes in the same tick. A
    // natural song end, by contrast, costs a tick.
    tick();
    ASSERT_EQ(packetsOf(0).size(), 2u);
    EXPECT_EQ(seqOf(packetsOf(0)[1]), 0);
    EXPECT_EQ(payloadOf(packetsOf(0)[1]), songBytes(24000, 2).substr(0, 240));
    EXPECT_EQ(packetsOf(1).size(), 2u);
}

TEST_F(TickTest, EndOfSongOnChannel0LeavesChannels1And2TheirPackets) {
    // A 10-byte song fills only part of one packet, so its end is found on the second tick.
    startChannel(0, 2, {{"a.g7u", songBytes(10, 1)}});
    startChannel(1, 2, {{"b.g7u", songBytes(24000, 2)}});
    startChannel(2, 2, {{"c.g7u", songBytes(24000, 3)}});
    tick();
    tick();   // channel 0's song is over: it alone sends nothing in this tick
    EXPECT_EQ(packetsOf(0).size(), 1u);
    EXPECT_EQ(packetsOf(1).size(), 2u);
    EXPECT_EQ(packetsOf(2).size(), 2u);
    // With a one-song playlist the channel starts the same song again at sequence 0, while channel
    // 2 carries on with sequence 2.
    tick();
    EXPECT_EQ(packetsOf(0).size(), 2u);
    EXPECT_EQ(seqOf(packetsOf(0)[1]), 0);
    EXPECT_EQ(packetsOf(2).size(), 3u);
    EXPECT_EQ(seqOf(packetsOf(2)[2]), 2);
}

TEST_F(TickTest, SchedulingFailureEndsTheTickBeforeAnyChannel) {
    struct Row {
        const char* op;
        const char* entry;
    } rows[] = {{"osSetTaskPolicy", "Task policy not set - error 87"},
                {"osSetTaskPriority", "Could't set the High Priority  87 "}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.op);
        TearDown();
        SetUp();
        logLevel = 2;
        startChannel(0, 2, {{"a.g7u", songBytes(24000, 1)}});
        // The stop request is posted first to show that requests wait: it is still pending after
        // the failed tick.
        post(0, ACTION_STOP);
        qxdouble::clearLog();
        qxdouble::failOp(r.op, 87);
        tick();
        // Only the scheduling message is logged, and no channel is served, so no datagram is sent.
        EXPECT_EQ(texts(), std::vector<std::string>{r.entry});
        EXPECT_EQ(rec(0).action, ACTION_STOP);
        EXPECT_TRUE(qxdouble::datagrams().empty());
    }
}

TEST_F(TickTest, TickAsksForRealTimeSchedulingEveryTime) {
    tick();
    tick();
    // Scheduling is set on every tick, not once. The argument strings are what the tick passes to
    // the platform double.
    EXPECT_EQ(qxdouble::callsOf("osSetTaskPolicy").size(), 2u);
    EXPECT_EQ(qxdouble::callsOf("osSetTaskPolicy")[0].args, "0,256");
    EXPECT_EQ(qxdouble::callsOf("osSetTaskPriority")[1].args, "0,98");
}

}  // namespace
}  // namespace playertest
