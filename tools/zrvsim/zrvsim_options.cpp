// zrvsim's command line: the scenario and the usage text.
#include <grp.h>

#include <cstdlib>
#include <cstring>

#include "zrvsim.h"

namespace {

// Indexed by the ZRV_REQ_ values, so the order must match that enum: ParseRequest returns the
// position of a matching name as the request index, and ZrvRequestName reads it back the same way.
const char* const REQUEST_NAMES[ZRV_REQ_COUNT] = {
    "connect",   "config-query", "sig-open",    "client-address", "sig-configure",
    "data-send", "media-open",   "media-query", "media-configure",
};

// The limits in this text are written out by hand and must be edited along with the code: 100000
// is ZRV_FLOOD_MAX, 1 MiB is ZRV_PENDING_MAX, 1 s is ZRV_ACCEPT_PAUSE_MAX_MS, and the 64-byte
// response data bound is checked in ParseInjection.
const char USAGE_TEXT[] =
    "usage: zrvsim [OPTIONS]\n"
    "Simulates the media-services manager ZRV and the switch behind its signalling channel, for\n"
    "running Beldrin without a controller. Writes one line per request and per FUMP frame received.\n"
    "\n"
    "  -s, --socket PATH        listen on PATH (default $QX_ZRV_SOCKET, else /run/qx/zrv.sock)\n"
    "  --socket-mode MODE       give the socket the octal MODE (e.g. 0660) before listening\n"
    "  --socket-group GROUP     give the socket the group GROUP (name or number), e.g. the group of\n"
    "                           the user Beldrin runs as, with --socket-mode 0660\n"
    "  -o, --output FILE        append the log lines to FILE (default standard output)\n"
    "  --address A.B.C.D        own address in the configuration response (default 127.0.0.1)\n"
    "  --sig-handle N           handle of the signalling channel (default 1)\n"
    "  --sig-open-value N       value at offset 14 of the signalling-channel response (default 0)\n"
    "  --lad N, --stnx N        client address assigned (default 0x0102, 0x0304)\n"
    "  --media-handle N         media channel of context C gets handle N + C (default 0x100)\n"
    "  --tn C=N                 TN reported by the query of context C (default 0x1200 + C)\n"
    "  --ack TONE=CODE          acknowledgement code of registrations of tone id TONE (default 0)\n"
    "  --dereg-ack TONE=CODE    acknowledgement code of deregistrations of tone id TONE (default 0)\n"
    "  --no-switch              do not answer Tone Admin Requests\n"
    "  --refuse REQ[:CODE[:COUNT]]  refuse the first COUNT requests REQ (default every one) with\n"
    "                           CODE (default 1): the library returns CODE, no response follows\n"
    "  --fail REQ:RESULT[:COUNT]    accept, but answer the first COUNT requests REQ (default every\n"
    "                           one) with a response carrying RESULT (not the connect)\n"
    "  --bare-failures          a response with a nonzero result (--fail, close=H/R) carries no data\n"
    "  --delay REQ:MS           send the responses to REQ MS milliseconds later (not the connect)\n"
    "  --ack-delay MS           acknowledge every request, the connect included, MS milliseconds\n"
    "                           late (each response after its acknowledgement)\n"
    "  --drop-after N           close a connection after its Nth request\n"
    "  --after REQ[#N]:ACTION   after answering the Nth request REQ (default the first; not the\n"
    "                           connect):\n"
    "                             close[=HANDLE[/RESULT]]  send a signalling-channel close response\n"
    "                                                      (default the current handle, result 0)\n"
    "                             data=HANDLE/HEX          send signalling data (HEX: bytes, e.g. 7210ff)\n"
    "                             flood=COUNT              send COUNT signalling-data events (7202) on\n"
    "                                                      the current handle (at most 100000)\n"
    "                             garbage=COUNT            send COUNT frames no client can decode (an\n"
    "                                                      unknown operation; at most 100000)\n"
    "                             response=ID/[HEX][/COUNT]  send COUNT times (default once, at most\n"
    "                                                      100000) a response with message id ID and\n"
    "                                                      exactly the data HEX (at most 64 bytes)\n"
    "                             drop                     close the connection\n"
    "                             hang                     stop reading and answering the connection\n"
    "                                                      (it stays open)\n"
    "                             deaf                     go on answering every request but leave\n"
    "                                                      what the client sends in the socket, which\n"
    "                                                      fills (requests are read with MSG_PEEK)\n"
    "                             slow-ack=MS              acknowledge every later request MS\n"
    "                                                      milliseconds late (its response after it)\n"
    "  -h, --help               show this text\n"
    "\n"
    "REQ is one of: connect config-query sig-open client-address sig-configure data-send\n"
    "media-open media-query media-configure. Numbers are decimal or 0x hexadecimal.\n"
    "Sends never block: a client that leaves more than 1 MiB of answers unread is dropped. While\n"
    "no connection can be accepted (no descriptor left) the socket is left alone for up to 1 s.\n"
    "\n"
    "Lines written: \"listening PATH\", \"connected\", \"REQ FIELDS -> accept|refuse CODE|fail RESULT\",\n"
    "\"fump HEX BYTES\" for every frame sent on the signalling channel, \"sent EVENT\", \"dropped\",\n"
    "\"hung\", \"deaf\", \"acknowledging MS ms late\", \"slow client dropped\", \"disconnected\",\n"
    "\"cannot accept: REASON; pausing\".\n";

// Accepts only a whole unsigned number, decimal or with a 0x/0X prefix, no larger than `max`;
// *value is written only on success. For example, "0x1F" gives 31, while "0x", "" and "12a" are
// refused. An overflowing number comes back from strtoull above any u32 `max`, so it fails the
// range check.
bool ParseNumber(const char* text, u32 max, u32* value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    unsigned long long v;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (text[2] == '\0') return false;
        v = std::strtoull(text + 2, &end, 16);
    } else {
        v = std::strtoull(text, &end, 10);
    }
    // A leading sign is refused here, after the conversion, because strtoull would otherwise take
    // "-1" and wrap it to a huge value.
    if (*end != '\0' || v > max || text[0] == '-' || text[0] == '+') return false;
    *value = u32(v);
    return true;
}

