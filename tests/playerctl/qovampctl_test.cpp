// qovampctl against the platform doubles: command-line cases, output blocks, exit statuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "golden.h"
#include "platform_double.h"
#include "qovampapi.h"
#include "qovampctl.h"

namespace {

// Registry key under which SetUp and the detach test store MaxChannels 3 before connecting.
const char* const SERVICE_KEY = "\\Services\\QovAmp\\Parameters";
// Printed once for each query aimed at a channel the library refuses.
const std::string INVALID_LINE = "STATE:ERROR - INVALID CHANID\n";

struct RunResult {
    int exitCode;
    std::string out;
};

void expectGolden(const std::string& name, const std::string& actual) {
    EXPECT_TRUE(qxtest::matchesGolden(QX_GOLDEN_DIR, name, actual));
}

// Every test starts from a fresh platform double holding a shared block with three identical
// channels and the service marked active.
class QovampctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resetting first drops the shared memory, registry values, call log and failures left by
        // an earlier test or table case.
        qxdouble::reset();
        qxdouble::setRegInt(SERVICE_KEY, "MaxChannels", 3);
        // Connecting creates the block, and releasing it at once leaves the block in the double
        // for the tool to attach to.
        SharedBlock* created = qovamp_libConnect();
        ASSERT_NE(created, nullptr);
        qovamp_libRelease(created);
        // The block is taken from the double rather than from the library, so the test can still
        // read it after each run detaches.
        block = static_cast<SharedBlock*>(qxdouble::sharedMemory(QOVAMP_SHARED_MEMORY_NAME));
        ASSERT_NE(block, nullptr);
        // Without this every run stops early with exit 2, as the inactive-service test shows.
        block->serverActive = 1;
        // Stored in network order like the other addresses, and the RTP block prints it dotted.
        block->myAddress = htonl(0xC0A8010A);  // 192.168.1.10
        for (u32 c = 0; c < QOVAMP_MAX_CHANNELS; ++c) {
            ChannelRecord& r = block->channels[c];
            r.state = STATE_IDLE;
            r.action = ACTION_NONE;
            r.codec = 2;
            r.autoStart = 1;
            r.configState = CONFIG_LOADED;
            r.songCount = 5;
            r.currentSong = 3;
            // Channel c gets source port 2218 + 4c and destination port 2216 + 4c, so channel 1
            // has 2222 and 2220, and the Rtp check in the table rebuilds the source port from
            // this.
            r.srcPort = htons(static_cast<u16>(2218 + 4 * c));
            r.dstPort = htons(static_cast<u16>(2216 + 4 * c));
            r.dstAddr = htonl(0x7F000001);
            r.fpp = 3;
        }
        // Drops the log entries written while connecting above.
        qxdouble::clearLog();
    }

    // Runs the tool with `words` after the program name and captures what it prints.
    RunResult run(const std::vector<std::string>& words) {
        // storage owns the strings for the whole call so the argv pointers into them stay valid;
        // argv ends with a null pointer as main's does, and the count passed leaves that pointer
        // out.
        std::vector<std::string> storage;
        storage.push_back("qovampctl");
        storage.insert(storage.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (std::string& w : storage) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        ::testing::internal::CaptureStdout();
        // The tool runs as main would run it, with stdout captured around the call.
        const int code = qovampctlRun(static_cast<int>(storage.size()), argv.data());
        return {code, ::testing::internal::GetCapturedStdout()};
    }

    std::string usageText() {
        ::testing::internal::CaptureStdout();
        // The usage text comes straight from about(), so the table can compare whole outputs
        // against it.
        about("qovampctl");
        return ::testing::internal::GetCapturedStdout();
    }

    SharedBlock* block = nullptr;
};

// ---- Golden texts ----

TEST_F(QovampctlTest, UsageTextMatchesGolden) {
    // An unknown option prints the usage and exits 1.
    const RunResult r = run({"-x"});
    EXPECT_EQ(r.exitCode, 1);
    expectGolden("usage.txt", r.out);
}

