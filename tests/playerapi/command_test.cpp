// qovamp_CmdChannel: the command table and the semaphore around it.
#include <atomic>
#include <thread>

#include "api_fixture.h"

namespace {

// Marks of a record before a command: anything the command writes shows against them.
constexpr u8 PENDING = ACTION_PLAY;
// The value 3 differs from every currentSong that a play-with-track case in the table computes, so
// a case that leaves currentSong alone is told apart from one that writes it.
constexpr u16 SONG_BEFORE = 3;

// Fixture that attaches to the shared block and marks every channel record with PENDING,
// CONFIG_LOADED, SONG_BEFORE and a song count of 5, so any field a command writes differs from its
// mark.
class CommandTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        block = attach();
        ASSERT_NE(block, nullptr);
        // Every record is marked, not just the one under test, so a write to the wrong channel
        // also shows.
        for (ChannelRecord& rec : block->channels) {
            rec.action = PENDING;
            rec.configState = CONFIG_LOADED;
            rec.currentSong = SONG_BEFORE;
            rec.songCount = 5;
        }
    }
    // The channel records as bytes, to show that nothing was written.
    std::vector<u8> records() const { return bytesOf(block->channels); }

    // Set by attach() in SetUp; the tests read and write channel records through it directly, as
    // the service would.
    SharedBlock* block = nullptr;
};

// One row of the command table: the inputs to qovamp_CmdChannel on channel 1 and the result and
// record fields expected afterwards.
struct CommandCase {
    const char* name;
    u8 command;
    u8 withTrack;
    u16 track;
    u16 songCount;
    u32 result;
    u8 action;        // afterwards
    u8 configState;   // afterwards
    u16 currentSong;  // afterwards
};

