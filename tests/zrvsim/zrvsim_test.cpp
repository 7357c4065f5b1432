// zrvsim: its options and usage text, the switch's tone answer, its socket and log files never
// reached through a link, and scenarios played against the real libvyrapi over a temporary socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bind_swap.h"
#include "golden.h"
#include "test_helpers.h"
#include "qxbytes.h"
#include "message_recorder.h"
#include "vyrapi/vyrapi.h"
#include "vyrapi/vyrproto.h"
#include "zrvsim.h"

namespace {

// Runs ZrvParseOptions as main would get it, with "zrvsim" put in as argv[0]. args is taken by
// value so that data() gives writable char pointers that live through the call. The result is
// ZrvParseOptions' own: the tests expect 0 when parsed, 1 on a usage error and 2 for --help.
int Parse(std::vector<std::string> args, ZrvScenario* s, std::string* error) {
    args.insert(args.begin(), "zrvsim");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return ZrvParseOptions(int(argv.size()), argv.data(), s, error);
}

TEST(ZrvsimOptions, UsageTextMatchesItsGoldenFile) {
    char* text = nullptr;
    size_t size = 0;
    // open_memstream collects the text in a buffer it allocates; text and size are set only once
    // the stream is closed, so fclose comes before the string is built and free comes after.
    FILE* out = open_memstream(&text, &size);
    ZrvUsage(out);
    std::fclose(out);
    const std::string usage(text, size);
    std::free(text);
    EXPECT_TRUE(qxtest::matchesGolden(QX_TEST_DIR, "usage.golden", usage));
}

TEST(ZrvsimOptions, ValuesLandInTheScenario) {
    ZrvScenario s;
    std::string error;
    ASSERT_EQ(Parse({"-s", "/tmp/x.sock", "--address", "10.0.0.7", "--sig-handle", "0x22", "--lad", "0x0A0B",
                     "--stnx", "7", "--tn", "1=0x4321", "--ack", "5=3", "--dereg-ack", "5=1", "--refuse",
                     "config-query:5:20", "--refuse", "connect", "--fail", "media-query:9", "--delay",
                     "media-open:250", "--drop-after", "4", "--after", "data-send#2:close=3/7", "--after",
                     "sig-configure:data=9/7210", "--after", "sig-configure:flood=3000", "--after",
                     "data-send#3:response=0x1031/0102", "--after", "data-send#4:hang", "--no-switch", "--after",
                     "sig-open:garbage=500", "--after", "data-send#5:deaf", "--after", "data-send#6:slow-ack=4500",
                     "--after", "media-configure:response=0x1024//300", "--bare-failures", "--socket-mode", "0660",
                     "--socket-group", "0", "--ack-delay", "1500"},
                    &s, &error),
              0)
        << error;
    // Each check below follows one option above: "--tn 1=0x4321" maps key 1 to 0x4321, "--ack 5=3"
    // puts 3 at registerAck[5], and "config-query:5:20" refuses the first 20 config queries with
    // code 5.
    EXPECT_EQ(s.socketPath, "/tmp/x.sock");
    EXPECT_EQ(s.address[0], 10);
    EXPECT_EQ(s.address[3], 7);
    EXPECT_EQ(s.sigHandle, 0x22);
    EXPECT_EQ(s.lad, 0x0A0B);
    EXPECT_EQ(s.stnx, 7);
    EXPECT_EQ(s.tn.at(1), 0x4321);
    EXPECT_EQ(s.registerAck[5], 3);
    EXPECT_EQ(s.deregisterAck[5], 1);
    EXPECT_EQ(s.rules[ZRV_REQ_CONFIG_QUERY].refuseCode, 5u);
    EXPECT_EQ(s.rules[ZRV_REQ_CONFIG_QUERY].refuseCount, 20u);
    EXPECT_EQ(s.rules[ZRV_REQ_CONNECT].refuseCode, 1u);
    // A refusal given without code or count, as "connect" here, takes code 1 and applies to every
    // such request, ZRV_ALL.
    EXPECT_EQ(s.rules[ZRV_REQ_CONNECT].refuseCount, ZRV_ALL);
    EXPECT_EQ(s.rules[ZRV_REQ_MEDIA_QUERY].failResult, 9u);
    EXPECT_EQ(s.rules[ZRV_REQ_MEDIA_OPEN].delayMs, 250u);
    EXPECT_EQ(s.dropAfter, 4u);
    EXPECT_EQ(s.ackDelayMs, 1500u);
    // The nine --after options land in the order given, each with its request kind and, after '#',
    // the how-manyth request it follows; "close=3/7" gives handle 3 and result 7, "data=9/7210"
    // the hex bytes 72 10.
    ASSERT_EQ(s.injections.size(), 9u);
    EXPECT_EQ(s.injections[0].request, ZRV_REQ_DATA_SEND);
    EXPECT_EQ(s.injections[0].nth, 2u);
    EXPECT_EQ(s.injections[0].kind, ZrvInjection::CLOSE);
    EXPECT_EQ(s.injections[0].handle, 3);
    EXPECT_EQ(s.injections[0].result, 7u);
    EXPECT_EQ(s.injections[1].kind, ZrvInjection::DATA);
    EXPECT_EQ(s.injections[1].bytes, (std::vector<u8>{0x72, 0x10}));
    EXPECT_EQ(s.injections[2].kind, ZrvInjection::FLOOD);
    EXPECT_EQ(s.injections[2].count, 3000u);
    EXPECT_EQ(s.injections[3].kind, ZrvInjection::RESPONSE);
    EXPECT_EQ(s.injections[3].msgId, 0x1031);
    EXPECT_EQ(s.injections[3].bytes, (std::vector<u8>{0x01, 0x02}));
    // A response with no count after a second '/' is sent once; "0x1024//300" has no data bytes
    // and a count of 300.
    EXPECT_EQ(s.injections[3].count, 1u);
    EXPECT_EQ(s.injections[4].kind, ZrvInjection::HANG);
    EXPECT_EQ(s.injections[4].nth, 4u);
    EXPECT_EQ(s.injections[5].kind, ZrvInjection::GARBAGE);
    EXPECT_EQ(s.injections[5].count, 500u);
    EXPECT_EQ(s.injections[6].kind, ZrvInjection::DEAF);
    EXPECT_EQ(s.injections[6].nth, 5u);
    EXPECT_EQ(s.injections[7].kind, ZrvInjection::SLOW_ACK);
    EXPECT_EQ(s.injections[7].ackDelayMs, 4500u);
    EXPECT_EQ(s.injections[8].kind, ZrvInjection::RESPONSE);
    EXPECT_EQ(s.injections[8].msgId, 0x1024);
    EXPECT_TRUE(s.injections[8].bytes.empty());
    EXPECT_EQ(s.injections[8].count, 300u);
    // --no-switch turns the tone answers off.
    EXPECT_FALSE(s.answerTones);
    EXPECT_TRUE(s.bareFailures);
    EXPECT_EQ(s.socketMode, 0660);
    EXPECT_EQ(s.socketGroup, 0);
    // A group may be given by name as well as by number: "root" resolves to 0.
    ZrvScenario named;
    ASSERT_EQ(Parse({"--socket-group", "root"}, &named, &error), 0) << error;
    EXPECT_EQ(named.socketGroup, 0);

    // --help yields 2, not 0, even with a scenario already filled.
    EXPECT_EQ(Parse({"--help"}, &s, &error), 2);
}

TEST(ZrvsimOptions, BadValuesAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"--address", "10.0.0"},         {"--address", "10.0.0.256"},  {"--lad", "0x10000"},
        {"--lad", "-1"},                 {"--tn", "1"},                {"--ack", "256=0"},
        {"--refuse", "nothing"},         {"--refuse", "sig-open:0"},   {"--fail", "sig-open"},
        {"--delay", "sig-open"},         {"--drop-after", "0"},        {"--after", "sig-open:explode"},
        {"--after", "data-send#0:drop"}, {"--after", "sig-open:data=1/7"}, {"--bogus", "1"},
        {"--socket"},                    {"stray"},
        // The connect has no response to fail or delay, and nothing follows it to inject after.
        {"--fail", "connect:5"},         {"--delay", "connect:100"},   {"--after", "connect:drop"},
        {"--after", "sig-open:flood=0"}, {"--after", "sig-open:response=0x1031"},
        {"--after", "sig-open:response=0x10000/"},
        {"--after", "sig-open:response=0x1024//0"}, {"--after", "sig-open:response=0x1024//100001"},
        {"--after", "sig-open:garbage=0"}, {"--after", "sig-open:slow-ack=x"}, {"--after", "sig-open:deaf=1"},
        {"--socket-mode", "0999"}, {"--socket-mode", "10000"}, {"--socket-mode", "rw"},
        {"--socket-group", "no-such-group-here"}, {"--socket-group", ""}, {"--ack-delay", "600001"},
    };
    // Each case alone must be refused with 1 and a message; "--socket" has its value missing and
    // "stray" is an argument that belongs to no option.
    for (const auto& args : cases) {
        ZrvScenario s;
        std::string error;
        EXPECT_EQ(Parse(args, &s, &error), 1) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

// A command line that fails leaves the scenario as it was, also where a value was half parsed.
TEST(ZrvsimOptions, AFailedParseWritesNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"--refuse", "sig-open:0"},  {"--refuse", "sig-open:5:0"}, {"--fail", "connect:5"},
        {"--tn", "1=0x10000"},       {"--ack", "5=256"},           {"--address", "10.0.0.256"},
        {"--delay", "connect:100"},  {"--lad", "7", "--after", "sig-open:explode"},
        {"-s", "/tmp/other.sock", "--bogus"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        ZrvScenario s;
        // A value set before parsing, so the check can show it was kept rather than reset or
        // overwritten.
        s.socketPath = "given";
        std::string error;
        ASSERT_EQ(Parse(args, &s, &error), 1);
        // A default-built scenario gives the value each field must still hold.
        const ZrvScenario fresh;
        EXPECT_EQ(s.socketPath, "given");
        EXPECT_EQ(s.lad, fresh.lad);
        EXPECT_EQ(std::memcmp(s.address, fresh.address, sizeof s.address), 0);
        EXPECT_TRUE(s.tn.empty());
        EXPECT_TRUE(s.injections.empty());
        EXPECT_EQ(std::memcmp(s.registerAck, fresh.registerAck, sizeof s.registerAck), 0);
        for (u32 r = 0; r < ZRV_REQ_COUNT; ++r) {
            const ZrvRule& rule = s.rules[r];
            // ORing the five fields is zero only if every one of them is still zero.
            EXPECT_EQ(rule.refuseCode | rule.refuseCount | rule.failResult | rule.failCount | rule.delayMs, 0u) << r;
        }
    }
}