// The manual page's synopsis shows the same words as the usage text, brackets included.
TEST_F(QovampctlTest, ManualPageSynopsisMatchesTheUsageText) {
    const std::string usage = usageText();
    const std::string marker = "qovampctl: ";
    const size_t at = usage.find(marker);
    ASSERT_NE(at, std::string::npos);
    // Keeps what follows the marker up to the line end, so "     qovampctl: [OPTIONS] <chanId>\n"
    // yields "[OPTIONS] <chanId>".
    const std::string usageSynopsis = usage.substr(at + marker.size(), usage.find('\n', at) - at - marker.size());

    std::ifstream manual(QX_MANUAL_PAGE);
    ASSERT_TRUE(manual.is_open()) << QX_MANUAL_PAGE;
    std::string line;
    std::string synopsis;
    bool inSynopsis = false;
    while (std::getline(manual, line)) {
        // Any section header resets the flag, so only .RI lines under SYNOPSIS are gathered; rfind
        // at position 0 is a prefix test.
        if (line.rfind(".SH", 0) == 0) {
            inSynopsis = line == ".SH SYNOPSIS";
        } else if (inSynopsis && line.rfind(".RI ", 0) == 0) {
            // ".RI [ OPTIONS ]" sets "[OPTIONS]": the macro's words run together.
            std::string words;
            for (char c : line.substr(4)) {
                if (c != ' ') {
                    words += c;
                }
            }
            // Each gathered .RI line is joined to the previous one with a single space.
            synopsis += (synopsis.empty() ? "" : " ") + words;
        }
    }
    EXPECT_EQ(synopsis, usageSynopsis);
}

TEST_F(QovampctlTest, UsageTextNamesTheProgramAsInvoked) {
    // argv[0] is a full path, and both usage lines are expected to show it unchanged.
    std::string name = "/usr/bin/qovampctl";
    std::string bad = "-q";
    char* argv[] = {name.data(), bad.data(), nullptr};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(qovampctlRun(2, argv), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("     /usr/bin/qovampctl - Query/Control the QovAmp Service\n"), std::string::npos);
    EXPECT_NE(out.find("     /usr/bin/qovampctl: [OPTIONS] <chanId>\n"), std::string::npos);
}

TEST_F(QovampctlTest, StatusAndRtpBlocksMatchGolden) {
    ChannelRecord& r = block->channels[1];
    r.state = STATE_PLAYING;
    r.currentSong = 3;
    r.fileSize = 200000;
    r.rtpTimestamp = 40000;  // (200000 - 40000) / 8000 = 20 seconds
    // Separate and joined query options must print the same two blocks.
    const RunResult separate = run({"-qS", "-qR", "1"});
    EXPECT_EQ(separate.exitCode, 0);
    expectGolden("status_rtp_ch1.txt", separate.out);
    const RunResult joined = run({"-qSqR", "1"});
    EXPECT_EQ(joined.exitCode, 0);
    EXPECT_EQ(joined.out, separate.out);
}

// Every value here is wider than the field it prints in, and the golden text holds what the tool
// prints for them, including a zero source address.
TEST_F(QovampctlTest, WideValuesOverflowTheirFieldWidthsMatchGolden) {
    ChannelRecord& r = block->channels[2];
    r.state = STATE_PAUSED;
    r.configState = CONFIG_CHANGED;
    r.codec = 4;
    r.autoStart = 255;
    r.currentSong = 1234;
    r.songCount = 65535;
    r.fileSize = 0xFFFFFFFEu;   // the largest known size
    r.rtpTimestamp = 0;
    r.srcPort = htons(65535);
    r.dstPort = htons(7);
    r.dstAddr = htonl(0x0A010203);  // 10.1.2.3
    block->myAddress = 0;
    // The queries are given with -qR before -qS.
    const RunResult res = run({"-qR", "-qS", "2"});
    EXPECT_EQ(res.exitCode, 0);
    expectGolden("status_rtp_wide.txt", res.out);
}

// A size that cannot be had prints as no figure, in the line's own format.
TEST_F(QovampctlTest, UnknownRemainingPrintsMinusOne) {
    block->channels[0].fileSize = QOVAMP_SIZE_UNKNOWN;
    // Once the size is unknown, the timestamp makes no difference to the printed figure.
    block->channels[0].rtpTimestamp = 240;
    const RunResult res = run({"-qS", "0"});
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_NE(res.out.find("REMAINING: -0001\n"), std::string::npos) << res.out;
}

