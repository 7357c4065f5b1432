// Double-buffered song input: fills, end of file, 0xFF padding, failed reads and switches.
#include <cstring>

#include "player_fixture.h"
#include "song_input.h"

namespace playertest {
namespace {

// Test fixture for the double-buffered song input; every test drives channel 0 only, and `song`
// holds the bytes last opened so that buffer contents can be compared with slices of the file.
class SongInputTest : public PlayerTest {
protected:
    // Opens `bytes` as channel 0's song file with the fill size of the Mode; data bytes preset to
    // 0xAB so that what a fill writes shows.
    void openSong(const std::string& bytes, u32 bytesPerRead) {
        // The song is written through the fake file layer and then opened with osOpenFile; the
        // ASSERT ends the test at once if the open fails, so no fill ever runs on a closed handle.
        qxdouble::putFile(songPath("song.g7u"), bytes);
        ChannelRecord& r = rec(0);
        ASSERT_EQ(osOpenFile(songPath("song.g7u").c_str(), "rb", &channelOwn(0).songFile), 0u);
        r.bytesPerRead = bytesPerRead;
        for (InputBuffer& b : r.buffers) {
            // The whole data array is preset, not only the fill range, so a write past
            // bytesPerRead would show up as a byte other than 0xAB.
            std::memset(b.data, 0xAB, sizeof b.data);
        }
        song = bytes;
    }
    // openSong, then both buffers filled as at the start of a song.
    void openSongAndFillBoth(const std::string& bytes, u32 bytesPerRead) {
        openSong(bytes, bytesPerRead);
        // Buffer 0 is filled before buffer 1, so with a fill of 2400 buffer 0 gets bytes 0–2399
        // and buffer 1 gets bytes 2400–4799.
        inputReadBuffer(0, 0);
        inputReadBuffer(0, 1);
    }
    InputBuffer& buffer(u8 index) { return rec(0).buffers[index]; }
    std::string data(u8 index, u32 from, u32 length) {
        return std::string(reinterpret_cast<const char*>(buffer(index).data) + from, length);
    }
    std::string song;
};

// A fill that gets fewer bytes than bytesPerRead sets lastBuffer, and a full fill never does, even
// when the file ends exactly there: 2399 of 2400 gives length 2399 and lastBuffer 1, 2400 of 2400
// gives 2400 and 0, and an empty file gives 0 and 1.
TEST_F(SongInputTest, FillsBySize) {
    struct Row {
        u32 fileSize;
        u32 bytesPerRead;
        u32 firstLength;   // bytes of the first fill
        u32 firstLast;     // lastBuffer after it
    } rows[] = {
        {0, 2400, 0, 1},        {1, 2400, 1, 1},       {2399, 2400, 2399, 1},
        {2400, 2400, 2400, 0},  {2401, 2400, 2400, 0}, {3000, 3000, 3000, 0},
        {1000, 24000, 1000, 1}, {48000, 24000, 24000, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "file " << r.fileSize << " fill " << r.bytesPerRead);
        openSong(songBytes(r.fileSize, 3), r.bytesPerRead);
        // Only buffer 1 is filled, so each row also checks that a fill does not depend on the
        // other buffer having been filled first.
        inputReadBuffer(0, 1);
        InputBuffer& b = buffer(1);
        EXPECT_EQ(b.filled, 1);
        EXPECT_EQ(b.readPos, 0u);
        EXPECT_EQ(b.dataLength, r.firstLength);
        EXPECT_EQ(b.lastBuffer, r.firstLast);
        EXPECT_EQ(data(1, 0, r.firstLength), song.substr(0, r.firstLength));
        // the rest of the fill range is 0xFF; nothing beyond it is written
        EXPECT_EQ(data(1, r.firstLength, r.bytesPerRead - r.firstLength),
                  std::string(r.bytesPerRead - r.firstLength, '\xFF'));
        // When the fill size equals INPUT_BUFFER_BYTES there is no byte past the fill range, so
        // the 0xAB check would index outside the array.
        if (r.bytesPerRead < INPUT_BUFFER_BYTES) {
            EXPECT_EQ(static_cast<u8>(b.data[r.bytesPerRead]), 0xAB);
        }
        EXPECT_EQ(buffer(0).filled, 0);   // the other buffer is untouched
        // The handle is closed and reset so that the next row's openSong opens its own file on a
        // cleared handle.
        osCloseFile(channelOwn(0).songFile);
        channelOwn(0).songFile = OsFile{0, 0};
    }
}

// With 4800 bytes and fills of 2400, both fills are full and neither is marked last; the third
// fill reads 0 bytes, so it is all 0xFF padding and only that fill carries lastBuffer 1 and the
// EOF entry.
TEST_F(SongInputTest, WholeMultipleEndsWithAnEmptyFill) {
    openSongAndFillBoth(songBytes(4800, 1), 2400);
    EXPECT_EQ(buffer(1).lastBuffer, 0u);
    EXPECT_EQ(data(1, 0, 2400), song.substr(2400, 2400));
    inputReadBuffer(0, 0);
    EXPECT_EQ(buffer(0).dataLength, 0u);
    EXPECT_EQ(buffer(0).lastBuffer, 1u);
    EXPECT_EQ(buffer(0).filled, 1);
    EXPECT_EQ(data(0, 0, 2400), std::string(2400, '\xFF'));
    EXPECT_TRUE(qxdouble::logged("INFORMATION: Channel [0] EOF"));
}

TEST_F(SongInputTest, FailedReadLeavesTheBufferAsItWas) {
    openSong(songBytes(10000, 1), 2400);
    inputReadBuffer(0, 0);
    // readPos and filled are set by hand to values a fill would change, so the checks below show
    // that a failed read writes none of the bookkeeping fields.
    buffer(0).readPos = 480;
    buffer(0).filled = 0;
    // The fake osReadFile is set up to fail, so the next fill attempt runs into a read error.
    qxdouble::failOp("osReadFile", 31, 1);
    inputReadBuffer(0, 0);
    EXPECT_EQ(buffer(0).filled, 0);
    EXPECT_EQ(buffer(0).readPos, 480u);
    EXPECT_EQ(buffer(0).lastBuffer, 0u);
    EXPECT_TRUE(qxdouble::logged("Channel [0]: Error in reading the file at index 0"));
    // The file position is as the failed read left it: the next fill goes on from there.
    inputReadBuffer(0, 1);
    // The first fill left the file at 2400, and the failed read did not move it, so buffer 1 gets
    // bytes 2400–4799.
    EXPECT_EQ(data(1, 0, 2400), song.substr(2400, 2400));
}

TEST_F(SongInputTest, ToggleRefillsTheOldBuffer) {
    // With 6000 bytes, buffer 0 holds bytes 0–2399 and buffer 1 holds bytes 2400–4799, which
    // leaves 1200 bytes for the refill.
    openSongAndFillBoth(songBytes(6000, 2), 2400);
    rec(0).curBuffer = 0;
    // Switching from buffer 0 to buffer 1 refills buffer 0 with the remaining bytes 4800–5999;
    // that fill is short, so it is marked last and its second half is 0xFF.
    toggleReadBuffer(0);
    EXPECT_EQ(rec(0).curBuffer, 1);
    EXPECT_EQ(buffer(0).filled, 1);
    EXPECT_EQ(buffer(0).dataLength, 1200u);
    EXPECT_EQ(buffer(0).lastBuffer, 1u);
    EXPECT_EQ(data(0, 0, 1200), song.substr(4800, 1200));
    EXPECT_EQ(data(0, 1200, 1200), std::string(1200, '\xFF'));
}

TEST_F(SongInputTest, ToggleOntoTheLastBufferReadsNothing) {
    // With 3000 bytes, buffer 1 gets only 600 bytes and is the last buffer, so switching onto it
    // must not read again.
    openSongAndFillBoth(songBytes(3000, 2), 2400);
    ASSERT_EQ(buffer(1).lastBuffer, 1u);
    // The read count is taken before the switch, so the later equality proves the switch made no
    // osReadFile call at all.
    const size_t reads = qxdouble::countOf("osReadFile");
    toggleReadBuffer(0);
    EXPECT_EQ(rec(0).curBuffer, 1);
    EXPECT_EQ(buffer(0).filled, 0);
    EXPECT_EQ(qxdouble::countOf("osReadFile"), reads);
}

TEST_F(SongInputTest, FailedRefillOnToggleLeavesTheOldBufferEmpty) {
    openSongAndFillBoth(songBytes(9600, 2), 2400);
    // readPos at 2400 marks buffer 0 as fully consumed; after the failed refill it must stay that
    // way, with filled 0 and lastBuffer 0, rather than show half-written state.
    buffer(0).readPos = 2400;
    qxdouble::failOp("osReadFile", 31, 1);
    toggleReadBuffer(0);
    EXPECT_EQ(buffer(0).filled, 0);
    EXPECT_EQ(buffer(0).readPos, 2400u);
    EXPECT_EQ(buffer(0).lastBuffer, 0u);
}

TEST_F(SongInputTest, InitClearsTheFieldsOnly) {
    openSongAndFillBoth(songBytes(4800, 2), 2400);
    rec(0).curBuffer = 1;
    // Init resets the four bookkeeping fields of both buffers but keeps curBuffer and the buffer
    // bytes; the data check relies on buffer 0 still holding bytes 0–2399 of the song.
    inputBufferInit(0);
    for (u8 i = 0; i < 2; i++) {
        EXPECT_EQ(buffer(i).filled, 0);
        EXPECT_EQ(buffer(i).dataLength, 0u);
        EXPECT_EQ(buffer(i).readPos, 0u);
        EXPECT_EQ(buffer(i).lastBuffer, 0u);
    }
    EXPECT_EQ(rec(0).curBuffer, 1);
    EXPECT_EQ(data(0, 0, 2400), song.substr(0, 2400));
}

TEST_F(SongInputTest, ChannelsAbove2AreIgnored) {
    // Channel 3, buffer index 2 and channel 7 are each outside the accepted range, and the zero
    // read count shows that none of the calls reached the file.
    inputBufferInit(3);
    inputReadBuffer(3, 0);
    inputReadBuffer(0, 2);
    toggleReadBuffer(7);
    EXPECT_EQ(qxdouble::countOf("osReadFile"), 0u);
}

}  // namespace
}  // namespace playertest
