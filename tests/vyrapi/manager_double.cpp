/*
 * Plays the manager's side of one UNIX-socket connection. The constructor listens in a fresh
 * temporary folder and starts a thread in Serve, which accepts one client, cuts its bytes into
 * frames, records each under lock_ and answers it with up to two acknowledgements from the
 * policies. Test-side calls wait on cv_ for up to 5 s, and every write goes through SendRaw under
 * sendLock_. A stop pipe ends the thread, and a process-wide list removes the folders still left
 * when the process exits.
 */
#include "manager_double.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "test_helpers.h"

namespace {

std::vector<u8> Encode(const VyrFrame& frame) {
    std::vector<u8> bytes(VYR_FRAME_MAX_BYTES);
    u32 n = 0;
    if (VyrEncodeFrame(&frame, bytes.data(), u32(bytes.size()), &n) != RESULT_SUCCESS) {
        throw std::runtime_error("cannot encode");
    }
    bytes.resize(n);
    return bytes;
}

// The socket folders of the managers alive in this process. A test's child that ends by exit()
// never runs their destructors, so whatever is left is removed when the process ends.
std::mutex liveLock;
std::set<std::string>* liveDirs = nullptr;  // never freed: the exit handler reads it

void RemoveFolder(const std::string& dir) {
    unlink((dir + "/zrv.sock").c_str());
    rmdir(dir.c_str());
}

void RemoveLiveFolders() {
    std::lock_guard<std::mutex> guard(liveLock);
    for (const std::string& dir : *liveDirs) RemoveFolder(dir);
}

// Creates the set and registers the exit handler on first use, under liveLock so the handler is
// registered once; alive=false forgets a folder that has already been removed.
void NoteFolder(const std::string& dir, bool alive) {
    std::lock_guard<std::mutex> guard(liveLock);
    if (liveDirs == nullptr) {
        liveDirs = new std::set<std::string>;
        std::atexit(RemoveLiveFolders);
    }
    if (alive) {
        liveDirs->insert(dir);
    } else {
        liveDirs->erase(dir);
    }
}

}  // namespace

VyrFrame ResponseFrame(u16 msgId, u32 context, u32 result, const std::vector<u8>& data) {
    return VyrResponseFrame(msgId, context, result, data.data(), u16(data.size()));
}

VyrFrame EventFrame(u16 msgId, u16 handle, const std::vector<u8>& data) {
    return VyrEventFrame(msgId, handle, data.data(), u16(data.size()));
}

VyrFrame AckFrame(u32 seq, u32 result) {
    VyrFrame f{};
    f.op = VYR_OP_ACK;
    f.seq = seq;
    f.result = result;
    return f;
}

sockaddr_un SocketAddress(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("TMPDIR too long");
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    return addr;
}

int ListenOnTemporarySocket(int backlog, std::string* dir, std::string* path) {
    const char* tmp = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string tmpl = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    tmpl += "/vyrtest.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    *dir = tmpl;
    // The folder is noted before the socket exists, so a later throw still leaves it to the exit
    // cleanup.
    NoteFolder(*dir, true);
    *path = *dir + "/zrv.sock";
    // Overwrites any earlier value, so the newest double's socket is the one exported.
    setenv("QX_ZRV_SOCKET", path->c_str(), 1);
    const sockaddr_un addr = SocketAddress(*path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0 || listen(fd, backlog) < 0) {
        throw std::runtime_error("cannot listen");
    }
    return fd;
}