TEST_F(CommandTest, CommandTable) {
    // Rules the rows pin down: only CMD_PLAY with withTrack exactly 1 looks at track (withTrack 2
    // plays plainly, pause and skip ignore it); currentSong becomes (track − 1) mod songCount with
    // track 0 wrapping to the last song, e.g. track 7 of 5 gives 6 mod 5 = 1 and track 0 of 65535
    // gives 65534; a songCount of 0 leaves currentSong at its mark; CMD_CONFIG_CHANGED writes
    // configState and leaves action pending.
    const CommandCase cases[] = {
        {"enable", CMD_ENABLE, 0, 0, 5, 0, ACTION_ENABLE, CONFIG_LOADED, SONG_BEFORE},
        {"disable", CMD_DISABLE, 0, 0, 5, 0, ACTION_DISABLE, CONFIG_LOADED, SONG_BEFORE},
        {"play", CMD_PLAY, 0, 4, 5, 0, ACTION_PLAY, CONFIG_LOADED, SONG_BEFORE},
        {"play, withTrack 2", CMD_PLAY, 2, 4, 5, 0, ACTION_PLAY, CONFIG_LOADED, SONG_BEFORE},
        {"pause", CMD_PAUSE, 1, 1, 5, 0, ACTION_PAUSE, CONFIG_LOADED, SONG_BEFORE},
        {"stop", CMD_STOP, 0, 0, 5, 0, ACTION_STOP, CONFIG_LOADED, SONG_BEFORE},
        {"skip forward", CMD_SKIP_FORWARD, 1, 0, 5, 0, ACTION_NEXT, CONFIG_LOADED, SONG_BEFORE},
        {"skip backward", CMD_SKIP_BACKWARD, 0, 0, 5, 0, ACTION_PREVIOUS, CONFIG_LOADED, SONG_BEFORE},
        {"config changed", CMD_CONFIG_CHANGED, 0, 0, 5, 0, PENDING, CONFIG_CHANGED, SONG_BEFORE},
        // A play with a track makes the song before it current and posts a next-song request.
        {"track 0 of 5", CMD_PLAY, 1, 0, 5, 0, ACTION_NEXT, CONFIG_LOADED, 4},
        {"track 1 of 5", CMD_PLAY, 1, 1, 5, 0, ACTION_NEXT, CONFIG_LOADED, 0},
        {"track 4 of 5", CMD_PLAY, 1, 4, 5, 0, ACTION_NEXT, CONFIG_LOADED, 3},
        {"track 7 of 5", CMD_PLAY, 1, 7, 5, 0, ACTION_NEXT, CONFIG_LOADED, 1},
        {"track 9 of 1", CMD_PLAY, 1, 9, 1, 0, ACTION_NEXT, CONFIG_LOADED, 0},
        {"track 65535 of 65535", CMD_PLAY, 1, 65535, 65535, 0, ACTION_NEXT, CONFIG_LOADED, 65534},
        {"track 0 of 65535", CMD_PLAY, 1, 0, 65535, 0, ACTION_NEXT, CONFIG_LOADED, 65534},
        {"track of no songs", CMD_PLAY, 1, 2, 0, 0, ACTION_NEXT, CONFIG_LOADED, SONG_BEFORE},
        // Invalid commands: found with the semaphore held, nothing written.
        {"command 5", 5, 0, 0, 5, RESULT_INVALID_PARAMETER, PENDING, CONFIG_LOADED, SONG_BEFORE},
        {"command 6", 6, 0, 0, 5, RESULT_INVALID_PARAMETER, PENDING, CONFIG_LOADED, SONG_BEFORE},
        {"command 10", 10, 0, 0, 5, RESULT_INVALID_PARAMETER, PENDING, CONFIG_LOADED, SONG_BEFORE},
        {"command 255", 255, 1, 0, 5, RESULT_INVALID_PARAMETER, PENDING, CONFIG_LOADED, SONG_BEFORE},
    };
    // Each case calls SetUp and TearDown itself, so semaphore counts, call records and log texts
    // belong to that case alone.
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ChannelRecord& rec = block->channels[1];
        rec.songCount = c.songCount;
        // Channel 0's bytes are kept so the check below can show that only the addressed record
        // was written.
        std::vector<u8> others = bytesOf(block->channels[0]);
        EXPECT_EQ(qovamp_CmdChannel(1, c.command, CmdParam{c.withTrack, c.track}), c.result);
        EXPECT_EQ(rec.action, c.action);
        EXPECT_EQ(rec.configState, c.configState);
        EXPECT_EQ(rec.currentSong, c.currentSong);
        EXPECT_EQ(rec.songCount, c.songCount);
        EXPECT_EQ(bytesOf(block->channels[0]), others);
        // Whatever the command, valid or not, the semaphore ends free with exactly one release,
        // and the first wait is made on Sem_Id with a second argument of 10.
        EXPECT_FALSE(qxdouble::semaphoreHeld(QOVAMP_SEMAPHORE_NAME));
        EXPECT_EQ(qxdouble::countOf("osReleaseSemaphore"), 1u);
        EXPECT_EQ(qxdouble::callsOf("osRequestSemaphore").at(0).args, std::to_string(Sem_Id) + ",10");
        EXPECT_EQ(qxdouble::logTexts(), std::vector<std::string>{"Cmd Attempt"});
        TearDown();
    }
}

// The command does not look at what is already waiting in action: none, a stop or an unknown byte
// such as 0x77 are all overwritten by the new request.
TEST_F(CommandTest, PostingOverwritesAPendingByte) {
    const u8 pending[] = {ACTION_NONE, ACTION_STOP, 0x77};
    for (u8 p : pending) {
        block->channels[0].action = p;
        EXPECT_EQ(qovamp_CmdChannel(0, CMD_SKIP_BACKWARD, CmdParam{}), 0u);
        EXPECT_EQ(block->channels[0].action, ACTION_PREVIOUS);
    }
}

