// Player unit-test fixture.
#include "player_fixture.h"

#include <cstdio>

#include "qxbytes.h"

namespace playertest {

// Built from the QOVAMP_AUDIO_DIR macro. songPath, and every path the playlist tests expect, start
// with it.
const std::string AUDIO_DIR = QOVAMP_AUDIO_DIR;

// "%2.2d" pads the channel to two digits, so channel 1 gives the key ending in "\\01", as the
// playlist name "tracks01.cfg" does.
std::string channelKey(u8 channel) {
    char key[64];
    std::snprintf(key, sizeof key, "Services\\QovAmp\\Parameters\\%2.2d", channel);
    return key;
}

std::string songPath(const std::string& name) { return AUDIO_DIR + "/" + name; }

// The modulo by 0xFE keeps every byte between 0 and 0xFD, so no byte is 0xFF. The seed term shifts
// the pattern so that songs with different seeds differ, and i / 251 keeps the sequence from
// repeating with a short period.
std::string songBytes(u32 length, u8 seed) {
    std::string out(length, '\0');
    for (u32 i = 0; i < length; i++) {
        out[i] = static_cast<char>((i * 7 + seed * 31 + i / 251) % 0xFE);
    }
    return out;
}

std::string playlistOf(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        // For "a.g7u" this appends the line "a.g7u title" "a.g7u" followed by a line feed: two
        // quoted strings, four quotes per entry.
        out += "\"" + n + " title\" \"" + n + "\"\n";
    }
    return out;
}

// The doubles are reset before anything is registered or recorded. globalShared points the code
// under test at this fixture's block, which must exist before channelRecordInit writes the three
// records.
void PlayerTest::SetUp() {
    qxdouble::reset();
    block = std::make_unique<SharedBlock>();
    globalShared = block.get();
    qovamp_ReadMyIpAddress();   // the double's host, 192.168.1.10, as the service learns it
    // 15 lets every level through, so tests see every text unless they lower it.
    logLevel = 15;
    ShutdownCondition = EXIT_INITIAL;
    u32 handle = 0;
    QxuDiagRegisterModule("QovAmp.exe", "QovAmp", "QovAmp", "QovAmp.log", &handle);
    hQxuDiagHandle = handle;
    for (u8 ch = 0; ch < QOVAMP_MAX_CHANNELS; ch++) {
        channelRecordInit(ch);
    }
}

// Channels are disabled while globalShared still points at the block. Only then is the pointer
// cleared and the level set back to 2.
void PlayerTest::TearDown() {
    for (u8 ch = 0; ch < QOVAMP_MAX_CHANNELS; ch++) {
        cmdDisableChannel(ch);
    }
    globalShared = nullptr;
    logLevel = 2;
}

void PlayerTest::setChannel(u8 channel, u32 start, int mode) {
    qxdouble::setRegInt(channelKey(channel), "start", start);
    if (mode >= 0) {
        qxdouble::setRegInt(channelKey(channel), "Mode", static_cast<u32>(mode));
    }
}

void PlayerTest::putPlaylist(u8 channel, const std::string& text) {
    char name[32];
    std::snprintf(name, sizeof name, "tracks%2.2d.cfg", channel);
    qxdouble::putFile(songPath(name), text);
}

void PlayerTest::putSongs(u8 channel,
                          const std::vector<std::pair<std::string, std::string>>& songs) {
    std::vector<std::string> names;
    for (const auto& s : songs) {
        qxdouble::putFile(songPath(s.first), s.second);
        names.push_back(s.first);
    }
    putPlaylist(channel, playlistOf(names));
}

void PlayerTest::startChannel(u8 channel, int mode,
                              const std::vector<std::pair<std::string, std::string>>& songs) {
    setChannel(channel, 1, mode);
    putSongs(channel, songs);
    send(MSG_ENABLE, channel);
}

size_t PlayerTest::countText(const std::string& text) const {
    size_t n = 0;
    for (const std::string& t : texts()) {
        n += t == text;
    }
    return n;
}

std::vector<std::vector<u8>> PlayerTest::packetsOf(u8 channel) const {
    // Channel n sends from port 2218 + 4n, so channel 2 uses 2226. The recorded source port is in
    // network order, hence the conversion before comparing.
    const u16 port = static_cast<u16>(2218 + 4 * channel);
    std::vector<std::vector<u8>> out;
    for (const qxdouble::Datagram& d : qxdouble::datagrams()) {
        if (NetToHost16(d.from.port) == port) {
            out.push_back(d.data);
        }
    }
    return out;
}

}  // namespace playertest
