// Fixture of the player's unit tests: a shared block in memory, the platform doubles reset, the
// service's log module registered and the three channel records as start-up leaves them.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "channel.h"
#include "log.h"
#include "platform_double.h"
#include "qovampapi.h"
#include "state_machine.h"
#include "tick.h"

namespace playertest {

extern const std::string AUDIO_DIR;   // "/var/qx/QovAmp/AudioData"

// Registry key of a channel's values.
std::string channelKey(u8 channel);
// Path of a song file in the audio directory.
std::string songPath(const std::string& name);
// `length` bytes of a pattern that differs from song to song and never holds 0xFF.
std::string songBytes(u32 length, u8 seed);
// A playlist file text with one entry a line ("title" "name", line feed).
std::string playlistOf(const std::vector<std::string>& names);

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    ChannelRecord& rec(u8 channel) { return block->channels[channel]; }

    // Registry values of a channel: "start" and "Mode" (no "Mode" when mode is negative).
    void setChannel(u8 channel, u32 start, int mode = -1);
    void putPlaylist(u8 channel, const std::string& text);
    // Puts the songs (name, bytes) and a playlist of them for the channel.
    void putSongs(u8 channel, const std::vector<std::pair<std::string, std::string>>& songs);
    // Registry start 1 with the Mode, the songs, then the start-up enable: the channel plays.
    void startChannel(u8 channel, int mode,
                      const std::vector<std::pair<std::string, std::string>>& songs);
    void send(u32 message, u8 channel) { MessageHandler(message, channel, 0); }
    void post(u8 channel, u8 action) { rec(channel).action = action; }
    void tick() { MultiMediaTimeRequest(0, 0); }

    // Log texts since the last clearLog, in order.
    std::vector<std::string> texts() const { return qxdouble::logTexts(); }
    size_t countText(const std::string& text) const;
    // Datagrams sent from the socket bound to the channel's source port, in order.
    std::vector<std::vector<u8>> packetsOf(u8 channel) const;

    std::unique_ptr<SharedBlock> block;
};

}  // namespace playertest