// A channel number above 2 is refused before any semaphore is created or requested, the whole
// block stays byte for byte the same, and each call logs the attempt and then the rejected id.
TEST_F(CommandTest, ChannelAboveTwoTouchesNothing) {
    const std::vector<u8> before = bytesOf(*block);
    EXPECT_EQ(qovamp_CmdChannel(3, CMD_PLAY, CmdParam{}), u32{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(qovamp_CmdChannel(255, 77, CmdParam{}), u32{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(bytesOf(*block), before);
    EXPECT_EQ(qxdouble::countOf("osCreateSemaphore"), 0u);
    EXPECT_EQ(qxdouble::countOf("osRequestSemaphore"), 0u);
    EXPECT_EQ(qxdouble::logTexts(),
              (std::vector<std::string>{"Cmd Attempt", "Cmd Attempt- Invalid Channel Id 3",
                                        "Cmd Attempt", "Cmd Attempt- Invalid Channel Id 255"}));
}

// No semaphore handle is kept between calls: two commands give two creations.
TEST_F(CommandTest, SemaphoreCreatedOnEveryCall) {
    qovamp_CmdChannel(0, CMD_STOP, CmdParam{});
    qovamp_CmdChannel(0, CMD_STOP, CmdParam{});
    EXPECT_EQ(qxdouble::countOf("osCreateSemaphore"), 2u);
}

// When creation fails, its error code is the command's result, Sem_Id reads 0, no wait is made and
// no record changes.
TEST_F(CommandTest, SemaphoreThatCannotBeCreated) {
    const std::vector<u8> before = records();
    qxdouble::failOp("osCreateSemaphore", KESTA_ERR_NO_MEMORY);
    EXPECT_EQ(qovamp_CmdChannel(0, CMD_PLAY, CmdParam{}), u32{KESTA_ERR_NO_MEMORY});
    EXPECT_EQ(Sem_Id, 0u);
    EXPECT_EQ(records(), before);
    EXPECT_EQ(qxdouble::countOf("osRequestSemaphore"), 0u);
    EXPECT_EQ(qxdouble::logTexts(),
              (std::vector<std::string>{"Cmd Attempt", "Failed to create the Semaphore"}));
}

// What the wait answers, and what the command does about it.
struct WaitCase {
    const char* name;
    // A nonzero value is returned by the first osRequestSemaphore instead of a real wait.
    u32 waitResult;       // forced with failOp; 0: none
    bool heldElsewhere;   // another process holds the semaphore
    u8 command;
    u32 result;
    bool posted;
    // Expected count of osReleaseSemaphore calls made by the command.
    size_t releases;
    // True where the other holder still has the semaphore afterwards, which the command must not
    // release for it.
    bool heldAfter;
    std::vector<std::string> messages;
};

// Rows show that an abandoned wait is handled like a free one (post, release); a failed or
// timed-out wait posts nothing, releases nothing and logs; any other wait result is silent; and a
// timeout is reported before an invalid command is found, so command 10 times out with result 0
// but returns RESULT_INVALID_PARAMETER once the wait succeeds.
TEST_F(CommandTest, WaitResults) {
    const WaitCase cases[] = {
        {"free", 0, false, CMD_STOP, 0, true, 1, false, {"Cmd Attempt"}},
        {"abandoned", RESULT_ABANDONED, false, CMD_STOP, 0, true, 1, false, {"Cmd Attempt"}},
        {"wait failed", RESULT_WAIT_FAILED, false, CMD_STOP, 0, false, 0, false,
         {"Cmd Attempt", "Wait Failed Code: 0004"}},
        {"wait failed while held elsewhere", RESULT_WAIT_FAILED, true, CMD_STOP, 0, false, 0, true,
         {"Cmd Attempt", "Wait Failed Code: 0004"}},
        {"timed out", 0, true, CMD_STOP, 0, false, 0, true, {"Cmd Attempt", "Error: Timeout on Mutex"}},
        {"timed out, forced", RESULT_WAIT_TIMEOUT, false, CMD_STOP, 0, false, 0, false,
         {"Cmd Attempt", "Error: Timeout on Mutex"}},
        {"unknown result", KESTA_ERR_GENERAL, false, CMD_STOP, 0, false, 0, false, {"Cmd Attempt"}},
        {"unknown result while held elsewhere", KESTA_ERR_INVALID_HANDLE, true, CMD_STOP, 0, false, 0,
         true, {"Cmd Attempt"}},
        {"command 5 timed out", 0, true, 5, 0, false, 0, true, {"Cmd Attempt", "Error: Timeout on Mutex"}},
        {"command 6 timed out", 0, true, 6, 0, false, 0, true, {"Cmd Attempt", "Error: Timeout on Mutex"}},
        {"command 10 timed out", 0, true, 10, 0, false, 0, true, {"Cmd Attempt", "Error: Timeout on Mutex"}},
        {"command 10 held", 0, false, 10, RESULT_INVALID_PARAMETER, false, 1, false, {"Cmd Attempt"}},
        {"config changed timed out", 0, true, CMD_CONFIG_CHANGED, 0, false, 0, true,
         {"Cmd Attempt", "Error: Timeout on Mutex"}},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.heldElsewhere) {
            // Makes the double's wait run out, giving a real timeout when no result is forced.
            qxdouble::holdSemaphoreElsewhere(QOVAMP_SEMAPHORE_NAME);
        }
        if (c.waitResult != 0) {
            // The count of 1 forces only the first request; later ones behave normally.
            qxdouble::failOp("osRequestSemaphore", c.waitResult, 1);
        }
        const std::vector<u8> before = records();
        EXPECT_EQ(qovamp_CmdChannel(2, c.command, CmdParam{}), c.result);
        // Posting is judged by any byte change in the channel records, since all were marked in
        // SetUp.
        EXPECT_EQ(records() != before, c.posted);
        EXPECT_EQ(qxdouble::countOf("osReleaseSemaphore"), c.releases);
        EXPECT_EQ(qxdouble::semaphoreHeld(QOVAMP_SEMAPHORE_NAME), c.heldAfter);
        EXPECT_EQ(qxdouble::logTexts(), c.messages);
        TearDown();
    }
}

// With the level at 2, the level-15 "Cmd Attempt" trace is dropped while the timeout failure is
// still written, under the failure event id.
TEST_F(CommandTest, FailureMessagesFollowTheLevel) {
    logLevel = 2;
    qxdouble::holdSemaphoreElsewhere(QOVAMP_SEMAPHORE_NAME);
    qovamp_CmdChannel(0, CMD_STOP, CmdParam{});
    EXPECT_EQ(qxdouble::logTexts(), std::vector<std::string>{"Error: Timeout on Mutex"});
    EXPECT_EQ(qxdouble::logEntries().at(0).eventId, 0xC0FF0BB8u);
}

// The tool posts while the service's tick takes the bytes and another holder of the semaphore
// (a thread here, another tool run in life) comes and goes: only whole request bytes are ever seen,
// and every wait that handed the semaphore over is released exactly once.
TEST_F(CommandTest, PostingAlongsideTheTickAndAnotherHolder) {
    // Enough posts that the tick thread and the other holder are likely to interleave with the
    // command many times.
    constexpr int POSTS = 400;
    const u32 id = qxdouble::semaphoreId(QOVAMP_SEMAPHORE_NAME);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<size_t> otherRequests{0};
    std::atomic<size_t> otherReleases{0};
    std::thread tick([&] {
        while (!done.load()) {
            // The exchange mimics the tick taking the request and clearing it in one step; any
            // byte other than none, the two skip requests or the initial mark would mean a partial
            // or foreign value was written.
            u8 taken = std::atomic_ref<u8>(block->channels[0].action).exchange(ACTION_NONE);
            if (taken != ACTION_NONE && taken != ACTION_NEXT && taken != ACTION_PREVIOUS &&
                taken != PENDING) {
                bad++;
            }
            std::this_thread::yield();
        }
    });
    std::thread other([&] {
        while (!done.load()) {
            otherRequests++;
            // The other holder uses the same wait argument and releases only after a successful
            // wait, so its own counts match the tool's rules.
            if (osRequestSemaphore(id, 10) == 0) {
                std::this_thread::yield();
                otherReleases++;
                if (osReleaseSemaphore(id) != 0) {
                    bad++;
                }
            }
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < POSTS; i++) {
        const u8 command = i % 2 ? CMD_SKIP_FORWARD : CMD_SKIP_BACKWARD;
        // Every post must return 0, including one whose wait timed out, as the WaitResults table
        // expects.
        if (qovamp_CmdChannel(0, command, CmdParam{}) != 0) {
            bad++;
        }
    }
    done = true;
    tick.join();
    other.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_FALSE(qxdouble::semaphoreHeld(QOVAMP_SEMAPHORE_NAME));
    size_t timeouts = 0;
    for (const std::string& t : qxdouble::logTexts()) {
        timeouts += t == "Error: Timeout on Mutex";
    }
    // Subtracting the other thread's calls leaves the tool's: exactly one wait per post.
    EXPECT_EQ(qxdouble::countOf("osRequestSemaphore") - otherRequests, size_t{POSTS});
    // Posts that timed out release nothing and every other post releases once, e.g. 400 posts with
    // 7 timeouts must show 393 releases.
    EXPECT_EQ(qxdouble::countOf("osReleaseSemaphore") - otherReleases, POSTS - timeouts);
}

}  // namespace
