// The connection of libvyrapi to the media-services manager: one UNIX stream socket, a receiver
// thread that reads frames (acknowledgements wake the waiting request; responses and events are
// queued as messages), and a dispatcher thread that hands the queued messages to the callback, one
// at a time. A request made inside the callback waits on the receiver, never on itself, so the
// callback may send requests. The receiver never waits for the callback: it keeps reading, so an
// acknowledgement is matched however many messages are queued, and the queue is bounded by
// dropping (see QueueMessage). Nor does it wait on its reports (vyrreport.h). Every request ends
// by its deadline, whether it waits for its turn to write, for the socket to take the frame or for
// the acknowledgement; a request whose acknowledgement does not come in time, or whose frame is
// written only in part or not at all by then, ends the connection: it counts as lost from then on.
#include "vyrapi/vyrclient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qxbytes.h"
#include "qxnowait.h"
#include "vyrapi/vyrapi.h"
#include "vyrapi/vyrmessage.h"
#include "vyrapi/vyrreport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* DEFAULT_SOCKET = "/run/qx/zrv.sock";
// Messages waiting for the callback: beyond QUEUE_LIMIT an event is dropped; a response, the outcome
// of a request this program made, still finds room up to twice that, so a flood of signalling data
// never costs a response. So at most ~1.1 MiB wait: 1024 messages of up to VYR_MESSAGE_MAX_BYTES and
// 1024 responses of up to VYR_OFF_RESP_DATA + VYR_RESPONSE_MAX_DATA bytes.
constexpr size_t QUEUE_LIMIT = 1024;
// Acknowledged requests are remembered this far back, so that a second acknowledgement of one is
// known for what it is.
constexpr u32 ACK_MEMORY = 64;

struct Ack {
    bool arrived;  // the first acknowledgement came; it decides
    bool done;     // the request took the result and no longer waits (only after arrived): may be pruned
    u32 result;
};

struct Connection {
    int fd = -1;
    VyrMessageCallback callback = nullptr;
    u32 ackTimeoutMs = 5000;
    bool trace = false;

    // Reports of frames the manager should not have sent; touched by the receiver thread only.
    VyrReportLimit malformed{"vyrapi: dropped %llu more malformed frames"};
    VyrReportLimit unexpected{"vyrapi: dropped %llu more unexpected frames"};
    VyrReportLimit strayAcks{"vyrapi: ignored %llu more acknowledgements that no request awaited"};

    std::thread receiver;
    std::thread dispatcher;

    // stateLock guards every field below it.
    std::mutex stateLock;
    std::condition_variable ackCv;     // an acknowledgement arrived, or the connection ended
    std::condition_variable queueCv;   // the queue changed, or the connection is closing
    std::condition_variable writerCv;  // the writer finished, or the connection ended
    bool writing = false;              // a request is writing its frame (one at a time)
    Clock::time_point deadline = Clock::time_point::max();  // VyrConnectionDeadlineSet
    u32 nextSeq = 0;
    std::map<u32, Ack> acks;           // seq -> its acknowledgement, while awaited and ACK_MEMORY after
    std::deque<std::vector<u8>> queue;
    bool lost = false;                 // the manager went away (0x2001 queued once)
    bool closing = false;              // VyrConnectionClose has begun
    bool dispatching = false;          // the dispatcher thread may deliver
    u32 dropped = 0;                   // messages dropped since the callback last caught up

    ~Connection() {
        if (fd >= 0) close(fd);
    }
};

// Set on the dispatcher thread: the callback may not open or close the connection.
thread_local bool tInCallback = false;

// gConnLock guards gConn (never held while joining or sending). gConn is never destroyed, so a
// program that exits without closing does not end in the destructor of a running thread.
std::mutex gConnLock;
std::shared_ptr<Connection>& gConn = *new std::shared_ptr<Connection>();
// gLifecycleLock serialises VyrConnectionOpen and VyrConnectionClose.
std::mutex gLifecycleLock;

std::shared_ptr<Connection> Current() {
    std::lock_guard<std::mutex> lock(gConnLock);
    return gConn;
}

