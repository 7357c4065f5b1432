// Files behind handles, IPv4 datagram sockets and host look-up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "kesta/kesta.h"
#include "test_helpers.h"
#include "test_support.h"

namespace {

using qxtest::ScratchDir;

// The file's ten bytes are read as 4, then 6, then 0, and each read reports success. The seek
// table then traces origins 0, 1 and 2 as start, current and end: 10, 0, 3, 3+2 = 5 and 10-4 = 6.
TEST(KestaFiles, ReadShortAtEndSeekAndSize) {
    ScratchDir dir;
    std::string path = dir.write("song.bin", "0123456789");
    OsFile file{};
    ASSERT_EQ(osOpenFile(path.c_str(), "rb", &file), RESULT_SUCCESS);
    EXPECT_NE(file.id, 0u);

    char buffer[16] = {};
    u32 got = 0;
    EXPECT_EQ(osReadFile(file, buffer, 4, &got, 10), RESULT_SUCCESS);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(buffer, got), "0123");
    EXPECT_EQ(osReadFile(file, buffer, 10, &got, 10), RESULT_SUCCESS);
    EXPECT_EQ(got, 6u) << "short count at the end of the file";
    EXPECT_EQ(std::string(buffer, got), "456789");
    EXPECT_EQ(osReadFile(file, buffer, 10, &got, 10), RESULT_SUCCESS);
    EXPECT_EQ(got, 0u);

    struct Seek {
        s32 offset;
        u32 origin;
        u32 position;
    };
    for (Seek s : {Seek{0, 2, 10}, Seek{0, 0, 0}, Seek{3, 0, 3}, Seek{2, 1, 5}, Seek{-4, 2, 6}}) {
        u32 position = 99;
        EXPECT_EQ(osSeekFile(file, s.offset, s.origin, &position), RESULT_SUCCESS);
        EXPECT_EQ(position, s.position) << s.offset << "/" << s.origin;
    }
    // The last seek left the position at 6, so the next byte is '6'.
    EXPECT_EQ(osReadFile(file, buffer, 1, &got, 10), RESULT_SUCCESS);
    EXPECT_EQ(buffer[0], '6');
    // An origin above 2 is refused, and so is a target before the start of the file.
    EXPECT_EQ(osSeekFile(file, 0, 3, nullptr), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osSeekFile(file, -1, 0, nullptr), RESULT_INVALID_PARAMETER);

    u32 size = 0;
    EXPECT_EQ(osQueryFileSize(file, &size), RESULT_SUCCESS);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(osCloseFile(file), RESULT_SUCCESS);
    // Once closed, the handle is refused by close and by read alike.
    EXPECT_EQ(osCloseFile(file), KESTA_ERR_INVALID_HANDLE);
    EXPECT_EQ(osReadFile(file, buffer, 1, &got, 10), KESTA_ERR_INVALID_HANDLE);
}

// First is closed before second is opened, so second may take the freed slot. The stale handle
// must still be refused there, and so must a handle of all zeros.
TEST(KestaFiles, StaleHandleDoesNotReachTheSlotsNextFile) {
    ScratchDir dir;
    OsFile first{};
    OsFile second{};
    ASSERT_EQ(osOpenFile(dir.write("a", "a").c_str(), "r", &first), RESULT_SUCCESS);
    ASSERT_EQ(osCloseFile(first), RESULT_SUCCESS);
    ASSERT_EQ(osOpenFile(dir.write("b", "b").c_str(), "r", &second), RESULT_SUCCESS);
    u32 size = 0;
    EXPECT_EQ(osQueryFileSize(first, &size), KESTA_ERR_INVALID_HANDLE);
    EXPECT_EQ(osCloseFile(first), KESTA_ERR_INVALID_HANDLE);
    EXPECT_EQ(osCloseFile(second), RESULT_SUCCESS);
    EXPECT_EQ(osQueryFileSize(OsFile{0, 0}, &size), KESTA_ERR_INVALID_HANDLE);
}