TEST_F(QovampctlTest, InvalidChannelPrintsErrorLinePerQueryMatchesGolden) {
    // Channel 3 is refused: each of the two queries prints its own error line, and the exit status
    // stays 0.
    const RunResult res = run({"-qS", "-qR", "3"});
    EXPECT_EQ(res.exitCode, 0);
    expectGolden("invalid_chan.txt", res.out);
    EXPECT_EQ(res.out, INVALID_LINE + INVALID_LINE);
}

// ---- State names ----

TEST_F(QovampctlTest, EveryStatePrintsItsName) {
    // Values 4, 14 and 255 have no name and print UNKNOWN.
    const struct {
        u8 state;
        const char* line;
    } cases[] = {
        {0, "STATE:DISABLED\n"},       {1, "STATE:IDLE\n"},          {2, "STATE:PLAY_REQUEST\n"},
        {3, "STATE:PLAYING\n"},        {4, "STATE:UNKNOWN\n"},       {6, "STATE:PAUSED\n"},
        {8, "STATE:STOP_REQUEST\n"},   {9, "STATE:STOP_AND_GO\n"},   {11, "STATE:ENABLE_REQUEST\n"},
        {12, "STATE:ENABLE_PENDING\n"}, {14, "STATE:UNKNOWN\n"},     {255, "STATE:UNKNOWN\n"},
    };
    for (const auto& c : cases) {
        block->channels[0].state = c.state;
        // With no channel word the query goes to channel 0, and only the first output line, the
        // state line, is compared.
        const RunResult res = run({"-qS"});
        EXPECT_EQ(res.out.substr(0, res.out.find('\n') + 1), c.line) << "state " << int(c.state);
    }
}

TEST_F(QovampctlTest, RemainingIsOneWhenTheTimestampPassedTheFileSize) {
    // A timestamp past the size (1240 against 1000) prints 1 second, and an equal one prints 0.
    block->channels[0].fileSize = 1000;
    block->channels[0].rtpTimestamp = 1240;
    EXPECT_NE(run({"-qS", "0"}).out.find("REMAINING: 0001\n"), std::string::npos);
    block->channels[0].rtpTimestamp = 1000;
    EXPECT_NE(run({"-qS", "0"}).out.find("REMAINING: 0000\n"), std::string::npos);
}

// ---- The command-line table ----

enum class Out { Empty, Usage, Status, Rtp, StatusRtp, Invalid };

// One run of the tool: its words, expected exit status, kind of output, and the single channel
// expected to change.
struct CmdCase {
    std::vector<std::string> words;
    int exitCode;
    Out out;
    int outChannel;       // channel of the printed blocks (Status, Rtp, StatusRtp)
    int postChannel;      // channel expected to hold a request, -1 none
    u8 action;            // the request byte expected there
    int currentSong;      // expected currentSong there, -1 unchanged (3)
    u8 configState;       // expected configState there
};

// Joins the words after the program name for the failure messages.
std::string describe(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) {
        s += (s.empty() ? "" : " ") + w;
    }
    return "qovampctl " + s;
}