// Marks the connection lost and queues the 0x2001 message, once, unless it is being closed.
void MarkLost(Connection& c) {
    std::lock_guard<std::mutex> lock(c.stateLock);
    if (!c.lost && !c.closing) {
        std::vector<u8> msg(VYR_EVENT_HEADER_BYTES);
        VyrBuildDisconnectMessage(msg.data());
        c.queue.push_back(std::move(msg));
    }
    c.lost = true;
    c.ackCv.notify_all();
    c.queueCv.notify_all();
    c.writerCv.notify_all();
}

// Gives the connection up: lost from now on (0x2001 queued once), and the socket shut down so
// that nothing more is read from or written to a stream that is out of step or hung.
void GiveUp(Connection& c) {
    MarkLost(c);
    shutdown(c.fd, SHUT_RDWR);
}

void ReportMalformed(Connection& c, const u8* bytes, u32 length, u32 rc) {
    VyrReportLimited(&c.malformed, "vyrapi: dropped a malformed frame (op 0x%04X, %u bytes, error %u)",
                     unsigned(length >= 6 ? GetBe16(bytes + 4) : 0), unsigned(length), unsigned(rc));
}

// Takes an acknowledgement. The first one of a request decides; a second one, or one of a request
// never sent, is a protocol error. One of a request that has stopped waiting for it (given up, or
// remembered no longer) is late, and passed over.
void TakeAck(Connection& c, u32 seq, u32 result) {
    enum { TAKEN, LATE, SECOND, UNSENT } kind;
    {
        std::lock_guard<std::mutex> lock(c.stateLock);
        auto it = c.acks.find(seq);
        if (it == c.acks.end()) {
            kind = seq > c.nextSeq ? UNSENT : LATE;
        } else if (it->second.arrived) {
            kind = SECOND;
        } else {
            it->second.arrived = true;
            it->second.result = result;
            c.ackCv.notify_all();
            kind = TAKEN;
        }
    }
    if (kind == SECOND) {
        VyrReportLimited(&c.strayAcks, "vyrapi: ignored a second acknowledgement of request %u (protocol error)",
                         unsigned(seq));
    } else if (kind == UNSENT) {
        VyrReportLimited(&c.strayAcks,
                         "vyrapi: ignored an acknowledgement of request %u, which was never sent (protocol error)",
                         unsigned(seq));
    }
}

// Queues one message for the callback, or drops it when the queue is at its bound (QUEUE_LIMIT);
// the first drop is reported here, the count when the callback has caught up (DispatcherMain).
// False when the connection is closing.
bool QueueMessage(Connection& c, std::vector<u8> msg, bool response) {
    size_t waiting = 0;
    bool firstDrop = false;
    {
        std::lock_guard<std::mutex> lock(c.stateLock);
        if (c.closing) return false;
        waiting = c.queue.size();
        if (waiting >= (response ? 2 * QUEUE_LIMIT : QUEUE_LIMIT)) {
            firstDrop = c.dropped++ == 0;
        } else {
            c.queue.push_back(std::move(msg));
            c.queueCv.notify_all();
        }
    }
    if (firstDrop) {
        VyrReport("vyrapi: %zu messages wait for the callback; dropping messages until it catches up", waiting);
    }
    return true;
}

// Handles one whole frame; false when the stream must be given up.
bool HandleFrame(Connection& c, const u8* bytes, u32 length) {
    VyrFrame frame;
    const u32 rc = VyrDecodeFrame(bytes, length, &frame);
    if (rc != RESULT_SUCCESS) {
        ReportMalformed(c, bytes, length, rc);
        return true;
    }
    if (frame.op == VYR_OP_ACK) {
        TakeAck(c, frame.seq, frame.result);
        return true;
    }
    if (frame.op != VYR_OP_RESPONSE && frame.op != VYR_OP_EVENT) {
        VyrReportLimited(&c.unexpected, "vyrapi: dropped an unexpected %s frame", VyrOpName(frame.op));
        return true;
    }
    if (frame.op == VYR_OP_EVENT && frame.msgId == VYR_EVT_DISCONNECTED) {
        return true;  // the library alone reports the loss of the connection
    }
    std::vector<u8> msg(VYR_MESSAGE_MAX_BYTES);
    u32 msgLength = 0;
    const u32 built = VyrBuildMessage(&frame, msg.data(), u32(msg.size()), &msgLength);
    if (built != RESULT_SUCCESS) {
        ReportMalformed(c, bytes, length, built);
        return true;
    }
    msg.resize(msgLength);
    msg.shrink_to_fit();  // a queued message keeps only its own bytes, as the bound above counts
    return QueueMessage(c, std::move(msg), frame.op == VYR_OP_RESPONSE);
}