bool ParseRequest(const std::string& name, u32* request) {
    for (u32 i = 0; i < ZRV_REQ_COUNT; ++i) {
        if (name == REQUEST_NAMES[i]) {
            *request = i;
            return true;
        }
    }
    return false;
}

// Always returns at least one part, so callers may read parts[0] at once. Empty parts are kept:
// "a::b" on ':' gives "a", "", "b"; "" gives one empty part; and a trailing separator adds an
// empty last part, which later number parsing then refuses.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

bool ParseAddress(const std::string& text, u8 out[4]) {
    std::vector<std::string> parts = Split(text, '.');
    if (parts.size() != 4) return false;
    for (int i = 0; i < 4; ++i) {
        u32 v;
        if (!ParseNumber(parts[i].c_str(), 255, &v)) return false;
        out[i] = u8(v);
    }
    return true;
}

// Reads pairs of hex digits by putting "0x" before each pair and passing it to ParseNumber;
// "7210ff" gives 0x72 0x10 0xFF. Empty or odd-length text fails. Bytes are appended, so after a
// failure *bytes may hold a partial result.
bool ParseHex(const std::string& text, std::vector<u8>* bytes) {
    if (text.empty() || text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        u32 v;
        if (!ParseNumber(("0x" + text.substr(i, 2)).c_str(), 255, &v)) return false;
        bytes->push_back(u8(v));
    }
    return true;
}

// An octal file mode, 0 to 07777 ("0660", "660").
bool ParseMode(const std::string& text, int* mode) {
    // At most five octal digits, so the later 07777 check is enough to refuse a value like
    // "17777"; strtol cannot fail here because only octal digits are left.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("01234567") != std::string::npos) return false;
    const long value = std::strtol(text.c_str(), nullptr, 8);
    if (value > 07777) return false;
    *mode = int(value);
    return true;
}