// The handle is preset to 7/7 so that the test shows a failed open writing an id of 0. Only the
// read modes "r" and "rb" open a file: write, update, append and empty modes are refused.
TEST(KestaFiles, OpenFailuresGiveNoHandle) {
    ScratchDir dir;
    OsFile file{7, 7};
    EXPECT_EQ(osOpenFile((dir.path() + "/missing").c_str(), "rb", &file), KESTA_ERR_NOT_FOUND);
    EXPECT_EQ(file.id, 0u);
    std::string path = dir.write("x", "x");
    for (const char* mode : {"w", "r+", "", "a"}) {
        EXPECT_EQ(osOpenFile(path.c_str(), mode, &file), RESULT_INVALID_PARAMETER) << mode;
    }
    EXPECT_EQ(osOpenFile(nullptr, "r", &file), RESULT_INVALID_PARAMETER);
    EXPECT_EQ(osOpenFile(path.c_str(), "r", nullptr), RESULT_INVALID_PARAMETER);
}

// Only regular files open. A song or playlist name that leads to a FIFO or a device is refused at
// once (a FIFO without a writer would otherwise hold the opener, the player's tick, for good); a
// folder is refused too, so that its entry fails at the open instead of at every read.
TEST(KestaFiles, OnlyRegularFilesOpen) {
    ScratchDir dir;
    std::string fifo = dir.path() + "/song.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string link = dir.path() + "/link";
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    std::string folder = dir.path() + "/folder.g7u";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string folderLink = dir.path() + "/folder-link.g7u";
    ASSERT_EQ(symlink(folder.c_str(), folderLink.c_str()), 0);
    // Each path is opened in a child process. The child returns 0 only for KESTA_ERR_ACCESS_DENIED
    // with id 0. The symlinks show that the file's type is judged after the link is followed.
    for (std::string path : {fifo, link, std::string("/dev/null"), folder, folderLink}) {
        int code = platform_test::runInChild([&] {
            alarm(10);  // a hang ends the child with SIGALRM
            OsFile file{7, 7};
            u32 result = osOpenFile(path.c_str(), "rb", &file);
            return result == KESTA_ERR_ACCESS_DENIED && file.id == 0 ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << path;
    }
}

// Read system calls of this process so far (/proc/self/io).
uint64_t readCallsSoFar() {
    // The count is the number after the six-character "syscr:" label, and stoull skips the blank
    // before it. When the field is missing, this returns 0.
    std::string io = qxtest::ReadAll("/proc/self/io");
    size_t at = io.find("syscr:");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 6));
}

// A file read one byte per call (the playlist reader) costs a read system call per buffer, not
// per byte.
TEST(KestaFiles, OneByteReadsAreServedFromABuffer) {
    ScratchDir dir;
    std::string text;
    // The file holds 20000 bytes. Fewer than 100 read calls for all of them means each call brings
    // in more than 200 bytes on average.
    for (int i = 0; i < 20000; i++) {
        text += static_cast<char>('a' + i % 26);
    }
    OsFile file{};
    ASSERT_EQ(osOpenFile(dir.write("tracks.cfg", text).c_str(), "r", &file), RESULT_SUCCESS);
    const uint64_t before = readCallsSoFar();
    std::string got;
    char c;
    u32 count = 0;
    // The loop ends at the first read that reports 0 bytes, which is the end of the file.
    while (osReadFile(file, &c, 1, &count, 10) == RESULT_SUCCESS && count == 1) {
        got += c;
    }
    const uint64_t calls = readCallsSoFar() - before;
    EXPECT_EQ(got, text);
    EXPECT_LT(calls, 100u) << "read system calls for " << text.size() << " one-byte reads";
    EXPECT_EQ(osCloseFile(file), RESULT_SUCCESS);
}