TEST_F(QovampctlTest, CommandLineCases) {
    // Short names for the unchanged values keep the table rows readable.
    const u8 N = ACTION_NONE;
    const u8 L = CONFIG_LOADED;
    // Reading the cases: the last channel word is the one used and it must start with a number, so
    // "x -qS 2" queries 2 while "-cS abc" and an empty word are usage errors. 256 and 258 act as 0
    // and 2, a leading space, a plus sign and trailing letters are accepted, a lone "-" is
    // ignored, and no channel word means 0. A usage error posts nothing even after a valid
    // control, a second -cP keeps the first track, 65539 lands as 3, and 65535 and -1 give a plain
    // play.
    const std::vector<CmdCase> cases = {
        // queries
        {{"-qS", "-qR", "1"}, 0, Out::StatusRtp, 1, -1, N, -1, L},
        {{"-qSqR", "1"}, 0, Out::StatusRtp, 1, -1, N, -1, L},
        {{"1", "-qS", "2"}, 0, Out::Status, 2, -1, N, -1, L},
        {{"x", "-qS", "2"}, 0, Out::Status, 2, -1, N, -1, L},
        {{"-qS"}, 0, Out::Status, 0, -1, N, -1, L},
        {{"-qR", "256"}, 0, Out::Rtp, 0, -1, N, -1, L},
        {{"-qS", "258"}, 0, Out::Status, 2, -1, N, -1, L},
        {{"-qS", " +1"}, 0, Out::Status, 1, -1, N, -1, L},
        {{"-qS", "2abc"}, 0, Out::Status, 2, -1, N, -1, L},
        {{"-qS", "3"}, 0, Out::Invalid, 0, -1, N, -1, L},
        {{"-", "-qS", "1"}, 0, Out::Status, 1, -1, N, -1, L},
        {{}, 0, Out::Empty, 0, -1, N, -1, L},
        {{"2"}, 0, Out::Empty, 0, -1, N, -1, L},
        // controls turn the queries off
        {{"-cE", "-qS", "0"}, 0, Out::Empty, 0, 0, ACTION_ENABLE, -1, L},
        {{"-cDqS", "1"}, 0, Out::Empty, 0, 1, ACTION_DISABLE, -1, L},
        // precedence: disable, enable, pause, play, stop, skip fwd, skip back, changed
        {{"-cD", "-cE", "2"}, 0, Out::Empty, 0, 2, ACTION_DISABLE, -1, L},
        {{"-cE", "-cD", "2"}, 0, Out::Empty, 0, 2, ACTION_DISABLE, -1, L},
        {{"-cp", "-cE", "1"}, 0, Out::Empty, 0, 1, ACTION_ENABLE, -1, L},
        {{"-cP3", "-cp", "1"}, 0, Out::Empty, 0, 1, ACTION_PAUSE, -1, L},
        {{"-cS", "-cp", "1"}, 0, Out::Empty, 0, 1, ACTION_PAUSE, -1, L},
        {{"-csF", "-cS", "1"}, 0, Out::Empty, 0, 1, ACTION_STOP, -1, L},
        {{"-cX", "-csB", "-csF", "1"}, 0, Out::Empty, 0, 1, ACTION_NEXT, -1, L},
        {{"-cX", "-csB", "1"}, 0, Out::Empty, 0, 1, ACTION_PREVIOUS, -1, L},
        {{"-cz", "-cX", "1"}, 0, Out::Empty, 0, 1, N, -1, CONFIG_CHANGED},
        {{"-cS", "-cP", "1"}, 0, Out::Empty, 0, 1, ACTION_PLAY, -1, L},
        // single commands
        {{"-cp", "0"}, 0, Out::Empty, 0, 0, ACTION_PAUSE, -1, L},
        {{"-cS", "2"}, 0, Out::Empty, 0, 2, ACTION_STOP, -1, L},
        {{"-csF", "1"}, 0, Out::Empty, 0, 1, ACTION_NEXT, -1, L},
        {{"-csB", "1"}, 0, Out::Empty, 0, 1, ACTION_PREVIOUS, -1, L},
        {{"-cX", "2"}, 0, Out::Empty, 0, 2, N, -1, CONFIG_CHANGED},
        {{"-cE"}, 0, Out::Empty, 0, 0, ACTION_ENABLE, -1, L},
        {{"-cS", "3"}, 0, Out::Empty, 0, -1, N, -1, L},
        // play, with and without a track: of five songs, track t lands on song t mod 5, through
        // currentSong (t + 4) mod 5 and a next-song request
        {{"-cP", "1"}, 0, Out::Empty, 0, 1, ACTION_PLAY, -1, L},
        {{"-cP3", "1"}, 0, Out::Empty, 0, 1, ACTION_NEXT, 2, L},
        {{"-cP7", "1"}, 0, Out::Empty, 0, 1, ACTION_NEXT, 1, L},
        {{"-cP0", "1"}, 0, Out::Empty, 0, 1, ACTION_NEXT, 4, L},
        {{"-cP65535", "1"}, 0, Out::Empty, 0, 1, ACTION_PLAY, -1, L},
        {{"-cP-1", "1"}, 0, Out::Empty, 0, 1, ACTION_PLAY, -1, L},
        {{"-cP3qS", "1"}, 0, Out::Empty, 0, 1, ACTION_NEXT, 2, L},
        {{"-cP1", "-cP4", "1"}, 0, Out::Empty, 0, 1, ACTION_NEXT, 0, L},
        {{"-cP65539", "0"}, 0, Out::Empty, 0, 0, ACTION_NEXT, 2, L},
        // usage errors: nothing posted
        {{"-qSx", "1"}, 1, Out::Usage, 0, -1, N, -1, L},
        {{"-q", "1"}, 1, Out::Usage, 0, -1, N, -1, L},
        {{"-c", "1"}, 1, Out::Usage, 0, -1, N, -1, L},
        {{"-cs", "1"}, 1, Out::Usage, 0, -1, N, -1, L},
        {{"-csX", "1"}, 1, Out::Usage, 0, -1, N, -1, L},
        {{"-cQ", "1"}, 1, Out::Usage, 0, -1, N, -1, L},
        {{"-x", "1"}, 1, Out::Usage, 0, -1, N, -1, L},
        {{"-1"}, 1, Out::Usage, 0, -1, N, -1, L},
        {{"-cS", "-1"}, 1, Out::Usage, 0, -1, N, -1, L},
        {{"-cE", "-qSx", "1"}, 1, Out::Usage, 0, -1, N, -1, L},
        // a channel word or track rest without a leading number
        {{"-cS", "abc"}, 1, Out::Usage, 0, -1, N, -1, L},
        {{"-qS", ""}, 1, Out::Usage, 0, -1, N, -1, L},
        {{"-cPx", "1"}, 1, Out::Usage, 0, -1, N, -1, L},
        {{"-cP+", "1"}, 1, Out::Usage, 0, -1, N, -1, L},
    };
    // Captured once and compared whole against the output of every usage case.
    const std::string usage = usageText();
    for (const CmdCase& c : cases) {
        // Rebuilt for each case so every run sees fresh channels with no request posted.
        SetUp();
        const std::string what = describe(c.words);
        const RunResult res = run(c.words);
        EXPECT_EQ(res.exitCode, c.exitCode) << what;
        switch (c.out) {
            case Out::Empty:
                EXPECT_EQ(res.out, "") << what;
                break;
            case Out::Usage:
                EXPECT_EQ(res.out, usage) << what;
                break;
            case Out::Invalid:
                EXPECT_EQ(res.out, INVALID_LINE) << what;
                break;
            case Out::Rtp: {
                char src[64];
                // Only the start of the output is checked: the RTP source line carrying the
                // channel's port from SetUp.
                snprintf(src, sizeof src, "RTP_SRC:192.168.1.10 PORT:%4.4d\n", 2218 + 4 * c.outChannel);
                EXPECT_EQ(res.out.rfind(src, 0), 0u) << what << "\n" << res.out;
                break;
            }
            case Out::Status:
            case Out::StatusRtp: {
                char chan[16];
                snprintf(chan, sizeof chan, "CHANID:%2.2d\n", c.outChannel);
                // Status output must start with the state line and contain the channel's CHANID
                // line, and an RTP_SRC line must appear only for StatusRtp.
                EXPECT_EQ(res.out.rfind("STATE:", 0), 0u) << what;
                EXPECT_NE(res.out.find(chan), std::string::npos) << what << "\n" << res.out;
                const bool hasRtp = res.out.find("RTP_SRC:") != std::string::npos;
                EXPECT_EQ(hasRtp, c.out == Out::StatusRtp) << what;
                break;
            }
        }
        // Every channel is checked, so a request landing on a channel other than postChannel fails
        // too; currentSong stays at SetUp's 3 unless the case names a value.
        for (int ch = 0; ch < 3; ++ch) {
            const ChannelRecord& r = block->channels[ch];
            const bool posted = ch == c.postChannel;
            EXPECT_EQ(r.action, posted ? c.action : static_cast<u8>(ACTION_NONE)) << what << " channel " << ch;
            EXPECT_EQ(r.configState, posted ? c.configState : static_cast<u8>(CONFIG_LOADED)) << what << " channel " << ch;
            const int song = posted && c.currentSong >= 0 ? c.currentSong : 3;
            EXPECT_EQ(r.currentSong, song) << what << " channel " << ch;
        }
    }
}

