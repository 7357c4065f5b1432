// Command-line parsing of qovampctl: option words of letter pairs, and the channel word.
#include "qovampctl.h"

namespace {

// Reads the leading decimal number of `text` as "%d" does: leading white space, an optional sign,
// then digits up to the first non-digit. Without a digit there is no number: false. The value is
// kept modulo 2^32, so its low 16 bits are those "%d" would give.
bool readDecimal(const char* text, u16* out) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    u32 value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10u + static_cast<u32>(*p - '0');
    }
    if (negative) {
        value = 0u - value;
    }
    *out = static_cast<u16>(value & 0xFFFFu);
    return true;
}

// Sets the flags of one option word (after its "-") in o. False on a usage error.
bool parseOptionWord(const char* p, CtlOptions& o) {
    while (*p != '\0') {
        const char group = p[0];
        const char letter = p[1];
        if (group == 'q') {
            if (letter == 'S') {
                o.bQueryStatus = 1;
            } else if (letter == 'R') {
                o.bQueryRtp = 1;
            } else {
                return false;
            }
            p += 2;
        } else if (group == 'c') {
            switch (letter) {
                case 'D': o.bControlDisable = 1; break;
                case 'E': o.bControlEnable = 1; break;
                case 'p': o.bControlPause = 1; break;
                case 'S': o.bControlStop = 1; break;
                case 'X': o.bControlConfigChanged = 1; break;
                case 'z': o.bCleanUp = 1; break;
                case 's':
                    if (p[2] == 'F') {
                        o.bControlSkipFwd = 1;
                    } else if (p[2] == 'B') {
                        o.bControlSkipBack = 1;
                    } else {
                        return false;
                    }
                    ++p;
                    break;
                case 'P':
                    o.bControlPlay = 1;
                    // The rest of the word, if any, is the track number; it ends the word.
                    if (p[2] != '\0') {
                        return readDecimal(p + 2, &o.trackId);
                    }
                    break;
                default:
                    return false;
            }
            p += 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

CtlOptions processCmdLine(int argc, char** argv) {
    CtlOptions o;
    if (argv == nullptr) {
        return o;
    }
    bool channelSeen = false;
    // From the last word to the second: the last plain word is the channel word, and the leftmost
    // "-cP" with a track counts since it is read last.
    for (int i = argc - 1; i >= 1; --i) {
        const char* word = argv[i];
        if (word == nullptr) {
            continue;
        }
        bool ok = true;
        if (word[0] == '-') {
            ok = parseOptionWord(word + 1, o);
        } else if (!channelSeen) {
            channelSeen = true;
            ok = readDecimal(word, &o.chanId);
        }
        if (!ok) {
            about(argc > 0 ? argv[0] : nullptr);
            // Nothing of a command line with a bad word is carried out.
            CtlOptions refused;
            refused.status = CTL_EXIT_USAGE;
            return refused;
        }
    }
    return o;
}