// What a buffer holds never shows through: positions, seeks from every origin, a failed seek,
// a long read after short ones, and a file that grows after its end was reached or is rewritten
// before a seek back to its start.
TEST(KestaFiles, BufferedReadsKeepPositionsAndSeeks) {
    ScratchDir dir;
    std::string text;
    for (int i = 0; i < 30000; i++) {
        text += static_cast<char>(i * 7 % 251);
    }
    // The bytes are i*7 % 251, so they run from 0 to 250. None of them is 255, so none can be
    // mistaken for the -1 that next() returns at the end of the file.
    std::string path = dir.write("song.bin", text);
    OsFile file{};
    ASSERT_EQ(osOpenFile(path.c_str(), "rb", &file), RESULT_SUCCESS);
    char c = 0;
    u32 got = 0;
    u32 position = 0;
    auto next = [&] {
        EXPECT_EQ(osReadFile(file, &c, 1, &got, 10), RESULT_SUCCESS);
        return got == 1 ? c : -1;
    };
    EXPECT_EQ(next(), text[0]);
    // After a single byte read, a seek of 0 from the current position must report 1, even if more
    // bytes were buffered.
    EXPECT_EQ(osSeekFile(file, 0, 1, &position), RESULT_SUCCESS);
    EXPECT_EQ(position, 1u) << "the current position is the reader's, not the read-ahead's";
    EXPECT_EQ(osSeekFile(file, 5, 1, &position), RESULT_SUCCESS);
    EXPECT_EQ(position, 6u);
    EXPECT_EQ(next(), text[6]);
    // A target of -100 from the start is refused, and the next read continues at 7.
    EXPECT_NE(osSeekFile(file, -100, 0, &position), RESULT_SUCCESS);
    EXPECT_EQ(next(), text[7]) << "a failed seek leaves the position";

    // a fill after short reads: the buffered bytes first, then the file, all in order
    std::string fill(24000, '\0');
    // A read of 24000 bytes from position 8 ends at 24008.
    EXPECT_EQ(osReadFile(file, fill.data(), 24000, &got, 10), RESULT_SUCCESS);
    EXPECT_EQ(got, 24000u);
    EXPECT_EQ(fill, text.substr(8, 24000));
    EXPECT_EQ(next(), text[24008]);
    // A seek of 10 bytes back from the end of the 30000-byte file gives 29990. A request for 2400
    // bytes then returns only the last 10.
    EXPECT_EQ(osSeekFile(file, -10, 2, &position), RESULT_SUCCESS);
    EXPECT_EQ(position, 29990u);
    EXPECT_EQ(osReadFile(file, fill.data(), 2400, &got, 10), RESULT_SUCCESS);
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(fill.substr(0, 10), text.substr(29990));
    EXPECT_EQ(next(), -1);

    // the file grows after its end was read: the new bytes are read
    {
        FILE* out = fopen(path.c_str(), "ab");
        ASSERT_NE(out, nullptr);
        fputs("XY", out);
        fclose(out);
    }
    // The end of the file was reached before the append. The read must still go back to the file
    // instead of keeping that end.
    EXPECT_EQ(next(), 'X');
    EXPECT_EQ(next(), 'Y');
    // rewritten in place, then read again from the start: the new content
    dir.write("song.bin", "new content");
    // The seek to 0 must drop the buffered old bytes, so that only the rewritten text is read.
    EXPECT_EQ(osSeekFile(file, 0, 0, &position), RESULT_SUCCESS);
    EXPECT_EQ(position, 0u);
    std::string again;
    while (next() != -1) {
        again += c;
    }
    EXPECT_EQ(again, "new content");
    EXPECT_EQ(osCloseFile(file), RESULT_SUCCESS);
}

// The read-ahead lives in the table of open files: threads that read their own files byte by byte
// while others open and close files (the table grows) each read exactly their file.
TEST(KestaFiles, ThreadsReadTheirOwnFilesWhileOthersOpenAndClose) {
    // Four threads each read a 9000-byte file of their own three times. Meanwhile this thread
    // makes 200 opens and 67 closes, on the iterations where i % 3 == 2.
    ScratchDir dir;
    constexpr int THREADS = 4;
    std::vector<std::string> texts(THREADS);
    std::vector<std::string> paths(THREADS);
    for (int t = 0; t < THREADS; t++) {
        for (int i = 0; i < 9000; i++) {
            texts[t] += static_cast<char>('a' + (i * (t + 3)) % 26);
        }
        paths[t] = dir.write("file" + std::to_string(t), texts[t]);
    }
    std::vector<std::string> got(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; round++) {
                OsFile file{};
                if (osOpenFile(paths[t].c_str(), "r", &file) != RESULT_SUCCESS) {
                    // A failed open leaves got[t] empty, so the final comparison fails.
                    return;
                }
                std::string text;
                char c;
                u32 count = 0;
                while (osReadFile(file, &c, 1, &count, 10) == RESULT_SUCCESS && count == 1) {
                    text += c;
                }
                osCloseFile(file);
                got[t] = text;
            }
        });
    }
    std::vector<OsFile> held;
    for (int i = 0; i < 200; i++) {
        OsFile file{};
        if (osOpenFile(paths[i % THREADS].c_str(), "r", &file) == RESULT_SUCCESS) {
            held.push_back(file);
        }
        if (i % 3 == 2) {
            // Closing from the middle of the held list frees slots inside the table, not only at
            // its end.
            osCloseFile(held[held.size() / 2]);
            held.erase(held.begin() + static_cast<long>(held.size() / 2));
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (OsFile file : held) {
        EXPECT_EQ(osCloseFile(file), RESULT_SUCCESS);
    }
    // Each thread's last round must equal its own file's text.
    EXPECT_EQ(got, texts);
}

TEST(KestaSockets, DatagramReachesAReceiverAtTheNetworkOrderAddress) {
    ASSERT_EQ(osTCPStartup(), RESULT_SUCCESS);
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose the receiver's port, which getsockname then reads back in
    // network order.
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &length);

    s32 sender = -1;
    // Family 2 and type 2 are Linux's AF_INET and SOCK_DGRAM.
    ASSERT_EQ(osTCPSocket(2, 2, &sender), RESULT_SUCCESS);
    EXPECT_GT(sender, 0);
    SockAddr local{0, 0, htonl(INADDR_LOOPBACK)};
    EXPECT_EQ(osTCPBind(sender, &local), RESULT_SUCCESS);
    // The port and the address go into SockAddr already in network order.
    SockAddr to{at.sin_port, 0, htonl(INADDR_LOOPBACK)};
    // The payload has a zero as its second byte. Five bytes arriving shows that the length
    // argument, not a string end, decides how much is sent.
    const char payload[] = "\x80\x00rtp";
    u32 sent = 0;
    EXPECT_EQ(osTCPSendTo(sender, payload, 5, 0, &to, &sent), RESULT_SUCCESS);
    EXPECT_EQ(sent, 5u);

    pollfd p{receiver, POLLIN, 0};
    // The test waits up to 10 seconds for the datagram.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char got[16];
    EXPECT_EQ(recv(receiver, got, sizeof got, 0), 5);
    EXPECT_EQ(memcmp(got, payload, 5), 0);
    close(receiver);
    EXPECT_EQ(osTCPClose(sender), RESULT_SUCCESS);
}