// -qR alone prints only the RTP block; the addresses come out dotted and the ports in host order.
TEST_F(QovampctlTest, RtpBlockAlone) {
    // Channel 1's ports from SetUp are source 2222 and destination 2220, and the block ends with
    // an empty line.
    const RunResult res = run({"-qR", "1"});
    EXPECT_EQ(res.out, "RTP_SRC:192.168.1.10 PORT:2222\nRTP_DST:127.0.0.1 PORT:2220\n\n");
}

// ---- Detach, removal and the early ends ----

TEST_F(QovampctlTest, EveryRunDetachesAUsageErrorToo) {
    // The block is built here from a reset double rather than by SetUp, and the detach calls made
    // so far are counted before the runs.
    qxdouble::reset();
    qxdouble::setRegInt(SERVICE_KEY, "MaxChannels", 3);
    SharedBlock* b = qovamp_libConnect();
    ASSERT_NE(b, nullptr);
    b->serverActive = 1;
    qovamp_libRelease(b);
    const size_t before = qxdouble::countOf("osUnshareMemory");
    // Each run adds exactly one detach, including an empty run and a usage error.
    EXPECT_EQ(run({}).exitCode, 0);
    EXPECT_EQ(qxdouble::countOf("osUnshareMemory"), before + 1);
    EXPECT_EQ(run({"-qS", "1"}).exitCode, 0);
    EXPECT_EQ(qxdouble::countOf("osUnshareMemory"), before + 2);
    EXPECT_EQ(run({"-cS", "1"}).exitCode, 0);
    EXPECT_EQ(qxdouble::countOf("osUnshareMemory"), before + 3);
    EXPECT_EQ(run({"-cQ", "1"}).exitCode, 1);
    EXPECT_EQ(qxdouble::countOf("osUnshareMemory"), before + 4);
    // After the runs no log handle is registered and Sem_Id is back at 0.
    EXPECT_TRUE(qxdouble::openLogHandles().empty()) << "the library's log module left registered";
    EXPECT_EQ(Sem_Id, 0u) << "the semaphore left open";
}

