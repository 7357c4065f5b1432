// Command-line parsing of qovampctl: option words of letter pairs, and the channel word.
#include "qovampctl.h"

u32 bQueryStatus = 0;
u32 bQueryRtp = 0;
u32 bControlDisable = 0;
u32 bControlEnable = 0;
u32 bControlPause = 0;
u32 bControlPlay = 0;
u32 bControlStop = 0;
u32 bControlSkipFwd = 0;
u32 bControlSkipBack = 0;
u32 bControlConfigChanged = 0;
u32 bCleanUp = 0;
u16 chanId = 0;
u16 trackId = CTL_NO_TRACK;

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

void clearOptions() {
    bQueryStatus = bQueryRtp = 0;
    bControlDisable = bControlEnable = bControlPause = bControlPlay = bControlStop = 0;
    bControlSkipFwd = bControlSkipBack = bControlConfigChanged = bCleanUp = 0;
    chanId = 0;
    trackId = CTL_NO_TRACK;
}

// Sets the flags of one option word (after its "-"). False on a usage error.
bool parseOptionWord(const char* p) {
    while (*p != '\0') {
        const char group = p[0];
        const char letter = p[1];
        if (group == 'q') {
            if (letter == 'S') {
                bQueryStatus = 1;
            } else if (letter == 'R') {
                bQueryRtp = 1;
            } else {
                return false;
            }
            p += 2;
        } else if (group == 'c') {
            switch (letter) {
                case 'D': bControlDisable = 1; break;
                case 'E': bControlEnable = 1; break;
                case 'p': bControlPause = 1; break;
                case 'S': bControlStop = 1; break;
                case 'X': bControlConfigChanged = 1; break;
                case 'z': bCleanUp = 1; break;
                case 's':
                    if (p[2] == 'F') {
                        bControlSkipFwd = 1;
                    } else if (p[2] == 'B') {
                        bControlSkipBack = 1;
                    } else {
                        return false;
                    }
                    ++p;
                    break;
                case 'P':
                    bControlPlay = 1;
                    // The rest of the word, if any, is the track number; it ends the word.
                    if (p[2] != '\0') {
                        return readDecimal(p + 2, &trackId);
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

int processCmdLine(int argc, char** argv) {
    clearOptions();
    if (argv == nullptr) {
        return CTL_EXIT_OK;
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
            ok = parseOptionWord(word + 1);
        } else if (!channelSeen) {
            channelSeen = true;
            ok = readDecimal(word, &chanId);
        }
        if (!ok) {
            about(argc > 0 ? argv[0] : nullptr);
            return CTL_EXIT_USAGE;
        }
    }
    return CTL_EXIT_OK;
}
