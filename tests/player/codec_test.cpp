// Codec table, codec-specific song paths, fill sizes and the song path check.
#include <cstring>

#include "codec.h"
#include "player_fixture.h"

namespace playertest {
namespace {

// Each row gives a source, a mode, the expected result and the expected destination. Text after
// the last dot gets the mode's extension (0 g723, 1 g729, 2 g7u, 4 g722), and modes 3 and 200 copy
// the source unchanged. A name with no dot, or with a dot only at its start, returns 13. A dot in
// a directory also counts, so "old.set/hold" becomes "old.g7u".
TEST(GenerateFullpath, Cases) {
    struct Row {
        const char* source;
        u8 mode;
        u32 result;
        const char* dest;
    } rows[] = {
        {"/var/qx/QovAmp/AudioData/hold.wav", 1, 0, "/var/qx/QovAmp/AudioData/hold.g729"},
        {"/var/qx/QovAmp/AudioData/hold.g7u", 2, 0, "/var/qx/QovAmp/AudioData/hold.g7u"},
        {"/var/qx/QovAmp/AudioData/hold.", 4, 0, "/var/qx/QovAmp/AudioData/hold.g722"},
        {"/var/qx/QovAmp/AudioData/hold.wav", 0, 0, "/var/qx/QovAmp/AudioData/hold.g723"},
        {"/var/qx/QovAmp/AudioData/hold", 2, 13, "/var/qx/QovAmp/AudioData/hold"},
        {"/var/qx/QovAmp/AudioData/old.set/hold", 2, 0, "/var/qx/QovAmp/AudioData/old.g7u"},
        {".hold", 2, 13, ".hold"},
        {"", 2, 13, ""},
        {"a.b", 3, 0, "a.b"},
        {"a.b", 200, 0, "a.b"},
        {"x.", 1, 0, "x.g729"},
    };
    for (const Row& r : rows) {
        char dest[256];
        // Filling with 'Z' makes the string check fail unless the function writes its own
        // terminator.
        std::memset(dest, 'Z', sizeof dest);
        EXPECT_EQ(GenerateFullpath(r.source, dest, r.mode, sizeof dest), r.result) << r.source;
        EXPECT_STREQ(dest, r.dest) << r.source << " mode " << int(r.mode);
    }
}

// An 8-byte destination keeps at most 7 characters, so "abcd.g729" is cut to "abcd.g7". The dot is
// sought in the cut copy, so "abcdefghij.w" gives "abcdefg" and 13.
TEST(GenerateFullpath, ResultIsCutToTheDestination) {
    char dest[8];
    EXPECT_EQ(GenerateFullpath("ab.wav", dest, 1, sizeof dest), 0u);
    EXPECT_STREQ(dest, "ab.g729");
    EXPECT_EQ(GenerateFullpath("abcd.wav", dest, 1, sizeof dest), 0u);
    EXPECT_STREQ(dest, "abcd.g7");
    EXPECT_EQ(GenerateFullpath("abcdefghij.w", dest, 1, sizeof dest), 13u);   // copy holds no dot
    EXPECT_STREQ(dest, "abcdefg");
}

// A null source, a null destination or a zero size each give 13, and a null source leaves the
// destination as it was.
TEST(GenerateFullpath, MissingArgumentsGive13) {
    char dest[16] = "unchanged";
    EXPECT_EQ(GenerateFullpath(nullptr, dest, 2, sizeof dest), 13u);
    EXPECT_STREQ(dest, "unchanged");
    EXPECT_EQ(GenerateFullpath("a.b", nullptr, 2, 16), 13u);
    EXPECT_EQ(GenerateFullpath("a.b", dest, 2, 0), 13u);
}

// Each codec row sets the payload type, packet size, fpp and read size. The read size is 100
// packets, for example mode 1 gives 100 × 30 = 3000.
TEST(RefreshSessionData, RowsOfTheCodecTable) {
    struct Row {
        u8 mode;
        u8 payloadType;
        u16 bytesPerPacket;
        u8 fpp;
        u32 bytesPerRead;
    } rows[] = {{0, 4, 24, 1, 2400}, {1, 18, 30, 3, 3000}, {2, 0, 240, 3, 24000},
                {4, 9, 240, 3, 24000}};
    for (const Row& r : rows) {
        ChannelRecord rec{};
        rec.codec = r.mode;
        rec.fpp = 7;   // the registry's "Fpp" does not count
        RefreshSessionData(&rec);
        EXPECT_EQ(rec.payloadType, r.payloadType) << "mode " << int(r.mode);
        EXPECT_EQ(rec.bytesPerPacket, r.bytesPerPacket) << "mode " << int(r.mode);
        EXPECT_EQ(rec.fpp, r.fpp) << "mode " << int(r.mode);
        EXPECT_EQ(rec.bytesPerRead, r.bytesPerRead) << "mode " << int(r.mode);
        EXPECT_EQ(GetBytesPerRead(r.mode), r.bytesPerRead);
        EXPECT_EQ(rec.bytesPerRead, 100u * rec.bytesPerPacket);
    }
}

// Modes 3, 5 and 255 have no row, so the record keeps every field, the lookup gives null and the
// read size is 0. A null record is also accepted.
TEST(RefreshSessionData, ModeWithoutRowChangesNothing) {
    for (u8 mode : {3, 5, 255}) {
        ChannelRecord rec{};
        rec.codec = mode;
        rec.payloadType = 11;
        rec.bytesPerPacket = 22;
        rec.fpp = 33;
        rec.bytesPerRead = 44;
        RefreshSessionData(&rec);
        EXPECT_EQ(rec.payloadType, 11);
        EXPECT_EQ(rec.bytesPerPacket, 22);
        EXPECT_EQ(rec.fpp, 33);
        EXPECT_EQ(rec.bytesPerRead, 44u);
        EXPECT_EQ(CodecLookup(mode), nullptr);
        EXPECT_EQ(GetBytesPerRead(mode), 0u);
    }
    RefreshSessionData(nullptr);
}

// The offset is multiplied by the read size of mode `to` and then divided by that of mode `from`.
// For example, 3000 from mode 4 to mode 1 is 3000 × 3000 / 24000 = 375. A mode without a row
// leaves the offset unchanged.
TEST(SetPlayOffset, RescalesBetweenFillSizes) {
    struct Row {
        u32 offset;
        u8 to;
        u8 from;
        u32 result;
    } rows[] = {
        {24000, 0, 2, 2400},  {2400, 2, 0, 24000}, {3000, 1, 4, 375},
        {100, 3, 2, 100},     {100, 2, 3, 100},
        {0x10000000, 2, 0, static_cast<u32>(0x10000000u * 24000u) / 2400u},   // wraps at 32 bits
    };
    for (const Row& r : rows) {
        u32 offset = r.offset;
        SetPlayOffset(&offset, r.to, r.from);
        EXPECT_EQ(offset, r.result) << r.offset << " " << int(r.to) << " " << int(r.from);
    }
    // A null offset pointer is accepted.
    SetPlayOffset(nullptr, 2, 0);
}

// A path passes only under "/var/qx/QovAmp/AudioData/" with a non-empty name. A ".." component or
// an empty one ("//") fails, while "." components and dots inside a name pass. "AudioDataX" fails,
// because the prefix must end at its slash.
TEST(SongPathIsSafe, OnlyNamesInsideTheAudioDirectory) {
    struct Row {
        const char* path;
        bool safe;
    } rows[] = {
        {"/var/qx/QovAmp/AudioData/hold.g7u", true},
        {"/var/qx/QovAmp/AudioData/sub/hold.g7u", true},
        {"/var/qx/QovAmp/AudioData/..hold", true},
        {"/var/qx/QovAmp/AudioData/a..b/c", true},
        {"/var/qx/QovAmp/AudioData/./hold", true},
        {"/var/qx/QovAmp/AudioData//etc/passwd", false},
        {"/var/qx/QovAmp/AudioData/../../../etc/passwd", false},
        {"/var/qx/QovAmp/AudioData/sub/../hold", false},
        {"/var/qx/QovAmp/AudioData/sub/..", false},
        {"/var/qx/QovAmp/AudioData/..", false},
        {"/var/qx/QovAmp/AudioData/", false},
        {"/var/qx/QovAmp/AudioDataX/hold", false},
        {"/etc/passwd", false},
        {"", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(SongPathIsSafe(r.path), r.safe) << r.path;
    }
    // A null path is rejected.
    EXPECT_FALSE(SongPathIsSafe(nullptr));
}

}  // namespace
}  // namespace playertest