TEST_F(QovampctlTest, CleanUpRemovesTheBlockAfterDetaching) {
    // -cz alone prints nothing, exits 0 and leaves no shared block behind.
    const RunResult res = run({"-cz"});
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(res.out, "");
    EXPECT_FALSE(qxdouble::sharedMemoryExists(QOVAMP_SHARED_MEMORY_NAME));
    const std::vector<qxdouble::Call>& calls = qxdouble::calls();
    int unshareAt = -1;
    int removeAt = -1;
    // Keeps the last index of each call, so the removal must come after the last detach.
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == "osUnshareMemory") unshareAt = static_cast<int>(i);
        if (calls[i].op == "osRemoveSharedMemory") removeAt = static_cast<int>(i);
    }
    ASSERT_GE(unshareAt, 0);
    EXPECT_GT(removeAt, unshareAt);
}

TEST_F(QovampctlTest, InactiveServiceAnswersTheSameWhateverTheOptions) {
    // With the service marked inactive, every word list, even a bad option or -cz, must exit 2
    // with the same line and no newline, keep the block and post nothing.
    block->serverActive = 0;
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"-x"}, {"-cz"}, {"-qS", "1"}, {"-cS", "1"}, {}}) {
        const RunResult res = run(words);
        EXPECT_EQ(res.exitCode, 2) << describe(words);
        EXPECT_EQ(res.out, "STATE:INACTIVE SERVER") << describe(words);
        EXPECT_TRUE(qxdouble::sharedMemoryExists(QOVAMP_SHARED_MEMORY_NAME)) << describe(words);
        EXPECT_EQ(block->channels[1].action, ACTION_NONE) << describe(words);
    }
}