void ReceiverMain(Connection* c) {
    std::vector<u8> buffer(2 * VYR_FRAME_MAX_BYTES);
    u32 used = 0;
    for (;;) {
        const ssize_t n = recv(c->fd, buffer.data() + used, buffer.size() - used, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += u32(n);
        u32 start = 0;
        bool ok = true;
        while (ok) {
            u32 frameLength = 0;
            const u32 rc = VyrFrameLength(buffer.data() + start, used - start, &frameLength);
            if (rc == VYR_PROTO_INCOMPLETE) break;
            if (rc != RESULT_SUCCESS) {
                VyrReport("vyrapi: frame length out of bounds, giving up the connection");
                ok = false;
                break;
            }
            ok = HandleFrame(*c, buffer.data() + start, frameLength);
            start += frameLength;
        }
        if (!ok) break;
        std::memmove(buffer.data(), buffer.data() + start, used - start);
        used -= start;
    }
    for (VyrReportLimit* limit : {&c->malformed, &c->unexpected, &c->strayAcks}) VyrReportFlush(limit);
    MarkLost(*c);
}

void DispatcherMain(Connection* c) {
    tInCallback = true;
    for (;;) {
        std::vector<u8> msg;
        u32 dropped = 0;
        {
            std::unique_lock<std::mutex> lock(c->stateLock);
            c->queueCv.wait(lock, [&] { return c->closing || (c->dispatching && !c->queue.empty()); });
            if (c->closing) return;
            msg = std::move(c->queue.front());
            c->queue.pop_front();
            c->queueCv.notify_all();
            // Caught up only once half the bound is free: a steady flood that keeps the queue at
            // its bound is one run of drops, not one per message the callback takes.
            if (c->dropped != 0 && c->queue.size() <= QUEUE_LIMIT / 2) {
                dropped = c->dropped;
                c->dropped = 0;
            }
        }
        if (dropped != 0) {
            VyrReport("vyrapi: dropped %u messages while the callback was behind", unsigned(dropped));
        }
        const s32 result = c->callback(msg.data());
        if (c->trace) {
            const u16 msgId = GetHost16(msg.data() + VYR_OFF_MSG_ID);
            VyrReport("vyrapi: message 0x%04X handled, result %d", unsigned(msgId), int(result));
        }
    }
}

// How a frame's send ended.
enum class Sent { WHOLE, FAILED, TIMED_OUT };

// Sends `length` bytes without blocking past `deadline`; *done counts the bytes that went out.
Sent SendUntil(int fd, const u8* data, u32 length, Clock::time_point deadline, u32* done) {
    while (*done < length) {
        const ssize_t n = send(fd, data + *done, length - *done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *done += u32(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || !QxWouldBlock(errno)) return Sent::FAILED;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Sent::TIMED_OUT;
        pollfd room{fd, POLLOUT, 0};
        if (poll(&room, 1, int(std::min<long long>(left, INT_MAX))) < 0 && errno != EINTR) return Sent::FAILED;
    }
    return Sent::WHOLE;
}

// Writes one whole frame, one request at a time, by `deadline`. 0; VYR_ERR_NOT_CONNECTED when the
// connection is lost or closing; VYR_ERR_TIMEOUT when the deadline passes first; VYR_ERR_SEND_FAILED
// when a send fails. A frame cut short, or a socket that takes nothing until the deadline (the
// manager no longer reads), gives the connection up, before the next writer may start: the manager
// would read the next frame from the middle of this one.
u32 WriteFrame(Connection& c, const u8* bytes, u32 length, Clock::time_point deadline) {
    {
        std::unique_lock<std::mutex> lock(c.stateLock);
        if (!c.writerCv.wait_until(lock, deadline, [&] { return !c.writing || c.lost || c.closing; })) {
            return VYR_ERR_TIMEOUT;  // behind a writer that will give up by its own deadline
        }
        if (c.lost || c.closing) return VYR_ERR_NOT_CONNECTED;
        c.writing = true;
    }
    u32 done = 0;
    const Sent sent = SendUntil(c.fd, bytes, length, deadline, &done);
    if (sent == Sent::TIMED_OUT || (sent == Sent::FAILED && done != 0)) GiveUp(c);
    std::lock_guard<std::mutex> lock(c.stateLock);
    c.writing = false;
    c.writerCv.notify_all();
    if (sent == Sent::WHOLE) return RESULT_SUCCESS;
    if (sent == Sent::TIMED_OUT) return VYR_ERR_TIMEOUT;
    return done == 0 && (c.lost || c.closing) ? VYR_ERR_NOT_CONNECTED : VYR_ERR_SEND_FAILED;
}

// Waits by `deadline` for the acknowledgement of request `seq`, whose frame was written. Its
// result; VYR_ERR_NOT_CONNECTED when the connection ended first; VYR_ERR_TIMEOUT when none came in
// time: the manager is then taken as hung, and the connection given up, so that later requests
// fail at once instead of each waiting out its own time.
u32 AwaitAck(Connection& c, u32 seq, Clock::time_point deadline) {
    u32 rc;
    {
        std::unique_lock<std::mutex> lock(c.stateLock);
        Ack& ack = c.acks[seq];
        const bool ended = c.ackCv.wait_until(lock, deadline, [&] { return ack.arrived || c.lost || c.closing; });
        if (ack.arrived) {
            ack.done = true;  // remembered, so that a second acknowledgement is known
            return ack.result;
        }
        c.acks.erase(seq);
        if (ended) return VYR_ERR_NOT_CONNECTED;
        rc = VYR_ERR_TIMEOUT;
    }
    GiveUp(c);
    return rc;
}

// Opens a stream socket to the manager by `deadline`. The socket; or -1 with *refusal set:
// VYR_ERR_ACCESS_DENIED when the socket is there but does not let this user in, VYR_ERR_TIMEOUT
// when the manager does not take the connection in time (its queue of waiting connections stays
// full), VYR_ERR_CONNECT_FAILED when it cannot be reached otherwise (nothing listens).
int ConnectSocket(Clock::time_point deadline, u32* refusal) {
    *refusal = VYR_ERR_CONNECT_FAILED;
    const char* path = std::getenv("QX_ZRV_SOCKET");
    if (path == nullptr || *path == '\0') path = DEFAULT_SOCKET;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(addr.sun_path)) return -1;
    std::strcpy(addr.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        // A connect waits while the manager's queue is full, at most the send timeout (frames are
        // sent without waiting, so it bounds nothing else).
        const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = EAGAIN;
            rc = -1;
            break;
        }
        const timeval limit{time_t(left / 1000000), suseconds_t(left % 1000000)};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        if (errno == EACCES || errno == EPERM) *refusal = VYR_ERR_ACCESS_DENIED;
        if (errno == EAGAIN) *refusal = VYR_ERR_TIMEOUT;
        close(fd);
        return -1;
    }
    return fd;
}

