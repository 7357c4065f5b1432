#include "manager_double.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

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

}  // namespace

VyrFrame ResponseFrame(u16 msgId, u32 context, u32 result, const std::vector<u8>& data) {
    return VyrResponseFrame(msgId, context, result, data.data(), u16(data.size()));
}

VyrFrame EventFrame(u16 msgId, u16 handle, const std::vector<u8>& data) {
    return VyrEventFrame(msgId, handle, data.data(), u16(data.size()));
}

ManagerDouble::ManagerDouble(AckPolicy policy) : ackPolicy(std::move(policy)) {
    char tmpl[] = "/tmp/vyrtest.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    path_ = dir_ + "/zrv.sock";
    setenv("QX_ZRV_SOCKET", path_.c_str(), 1);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
        listen(listenFd_, 4) < 0 || pipe2(stopPipe_, O_CLOEXEC) < 0) {
        throw std::runtime_error("cannot listen");
    }
    thread_ = std::thread([this] { Serve(); });
}

ManagerDouble::~ManagerDouble() {
    [[maybe_unused]] ssize_t n = write(stopPipe_[1], "x", 1);
    thread_.join();
    StopListening();
    if (clientFd_ >= 0) close(clientFd_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
    rmdir(dir_.c_str());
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
        if (poll(fds, 2, -1) <= 0 || fds[1].revents) return;
        fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard<std::mutex> guard(lock_);
        clientFd_ = fd;
        cv_.notify_all();
    }
    std::vector<u8> buffer(2 * VYR_FRAME_MAX_BYTES);
    u32 used = 0;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0 || fds[1].revents) return;
        const ssize_t n = recv(fd, buffer.data() + used, buffer.size() - used, 0);
        if (n <= 0) return;
        used += u32(n);
        u32 start = 0;
        for (;;) {
            u32 length = 0;
            if (VyrFrameLength(buffer.data() + start, used - start, &length) != RESULT_SUCCESS) break;
            ReceivedFrame rf{};
            if (VyrDecodeFrame(buffer.data() + start, length, &rf.frame) == RESULT_SUCCESS) {
                rf.data.assign(rf.frame.data, rf.frame.data + rf.frame.dataLength);
                rf.frame.data = nullptr;
                const unsigned long long ack = ackPolicy ? ackPolicy(rf.frame) : 0;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    frames_.push_back(rf);
                    cv_.notify_all();
                }
                if (ack <= 0xFFFFFFFFull) {
                    VyrFrame f{};
                    f.op = VYR_OP_ACK;
                    f.seq = rf.frame.seq;
                    f.result = u32(ack);
                    SendRaw(Encode(f));
                }
            }
            start += length;
        }
        std::memmove(buffer.data(), buffer.data() + start, used - start);
        used -= start;
    }
}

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

void ManagerDouble::Send(const VyrFrame& frame) { SendRaw(Encode(frame)); }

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

void ManagerDouble::Drop() {
    const int fd = WaitClient();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}
