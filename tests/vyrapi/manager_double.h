// A media-services manager double for the library's tests: listens on a temporary socket (exported
// as QX_ZRV_SOCKET), accepts one client, records every frame it receives and acknowledges each
// request with the result its policy gives. Tests push responses, events or raw bytes at will.
#pragma once
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyrapi/vyrproto.h"

// One received frame with its data copied.
struct ReceivedFrame {
    VyrFrame frame;
    std::vector<u8> data;
};

class ManagerDouble {
public:
    // Result acknowledged for each request (default: 0 for all). A result above 0xFFFFFFFF sends
    // no acknowledgement at all. `second`, when given, acknowledges the same request once more
    // (the two in one write), unless it too returns a result above 0xFFFFFFFF.
    using AckPolicy = std::function<unsigned long long(const VyrFrame&)>;
    explicit ManagerDouble(AckPolicy policy = {}, AckPolicy second = {});
    ~ManagerDouble();

    // Frames received so far (waits up to 5 s for at least `count`).
    std::vector<ReceivedFrame> WaitFrames(size_t count);
    // Every frame the client sent (waits up to 5 s for it to hang up).
    std::vector<ReceivedFrame> FramesUntilHangUp();
    // Waits up to 5 s for the client to hang up (a close shuts its end down); whether it did.
    bool WaitHangUp();
    // Waits up to 5 s until the client has read every byte sent to it; whether it has.
    bool WaitAllRead();
    // Sends a frame, or raw bytes, to the client (waits up to 5 s for it to have connected).
    void Send(const VyrFrame& frame);
    void SendRaw(const std::vector<u8>& bytes);
    // Closes the client's connection.
    void Drop();
    // Stops reading the client's connection: what it sends stays in the socket, which fills.
    void StopReading();
    // Stops listening; later connects fail.
    void StopListening();

private:
    void Serve();
    int WaitClient();

    AckPolicy ackPolicy;
    AckPolicy secondAck;
    std::atomic<bool> reading_{true};
    std::string dir_;
    std::string path_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::mutex lock_;  // guards clientFd_, frames_, hungUp_
    std::condition_variable cv_;
    int clientFd_ = -1;
    std::vector<ReceivedFrame> frames_;
    bool hungUp_ = false;  // the client's end of the connection was closed
    std::mutex sendLock_;  // one frame written at a time
    std::thread thread_;
};

// Listens on a socket in a new temporary folder, exported as QX_ZRV_SOCKET, with room for `backlog`
// connections waiting to be taken; the listening descriptor (*dir, *path: the folder, the socket).
int ListenOnTemporarySocket(int backlog, std::string* dir, std::string* path);
// The address of the UNIX socket `path`.
sockaddr_un SocketAddress(const std::string& path);

// An acknowledgement of request `seq` with `result`, as the manager sends it.
VyrFrame AckFrame(u32 seq, u32 result);
// Encodes a RESPONSE frame.
VyrFrame ResponseFrame(u16 msgId, u32 context, u32 result, const std::vector<u8>& data);
// Encodes an EVENT frame.
VyrFrame EventFrame(u16 msgId, u16 handle, const std::vector<u8>& data);