// Ends both threads of `c`, dropping undelivered messages. Not from the dispatcher thread.
void StopConnection(Connection& c) {
    {
        std::lock_guard<std::mutex> lock(c.stateLock);
        c.closing = true;
        c.ackCv.notify_all();
        c.queueCv.notify_all();
        c.writerCv.notify_all();
    }
    shutdown(c.fd, SHUT_RDWR);
    if (c.receiver.joinable()) c.receiver.join();
    if (c.dispatcher.joinable()) c.dispatcher.join();
}

}  // namespace

u32 VyrAckTimeoutMs(void) {
    const char* text = std::getenv("QX_ZRV_ACK_TIMEOUT_MS");
    if (text == nullptr || *text == '\0') return 5000;
    char* end = nullptr;
    const unsigned long ms = std::strtoul(text, &end, 10);
    if (*end != '\0' || ms == 0 || ms > 600000) return 5000;
    return u32(ms);
}

u32 VyrSendRequest(VyrFrame* frame) {
    if (frame == nullptr) return RESULT_INVALID_PARAMETER;
    std::shared_ptr<Connection> c = Current();
    if (!c) return VYR_ERR_NOT_CONNECTED;

    const Clock::time_point now = Clock::now();
    Clock::time_point deadline;
    u32 seq;
    {
        std::lock_guard<std::mutex> lock(c->stateLock);
        if (c->lost || c->closing) return VYR_ERR_NOT_CONNECTED;
        deadline = std::min(now + std::chrono::milliseconds(c->ackTimeoutMs), c->deadline);
        if (deadline <= now) return VYR_ERR_TIMEOUT;  // past the connection's deadline: not tried
        seq = ++c->nextSeq;
        while (!c->acks.empty() && c->acks.begin()->second.done && c->acks.begin()->first + ACK_MEMORY <= seq) {
            c->acks.erase(c->acks.begin());
        }
        c->acks[seq] = Ack{false, false, 0};
    }
    frame->seq = seq;
    u8 bytes[VYR_FRAME_MAX_BYTES];
    u32 length = 0;
    u32 rc = VyrEncodeFrame(frame, bytes, sizeof(bytes), &length) == RESULT_SUCCESS ? u32(RESULT_SUCCESS)
                                                                                     : u32(RESULT_INVALID_PARAMETER);
    if (rc == RESULT_SUCCESS) rc = WriteFrame(*c, bytes, length, deadline);
    if (rc == RESULT_SUCCESS) return AwaitAck(*c, seq, deadline);
    std::lock_guard<std::mutex> lock(c->stateLock);
    c->acks.erase(seq);
    return rc;
}