// A group name of the group database, or a group number.
bool ParseGroup(const std::string& text, long* gid) {
    u32 number = 0;
    // The number is tried first, so a name made only of digits is read as a group number. The
    // limit stops below 0xFFFFFFFF because a gid of -1 given to lchown means the group is left
    // unchanged.
    if (ParseNumber(text.c_str(), 0xFFFFFFFEu, &number)) {
        *gid = long(number);
        return true;
    }
    // getgrnam is not called for an empty name, so "" fails.
    const group* entry = text.empty() ? nullptr : getgrnam(text.c_str());
    if (entry == nullptr) return false;
    *gid = long(entry->gr_gid);
    return true;
}

// "A=B" with both numbers.
bool ParsePair(const std::string& text, u32 maxA, u32 maxB, u32* a, u32* b) {
    std::vector<std::string> parts = Split(text, '=');
    // Exactly one '=' is allowed: "3=0x10" gives 3 and 16, while "3=4=5" fails.
    return parts.size() == 2 && ParseNumber(parts[0].c_str(), maxA, a) && ParseNumber(parts[1].c_str(), maxB, b);
}

// REQ[:NUM[:COUNT]] for --refuse (number optional) and --fail (number required).
bool ParseRule(const std::string& text, bool numberRequired, u32* request, u32* number, u32* count) {
    // For example, "sig-open:5:2" gives request 2, number 5 and count 2. Whatever is left out
    // keeps the value the caller set beforehand.
    std::vector<std::string> parts = Split(text, ':');
    if (parts.size() > 3 || !ParseRequest(parts[0], request)) return false;
    if (parts.size() < 2) return !numberRequired;
    // A number of 0 is refused because rules use 0 to mean "accept" (refuse code) or "no failure"
    // (fail result).
    if (!ParseNumber(parts[1].c_str(), 0xFFFFFFFFu, number) || *number == 0) return false;
    // The count stops below ZRV_ALL so that an explicit count can never be taken for "every one".
    return parts.size() < 3 || (ParseNumber(parts[2].c_str(), 0xFFFFFFFEu, count) && *count > 0);
}