ManagerDouble::ManagerDouble(AckPolicy policy, AckPolicy second)
    : ackPolicy(std::move(policy)), secondAck(std::move(second)) {
    listenFd_ = ListenOnTemporarySocket(4, &dir_, &path_);
    if (pipe2(stopPipe_, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { Serve(); });
}

// The stop byte wakes Serve in any of its polls; joining before any close means the thread never
// touches a closed or reused descriptor.
ManagerDouble::~ManagerDouble() {
    [[maybe_unused]] ssize_t n = write(stopPipe_[1], "x", 1);
    thread_.join();
    StopListening();
    if (clientFd_ >= 0) close(clientFd_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
    RemoveFolder(dir_);
    NoteFolder(dir_, false);
}

void ManagerDouble::StopListening() {
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
        unlink(path_.c_str());
    }
}

void ManagerDouble::Serve() {
    int fd = -1;
    {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // If the stop and a connection are both ready, the stop wins.
        if (poll(fds, 2, -1) <= 0 || fds[1].revents) return;
        fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard<std::mutex> guard(lock_);
        clientFd_ = fd;
        cv_.notify_all();
    }
    // Two maximum frames hold an unfinished frame's tail plus a complete next one.
    std::vector<u8> buffer(2 * VYR_FRAME_MAX_BYTES);
    u32 used = 0;
    for (;;) {
        // Not reading: only the stop is watched, and whether reading has been stopped is looked at
        // again every 20 ms.
        pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        const int ready = poll(fds, 2, 20);
        if (ready < 0 || fds[0].revents) return;
        if (!reading_) {
            // A count of 1 watches only fds[0], the stop pipe, so the client's bytes stay unread
            // until the destructor stops the thread.
            while (poll(fds, 1, -1) >= 0 && !fds[0].revents) {
            }
            return;
        }
        if (ready == 0) continue;
        const ssize_t n = recv(fd, buffer.data() + used, buffer.size() - used, 0);
        // 0 means the client closed its end and below 0 an error; both end the thread as a
        // hang-up.
        if (n <= 0) {
            std::lock_guard<std::mutex> guard(lock_);
            hungUp_ = true;
            cv_.notify_all();
            return;
        }
        used += u32(n);
        u32 start = 0;
        for (;;) {
            u32 length = 0;
            if (VyrFrameLength(buffer.data() + start, used - start, &length) != RESULT_SUCCESS) break;
            ReceivedFrame rf{};
            if (VyrDecodeFrame(buffer.data() + start, length, &rf.frame) == RESULT_SUCCESS) {
                // Copied because frame.data points into buffer, which the memmove below
                // overwrites; the pointer is then cleared so it is never kept.
                rf.data.assign(rf.frame.data, rf.frame.data + rf.frame.dataLength);
                rf.frame.data = nullptr;
                const unsigned long long ack = ackPolicy ? ackPolicy(rf.frame) : 0;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    frames_.push_back(rf);
                    cv_.notify_all();
                }
                // Without secondAck, 0x100000000 lies above the u32 range and the loop skips it.
                // Example: results 0 and 7 send two ACKs for rf.frame.seq, 0 then 7, in one write.
                const unsigned long long again = secondAck ? secondAck(rf.frame) : 0x100000000ull;
                std::vector<u8> acks;
                for (const unsigned long long result : {ack, again}) {
                    if (result > 0xFFFFFFFFull) continue;
                    const std::vector<u8> bytes = Encode(AckFrame(rf.frame.seq, u32(result)));
                    acks.insert(acks.end(), bytes.begin(), bytes.end());
                }
                if (!acks.empty()) SendRaw(acks);
            }
            start += length;
        }
        // With used 50 and start 34, the last 16 bytes move to the front and used becomes 16.
        std::memmove(buffer.data(), buffer.data() + start, used - start);
        used -= start;
    }
}

// Returns -1 when no client connected within 5 s.
int ManagerDouble::WaitClient() {
    std::unique_lock<std::mutex> guard(lock_);
    cv_.wait_for(guard, std::chrono::seconds(5), [&] { return clientFd_ >= 0; });
    return clientFd_;
}

std::vector<ReceivedFrame> ManagerDouble::WaitFrames(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    cv_.wait_for(guard, std::chrono::seconds(5), [&] { return frames_.size() >= count; });
    return frames_;
}

std::vector<ReceivedFrame> ManagerDouble::FramesUntilHangUp() {
    WaitHangUp();
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
}

bool ManagerDouble::WaitHangUp() {
    std::unique_lock<std::mutex> guard(lock_);
    return cv_.wait_for(guard, std::chrono::seconds(5), [&] { return hungUp_; });
}

bool ManagerDouble::WaitAllRead() {
    const int fd = WaitClient();
    // What a UNIX socket has sent stays counted in its send queue until the peer has read it.
    int unread = -1;
    return fd >= 0 && qxtest::WaitUntil([&] { return ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0; });
}

void ManagerDouble::Send(const VyrFrame& frame) { SendRaw(Encode(frame)); }

// Drops the bytes silently when there is no client or a send fails; MSG_NOSIGNAL turns a closed
// peer into an error return instead of SIGPIPE.
void ManagerDouble::SendRaw(const std::vector<u8>& bytes) {
    const int fd = WaitClient();
    if (fd < 0) return;
    std::lock_guard<std::mutex> guard(sendLock_);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += size_t(n);
    }
}

void ManagerDouble::StopReading() { reading_ = false; }

// shutdown keeps clientFd_ open until the destructor closes it; Serve's recv then returns 0 and
// marks the hang-up.
void ManagerDouble::Drop() {
    const int fd = WaitClient();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}