u32 VyrConnectionDeadlineSet(u32 milliseconds) {
    std::shared_ptr<Connection> c = Current();
    if (!c) return VYR_ERR_NOT_CONNECTED;
    std::lock_guard<std::mutex> lock(c->stateLock);
    c->deadline = std::min(c->deadline, Clock::now() + std::chrono::milliseconds(milliseconds));
    return RESULT_SUCCESS;
}

u32 VyrConnectionOpen(u32 reserved, VyrMessageCallback callback) {
    if (reserved != 0 || callback == nullptr || tInCallback) return RESULT_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lifecycle(gLifecycleLock);
    if (Current()) return VYR_ERR_ALREADY_OPEN;

    auto c = std::make_shared<Connection>();
    c->ackTimeoutMs = VyrAckTimeoutMs();
    // The whole open, the connect and the hello, ends within one acknowledgement timeout.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(c->ackTimeoutMs);
    u32 refusal = 0;
    c->fd = ConnectSocket(deadline, &refusal);
    if (c->fd < 0) return refusal;
    c->callback = callback;
    c->deadline = deadline;  // no thread runs yet
    const char* trace = std::getenv("QX_ZRV_TRACE");
    c->trace = trace != nullptr && std::strcmp(trace, "1") == 0;
    c->receiver = std::thread(ReceiverMain, c.get());
    // Messages wait in the queue until the manager has accepted the connection.
    c->dispatcher = std::thread(DispatcherMain, c.get());
    {
        std::lock_guard<std::mutex> lock(gConnLock);
        gConn = c;
    }

    VyrFrame hello{};
    hello.op = VYR_OP_HELLO;
    hello.version = VYR_PROTO_VERSION;
    const u32 rc = VyrSendRequest(&hello);
    if (rc != RESULT_SUCCESS) {
        {
            std::lock_guard<std::mutex> lock(gConnLock);
            gConn.reset();
        }
        StopConnection(*c);
        return rc == VYR_ERR_NOT_CONNECTED ? VYR_ERR_CONNECT_FAILED : rc;
    }
    {
        std::lock_guard<std::mutex> lock(c->stateLock);
        if (c->deadline == deadline) c->deadline = Clock::time_point::max();  // unless set meanwhile
        c->dispatching = true;
        c->queueCv.notify_all();
    }
    return RESULT_SUCCESS;
}

u32 VyrConnectionClose(void) {
    if (tInCallback) return RESULT_INVALID_PARAMETER;  // the callback cannot wait for itself to end
    std::lock_guard<std::mutex> lifecycle(gLifecycleLock);
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> lock(gConnLock);
        c = std::move(gConn);
        gConn.reset();
    }
    if (!c) return VYR_ERR_NOT_CONNECTED;
    StopConnection(*c);
    return RESULT_SUCCESS;
}