// Splits at the first colon into REQ[#N] and ACTION, as in "data-send#3:drop". `kind` is set
// before the rest is checked, which is harmless because ApplyAfter throws away an injection that
// fails to parse.
bool ParseInjection(const std::string& text, ZrvInjection* injection) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string req = text.substr(0, colon);
    const std::string action = text.substr(colon + 1);
    injection->nth = 1;
    const size_t hash = req.find('#');
    if (hash != std::string::npos) {
        // nth counts from 1: "#1" means after the first request, and "#0" is refused.
        if (!ParseNumber(req.substr(hash + 1).c_str(), 0xFFFFFFFEu, &injection->nth) || injection->nth == 0) {
            return false;
        }
        req = req.substr(0, hash);
    }
    if (!ParseRequest(req, &injection->request)) return false;
    if (action == "drop" || action == "hang" || action == "deaf") {
        injection->kind = action == "drop" ? ZrvInjection::DROP : action == "hang" ? ZrvInjection::HANG : ZrvInjection::DEAF;
        return true;
    }
    if (action.rfind("flood=", 0) == 0 || action.rfind("garbage=", 0) == 0) {
        // Only the first letter tells flood from garbage; 6 and 8 are the lengths of the "flood="
        // and "garbage=" prefixes that are skipped.
        const bool flood = action[0] == 'f';
        injection->kind = flood ? ZrvInjection::FLOOD : ZrvInjection::GARBAGE;
        return ParseNumber(action.c_str() + (flood ? 6 : 8), ZRV_FLOOD_MAX, &injection->count) && injection->count > 0;
    }
    if (action.rfind("slow-ack=", 0) == 0) {
        injection->kind = ZrvInjection::SLOW_ACK;
        // 0 ms is allowed here, which turns a slow-ack from an earlier injection back off.
        return ParseNumber(action.c_str() + 9, 600000, &injection->ackDelayMs);
    }
    if (action.rfind("response=", 0) == 0) {
        injection->kind = ZrvInjection::RESPONSE;
        // ID/HEX[/COUNT], for example "0x30/0102/5" sends five copies of id 0x30 with data 01 02.
        // "0x30/" has an empty HEX part, which means the response carries no data at all.
        std::vector<std::string> parts = Split(action.substr(9), '/');
        u32 msgId = 0;
        if (parts.size() < 2 || parts.size() > 3 || !ParseNumber(parts[0].c_str(), 0xFFFF, &msgId)) return false;
        injection->msgId = u16(msgId);
        injection->count = 1;
        if (parts.size() == 3 && (!ParseNumber(parts[2].c_str(), ZRV_FLOOD_MAX, &injection->count) ||
                                  injection->count == 0)) {
            return false;
        }
        // Any data, a short one included: that is what the option is for.
        return parts[1].empty() || (ParseHex(parts[1], &injection->bytes) && injection->bytes.size() <= 64);
    }
    if (action.rfind("close", 0) == 0) {
        injection->kind = ZrvInjection::CLOSE;
        // The bare form keeps handleGiven false and result 0 from the zero-initialised injection,
        // so the close names the current signalling handle.
        if (action == "close") return true;
        // This check is reached only when the action is longer than "close", so reading action[5]
        // stays inside the string; "closed" fails here.
        if (action[5] != '=') return false;
        std::vector<std::string> parts = Split(action.substr(6), '/');
        u32 handle = 0;
        if (parts.size() > 2 || !ParseNumber(parts[0].c_str(), 0xFFFF, &handle)) return false;
        injection->handleGiven = true;
        injection->handle = u16(handle);
        return parts.size() < 2 || ParseNumber(parts[1].c_str(), 0xFFFFFFFFu, &injection->result);
    }
    if (action.rfind("data=", 0) == 0) {
        injection->kind = ZrvInjection::DATA;
        std::vector<std::string> parts = Split(action.substr(5), '/');
        u32 handle = 0;
        if (parts.size() != 2 || !ParseNumber(parts[0].c_str(), 0xFFFF, &handle)) return false;
        injection->handle = u16(handle);
        // Unlike the response form, data= needs at least one byte, because ParseHex refuses empty
        // text.
        return ParseHex(parts[1], &injection->bytes) && injection->bytes.size() <= 1024;
    }
    return false;
}

// ---- The options: each parses its value whole before it writes anything ----

bool ApplySocket(const std::string& v, ZrvScenario* s) {
    if (v.empty()) return false;
    s->socketPath = v;
    return true;
}

bool ApplyOutput(const std::string& v, ZrvScenario* s) {
    if (v.empty()) return false;
    s->outputPath = v;
    return true;
}

bool ApplySocketMode(const std::string& v, ZrvScenario* s) { return ParseMode(v, &s->socketMode); }
bool ApplySocketGroup(const std::string& v, ZrvScenario* s) { return ParseGroup(v, &s->socketGroup); }
// The address is parsed into a local array first, so a bad value leaves the scenario's address
// untouched.
bool ApplyAddress(const std::string& v, ZrvScenario* s) {
    u8 address[4];
    if (!ParseAddress(v, address)) return false;
    std::memcpy(s->address, address, sizeof address);
    return true;
}

// A 16-bit value into the field `member`.
template <u16 ZrvScenario::*member>
bool ApplyU16(const std::string& v, ZrvScenario* s) {
    u32 n = 0;
    if (!ParseNumber(v.c_str(), 0xFFFF, &n)) return false;
    s->*member = u16(n);
    return true;
}