TEST(ZrvsimSwitch, AnswersToneAdminRequestsWithTheCodeOfTheToneId) {
    ZrvScenario s;
    s.registerAck[3] = 4;
    s.deregisterAck[3] = 2;
    // A 16-byte frame with 0 at byte 12 and tone id 3 at byte 13. The answer is one byte longer:
    // byte 1 becomes 17, bytes 4-5 and 8-9 trade places, byte 12 becomes 2, and the appended byte
    // 16 is registerAck[3], here 4.
    u8 frame[16] = {0x72, 0x10, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xC0, 0x00, 0x01, 0x47, 0, 3, 0x12, 0x34};
    u8 answer[17];
    ASSERT_EQ(ZrvToneAnswer(s, frame, 16, answer), 17);
    const u8 expected[17] = {0x72, 17, 0x04, 0x03, 0xC0, 0x00, 0xFF, 0xFF, 0x02, 0x01, 0x01, 0x47, 2, 3, 0x12, 0x34, 4};
    EXPECT_EQ(std::vector<u8>(answer, answer + 17), std::vector<u8>(expected, expected + 17));
    // With 1 at byte 12, the answer has 3 there, and its last byte comes from deregisterAck[3],
    // here 2.
    frame[12] = 1;
    ASSERT_EQ(ZrvToneAnswer(s, frame, 16, answer), 17);
    EXPECT_EQ(answer[12], 3);
    EXPECT_EQ(answer[16], 2);

    const u8 speaker[14] = {0x72, 0x0E, 4, 3, 2, 1, 0xFF, 0xFF, 0xC0, 0x07, 0x01, 0x09, 0x24, 0x01};
    // A frame differing in bytes 9 to 13 gets no answer, nor does the request frame when its given
    // length is 15 instead of 16.
    EXPECT_EQ(ZrvToneAnswer(s, speaker, 14, answer), 0);
    EXPECT_EQ(ZrvToneAnswer(s, frame, 15, answer), 0);
}

