// zrvsim's command line: the scenario and the usage text.
#include <grp.h>

#include <cstdlib>
#include <cstring>

#include "zrvsim.h"

namespace {

const char* const REQUEST_NAMES[ZRV_REQ_COUNT] = {
    "connect",   "config-query", "sig-open",    "client-address", "sig-configure",
    "data-send", "media-open",   "media-query", "media-configure",
};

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
    if (text.empty() || text.size() > 5 || text.find_first_not_of("01234567") != std::string::npos) return false;
    const long value = std::strtol(text.c_str(), nullptr, 8);
    if (value > 07777) return false;
    *mode = int(value);
    return true;
}

// A group name of the group database, or a group number.
bool ParseGroup(const std::string& text, long* gid) {
    u32 number = 0;
    if (ParseNumber(text.c_str(), 0xFFFFFFFEu, &number)) {
        *gid = long(number);
        return true;
    }
    const group* entry = text.empty() ? nullptr : getgrnam(text.c_str());
    if (entry == nullptr) return false;
    *gid = long(entry->gr_gid);
    return true;
}

// "A=B" with both numbers.
bool ParsePair(const std::string& text, u32 maxA, u32 maxB, u32* a, u32* b) {
    std::vector<std::string> parts = Split(text, '=');
    return parts.size() == 2 && ParseNumber(parts[0].c_str(), maxA, a) && ParseNumber(parts[1].c_str(), maxB, b);
}

// REQ[:NUM[:COUNT]] for --refuse (number optional) and --fail (number required).
bool ParseRule(const std::string& text, bool numberRequired, u32* request, u32* number, u32* count) {
    std::vector<std::string> parts = Split(text, ':');
    if (parts.size() > 3 || !ParseRequest(parts[0], request)) return false;
    if (parts.size() < 2) return !numberRequired;
    if (!ParseNumber(parts[1].c_str(), 0xFFFFFFFFu, number) || *number == 0) return false;
    return parts.size() < 3 || (ParseNumber(parts[2].c_str(), 0xFFFFFFFEu, count) && *count > 0);
}

bool ParseInjection(const std::string& text, ZrvInjection* injection) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string req = text.substr(0, colon);
    const std::string action = text.substr(colon + 1);
    injection->nth = 1;
    const size_t hash = req.find('#');
    if (hash != std::string::npos) {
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
        const bool flood = action[0] == 'f';
        injection->kind = flood ? ZrvInjection::FLOOD : ZrvInjection::GARBAGE;
        return ParseNumber(action.c_str() + (flood ? 6 : 8), ZRV_FLOOD_MAX, &injection->count) && injection->count > 0;
    }
    if (action.rfind("slow-ack=", 0) == 0) {
        injection->kind = ZrvInjection::SLOW_ACK;
        return ParseNumber(action.c_str() + 9, 600000, &injection->ackDelayMs);
    }
    if (action.rfind("response=", 0) == 0) {
        injection->kind = ZrvInjection::RESPONSE;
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
        if (action == "close") return true;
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
        return ParseHex(parts[1], &injection->bytes) && injection->bytes.size() <= 1024;
    }
    return false;
}

}  // namespace

const char* ZrvRequestName(u32 request) {
    return request < ZRV_REQ_COUNT ? REQUEST_NAMES[request] : "unknown";
}

void ZrvUsage(FILE* out) { std::fputs(USAGE_TEXT, out); }

int ZrvParseOptions(int argc, char** argv, ZrvScenario* s, std::string* error) {
    const char* env = std::getenv("QX_ZRV_SOCKET");
    s->socketPath = (env != nullptr && *env != '\0') ? env : "/run/qx/zrv.sock";
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") return 2;
        if (opt == "--no-switch" || opt == "--bare-failures") {
            (opt == "--no-switch" ? s->answerTones : s->bareFailures) = opt != "--no-switch";
            continue;
        }
        if (i + 1 >= argc) {
            *error = opt.rfind("-", 0) == 0 ? "option " + opt + " needs a value" : "unknown argument " + opt;
            return 1;
        }
        const std::string value = argv[++i];
        u32 a = 0, b = 0, request = 0;
        bool ok = true;
        if (opt == "-s" || opt == "--socket") {
            s->socketPath = value;
            ok = !value.empty();
        } else if (opt == "--socket-mode") {
            ok = ParseMode(value, &s->socketMode);
        } else if (opt == "--socket-group") {
            ok = ParseGroup(value, &s->socketGroup);
        } else if (opt == "-o" || opt == "--output") {
            s->outputPath = value;
            ok = !value.empty();
        } else if (opt == "--address") {
            ok = ParseAddress(value, s->address);
        } else if (opt == "--sig-handle" || opt == "--sig-open-value" || opt == "--lad" || opt == "--stnx" ||
                   opt == "--media-handle") {
            ok = ParseNumber(value.c_str(), 0xFFFF, &a);
            u16& field = opt == "--sig-handle"       ? s->sigHandle
                         : opt == "--sig-open-value" ? s->sigOpenValue
                         : opt == "--lad"            ? s->lad
                         : opt == "--stnx"           ? s->stnx
                                                     : s->mediaHandleBase;
            field = u16(a);
        } else if (opt == "--tn") {
            ok = ParsePair(value, 0xFFFFFFFFu, 0xFFFF, &a, &b);
            s->tn[a] = u16(b);
        } else if (opt == "--ack" || opt == "--dereg-ack") {
            ok = ParsePair(value, 255, 255, &a, &b);
            (opt == "--ack" ? s->registerAck : s->deregisterAck)[a & 0xFF] = u8(b);
        } else if (opt == "--refuse") {
            a = 1;
            b = ZRV_ALL;
            ok = ParseRule(value, false, &request, &a, &b);
            s->rules[request].refuseCode = a;
            s->rules[request].refuseCount = b;
        } else if (opt == "--fail") {
            b = ZRV_ALL;
            ok = ParseRule(value, true, &request, &a, &b) && request != ZRV_REQ_CONNECT;
            s->rules[request].failResult = a;
            s->rules[request].failCount = b;
        } else if (opt == "--delay") {
            std::vector<std::string> parts = Split(value, ':');
            ok = parts.size() == 2 && ParseRequest(parts[0], &request) && request != ZRV_REQ_CONNECT &&
                 ParseNumber(parts[1].c_str(), 600000, &a);
            if (ok) s->rules[request].delayMs = a;
        } else if (opt == "--ack-delay") {
            ok = ParseNumber(value.c_str(), 600000, &s->ackDelayMs);
        } else if (opt == "--drop-after") {
            ok = ParseNumber(value.c_str(), 0xFFFFFFFEu, &s->dropAfter) && s->dropAfter > 0;
        } else if (opt == "--after") {
            ZrvInjection injection{};
            ok = ParseInjection(value, &injection) && injection.request != ZRV_REQ_CONNECT;
            if (ok) s->injections.push_back(injection);
        } else {
            *error = "unknown option " + opt;
            return 1;
        }
        if (!ok && value.rfind("connect", 0) == 0 && (opt == "--fail" || opt == "--delay" || opt == "--after")) {
            // The connect is only acknowledged: no response to fail or delay, nothing to follow.
            *error = "bad value for " + opt + ": " + value + " (the connect can only be refused)";
            return 1;
        }
        if (!ok) {
            *error = "bad value for " + opt + ": " + value;
            return 1;
        }
    }
    return 0;
}