bool ApplyTn(const std::string& v, ZrvScenario* s) {
    u32 context = 0, tn = 0;
    if (!ParsePair(v, 0xFFFFFFFFu, 0xFFFF, &context, &tn)) return false;
    // A second --tn for the same context replaces the first one.
    s->tn[context] = u16(tn);
    return true;
}

// Both the tone id and the code are limited to 255, so the index always lies inside the 256-entry
// table.
template <u8 (ZrvScenario::*table)[256]>
bool ApplyAck(const std::string& v, ZrvScenario* s) {
    u32 tone = 0, code = 0;
    if (!ParsePair(v, 255, 255, &tone, &code)) return false;
    (s->*table)[tone] = u8(code);
    return true;
}

bool ApplyRefuse(const std::string& v, ZrvScenario* s) {
    // These defaults fill in what ParseRule leaves out: "--refuse sig-open" refuses every sig-open
    // with code 1.
    u32 request = 0, code = 1, count = ZRV_ALL;
    if (!ParseRule(v, false, &request, &code, &count)) return false;
    s->rules[request].refuseCode = code;
    s->rules[request].refuseCount = count;
    return true;
}

bool ApplyFail(const std::string& v, ZrvScenario* s) {
    u32 request = 0, result = 0, count = ZRV_ALL;
    // The connect is refused here because it only gets an acknowledgement, so there is no response
    // that could carry a failure.
    if (!ParseRule(v, true, &request, &result, &count) || request == ZRV_REQ_CONNECT) return false;
    s->rules[request].failResult = result;
    s->rules[request].failCount = count;
    return true;
}

bool ApplyDelay(const std::string& v, ZrvScenario* s) {
    const std::vector<std::string> parts = Split(v, ':');
    u32 request = 0, ms = 0;
    if (parts.size() != 2 || !ParseRequest(parts[0], &request) || request == ZRV_REQ_CONNECT ||
        !ParseNumber(parts[1].c_str(), 600000, &ms)) {
        return false;
    }
    // A delay of 0 is accepted and resets an earlier --delay for the same request.
    s->rules[request].delayMs = ms;
    return true;
}

bool ApplyAckDelay(const std::string& v, ZrvScenario* s) {
    u32 ms = 0;
    if (!ParseNumber(v.c_str(), 600000, &ms)) return false;
    s->ackDelayMs = ms;
    return true;
}

bool ApplyDropAfter(const std::string& v, ZrvScenario* s) {
    u32 n = 0;
    // 0 is refused because dropAfter == 0 means "never".
    if (!ParseNumber(v.c_str(), 0xFFFFFFFEu, &n) || n == 0) return false;
    s->dropAfter = n;
    return true;
}

bool ApplyAfter(const std::string& v, ZrvScenario* s) {
    // Value-initialised so that handleGiven, result and the other fields a kind does not set all
    // start at zero.
    ZrvInjection injection{};
    if (!ParseInjection(v, &injection) || injection.request == ZRV_REQ_CONNECT) return false;
    s->injections.push_back(injection);
    return true;
}

// Exactly one of apply and flag is used: when apply is null the option takes no value and flag is
// called instead.
struct OptionRule {
    const char* name;
    const char* shortName;                              // null: none
    bool (*apply)(const std::string&, ZrvScenario*);   // null: a flag without a value
    void (*flag)(ZrvScenario*);
    // Only decides whether the "connect can only be refused" hint is added to a bad-value message;
    // the refusal itself comes from the apply function.
    bool noConnect;                                     // the connect is a bad value for it
};