// zrvsim's socket and log files, in a temporary folder: zrvsim is set up and stopped at once, in the
// test's own thread (the stop is asked for before it starts).
class ZrvsimFiles : public ::testing::Test {
protected:
    // The victim is a file of known content and mode 0600, so any change the test finds on it was
    // made by zrvsim through a link.
    void SetUp() override {
        dir_ = scratch_.path();
        victim_ = dir_ + "/victim";
        std::ofstream(victim_) << "not zrvsim's\n";
        ASSERT_EQ(chmod(victim_.c_str(), 0600), 0);
    }
    // ZrvRun's exit code with the socket in the folder; *errors: what it wrote on standard error.
    int SetUpAndStop(std::vector<std::string> args, std::string* errors) {
        // Every run puts its socket in the scratch folder, as zrv.sock.
        args.insert(args.begin(), {"-s", dir_ + "/zrv.sock"});
        ZrvScenario s;
        std::string error;
        if (Parse(args, &s, &error) != 0) {
            ADD_FAILURE() << error;
            return -1;
        }
        int stop[2];
        // The stop byte is in the pipe before ZrvRun starts, so ZrvRun returns right after setting
        // up and its exit code tells only how the set-up went; -1 means the pipe could not be
        // made.
        if (pipe2(stop, O_CLOEXEC) != 0 || write(stop[1], "x", 1) != 1) return -1;
        ::testing::internal::CaptureStderr();
        const int rc = ZrvRun(s, stop[0]);
        *errors = ::testing::internal::GetCapturedStderr();
        close(stop[0]);
        close(stop[1]);
        return rc;
    }

