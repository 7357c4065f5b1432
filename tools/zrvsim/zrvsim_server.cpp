// zrvsim's server: one poll loop over the listening socket, the stop descriptor and every client.
// Each request is acknowledged at once (or as late as a slow-ack says); its response (and what
// follows it: the switch's tone answer, injected messages) is queued with its due time, so a delayed
// response keeps its order. Bytes due go to the client's write buffer and out without blocking, so a
// client that does not read never holds up the loop (the stop included); past ZRV_PENDING_MAX unread
// bytes it is dropped. A deaf client's requests are peeked at, never taken off its socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qxbytes.h"
#include "qxlogfile.h"
#include "qxnowait.h"
#include "vyrapi/vyrapi.h"
#include "vyrapi/vyrproto.h"
#include "zrvsim.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Outgoing {
    Clock::time_point due;
    enum Action { SEND, CLOSE, HANG, DEAF, SLOW_ACK } action;
    std::vector<u8> bytes;  // SEND: encoded frames
    std::string note;       // logged when due, unless empty
    u32 ackDelayMs = 0;     // SLOW_ACK
};

// Peek interval of deaf clients, whose sockets always poll readable.
constexpr int DEAF_POLL_MS = 10;

struct Client {
    int fd = -1;
    std::vector<u8> in = std::vector<u8>(2 * VYR_FRAME_MAX_BYTES);
    u32 used = 0;
    u32 requests = 0;            // requests received on this connection, the connect aside
    std::vector<Outgoing> out;   // in due order
    std::vector<u8> unsent;      // bytes due, not yet taken by the socket
    size_t unsentStart = 0;      // of `unsent`, the bytes before this were sent
    std::string closeWhenSent;   // not empty: close with this line once `unsent` is out
    bool hung = false;           // neither read nor answered any more
    bool deaf = false;           // read with MSG_PEEK only: what it sends stays in the socket
    u32 ackDelayMs = 0;          // acknowledgements go out this much later
    bool closed = false;
};

struct Server {
    const ZrvScenario* s = nullptr;
    int logFd = 1;
    u32 seen[ZRV_REQ_COUNT] = {};      // requests of each kind received in this run
    u32 accepted[ZRV_REQ_COUNT] = {};  // of those, accepted
    std::vector<std::unique_ptr<Client>> clients;
};