// Only names listed here are accepted. Each value has to be the next argument, so a form like
// "--socket=PATH" is not found and is reported as an unknown option.
const OptionRule OPTIONS[] = {
    {"--socket", "-s", ApplySocket, nullptr, false},
    {"--socket-mode", nullptr, ApplySocketMode, nullptr, false},
    {"--socket-group", nullptr, ApplySocketGroup, nullptr, false},
    {"--output", "-o", ApplyOutput, nullptr, false},
    {"--address", nullptr, ApplyAddress, nullptr, false},
    {"--sig-handle", nullptr, ApplyU16<&ZrvScenario::sigHandle>, nullptr, false},
    {"--sig-open-value", nullptr, ApplyU16<&ZrvScenario::sigOpenValue>, nullptr, false},
    {"--lad", nullptr, ApplyU16<&ZrvScenario::lad>, nullptr, false},
    {"--stnx", nullptr, ApplyU16<&ZrvScenario::stnx>, nullptr, false},
    {"--media-handle", nullptr, ApplyU16<&ZrvScenario::mediaHandleBase>, nullptr, false},
    {"--tn", nullptr, ApplyTn, nullptr, false},
    {"--ack", nullptr, ApplyAck<&ZrvScenario::registerAck>, nullptr, false},
    {"--dereg-ack", nullptr, ApplyAck<&ZrvScenario::deregisterAck>, nullptr, false},
    {"--refuse", nullptr, ApplyRefuse, nullptr, false},
    {"--fail", nullptr, ApplyFail, nullptr, true},
    {"--delay", nullptr, ApplyDelay, nullptr, true},
    {"--ack-delay", nullptr, ApplyAckDelay, nullptr, false},
    {"--drop-after", nullptr, ApplyDropAfter, nullptr, false},
    {"--after", nullptr, ApplyAfter, nullptr, true},
    {"--no-switch", nullptr, nullptr, [](ZrvScenario* s) { s->answerTones = false; }, false},
    {"--bare-failures", nullptr, nullptr, [](ZrvScenario* s) { s->bareFailures = true; }, false},
};

// A linear search that matches either the long name or the short name exactly.
const OptionRule* FindOption(const std::string& opt) {
    for (const OptionRule& rule : OPTIONS) {
        if (opt == rule.name || (rule.shortName != nullptr && opt == rule.shortName)) return &rule;
    }
    return nullptr;
}

}  // namespace

const char* ZrvRequestName(u32 request) {
    // Any index outside the table, such as ZRV_ALL, gives "unknown" instead of reading past the
    // array.
    return request < ZRV_REQ_COUNT ? REQUEST_NAMES[request] : "unknown";
}

void ZrvUsage(FILE* out) { std::fputs(USAGE_TEXT, out); }

int ZrvParseOptions(int argc, char** argv, ZrvScenario* s, std::string* error) {
    // Built apart and handed over whole: a command line that fails leaves *s as it was.
    ZrvScenario parsed = *s;
    const char* env = std::getenv("QX_ZRV_SOCKET");
    // The default is set before the loop, so a --socket anywhere on the line overrides both the
    // environment and the built-in path.
    parsed.socketPath = (env != nullptr && *env != '\0') ? env : "/run/qx/zrv.sock";
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // Help stops the parse at once and returns without touching *s; an error in an earlier
        // option has already returned 1 by this point.
        if (opt == "-h" || opt == "--help") return 2;
        const OptionRule* rule = FindOption(opt);
        if (rule == nullptr) {
            *error = opt.rfind("-", 0) == 0 ? "unknown option " + opt : "unknown argument " + opt;
            return 1;
        }
        if (rule->apply == nullptr) {
            rule->flag(&parsed);
            continue;
        }
        if (i + 1 >= argc) {
            *error = "option " + opt + " needs a value";
            return 1;
        }
        // The value is consumed even when it fails to parse, but the parse then returns 1 straight
        // away.
        const std::string value = argv[++i];
        if (rule->apply(value, &parsed)) continue;
        *error = "bad value for " + opt + ": " + value;
        // Only a value that starts with "connect", such as "connect:5", gets the extra hint.
        if (rule->noConnect && value.rfind("connect", 0) == 0) {
            // The connect is only acknowledged: no response to fail or delay, nothing to follow.
            *error += " (the connect can only be refused)";
        }
        return 1;
    }
    *s = std::move(parsed);
    // The scenario is replaced only after every argument has parsed.
    return 0;
}