    qxtest::ScratchDir scratch_{"zrvsimtest"};
    std::string dir_, victim_;
};

TEST_F(ZrvsimFiles, SocketModeAndGroupAreNeverGivenThroughALinkPutInTheSocketsPlace) {
    struct stat before;
    ASSERT_EQ(stat(victim_.c_str(), &before), 0);
    // A group other than the victim's that this process may give (any, as root).
    gid_t other = before.st_gid + 1;
    // As root, any group other than the victim's will do, so st_gid + 1 is kept. Otherwise, the
    // last supplementary group that differs from the victim's is taken; if none does, or getgroups
    // returns -1, other stays the victim's group.
    if (getuid() != 0) {
        gid_t groups[64];
        const int n = getgroups(64, groups);
        other = before.st_gid;
        for (int i = 0; i < n; ++i) {
            if (groups[i] != before.st_gid) other = groups[i];
        }
    }
    const std::string group = std::to_string(other);
    std::vector<std::vector<std::string>> cases = {{"--socket-mode", "0666"}};
    if (other != before.st_gid) {  // else this user has no second group to give
        cases.push_back({"--socket-group", group});
        cases.push_back({"--socket-mode", "0666", "--socket-group", group});
    }
    for (auto args : cases) {
        SCOPED_TRACE(args[0] + (args.size() > 2 ? " and --socket-group" : ""));
        // Only the first and third cases ask for a mode; the group-only case has its exit code
        // left unchecked.
        const bool modeAsked = args[0] == "--socket-mode";
        args.insert(args.end(), {"-o", dir_ + "/zrvsim.log"});
        // Armed before each run, so the bind of zrv.sock in this run is the one swapped for a link
        // to the victim.
        BindSwapArm(victim_);
        std::string errors;
        const int rc = SetUpAndStop(args, &errors);
        struct stat after;
        ASSERT_EQ(stat(victim_.c_str(), &after), 0);
        // The victim keeping mode 0600 and its own group shows that zrvsim changed neither through
        // the link.
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_EQ(after.st_gid, before.st_gid);
        if (modeAsked) {
            // The mode cannot be set without following the link: set-up fails, and says so.
            EXPECT_EQ(rc, 1);
            // rfind from position 0 can match only at the start, so this checks that the message
            // begins with this text; the reason after the colon is not checked.
            EXPECT_EQ(errors.rfind("zrvsim: cannot set the mode or group of " + dir_ + "/zrv.sock: ", 0), 0u)
                << errors;
        }
        // The run leaves the moved socket and the link behind; both are removed so the next case
        // can bind zrv.sock again.
        std::filesystem::remove(dir_ + "/zrv.sock");
        std::filesystem::remove(dir_ + "/zrv.sock.moved");
    }
}

TEST_F(ZrvsimFiles, OutputIsWrittenOnlyToARegularFileReachedWithoutALink) {
    const std::string out = dir_ + "/zrvsim.log";
    // The log path is a link to the victim before zrvsim opens it.
    ASSERT_EQ(symlink(victim_.c_str(), out.c_str()), 0);
    std::string errors;
    // Set-up fails with exit code 1, and the message names the path as a link.
    EXPECT_EQ(SetUpAndStop({"-o", out}, &errors), 1);
    // The victim still holds its own line, so nothing was written through the link.
    EXPECT_EQ(qxtest::ReadAll(victim_), "not zrvsim's\n");
    EXPECT_EQ(errors, "zrvsim: cannot open " + out + ": it is a symbolic link, which is not followed\n");

    // A FIFO that has a reader (without one, the old open waited for one for good).
    ASSERT_EQ(unlink(out.c_str()), 0);
    ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
    // With O_NONBLOCK the reader's open returns at once although no writer is there yet; once
    // zrvsim is done and no writer remains, a read of 0 means the FIFO stayed empty.
    const int reader = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Set-up fails again, this time because the path is a FIFO and not a regular file.
    EXPECT_EQ(SetUpAndStop({"-o", out}, &errors), 1);
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), 0) << "zrvsim wrote into the FIFO";
    close(reader);
    EXPECT_EQ(errors, "zrvsim: cannot open " + out + ": it is not a regular file\n");
}