TEST(KestaSockets, OnlyIPv4DatagramSocketsAndOpenSockets) {
    s32 s = 0;
    struct Kind {
        u32 family;
        u32 type;
    };
    // Per Linux's numbering, these pairs are a Unix-domain datagram, an IPv4 stream, an IPv6
    // datagram and an IPv4 raw socket. All four are refused.
    for (Kind k : {Kind{1, 2}, Kind{2, 1}, Kind{10, 2}, Kind{2, 3}}) {
        EXPECT_EQ(osTCPSocket(k.family, k.type, &s), RESULT_INVALID_PARAMETER)
            << k.family << "/" << k.type;
    }
    SockAddr any{0, 0, 0};
    u32 sent = 0;
    // Handles -1 and 0 are refused, while a successful socket call above gave a handle greater
    // than 0.
    EXPECT_EQ(osTCPBind(-1, &any), KESTA_ERR_INVALID_HANDLE);
    EXPECT_EQ(osTCPSendTo(0, "x", 1, 0, &any, &sent), KESTA_ERR_INVALID_HANDLE);
    EXPECT_EQ(osTCPClose(-1), KESTA_ERR_INVALID_HANDLE);
}

TEST(KestaHost, NameAndLookUp) {
    char name[256];
    ASSERT_EQ(osTCPGetHostName(name, sizeof name), RESULT_SUCCESS);
    char expected[256];
    gethostname(expected, sizeof expected);
    EXPECT_STREQ(name, expected);
    // A one-byte buffer cannot hold the name together with its terminating zero.
    EXPECT_EQ(osTCPGetHostName(name, 1), RESULT_INVALID_PARAMETER) << "does not fit";

    OsHostEntry entry{};
    // A numeric address resolves to itself: type 2 (AF_INET), 4 bytes, 127.0.0.2.
    ASSERT_EQ(osGetHostByName("127.0.0.2", &entry), RESULT_SUCCESS);
    EXPECT_EQ(entry.addrType, 2);
    EXPECT_EQ(entry.addrLength, 4);
    const u8 loopback2[] = {127, 0, 0, 2};
    EXPECT_EQ(memcmp(entry.firstAddr, loopback2, 4), 0);
    ASSERT_EQ(osGetHostByName("localhost", &entry), RESULT_SUCCESS);
    EXPECT_EQ(entry.firstAddr[0], 127);
    // Names under ".invalid" are reserved, so they never resolve.
    EXPECT_NE(osGetHostByName("no-such-host.invalid", &entry), RESULT_SUCCESS);
    EXPECT_EQ(osGetHostByName(nullptr, &entry), RESULT_INVALID_PARAMETER);
}

}  // namespace
