// The kit's command line: log classes, log file, retry interval and the usage text.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "subagent/subagent_internal.h"

// Settings in force before the command line is read: the error class only, both file flags off,
// the default retry interval, no -retry seen, and the name "subagent".
SubagentSettings g_subagentSettings = {LOG_CLASS_ERROR, false, false, DEFAULT_RETRY_INTERVAL, false,
                                       "subagent"};

namespace {

struct ClassWord {
    const char* word;
    u32 logClass;
};

// Words are matched whole, not by prefix. Each word ORs its class into the set, so words add up. A
// later -apnone clears them all: "-apwarn -apnone" logs nothing, while "-apnone -apwarn" logs
// warnings only.
const ClassWord CLASS_WORDS[] = {
    {"-apwarn", LOG_CLASS_WARNING},   {"-aperror", LOG_CLASS_ERROR},
    {"-aptrace", LOG_CLASS_TRACE},    {"-apconfig", LOG_CLASS_CONFIG},
    {"-appacket", LOG_CLASS_PACKET},  {"-aptrap", LOG_CLASS_TRAP},
    {"-apaccess", LOG_CLASS_ACCESS},  {"-apemanate", LOG_CLASS_EMANATE},
    {"-aptimer", LOG_CLASS_TIMER},    {"-apthread", LOG_CLASS_THREAD},
    {"-apverbose", LOG_CLASS_VERBOSE}, {"-apuser", LOG_CLASS_USER},
};

// -apall adds these classes; the timer and thread classes must still be asked for by name.
const u32 ALL_BUT_TIMER_AND_THREAD = LOG_CLASS_WARNING | LOG_CLASS_ERROR | LOG_CLASS_TRACE |
                                  LOG_CLASS_CONFIG | LOG_CLASS_PACKET | LOG_CLASS_TRAP |
                                  LOG_CLASS_ACCESS | LOG_CLASS_EMANATE | LOG_CLASS_VERBOSE |
                                  LOG_CLASS_USER;

const char USAGE_TEXT[] =
    "Loosely Coupled Subagent command line arguments:\n"
    "  -apnone         log no message class\n"
    "  -apall          log every message class but timer and thread\n"
    "  -apwarn         log warnings\n"
    "  -aperror        log errors (logged unless -apnone)\n"
    "  -aptrace        log traces\n"
    "  -apconfig       log configuration messages\n"
    "  -appacket       log packets\n"
    "  -aptrap         log traps\n"
    "  -apaccess       log access checks\n"
    "  -apemanate      log the subagent kit's own messages\n"
    "  -aptimer        log timers\n"
    "  -apthread       log threads\n"
    "  -apverbose      log verbose messages\n"
    "  -apuser         log user messages\n"
    "  -log_closefile  close the log file after each message\n"
    "  -log_tracefile  write log messages to the log file\n"
    "  -d              accepted; does nothing\n"
    "  -help           show this text\n"
    "  -retry N        seconds between attempts to reach the master agent (default 10)\n";

bool StartsWith(const char* word, const char* prefix) {
    return std::strncmp(word, prefix, std::strlen(prefix)) == 0;
}

// The decimal value of word's leading digits; -1 when it does not fit an s32.
s32 RetryValue(const char* word) {
    // Cleared first so that an ERANGE left by an earlier call is not taken for this one.
    errno = 0;
    long value = std::strtol(word, nullptr, 10);
    // Where long is 64 bits, "3000000000" converts without ERANGE but exceeds INT_MAX, so the
    // range check still gives -1. Trailing text is ignored ("15s" gives 15), and a word without
    // digits gives 0.
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        return -1;
    }
    return static_cast<s32>(value);
}


}  // namespace

const char* SubagentUsageText(void) {
    return USAGE_TEXT;
}