// zrvsim running in a thread of the test, on a temporary socket, with its log in a temporary file.
class ZrvsimRun : public ::testing::Test {
protected:
    // The socket path is given only through QX_ZRV_SOCKET, which the raw clients below read as
    // well. Start returns once the log says zrvsim listens on it, so no client connects before the
    // socket exists.
    void Start(std::vector<std::string> args) {
        // Clears the messages recorded in an earlier test, so WaitMessages counts only this test's
        // messages.
        ResetRecorder();
        dir_ = scratch_.path();
        log_ = dir_ + "/zrvsim.log";
        const std::string sock = dir_ + "/zrv.sock";
        setenv("QX_ZRV_SOCKET", sock.c_str(), 1);
        args.insert(args.end(), {"-o", log_});
        std::string error;
        ASSERT_EQ(Parse(args, &scenario_, &error), 0) << error;
        ASSERT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        // scenario_ is a member, so the thread's reference to it stays valid until TearDown joins
        // the thread.
        server_ = std::thread([this] { ZrvRun(scenario_, stop_[0]); });
        WaitForLine("listening " + sock);
    }
    // The library connection is closed first; the stop byte then ends ZrvRun, and the join waits
    // for it. When server_ is not joinable, because the test joined it itself or never started it,
    // nothing is written or closed here.
    void TearDown() override {
        VyrConnectionClose();
        if (server_.joinable()) {
            [[maybe_unused]] ssize_t n = write(stop_[1], "x", 1);
            server_.join();
            close(stop_[0]);
            close(stop_[1]);
        }
    }
    // Rereads the whole log each time, since zrvsim keeps appending to it from its thread.
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        std::istringstream in(qxtest::ReadAll(log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Waits up to 5 s for a line equal to `line`.
    bool WaitForLine(const std::string& line) {
        const bool seen = qxtest::WaitUntil([&] {
            const std::vector<std::string> lines = Lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
        if (!seen) ADD_FAILURE() << "no line: " << line;
        return seen;
    }

    ZrvScenario scenario_;
    qxtest::ScratchDir scratch_{"zrvsimtest"};
    std::string dir_, log_;
    int stop_[2] = {-1, -1};
    std::thread server_;
};

TEST_F(ZrvsimRun, AnswersEveryRequestOfTheChain) {
    Start({"--address", "10.1.2.3", "--sig-handle", "5", "--lad", "0x0102", "--stnx", "0x0304", "--tn", "1=0x4321",
           "--ack", "1=3"});
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    const u8 filter[VYR_FILTER_BYTES] = {0x72, 0x72, 0x72, 0x72};
    u8 block[VYR_MEDIA_CONFIG_BYTES] = {2};
    // A Tone Admin Request for registration (0 at byte 12) of tone 1 (byte 13), so "--ack 1=3"
    // decides the code in the switch's answer.
    const u8 reg[16] = {0x72, 0x10, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xC0, 0x00, 0x01, 0x47, 0, 1, 0x43, 0x21};
    EXPECT_EQ(VyrConfigurationQuery(0), RESULT_SUCCESS);
    EXPECT_EQ(VyrSignalingChannelOpen(0, 0), RESULT_SUCCESS);
    EXPECT_EQ(VyrClientAddressAssign(0), RESULT_SUCCESS);
    EXPECT_EQ(VyrSignalingChannelConfigure(0, 5, filter), RESULT_SUCCESS);
    EXPECT_EQ(VyrMediaChannelOpen(1, 64, 0), RESULT_SUCCESS);
    EXPECT_EQ(VyrMediaChannelQuery(1, 0x101), RESULT_SUCCESS);
    EXPECT_EQ(VyrMediaChannelConfigure(1, 0x101, block, 0, 15), RESULT_SUCCESS);
    EXPECT_EQ(VyrSignalingChannelDataSend(1, 5, reg, 16), RESULT_SUCCESS);
    // The eight responses are for the requests after the connect, in the order sent; the switch's
    // answer follows as event 0x2011.
    const auto m = WaitMessages(9);
    ASSERT_EQ(m.size(), 9u);
    const u16 ids[9] = {0x1001, 0x1011, 0x1031, 0x1014, 0x1021, 0x1023, 0x1024, 0x1015, 0x2011};
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(GetHost16(m[i].data() + VYR_OFF_MSG_ID), ids[i]) << i;
    }
    // Bytes 14 to 17 of the configuration response carry the four bytes of --address.
    EXPECT_EQ(std::vector<u8>(m[0].begin() + 14, m[0].begin() + 18), (std::vector<u8>{10, 1, 2, 3}));
    EXPECT_EQ(GetHost16(m[1].data() + 14), 0);
    EXPECT_EQ(GetHost16(m[1].data() + 16), 5);
    // LAD and stnx come back in the address-assign response, at offsets 14 and 16.
    EXPECT_EQ(GetHost16(m[2].data() + 14), 0x0102);
    EXPECT_EQ(GetHost16(m[2].data() + 16), 0x0304);
    // Context 1 is the first argument of the media-channel calls.
    EXPECT_EQ(GetHost32(m[4].data() + VYR_OFF_CONTEXT), 1u);
    EXPECT_EQ(GetHost16(m[4].data() + 14), 0x101);
    EXPECT_EQ(GetHost16(m[5].data() + 14), 0x101);
    // Offset 26 of the media-query response carries tn[1], from "--tn 1=0x4321".
    EXPECT_EQ(GetHost16(m[5].data() + 26), 0x4321);
    EXPECT_EQ(GetHost32(m[7].data() + VYR_OFF_CONTEXT), 1u);
    // The switch's answer: registration (2) of tone 1, to LAD bytes 02 01, code 3.
    EXPECT_EQ(GetHost16(m[8].data() + VYR_OFF_EVT_HANDLE), 5);
    const std::vector<u8> answer(m[8].begin() + VYR_OFF_EVT_DATA, m[8].end());
    ASSERT_EQ(answer.size(), 17u);
    EXPECT_EQ(answer[0], 0x72);
    EXPECT_EQ(answer[8], 0x02);
    EXPECT_EQ(answer[9], 0x01);
    EXPECT_EQ(answer[11], 0x47);
    EXPECT_EQ(answer[12], 2);
    EXPECT_EQ(answer[13], 1);
    EXPECT_EQ(answer[16], 3);
    // zrvsim logs the bytes of the data it was sent, in hex, on a "fump" line.
    EXPECT_TRUE(WaitForLine("fump 72 10 04 03 02 01 FF FF C0 00 01 47 00 01 43 21"));
    const auto lines = Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "media-open context=1 type=64 reserved=0 -> accept"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "data-send context=1 channel=5 length=16 -> accept"), lines.end());
}

TEST_F(ZrvsimRun, RefusesTheFirstRequestsAndFailsResponsesAsTold) {
    // The first three config queries are refused with 5, which the call itself returns. Only the
    // first media open's response fails, with result 9.
    Start({"--refuse", "config-query:5:3", "--fail", "media-open:9:1"});
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(VyrConfigurationQuery(0), 5u);
    }
    EXPECT_EQ(VyrConfigurationQuery(0), RESULT_SUCCESS);
    EXPECT_EQ(VyrMediaChannelOpen(0, 64, 0), RESULT_SUCCESS);
    EXPECT_EQ(VyrMediaChannelOpen(1, 64, 0), RESULT_SUCCESS);
    const auto m = WaitMessages(3);
    ASSERT_EQ(m.size(), 3u);  // no response to a refused request
    EXPECT_EQ(GetHost16(m[0].data() + VYR_OFF_MSG_ID), VYR_RESP_CONFIG_QUERY);
    // The first media open's response carries result 9 and the second's 0, as the count 1 in
    // "media-open:9:1" allows.
    EXPECT_EQ(GetHost32(m[1].data() + VYR_OFF_RESULT), 9u);
    EXPECT_EQ(GetHost32(m[2].data() + VYR_OFF_RESULT), 0u);
    EXPECT_TRUE(WaitForLine("config-query context=0 -> refuse 5"));
    EXPECT_TRUE(WaitForLine("media-open context=0 type=64 reserved=0 -> fail 9"));
}

