// The kit's command line: every option word, the retry interval's checks and the usage text.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "golden.h"
#include "subagent/subagent_internal.h"

namespace {

// Result of one parse: the status ParseSubagentOptions returned, the settings it filled in, and
// the text it added for the user.
struct Parsed {
    int status;
    SubagentSettings settings;
    std::string messages;
};

// Puts a fixed program path in front as argv[0] and builds a null-terminated argv whose pointers
// point into `words`. It starts from the defaults for that path, then parses. The count passed
// leaves out the trailing null, so with no words it is 1.
Parsed Parse(std::vector<std::string> words) {
    words.insert(words.begin(), "/qx/bin/Tessik");
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    Parsed parsed;
    // The defaults are derived from argv[0], so programName is already the path's last part before
    // any option is read.
    parsed.settings = DefaultSubagentSettings(argv[0]);
    parsed.messages.clear();
    parsed.status = ParseSubagentOptions(static_cast<int>(words.size()), argv.data(),
                                         &parsed.settings, &parsed.messages);
    return parsed;
}

// What -apall is expected to set: the classes listed here. TIMER and THREAD are left out, so they
// must be asked for with their own words.
const u32 ALL_BUT_TIMER_THREAD = LOG_CLASS_WARNING | LOG_CLASS_ERROR | LOG_CLASS_TRACE |
                               LOG_CLASS_CONFIG | LOG_CLASS_PACKET | LOG_CLASS_TRAP |
                               LOG_CLASS_ACCESS | LOG_CLASS_EMANATE | LOG_CLASS_VERBOSE |
                               LOG_CLASS_USER;

// Without options, only errors are logged, the retry interval is 10 and nothing is written to a
// file.
TEST(CommandLine, DefaultsWithoutWords) {
    Parsed p = Parse({});
    EXPECT_EQ(0, p.status);
    EXPECT_EQ(LOG_CLASS_ERROR, p.settings.logClasses);
    EXPECT_EQ(10, p.settings.retryInterval);
    EXPECT_FALSE(p.settings.closeLogFile);
    EXPECT_FALSE(p.settings.logToFile);
    EXPECT_STREQ("Tessik", p.settings.programName);
    EXPECT_EQ("", p.messages);
}

struct ClassCase {
    std::vector<std::string> words;
    u32 classes;
};

// Words apply in order on top of the default ERROR class. A class word adds its bit, and -apnone
// clears every bit, ERROR included. So -apwarn then -apnone leaves 0, while -apnone then -aptrace
// leaves only TRACE.
TEST(CommandLine, LogClassWords) {
    const ClassCase cases[] = {
        {{"-apwarn"}, LOG_CLASS_ERROR | LOG_CLASS_WARNING},
        {{"-aperror"}, LOG_CLASS_ERROR},
        {{"-aptrace"}, LOG_CLASS_ERROR | LOG_CLASS_TRACE},
        {{"-apconfig"}, LOG_CLASS_ERROR | LOG_CLASS_CONFIG},
        {{"-appacket"}, LOG_CLASS_ERROR | LOG_CLASS_PACKET},
        {{"-aptrap"}, LOG_CLASS_ERROR | LOG_CLASS_TRAP},
        {{"-apaccess"}, LOG_CLASS_ERROR | LOG_CLASS_ACCESS},
        {{"-apemanate"}, LOG_CLASS_ERROR | LOG_CLASS_EMANATE},
        {{"-aptimer"}, LOG_CLASS_ERROR | LOG_CLASS_TIMER},
        {{"-apthread"}, LOG_CLASS_ERROR | LOG_CLASS_THREAD},
        {{"-apverbose"}, LOG_CLASS_ERROR | LOG_CLASS_VERBOSE},
        {{"-apuser"}, LOG_CLASS_ERROR | LOG_CLASS_USER},
        {{"-apnone"}, 0},
        {{"-apwarn", "-apnone"}, 0},
        {{"-apnone", "-aptrace"}, LOG_CLASS_TRACE},
        {{"-apall"}, ALL_BUT_TIMER_THREAD},
        {{"-apall", "-aptimer", "-apthread"},
         ALL_BUT_TIMER_THREAD | LOG_CLASS_TIMER | LOG_CLASS_THREAD},
        {{"-apnone", "-apall"}, ALL_BUT_TIMER_THREAD},
    };
    for (const ClassCase& c : cases) {
        Parsed p = Parse(c.words);
        EXPECT_EQ(0, p.status) << c.words[0];
        // The word count separates cases that share a first word, such as the three that start
        // with -apall or -apnone.
        EXPECT_EQ(c.classes, p.settings.logClasses) << c.words[0] << " (" << c.words.size() << " words)";
        EXPECT_EQ("", p.messages) << c.words[0];
    }
}

// The two file words each set their own flag, and -d is accepted without a message and without
// changing the log classes.
TEST(CommandLine, LogFileWordsAndD) {
    Parsed p = Parse({"-log_closefile", "-d", "-log_tracefile"});
    EXPECT_EQ(0, p.status);
    EXPECT_TRUE(p.settings.closeLogFile);
    EXPECT_TRUE(p.settings.logToFile);
    EXPECT_EQ(LOG_CLASS_ERROR, p.settings.logClasses);
    EXPECT_EQ("", p.messages);
}

struct MessageCase {
    std::vector<std::string> words;
    int status;
    s32 interval;
    std::string messages;  // "USAGE" stands for the usage text
};

// Covers the -retry checks and the words that stop parsing with status 1 and the usage text.
TEST(CommandLine, WordsWithMessages) {
    const std::string bad0 =
        "Bad argument to -retry (must be positive integer).\nContinuing with default value of 10\n";
    // A value that is not a positive number that fits (0, text, too many digits) is reported and
    // the current value is kept. A second -retry warns but still applies. The default named in the
    // message is the value held so far: after -retry 7, a bad 0 says 7 and keeps it. A missing or
    // dash-led value, or a help word, gives the usage text.
    const MessageCase cases[] = {
        {{"-retry", "25"}, 0, 25, ""},
        {{"-retry", "0"}, 0, 10, bad0},
        {{"-retry", "abc"}, 0, 10, bad0},
        {{"-retry", "99999999999"}, 0, 10, bad0},
        {{"-retry", "7", "-retry", "0"}, 0, 7,
         "multiple -retry values?\nBad argument to -retry (must be positive integer).\n"
         "Continuing with default value of 7\n"},
        {{"-retry", "7", "-retry", "3"}, 0, 3, "multiple -retry values?\n"},
        {{"-retry", "0", "-retry", "3"}, 0, 3, bad0},
        {{"-retry"}, 1, 10, "USAGE"},
        {{"-retry", "-5"}, 1, 10, "USAGE"},
        {{"-retry", "-apall"}, 1, 10, "USAGE"},
        {{"-h"}, 1, 10, "USAGE"},
        {{"-help"}, 1, 10, "USAGE"},
        {{"-hostname"}, 1, 10, "USAGE"},
        {{"-retry", "4", "-help", "-retry"}, 1, 4, "USAGE"},
        {{"-ipaddr", "10.0.0.1"}, 0, 10,
         "-ipaddr not supported: not a Remotely Coupled Subagent.\nunrecognized option: -ipaddr\n"
         "unrecognized option: 10.0.0.1\n"},
        {{"-ip"}, 0, 10,
         "-ipaddr not supported: not a Remotely Coupled Subagent.\nunrecognized option: -ip\n"},
        {{"-x", "plain", "-apwarnx", "-D"}, 0, 10,
         "unrecognized option: -x\nunrecognized option: plain\nunrecognized option: -apwarnx\n"
         "unrecognized option: -D\n"},
    };
    for (const MessageCase& c : cases) {
        Parsed p = Parse(c.words);
        // USAGE cases are compared with the whole text from SubagentUsageText, so they follow any
        // change to that text.
        std::string expected = c.messages == "USAGE" ? std::string(SubagentUsageText()) : c.messages;
        EXPECT_EQ(c.status, p.status) << c.words[0] << " (" << c.words.size() << " words)";
        EXPECT_EQ(c.interval, p.settings.retryInterval) << c.words[0];
        EXPECT_EQ(expected, p.messages) << c.words[0] << " (" << c.words.size() << " words)";
    }
}

// Help ends parsing at once: the -apwarn after it is never applied and -unknown is never reported.
TEST(CommandLine, WordsAfterHelpAreNotRead) {
    Parsed p = Parse({"-help", "-apwarn", "-unknown"});
    EXPECT_EQ(1, p.status);
    EXPECT_EQ(LOG_CLASS_ERROR, p.settings.logClasses);
    EXPECT_EQ(SubagentUsageText(), p.messages);
}

// A 2000-character word must appear in its message untruncated.
TEST(CommandLine, LongUnknownWordIsReportedWhole) {
    std::string word(2000, 'w');
    Parsed p = Parse({word});
    EXPECT_EQ("unrecognized option: " + word + "\n", p.messages);
}

// The usage text must match the stored golden file usage.txt in QX_SNMP_GOLDEN_DIR.
TEST(CommandLine, UsageText) {
    EXPECT_TRUE(qxtest::matchesGolden(QX_SNMP_GOLDEN_DIR, "usage.txt", SubagentUsageText()));
}

// Only the part after the last slash is kept, and a null or empty argv[0] falls back to the name
// subagent.
TEST(CommandLine, ProgramNameIsTheLastPathComponent) {
    EXPECT_STREQ("Tessik", DefaultSubagentSettings("/qx/bin/Tessik").programName);
    EXPECT_STREQ("Tessik", DefaultSubagentSettings("Tessik").programName);
    EXPECT_STREQ("subagent", DefaultSubagentSettings(nullptr).programName);
    EXPECT_STREQ("subagent", DefaultSubagentSettings("").programName);
}

// A positive count with a null argv, or a null settings pointer, is refused with 1. A zero count
// with no argv is accepted and changes nothing.
TEST(CommandLine, MissingArgumentsAreRefused) {
    SubagentSettings settings = DefaultSubagentSettings("Tessik");
    std::string messages;
    EXPECT_EQ(1, ParseSubagentOptions(2, nullptr, &settings, &messages));
    EXPECT_EQ(1, ParseSubagentOptions(0, nullptr, nullptr, &messages));
    EXPECT_EQ(0, ParseSubagentOptions(0, nullptr, &settings, &messages));
}

}  // namespace