SubagentSettings DefaultSubagentSettings(const char* argv0) {
    SubagentSettings settings = {LOG_CLASS_ERROR, false, false, DEFAULT_RETRY_INTERVAL, false, ""};
    const char* name = "subagent";
    // Takes the part after the last slash: "/usr/sbin/agentd" gives "agentd". A path ending in a
    // slash, such as "bin/", is kept whole, and a null or empty argv0 leaves "subagent".
    if (argv0 != nullptr && argv0[0] != '\0') {
        const char* slash = std::strrchr(argv0, '/');
        name = slash != nullptr && slash[1] != '\0' ? slash + 1 : argv0;
    }
    std::snprintf(settings.programName, sizeof settings.programName, "%s", name);
    return settings;
}

// Returns 1 when the caller should stop (bad arguments, help asked for, or -retry without a
// value), with the reason in messages. Otherwise it returns 0, though messages may still hold
// warnings. Unknown options never stop parsing, and argv[0] is skipped.
int ParseSubagentOptions(int argc, char** argv, SubagentSettings* settings, std::string* messages) {
    if (settings == nullptr || messages == nullptr || argc < 0 || (argc > 0 && argv == nullptr)) {
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (word == nullptr) {
            continue;
        }
        bool classWord = false;
        for (const ClassWord& entry : CLASS_WORDS) {
            if (std::strcmp(word, entry.word) == 0) {
                settings->logClasses |= entry.logClass;
                classWord = true;
                break;
            }
        }
        if (classWord) {
            continue;
        }
        if (std::strcmp(word, "-apnone") == 0) {
            // Clears every class, including the default error class and any added by earlier
            // words.
            settings->logClasses = 0;
        } else if (std::strcmp(word, "-apall") == 0) {
            settings->logClasses |= ALL_BUT_TIMER_AND_THREAD;
        } else if (std::strcmp(word, "-log_closefile") == 0) {
            settings->closeLogFile = true;
        } else if (std::strcmp(word, "-log_tracefile") == 0) {
            settings->logToFile = true;
        } else if (std::strcmp(word, "-d") == 0) {
            // accepted for compatibility
        } else if (StartsWith(word, "-h")) {
            // Any word starting with -h shows usage and stops, even when later words remain
            // unread.
            messages->append(USAGE_TEXT);
            return 1;
        } else if (std::strcmp(word, "-retry") == 0) {
            // A missing value, or a next word starting with '-', counts as no value, so "-retry
            // -5" shows usage and stops rather than being read as a negative number.
            if (i + 1 >= argc || argv[i + 1] == nullptr || argv[i + 1][0] == '-') {
                messages->append(USAGE_TEXT);
                return 1;
            }
            if (settings->retryGiven) {
                messages->append("multiple -retry values?\n");
            }
            s32 value = RetryValue(argv[++i]);
            // retryGiven follows the parsed value: "0" or "abc" (value 0) clears it, while an
            // overflow (-1) leaves it set even though the interval is unchanged.
            settings->retryGiven = value != 0;
            if (value > 0) {
                settings->retryInterval = value;
            } else {
                // The interval reported is the one in force, which an earlier -retry may have
                // changed from the default.
                char line[160];
                std::snprintf(line, sizeof line,
                              "Bad argument to -retry (must be positive integer).\n"
                              "Continuing with default value of %d\n",
                              static_cast<int>(settings->retryInterval));
                messages->append(line);
            }
        } else {
            if (StartsWith(word, "-ip")) {
                messages->append("-ipaddr not supported: not a Remotely Coupled Subagent.\n");
            }
            messages->append("unrecognized option: ").append(word).append("\n");
        }
    }
    return 0;
}

// Parses into a local copy and publishes it to g_subagentSettings whatever the outcome. It then
// writes the collected messages to standard error and ends the process with status 1 when parsing
// asked to stop.
void process_subagent_command_line(int argc, char** argv) {
    // From the first message on, a write to a reader that has gone fails rather than killing.
    std::signal(SIGPIPE, SIG_IGN);
    SubagentSettings settings = DefaultSubagentSettings(argc > 0 && argv != nullptr ? argv[0] : nullptr);
    std::string messages;
    int status = ParseSubagentOptions(argc, argv, &settings, &messages);
    g_subagentSettings = settings;
    if (!messages.empty()) {
        std::fwrite(messages.data(), 1, messages.size(), stderr);
        std::fflush(stderr);
    }
    if (status != 0) {
        std::exit(1);
    }
}