TEST_F(ZrvsimRun, BareFailuresAndRepeatedResponses) {
    // A failed response without data (the library hands it on, zero past the result), then a
    // response three times over that nobody asked for (sent, and dropped by the library).
    Start({"--bare-failures", "--fail", "media-query:9:1", "--after", "media-query:response=0x1024//3"});
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    ::testing::internal::CaptureStderr();
    // Standard error is captured from here on, so the library's reports on the unawaited responses
    // can be compared.
    EXPECT_EQ(VyrMediaChannelQuery(2, 0x102), RESULT_SUCCESS);
    // 4132 is 0x1024 in decimal; the data field is empty, as "//" gave it.
    EXPECT_TRUE(WaitForLine("sent response id=4132 data= count=3"));
    // Its response comes behind the three: once it is delivered, they have been read.
    EXPECT_EQ(VyrConfigurationQuery(0), RESULT_SUCCESS);
    // Only the media-query failure and the config response reach the callback; the three repeated
    // responses are not among them.
    const auto m = WaitMessages(2);
    EXPECT_EQ(VyrConnectionClose(), RESULT_SUCCESS);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vyrapi: dropped a response 0x1024 for context 0 that no request awaited (protocol error)\n"
              "vyrapi: dropped 2 more responses that no request awaited\n");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(GetHost16(m[1].data() + VYR_OFF_MSG_ID), VYR_RESP_CONFIG_QUERY);
    EXPECT_EQ(GetHost16(m[0].data() + VYR_OFF_MSG_ID), VYR_RESP_MEDIA_QUERY);
    EXPECT_EQ(GetHost32(m[0].data() + VYR_OFF_CONTEXT), 2u);
    EXPECT_EQ(GetHost32(m[0].data() + VYR_OFF_RESULT), 9u);
    // A bare failure: all 18 bytes after offset 14 are zero.
    EXPECT_EQ(std::vector<u8>(m[0].begin() + 14, m[0].end()), std::vector<u8>(18, 0));
}