void Log(Server& srv, const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(srv.logFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

std::string Hex(const u8* bytes, u32 length, const char* sep) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (u32 i = 0; i < length; ++i) {
        if (i && *sep) text += sep;
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string Num(u32 v) { return std::to_string(v); }

std::vector<u8> Encode(const VyrFrame& frame) {
    std::vector<u8> bytes(VYR_FRAME_MAX_BYTES);
    u32 length = 0;
    if (VyrEncodeFrame(&frame, bytes.data(), u32(bytes.size()), &length) != RESULT_SUCCESS) return {};
    bytes.resize(length);
    return bytes;
}

void Put16(std::vector<u8>& data, size_t at, u16 v) {
    if (data.size() < at + 2) data.resize(at + 2);
    PutBe16(data.data() + at, v);
}

void CloseClient(Server& srv, Client& c, const std::string& why) {
    if (c.closed) return;
    Log(srv, why);
    close(c.fd);
    c.fd = -1;
    c.closed = true;
    c.out.clear();
    c.unsent.clear();
}

// Writes what the socket takes of the unsent bytes, without blocking.
void WriteUnsent(Server& srv, Client& c) {
    while (!c.closed && c.unsentStart < c.unsent.size()) {
        const ssize_t n = send(c.fd, c.unsent.data() + c.unsentStart, c.unsent.size() - c.unsentStart,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && QxWouldBlock(errno)) break;
        if (n <= 0) {
            CloseClient(srv, c, "disconnected");
            return;
        }
        c.unsentStart += size_t(n);
    }
    if (c.closed) return;
    if (c.unsentStart == c.unsent.size()) {
        c.unsent.clear();
        c.unsentStart = 0;
        if (!c.closeWhenSent.empty()) CloseClient(srv, c, c.closeWhenSent);
    } else if (c.unsentStart > c.unsent.size() / 2) {
        c.unsent.erase(c.unsent.begin(), c.unsent.begin() + long(c.unsentStart));
        c.unsentStart = 0;
    }
}

// Hands bytes to the client's write buffer; false when the client was closed (it did not read).
// Only what the client left unread counts against the bound: one item larger than the bound (the
// largest flood) still goes to a client that keeps reading.
bool SendNow(Server& srv, Client& c, const std::vector<u8>& bytes) {
    if (c.closed) return false;
    if (c.unsent.size() - c.unsentStart > ZRV_PENDING_MAX) {
        CloseClient(srv, c, "slow client dropped");
        return false;
    }
    c.unsent.insert(c.unsent.end(), bytes.begin(), bytes.end());
    WriteUnsent(srv, c);
    return !c.closed;
}

// Closes the client once what is due has been written; nothing queued after this goes out.
void CloseWhenSent(Server& srv, Client& c, const std::string& why) {
    c.out.clear();
    c.closeWhenSent = why;
    WriteUnsent(srv, c);
}

void Queue(Client& c, Clock::time_point due, Outgoing::Action action, std::vector<u8> bytes, std::string note,
           u32 ackDelayMs = 0) {
    size_t at = c.out.size();
    while (at > 0 && c.out[at - 1].due > due) --at;
    c.out.insert(c.out.begin() + long(at), Outgoing{due, action, std::move(bytes), std::move(note), ackDelayMs});
}

// Reads what the client sends from now on without taking it off the socket: SO_PEEK_OFF makes each
// MSG_PEEK read go on where the last one ended.
void MakeDeaf(Server& srv, Client& c) {
    const int start = 0;
    if (setsockopt(c.fd, SOL_SOCKET, SO_PEEK_OFF, &start, sizeof(start)) != 0) {
        Log(srv, std::string("cannot go deaf: ") + std::strerror(errno));
        return;
    }
    c.deaf = true;
    Log(srv, "deaf");
}

void Queue(Client& c, Clock::time_point due, std::vector<u8> bytes, std::string note) {
    Queue(c, due, Outgoing::SEND, std::move(bytes), std::move(note));
}

// Sends every queued item that is due.
void Flush(Server& srv, Client& c) {
    const Clock::time_point now = Clock::now();
    while (!c.closed && !c.hung && c.closeWhenSent.empty() && !c.out.empty() && c.out.front().due <= now) {
        Outgoing item = std::move(c.out.front());
        c.out.erase(c.out.begin());
        if (!item.note.empty()) Log(srv, item.note);
        if (item.action == Outgoing::CLOSE) {
            CloseWhenSent(srv, c, "dropped");
        } else if (item.action == Outgoing::HANG) {
            c.hung = true;
            Log(srv, "hung");
        } else if (item.action == Outgoing::DEAF) {
            MakeDeaf(srv, c);
        } else if (item.action == Outgoing::SLOW_ACK) {
            c.ackDelayMs = item.ackDelayMs;
            Log(srv, "acknowledging " + Num(item.ackDelayMs) + " ms late");
        } else {
            SendNow(srv, c, item.bytes);
        }
    }
}

VyrFrame Response(u16 msgId, u32 context, u32 result, const std::vector<u8>& data) {
    return VyrResponseFrame(msgId, context, result, data.data(), u16(data.size()));
}

VyrFrame Event(u16 msgId, u16 handle, const std::vector<u8>& data) {
    return VyrEventFrame(msgId, handle, data.data(), u16(data.size()));
}

// The fields of a request as its log line shows them.
std::string Describe(u32 request, const VyrFrame& f) {
    std::string text = ZrvRequestName(request);
    if (request == ZRV_REQ_CONNECT) return text + " version=" + Num(f.version);
    text += " context=" + Num(f.context);
    switch (request) {
        case ZRV_REQ_SIG_OPEN: text += " reserved=" + Num(f.reserved); break;
        case ZRV_REQ_SIG_CONFIGURE: text += " channel=" + Num(f.channel) + " filter=" + Hex(f.data, f.dataLength, ""); break;
        case ZRV_REQ_DATA_SEND: text += " channel=" + Num(f.channel) + " length=" + Num(f.dataLength); break;
        case ZRV_REQ_MEDIA_OPEN: text += " type=" + Num(f.type) + " reserved=" + Num(f.reserved); break;
        case ZRV_REQ_MEDIA_QUERY: text += " channel=" + Num(f.channel); break;
        case ZRV_REQ_MEDIA_CONFIGURE:
            text += " channel=" + Num(f.channel) + " reserved=" + Num(f.reserved) + " mask=" + Num(f.mask) +
                    " block=" + Hex(f.data, f.dataLength, "");
            break;
        default: break;
    }
    return text;
}

// The response to an accepted request: its message id and data (16-bit fields big-endian).
u16 ResponseFor(const ZrvScenario& s, u32 request, const VyrFrame& f, std::vector<u8>* data) {
    switch (request) {
        case ZRV_REQ_CONFIG_QUERY:
            data->assign(s.address, s.address + 4);
            return VYR_RESP_CONFIG_QUERY;
        case ZRV_REQ_SIG_OPEN:
            Put16(*data, 0, s.sigOpenValue);
            Put16(*data, 2, s.sigHandle);
            return VYR_RESP_SIG_OPEN;
        case ZRV_REQ_CLIENT_ADDRESS:
            Put16(*data, 0, s.lad);
            Put16(*data, 2, s.stnx);
            return VYR_RESP_CLIENT_ADDRESS;
        case ZRV_REQ_SIG_CONFIGURE: return VYR_RESP_SIG_CONFIGURE;
        case ZRV_REQ_DATA_SEND: return VYR_RESP_SIG_DATA_SEND;
        case ZRV_REQ_MEDIA_OPEN: Put16(*data, 0, u16(s.mediaHandleBase + f.context)); return VYR_RESP_MEDIA_OPEN;
        case ZRV_REQ_MEDIA_QUERY: {
            auto it = s.tn.find(f.context);
            Put16(*data, 0, f.channel);
            Put16(*data, 12, it != s.tn.end() ? it->second : u16(0x1200 + f.context));
            return VYR_RESP_MEDIA_QUERY;
        }
        case ZRV_REQ_MEDIA_CONFIGURE: return VYR_RESP_MEDIA_CONFIGURE;
        default: return 0;
    }
}

// `count` copies of `frame`, one after another.
std::vector<u8> Repeated(const std::vector<u8>& frame, u32 count) {
    std::vector<u8> bytes;
    bytes.reserve(frame.size() * count);
    for (u32 i = 0; i < count; ++i) bytes.insert(bytes.end(), frame.begin(), frame.end());
    return bytes;
}

void QueueInjection(Server& srv, Client& c, Clock::time_point due, const ZrvInjection& inj, u16 sigHandle) {
    if (inj.kind == ZrvInjection::DROP || inj.kind == ZrvInjection::HANG || inj.kind == ZrvInjection::DEAF) {
        Queue(c, due,
              inj.kind == ZrvInjection::DROP   ? Outgoing::CLOSE
              : inj.kind == ZrvInjection::HANG ? Outgoing::HANG
                                               : Outgoing::DEAF,
              {}, "");
        return;
    }
    if (inj.kind == ZrvInjection::SLOW_ACK) {
        Queue(c, due, Outgoing::SLOW_ACK, {}, "", inj.ackDelayMs);
        return;
    }
    if (inj.kind == ZrvInjection::GARBAGE) {
        // The shortest frame there is, of an operation that does not exist.
        const std::vector<u8> frame = {0, 0, 0, VYR_FRAME_HEADER_BYTES, 0x7F, 0x7F};
        Queue(c, due, Repeated(frame, inj.count), "sent garbage count=" + Num(inj.count));
        return;
    }
    if (inj.kind == ZrvInjection::FLOOD) {
        // Frames that are no answer of the switch: the receiver passes them over.
        const std::vector<u8> event = Encode(Event(VYR_EVT_SIG_DATA, sigHandle, {0x72, 0x02}));
        Queue(c, due, Repeated(event, inj.count), "sent flood handle=" + Num(sigHandle) + " count=" + Num(inj.count));
        return;
    }
    if (inj.kind == ZrvInjection::RESPONSE) {
        Queue(c, due, Repeated(Encode(Response(inj.msgId, 0, 0, inj.bytes)), inj.count),
              "sent response id=" + Num(inj.msgId) + " data=" + Hex(inj.bytes.data(), u32(inj.bytes.size()), "") +
                  (inj.count > 1 ? " count=" + Num(inj.count) : ""));
        return;
    }
    if (inj.kind == ZrvInjection::CLOSE) {
        std::vector<u8> data;
        const u16 handle = inj.handleGiven ? inj.handle : sigHandle;
        if (inj.result == 0 || !srv.s->bareFailures) Put16(data, 0, handle);
        Queue(c, due, Encode(Response(VYR_RESP_SIG_CLOSE, 0, inj.result, data)),
              "sent close handle=" + Num(handle) + " result=" + Num(inj.result));
        return;
    }
    Queue(c, due, Encode(Event(VYR_EVT_SIG_DATA, inj.handle, inj.bytes)),
          "sent data handle=" + Num(inj.handle) + " " + Hex(inj.bytes.data(), u32(inj.bytes.size()), " "));
}

void HandleRequest(Server& srv, Client& c, const VyrFrame& f) {
    const ZrvScenario& s = *srv.s;
    if (f.op < VYR_OP_HELLO || f.op > VYR_OP_MEDIA_CONFIGURE) {
        Log(srv, std::string("unexpected ") + VyrOpName(f.op) + " frame");
        return;
    }
    const u32 request = f.op - VYR_OP_HELLO;
    const u32 n = ++srv.seen[request];
    const ZrvRule& rule = s.rules[request];
    std::string line = Describe(request, f);

    VyrFrame ack{};
    ack.op = VYR_OP_ACK;
    ack.seq = f.seq;
    const bool refuse = rule.refuseCode != 0 && (rule.refuseCount == ZRV_ALL || n <= rule.refuseCount);
    ack.result = refuse ? rule.refuseCode : 0;
    u32 failResult = 0;
    if (!refuse && request != ZRV_REQ_CONNECT) {
        const u32 k = ++srv.accepted[request];
        if (rule.failResult != 0 && (rule.failCount == ZRV_ALL || k <= rule.failCount)) failResult = rule.failResult;
    }
    line += refuse ? " -> refuse " + Num(rule.refuseCode) : failResult ? " -> fail " + Num(failResult) : " -> accept";
    if (rule.delayMs && !refuse && request != ZRV_REQ_CONNECT) line += " delay " + Num(rule.delayMs);
    Log(srv, line);
    if (request == ZRV_REQ_DATA_SEND) Log(srv, "fump " + Hex(f.data, f.dataLength, " "));
    const Clock::time_point now = Clock::now();
    const Clock::time_point acked = now + std::chrono::milliseconds(c.ackDelayMs);
    if (c.ackDelayMs != 0) {
        Queue(c, acked, Encode(ack), "");
    } else if (!SendNow(srv, c, Encode(ack))) {
        return;
    }
    if (request == ZRV_REQ_CONNECT) return;
    ++c.requests;

    // A response never comes before its acknowledgement.
    const Clock::time_point due = std::max(now + std::chrono::milliseconds(rule.delayMs), acked);
    if (!refuse) {
        std::vector<u8> data;
        const u16 msgId = ResponseFor(s, request, f, &data);
        if (failResult != 0 && s.bareFailures) data.clear();
        Queue(c, due, Encode(Response(msgId, f.context, failResult, data)), "");
        u8 answer[17];
        const u16 answerLength = request == ZRV_REQ_DATA_SEND && s.answerTones && failResult == 0
                                     ? ZrvToneAnswer(s, f.data, f.dataLength, answer)
                                     : 0;
        if (answerLength) {
            std::vector<u8> bytes(answer, answer + answerLength);
            Queue(c, due, Encode(Event(VYR_EVT_SIG_DATA, f.channel, bytes)),
                  "sent tone-answer " + Hex(answer, answerLength, " "));
        }
        for (const ZrvInjection& inj : s.injections) {
            if (inj.request == request && inj.nth == n) QueueInjection(srv, c, due, inj, s.sigHandle);
        }
    }
    if (s.dropAfter && c.requests == s.dropAfter) {
        Flush(srv, c);
        CloseWhenSent(srv, c, "dropped after " + Num(c.requests) + " requests");
    }
}

void ReadClient(Server& srv, Client& c) {
    const ssize_t n = recv(c.fd, c.in.data() + c.used, c.in.size() - c.used, c.deaf ? MSG_PEEK | MSG_DONTWAIT : 0);
    if (n < 0 && (errno == EINTR || (c.deaf && QxWouldBlock(errno)))) return;
    if (n <= 0) {
        CloseClient(srv, c, "disconnected");
        return;
    }
    c.used += u32(n);
    u32 start = 0;
    while (!c.closed && !c.hung && c.closeWhenSent.empty()) {
        u32 frameLength = 0;
        const u32 rc = VyrFrameLength(c.in.data() + start, c.used - start, &frameLength);
        if (rc == VYR_PROTO_INCOMPLETE) break;
        if (rc != RESULT_SUCCESS) {
            CloseClient(srv, c, "bad frame length, disconnected");
            return;
        }
        VyrFrame frame;
        const u32 decoded = VyrDecodeFrame(c.in.data() + start, frameLength, &frame);
        if (decoded == RESULT_SUCCESS) {
            HandleRequest(srv, c, frame);
        } else {
            Log(srv, "malformed frame of " + Num(frameLength) + " bytes skipped");
        }
        start += frameLength;
    }
    if (c.closed) return;
    std::memmove(c.in.data(), c.in.data() + start, c.used - start);
    c.used -= start;
}

// The listening socket at s.socketPath, with the mode and group asked for set before anyone can
// connect; -1 with *error set when it cannot be made.
int Listen(const ZrvScenario& s, std::string* error) {
    const std::string& path = s.socketPath;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        *error = "cannot listen on " + path + ": the path is too long";
        return -1;
    }
    std::strcpy(addr.sun_path, path.c_str());
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());  // stale socket
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    // Never through a link that someone who may write the folder put in the socket's place
    // meanwhile: a mode cannot be given to a link, and a group given to one stays with it.
    if ((s.socketMode >= 0 && fchmodat(AT_FDCWD, path.c_str(), mode_t(s.socketMode), AT_SYMLINK_NOFOLLOW) < 0) ||
        (s.socketGroup >= 0 && lchown(path.c_str(), uid_t(-1), gid_t(s.socketGroup)) < 0)) {
        *error = "cannot set the mode or group of " + path + ": " + std::strerror(errno);
    } else if (listen(fd, 8) < 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
    } else {
        return fd;
    }
    close(fd);
    unlink(path.c_str());
    return -1;
}

// Accepts one client. A failure for want of descriptors or memory pauses the accepting: the
// waiting connection keeps the socket readable, and trying again at once would only spin.
void AcceptClient(Server& srv, int listenFd, u32* pauseMs, Clock::time_point* resume) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        *pauseMs = 0;
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->ackDelayMs = srv.s->ackDelayMs;
        srv.clients.push_back(std::move(c));
        Log(srv, "connected");
        return;
    }
    if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return;
    if (*pauseMs == 0) Log(srv, std::string("cannot accept: ") + std::strerror(errno) + "; pausing");
    *pauseMs = *pauseMs == 0 ? u32(ZRV_ACCEPT_PAUSE_MIN_MS) : std::min(2 * *pauseMs, u32(ZRV_ACCEPT_PAUSE_MAX_MS));
    *resume = Clock::now() + std::chrono::milliseconds(*pauseMs);
}