TEST_F(QovampctlTest, NoBlockMeansOneLineAndExitThreeWithNothingPosted) {
    const struct {
        const char* op;
        u32 result;
    } failures[] = {{"osShareMemory", 24}, {"osCreateSemaphore", 8}};
    for (const auto& f : failures) {
        qxdouble::failOp(f.op, f.result);
        const RunResult res = run({"-cS", "1"});
        // Cleared before the checks so this failure cannot reach the next entry.
        qxdouble::clearFailures();
        EXPECT_EQ(res.exitCode, 3) << f.op;
        EXPECT_EQ(res.out, "STATE:ERROR - CONTROL BLOCK NOT ATTACHED\n") << f.op;
        EXPECT_EQ(block->channels[1].action, ACTION_NONE) << f.op;
    }
}

TEST_F(QovampctlTest, NullMappingIsAnAttachFailureToo) {
    // A mapping call that succeeds but gives a null address is handled like a failed one.
    qxdouble::shareMemoryGivesNull(true);
    const RunResult res = run({"-qS", "1"});
    qxdouble::shareMemoryGivesNull(false);
    EXPECT_EQ(res.exitCode, 3);
    EXPECT_EQ(res.out, "STATE:ERROR - CONTROL BLOCK NOT ATTACHED\n");
}

// A command that could not be posted (the semaphore not had in time, a failed wait) says so and
// ends with a status of its own; a channel the library refuses stays silent.
TEST_F(QovampctlTest, CommandNotPostedIsTold) {
    const std::string NOT_POSTED = "STATE:ERROR - COMMAND NOT POSTED\n";
    const struct {
        const char* label;
        u32 waitResult;  // 0: the wait succeeds
        std::vector<std::string> words;
        int exitCode;
        std::string out;
    } cases[] = {
        {"semaphore not had in time", RESULT_WAIT_TIMEOUT, {"-cS", "1"}, 4, NOT_POSTED},
        {"failed wait", RESULT_WAIT_FAILED, {"-cp", "1"}, 4, NOT_POSTED},
        {"play from a track", RESULT_WAIT_TIMEOUT, {"-cP2", "1"}, 4, NOT_POSTED},
        {"playlist changed", RESULT_WAIT_FAILED, {"-cX", "1"}, 4, NOT_POSTED},
        {"channel above 2", RESULT_WAIT_TIMEOUT, {"-cS", "3"}, 0, ""},
    };
    // Each case runs on a fresh block with the semaphore request made to fail; no channel may end
    // up changed and no log handle may stay registered, even when the tool exits 4.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        qxdouble::failOp("osRequestSemaphore", c.waitResult);
        const RunResult res = run(c.words);
        EXPECT_EQ(res.exitCode, c.exitCode);
        EXPECT_EQ(res.out, c.out);
        for (const ChannelRecord& r : block->channels) {
            EXPECT_EQ(r.action, ACTION_NONE);
            EXPECT_EQ(r.configState, CONFIG_LOADED);
            EXPECT_EQ(r.currentSong, 3);
        }
        EXPECT_TRUE(qxdouble::openLogHandles().empty());
    }
}

// The library's operation for other callers keeps answering 0 when the semaphore was not had.
TEST_F(QovampctlTest, CmdChannelStillAnswersZeroWithoutTheSemaphore) {
    // Connects separately so the library calls below have an attached block.
    SharedBlock* b = qovamp_libConnect();
    ASSERT_NE(b, nullptr);
    qxdouble::failOp("osRequestSemaphore", RESULT_WAIT_TIMEOUT);
    // CmdChannel answers 0 despite the failed wait, PostChannel hands back RESULT_WAIT_TIMEOUT,
    // and neither changes channel 1.
    EXPECT_EQ(qovamp_CmdChannel(1, CMD_STOP, CmdParam{}), 0u);
    EXPECT_EQ(qovamp_PostChannel(1, CMD_STOP, CmdParam{}), u32{RESULT_WAIT_TIMEOUT});
    qxdouble::clearFailures();
    qovamp_libRelease(b);
    EXPECT_EQ(block->channels[1].action, ACTION_NONE);
}

}  // namespace
