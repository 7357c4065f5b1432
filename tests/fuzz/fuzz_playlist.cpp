// Playlist reader: any bytes as a channel's tracksNN.cfg, read through the platform doubles. The
// reader must not fault, must store no more entries than it counted, and every stored path must be
// terminated inside its field and lie in the audio directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "channel.h"
#include "log.h"
#include "platform_double.h"
#include "playlist.h"
#include "qovampapi.h"

namespace {

using qxfuzz::Require;

const std::string PLAYLIST_PATH = QOVAMP_AUDIO_DIR "/tracks00.cfg";
const std::string PATH_PREFIX = QOVAMP_AUDIO_DIR "/";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qxdouble::reset();
    auto block = std::make_unique<SharedBlock>();
    globalShared = block.get();
    logLevel = 15;
    u32 handle = 0;
    QxuDiagRegisterModule("QovAmp.exe", "QovAmp", "QovAmp", "QovAmp.log", &handle);
    hQxuDiagHandle = handle;
    channelRecordInit(0);
    const std::string text(reinterpret_cast<const char*>(data), size);
    qxdouble::putFile(PLAYLIST_PATH, text);

    size_t quotes = 0;
    for (char c : text) {
        quotes += c == '"';
    }
    ChannelRecord& rec = block->channels[0];
    const u32 result = ReadSongsFile(0);
    if (result == 0) {
        Require(rec.configState == CONFIG_LOADED);
        Require(rec.songCount <= quotes / 4);
        for (u16 i = 0; i < rec.songCount; i++) {
            const PlaylistEntry& entry = rec.playlist[i];
            const void* end = std::memchr(entry.path, '\0', PLAYLIST_PATH_LEN);
            Require(end != nullptr);
            // An entry cut short by the end of the file holds no path at all.
            Require(entry.path[0] == '\0' ||
                    std::strncmp(entry.path, PATH_PREFIX.c_str(), PATH_PREFIX.size()) == 0);
        }
    } else {
        Require(rec.playlist == nullptr && rec.songCount == 0);
    }
    Require(rec.playlist == channelOwn(0).playlist && rec.songCount == channelOwn(0).songCount);
    std::free(channelOwn(0).playlist);
    channelOwn(0).playlist = nullptr;
    globalShared = nullptr;
    return 0;
}