// Lowers *timeoutMs (-1 = none) to the milliseconds until `when`.
void WaitNoLongerThan(int* timeoutMs, Clock::time_point when, Clock::time_point now) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    const int ms = wait < 0 ? 0 : int(std::min<long long>(wait, 60000));
    if (*timeoutMs < 0 || ms < *timeoutMs) *timeoutMs = ms;
}

}  // namespace

int ZrvRun(const ZrvScenario& scenario, int stopFd) {
    Server srv;
    srv.s = &scenario;
    if (!scenario.outputPath.empty()) {
        srv.logFd = QxOpenLogFile(scenario.outputPath.c_str(), 0644);
        if (srv.logFd < 0) {
            std::fprintf(stderr, "zrvsim: cannot open %s: %s\n", scenario.outputPath.c_str(), QxLogFileFailure(errno));
            return 1;
        }
    }
    std::string error;
    const int listenFd = Listen(scenario, &error);
    if (listenFd < 0) {
        std::fprintf(stderr, "zrvsim: %s\n", error.c_str());
        if (srv.logFd != 1) close(srv.logFd);
        return 1;
    }
    Log(srv, "listening " + scenario.socketPath);

    u32 acceptPauseMs = 0;                // the pause after the last failed accept; 0 = accepting
    Clock::time_point acceptResume = {};  // no accept before this
    for (;;) {
        const Clock::time_point now = Clock::now();
        const bool accepting = acceptPauseMs == 0 || now >= acceptResume;
        std::vector<pollfd> fds = {{listenFd, short(accepting ? POLLIN : 0), 0}, {stopFd, POLLIN, 0}};
        std::vector<Client*> polled;  // the client of each pollfd after the first two
        int timeoutMs = -1;
        if (!accepting) WaitNoLongerThan(&timeoutMs, acceptResume, now);
        for (auto& c : srv.clients) {
            if (c->hung) continue;
            const bool writing = c->unsentStart < c->unsent.size();
            // A client being closed is only written to; the rest of what it sends is not read. A
            // deaf one always polls readable: it is peeked at every DEAF_POLL_MS instead.
            const bool reading = c->closeWhenSent.empty() && !c->deaf;
            if (c->deaf && c->closeWhenSent.empty()) WaitNoLongerThan(&timeoutMs, now + std::chrono::milliseconds(DEAF_POLL_MS), now);
            if (!c->out.empty() && c->closeWhenSent.empty()) WaitNoLongerThan(&timeoutMs, c->out.front().due, now);
            const short events = short((reading ? POLLIN : 0) | (writing ? POLLOUT : 0));
            if (events == 0) continue;
            fds.push_back({c->fd, events, 0});
            polled.push_back(c.get());
        }
        if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        for (size_t i = 2; i < fds.size(); ++i) {
            Client& c = *polled[i - 2];
            if (fds[i].revents & POLLOUT) WriteUnsent(srv, c);
            if (fds[i].revents & ~POLLOUT) {
                if (c.closeWhenSent.empty()) {
                    ReadClient(srv, c);
                } else {
                    CloseClient(srv, c, "disconnected");  // it hung up before taking the rest
                }
            }
        }
        for (auto& c : srv.clients) {
            if (c->deaf && !c->hung && !c->closed && c->closeWhenSent.empty()) ReadClient(srv, *c);
        }
        for (auto& c : srv.clients) Flush(srv, *c);
        std::erase_if(srv.clients, [](const std::unique_ptr<Client>& c) { return c->closed; });
        if (fds[0].revents & POLLIN) AcceptClient(srv, listenFd, &acceptPauseMs, &acceptResume);
    }
    for (auto& c : srv.clients) CloseClient(srv, *c, "disconnected");
    close(listenFd);
    unlink(scenario.socketPath.c_str());
    Log(srv, "stopped");
    if (srv.logFd != 1) close(srv.logFd);
    return 0;
}