TEST_F(ZrvsimRun, SocketGetsTheModeAskedFor) {
    // With no link in the way, the mode 0604 that was asked for is set on the socket.
    Start({"--socket-mode", "0604"});
    struct stat st;
    ASSERT_EQ(stat(std::getenv("QX_ZRV_SOCKET"), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(ZrvsimRun, RefusedConnectionGivesItsCode) {
    Start({"--refuse", "connect:1225"});
    // A refused connect returns its code, 1225, from VyrConnectionOpen itself.
    EXPECT_EQ(VyrConnectionOpen(0, RecordingCallback), 1225u);
    EXPECT_TRUE(WaitForLine("connect version=1 -> refuse 1225"));
}

TEST_F(ZrvsimRun, DelayedResponseComesAfterLaterOnes) {
    // The media-open response is held for 1000 ms, so the config query sent after it is answered
    // first.
    Start({"--delay", "media-open:1000"});
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    EXPECT_EQ(VyrMediaChannelOpen(0, 64, 0), RESULT_SUCCESS);
    EXPECT_EQ(VyrConfigurationQuery(0), RESULT_SUCCESS);
    const auto m = WaitMessages(2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(GetHost16(m[0].data() + VYR_OFF_MSG_ID), VYR_RESP_CONFIG_QUERY);
    EXPECT_EQ(GetHost16(m[1].data() + VYR_OFF_MSG_ID), VYR_RESP_MEDIA_OPEN);
}

TEST_F(ZrvsimRun, DropsTheConnectionAfterNRequests) {
    // zrvsim closes the connection after two answered requests, and the connect is not counted. So
    // the config and signaling-open responses arrive, then the disconnect event, and later calls
    // fail with VYR_ERR_NOT_CONNECTED.
    Start({"--drop-after", "2"});
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    EXPECT_EQ(VyrConfigurationQuery(0), RESULT_SUCCESS);
    EXPECT_EQ(VyrSignalingChannelOpen(0, 0), RESULT_SUCCESS);
    const auto m = WaitMessages(3);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(GetHost16(m[2].data() + VYR_OFF_MSG_ID), VYR_EVT_DISCONNECTED);
    EXPECT_EQ(VyrClientAddressAssign(0), VYR_ERR_NOT_CONNECTED);
    EXPECT_TRUE(WaitForLine("dropped after 2 requests"));
}

TEST_F(ZrvsimRun, InjectsACloseResponseAndForeignData) {
    // The close response injected after sig-open carries the signaling handle 4 at offset 14; the
    // data event carries handle 9 and the two bytes 72 01.
    Start({"--sig-handle", "4", "--after", "sig-open:close", "--after", "sig-open:data=9/7201"});
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    EXPECT_EQ(VyrSignalingChannelOpen(0, 0), RESULT_SUCCESS);
    const auto m = WaitMessages(3);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(GetHost16(m[1].data() + VYR_OFF_MSG_ID), VYR_RESP_SIG_CLOSE);
    EXPECT_EQ(GetHost16(m[1].data() + 14), 4);
    EXPECT_EQ(GetHost16(m[2].data() + VYR_OFF_MSG_ID), VYR_EVT_SIG_DATA);
    EXPECT_EQ(GetHost16(m[2].data() + VYR_OFF_EVT_HANDLE), 9);
    EXPECT_EQ(GetHost16(m[2].data() + VYR_OFF_EVT_LENGTH), 2);
}

// A client that sends requests but never reads what zrvsim answers.
class SlowClient {
public:
    // The socket is made non-blocking after the connect, so SendRequests meets a full buffer as
    // EAGAIN and does not block.
    explicit SlowClient(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ADD_FAILURE() << "connect";
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~SlowClient() { Close(); }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Sends `count` Tone Admin Requests (each answered by an acknowledgement, a response and the
    // switch's answer), stopping when no byte could be written for a second.
    u32 SendRequests(u32 count) {
        const u8 reg[16] = {0x72, 0x10, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xC0, 0x00, 0x01, 0x47, 0, 1, 0x43, 0x21};
        VyrFrame f{};
        f.op = VYR_OP_SIG_DATA_SEND;
        f.channel = 1;
        f.data = reg;
        f.dataLength = sizeof(reg);
        u8 frame[64];
        u32 length = 0;
        u32 sent = 0;
        // Each frame gets its own sequence number, counting from 1; a frame sent only in part is
        // finished before the next one is encoded.
        for (; sent < count; ++sent) {
            f.seq = sent + 1;
            if (VyrEncodeFrame(&f, frame, sizeof(frame), &length) != RESULT_SUCCESS) return sent;
            u32 done = 0;
            while (done < length) {
                const ssize_t n = send(fd_, frame + done, length - done, MSG_NOSIGNAL);
                if (n > 0) {
                    done += u32(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    return sent;  // zrvsim closed the connection
                } else if (n < 0 && errno == EAGAIN) {
                    pollfd room{fd_, POLLOUT, 0};
                    if (poll(&room, 1, 1000) <= 0) return sent;  // zrvsim no longer reads
                }
            }
        }
        return sent;
    }

private:
    int fd_ = -1;
};

TEST_F(ZrvsimRun, LargestFloodReachesAClientThatReads) {
    // More bytes than a client may leave unread, in one go: a client that keeps reading gets them.
    Start({"--after", "sig-open:flood=" + std::to_string(ZRV_FLOOD_MAX)});
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, std::getenv("QX_ZRV_SOCKET"));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // The 2 s receive timeout ends the loop if fewer events come.
    const timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    // A hello and then a signaling open, sent raw without the library; the flood follows the open.
    for (const u16 op : {u16(VYR_OP_HELLO), u16(VYR_OP_SIG_OPEN)}) {
        VyrFrame f{};
        f.op = op;
        f.seq = op;
        f.version = VYR_PROTO_VERSION;
        u8 frame[64];
        u32 length = 0;
        ASSERT_EQ(VyrEncodeFrame(&f, frame, sizeof(frame), &length), RESULT_SUCCESS);
        ASSERT_EQ(send(fd, frame, length, MSG_NOSIGNAL), ssize_t(length));
    }
    // Bytes of a frame not yet whole are moved to the front and kept for the next recv.
    std::vector<u8> in(1 << 16);
    u32 used = 0, events = 0;
    for (;;) {
        const ssize_t n = recv(fd, in.data() + used, in.size() - used, 0);
        if (n <= 0) break;  // closed, or nothing more for 2 s
        used += u32(n);
        u32 start = 0, length = 0;
        // VyrFrameLength succeeds only on a whole frame; the big-endian op at offset 4 tells the
        // events apart from the responses.
        while (VyrFrameLength(in.data() + start, used - start, &length) == RESULT_SUCCESS) {
            if (GetBe16(in.data() + start + 4) == VYR_OP_EVENT) ++events;
            start += length;
        }
        std::memmove(in.data(), in.data() + start, used - start);
        used -= start;
        // Stops as soon as all flood events have arrived, and does not wait out the timeout.
        if (events == ZRV_FLOOD_MAX) break;
    }
    close(fd);
    EXPECT_EQ(events, u32(ZRV_FLOOD_MAX));
    // The client that kept reading was never counted as slow.
    for (const auto& line : Lines()) EXPECT_NE(line, "slow client dropped");
}

TEST_F(ZrvsimRun, SlowClientIsDroppedWhileOthersAreServedAndStopIsHonoured) {
    // Set before Start, so it is in place when zrvsim starts; it is removed at the end so later
    // tests in the binary do not get it.
    setenv("QX_ZRV_ACK_TIMEOUT_MS", "2000", 1);
    Start({});
    ASSERT_EQ(VyrConnectionOpen(0, RecordingCallback), RESULT_SUCCESS);
    SlowClient slow(std::getenv("QX_ZRV_SOCKET"));
    // Far more answers than a socket buffer holds: zrvsim must neither block on them nor keep
    // them all.
    slow.SendRequests(40000);
    EXPECT_TRUE(WaitForLine("slow client dropped"));
    EXPECT_EQ(VyrConfigurationQuery(0), RESULT_SUCCESS);  // the other client is still served

    // SIGTERM's stop is taken at once, however the slow client stands.
    [[maybe_unused]] ssize_t n = write(stop_[1], "x", 1);
    std::atomic<bool> ended{false};
    // The join runs in a second thread, so the wait below can give up after 3 s and not block the
    // test.
    std::thread watch([&] {
        server_.join();
        ended = true;
    });
    EXPECT_TRUE(qxtest::WaitUntil([&] { return ended.load(); }, std::chrono::seconds(3)))
        << "zrvsim did not stop within 3 s";
    slow.Close();  // lets a zrvsim stuck in a send go on, so the test can end
    watch.join();
    // server_ has been joined, so TearDown skips its part, and the pipe is closed here.
    close(stop_[0]);
    close(stop_[1]);
    unsetenv("QX_ZRV_ACK_TIMEOUT_MS");
}

}  // namespace
