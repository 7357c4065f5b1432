// Playlist reader: the grammar of the two passes, titles and paths, malformed and missing files.
#include <cstring>

#include "player_fixture.h"
#include "playlist.h"

namespace playertest {
namespace {

class PlaylistTest : public PlayerTest {
protected:
    std::string title(u16 index) {
        return std::string(rec(0).playlist[index].title, PLAYLIST_TITLE_LEN);
    }
    std::string path(u16 index) { return rec(0).playlist[index].path; }
    static std::string padded(const std::string& t) {
        return t + std::string(PLAYLIST_TITLE_LEN - t.size(), ' ');
    }
    // What a malformed playlist file leaves: no songs and no playlist, exit code 1 for the
    // shutdown, no file open, and its entries since the log was last cleared.
    void expectMalformed();
};

const std::string MALFORMED =
    "Sonvey Error: Integrated MOH player -malformed songs.cfg file. Unable to proceed, service "
    "shutting down.";

void PlaylistTest::expectMalformed() {
    EXPECT_EQ(rec(0).songCount, 0);
    EXPECT_EQ(rec(0).playlist, nullptr);
    EXPECT_EQ(ShutdownCondition.load(), 1u);
    EXPECT_TRUE(qxdouble::openFiles().empty());
    const std::vector<std::string> want = {"DEBUG: attempt to read songs config file:",
                                           "Malformed songs.cfg file at:",
                                           AUDIO_DIR + "/tracks00.cfg", MALFORMED};
    EXPECT_EQ(texts(), want);
}

TEST_F(PlaylistTest, Grammar) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> entries;   // title, file name
    } rows[] = {
        {"line feeds", "\"One\" \"one.g7u\"\n\"Two\" \"two.g7u\"\n",
         {{"One", "one.g7u"}, {"Two", "two.g7u"}}},
        {"carriage return and line feed", "\"One\" \"one.g7u\"\r\n\"Two\" \"two.g7u\"\r\n",
         {{"One", "one.g7u"}, {"Two", "two.g7u"}}},
        {"split over two lines", "\"One\"\r\n   \"one.g7u\"\n", {{"One", "one.g7u"}}},
        {"anything between strings", "junk \"One\" ; , \"one.g7u\" junk\n", {{"One", "one.g7u"}}},
        {"slashes and line ends kept in strings", "\"a/b\" \"dir/x\ny.g7u\"",
         {{"a/b", "dir/x\ny.g7u"}}},
        {"title of 30 keeps 24", "\"abcdefghijklmnopqrstuvwxyz1234\" \"s\"",
         {{"abcdefghijklmnopqrstuvwx", "s"}}},
        {"empty strings", "\"\" \"\"", {{"", ""}}},
        // a quote after a "/" is not counted, so this counts 4; the storing pass sees 5 and stops
        // at the counted entry
        {"quote after a slash", "\"A/\" \"a\" \"b", {{"A/", "a"}}},
        // a carriage return makes the storing pass skip the quote after it: the second entry is
        // read from the next quote on: its title is the blank, "two" lies between its strings, and
        // the file ends inside its empty file name
        {"carriage return then quote", "\"One\" \"one\"\r\"Two\" \"two\"",
         {{"One", "one"}, {" ", ""}}},
        {"file ends inside the file name", "\"One\" \"on", {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        cmdDisableChannel(0);
        rec(0).songCount = 0;
        putPlaylist(0, r.text);
        const u32 result = ReadSongsFile(0);
        if (std::string(r.name) == "file ends inside the file name") {
            EXPECT_EQ(result, 1u);   // 3 quotes
            continue;
        }
        EXPECT_EQ(result, 0u);
        ASSERT_EQ(rec(0).songCount, r.entries.size());
        EXPECT_EQ(rec(0).configState, CONFIG_LOADED);
        for (size_t i = 0; i < r.entries.size(); i++) {
            EXPECT_EQ(title(i), padded(r.entries[i].first));
            EXPECT_EQ(path(i), songPath(r.entries[i].second));
        }
    }
}

TEST_F(PlaylistTest, ShortTitleIsBlankPaddedWithoutTerminator) {
    putPlaylist(0, "\"abc\" \"x\"");
    ReadSongsFile(0);
    ASSERT_EQ(rec(0).songCount, 1);
    EXPECT_EQ(title(0), "abc" + std::string(21, ' '));
}

TEST_F(PlaylistTest, LongFileNameIsCutAt255Characters) {
    const std::string name(240, 'n');
    putPlaylist(0, "\"Long\" \"" + name + "\"\n\"Next\" \"next.g7u\"\n");
    ReadSongsFile(0);
    ASSERT_EQ(rec(0).songCount, 2);
    EXPECT_EQ(path(0).size(), 255u);
    EXPECT_EQ(path(0), AUDIO_DIR + "/" + name.substr(0, 230));
    EXPECT_EQ(path(1), songPath("next.g7u"));
    EXPECT_EQ(title(1), padded("Next"));
}

TEST_F(PlaylistTest, EmptyOrQuotelessFileLoadsAnEmptyPlaylist) {
    for (const char* text : {"", "no quotes at all\r\n", "a/\"b/\""}) {
        cmdDisableChannel(0);
        rec(0).songCount = 9;
        rec(0).configState = CONFIG_NONE;
        putPlaylist(0, text);
        EXPECT_EQ(ReadSongsFile(0), 0u) << text;
        EXPECT_EQ(rec(0).songCount, 0) << text;
        EXPECT_EQ(rec(0).configState, CONFIG_LOADED) << text;
    }
    EXPECT_EQ(ShutdownCondition.load(), 666u);
}

TEST_F(PlaylistTest, MalformedCounts) {
    struct Row {
        const char* name;
        std::string text;
    } rows[] = {
        {"stray third string", "\"One\" \"one\"\n\"stray\"\n"},
        {"title ending with a slash", "\"One/\" \"one\"\n"},
        {"single quote", "\""},
        // 65536 quotes: a multiple of 4 that the 16-bit counters would wrap to 0
        {"quotes beyond 16 bits", std::string(65536, '"')},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        qxdouble::clearLog();
        ShutdownCondition = EXIT_INITIAL;
        rec(0).state = STATE_ENABLE_PENDING;
        rec(0).configState = CONFIG_NONE;
        rec(0).songCount = 5;
        putPlaylist(0, r.text);
        EXPECT_EQ(ReadSongsFile(0), 1u);
        expectMalformed();
        EXPECT_EQ(rec(0).state, STATE_ENABLE_PENDING);
        EXPECT_EQ(rec(0).configState, CONFIG_NONE);
        const qxdouble::LogEntry fatal = qxdouble::logEntries().back();
        EXPECT_EQ(fatal.type, 7);
        EXPECT_EQ(fatal.category, 1);
        EXPECT_EQ(fatal.eventId, 771u);
    }
}

TEST_F(PlaylistTest, LargestCountStillLoads) {
    std::string text;
    for (int i = 0; i < 16383; i++) {
        text += "\"\"\"\"";
    }
    putPlaylist(0, text);
    EXPECT_EQ(ReadSongsFile(0), 0u);
    EXPECT_EQ(rec(0).songCount, 16383);
}

TEST_F(PlaylistTest, EntriesNotStoredAreNotCounted) {
    // Counted: 8 quotes, 2 entries. The storing pass skips the four quotes that follow carriage
    // returns and stores only the one entry after them.
    putPlaylist(0, "\r\"\r\"\r\"\r\"\"Only\" \"only.g7u\"");
    EXPECT_EQ(ReadSongsFile(0), 0u);
    ASSERT_EQ(rec(0).songCount, 1);
    EXPECT_EQ(path(0), songPath("only.g7u"));
    EXPECT_EQ(rec(0).configState, CONFIG_LOADED);
}

TEST_F(PlaylistTest, MissingFileDisablesTheChannel) {
    logLevel = 2;
    rec(1).state = STATE_ENABLE_PENDING;
    rec(1).songCount = 4;
    EXPECT_EQ(ReadSongsFile(1), PLAYLIST_NOT_FOUND);
    EXPECT_EQ(rec(1).state, STATE_DISABLED);
    EXPECT_EQ(rec(1).songCount, 4);
    EXPECT_EQ(rec(1).playlist, nullptr);
    const std::vector<std::string> want = {"Error: could not find songs config file:",
                                           AUDIO_DIR + "/tracks01.cfg"};
    EXPECT_EQ(texts(), want);
    EXPECT_EQ(ShutdownCondition.load(), 666u);
}

// A playlist that opens but cannot be read (a folder in its place, an I/O error) is treated as one
// that is not there, never as an empty or shortened playlist.
TEST_F(PlaylistTest, UnreadableFileDisablesTheChannel) {
    struct Case {
        const char* failingOp;   // fails from the first call on
        const char* where;
    } cases[] = {
        {"osReadFile", "counting pass"},
        {"osSeekFile", "rewind before the storing pass"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        qxdouble::clearLog();
        logLevel = 2;
        rec(1).state = STATE_ENABLE_PENDING;
        rec(1).playlist = nullptr;
        putPlaylist(1, "\"a\" \"a.g7u\" \"b\" \"b.g7u\"");
        qxdouble::failOp(c.failingOp, KESTA_ERR_GENERAL);
        EXPECT_EQ(ReadSongsFile(1), PLAYLIST_NOT_FOUND);
        qxdouble::clearFailures();
        EXPECT_EQ(rec(1).state, STATE_DISABLED);
        EXPECT_EQ(rec(1).playlist, nullptr);
        EXPECT_NE(rec(1).configState, CONFIG_LOADED);
        const std::vector<std::string> want = {"Error: could not find songs config file:",
                                               AUDIO_DIR + "/tracks01.cfg"};
        EXPECT_EQ(texts(), want);
        EXPECT_TRUE(qxdouble::openFiles().empty());
    }
}

TEST_F(PlaylistTest, DataPathIsTheSlashDirectory) {
    std::strcpy(block->dataPath, "\\var\\qx\\QovAmp\\AudioData");
    putPlaylist(2, "\"t\" \"s.g7u\"");
    ReadSongsFile(2);
    EXPECT_STREQ(block->dataPath, "/var/qx/QovAmp/AudioData");
    EXPECT_EQ(std::string(rec(2).playlist[0].path), songPath("s.g7u"));
}

// The largest playlist the reader keeps whole: 16,383 entries (65,532 double quotes, the most the
// 16-bit counters hold), each a title of 24 characters and a file name of 230 (the most of a name
// that fits the 255 characters of a path), in quotes, a blank between them and CR LF after them.
std::string largestPlaylist() {
    std::string text;
    text.reserve(PLAYLIST_MAX_BYTES);
    for (u32 i = 0; i < PLAYLIST_MAX_ENTRIES; i++) {
        std::string name = std::to_string(i);
        name += std::string(230 - name.size(), 'n');
        text += "\"" + std::string(PLAYLIST_TITLE_LEN, 't') + "\" \"" + name + "\"\r\n";
    }
    return text;
}

TEST_F(PlaylistTest, LargestPlaylistLoadsWhole) {
    const std::string text = largestPlaylist();
    ASSERT_EQ(text.size(), size_t{PLAYLIST_MAX_BYTES});
    putPlaylist(0, text);
    EXPECT_EQ(ReadSongsFile(0), 0u);
    ASSERT_EQ(rec(0).songCount, PLAYLIST_MAX_ENTRIES);
    EXPECT_EQ(path(0), songPath("0" + std::string(229, 'n')));
    EXPECT_EQ(path(16382), songPath("16382" + std::string(225, 'n')));
    EXPECT_EQ(path(16382).size(), PLAYLIST_PATH_LEN - 1u);
    EXPECT_EQ(title(16382), std::string(PLAYLIST_TITLE_LEN, 't'));
}

// A file larger than the largest playlist (a song saved under a playlist's name, say) is refused
// as malformed from its size, without a byte of it being read: reading it through would hold the
// tick up for as long as the file is big. When its size cannot be asked, the reading stops one
// byte beyond the largest playlist.
TEST_F(PlaylistTest, FileLargerThanTheLargestPlaylistIsMalformedUnread) {
    struct Row {
        const char* name;
        bool sizeKnown;
        size_t readsAtMost;
    } rows[] = {
        {"size known", true, 0},
        {"size unknown", false, PLAYLIST_MAX_BYTES / PLAYLIST_READ_BLOCK + 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        qxdouble::clearLog();
        qxdouble::clearCalls();
        ShutdownCondition = EXIT_INITIAL;
        // One valid entry, then blanks: the quote count alone would load it.
        std::string text = "\"One\" \"one.g7u\"";
        text += std::string(PLAYLIST_MAX_BYTES + 1 - text.size(), ' ');
        putPlaylist(0, text);
        if (!r.sizeKnown) {
            qxdouble::failOp("osQueryFileSize", KESTA_ERR_GENERAL);
        }
        EXPECT_EQ(ReadSongsFile(0), 1u);
        qxdouble::clearFailures();
        EXPECT_LE(qxdouble::countOf("osReadFile"), r.readsAtMost);
        expectMalformed();
    }
}

// The file is read in blocks, not a byte per call: a read call costs as much as a block of bytes.
TEST_F(PlaylistTest, ReadsInBlocks) {
    std::string text;
    for (int i = 0; i < 3000; i++) {
        text += "\"Song " + std::to_string(i) + "\" \"song" + std::to_string(i) + ".g7u\"\r\n";
    }
    putPlaylist(0, text);
    ReadSongsFile(0);
    EXPECT_EQ(rec(0).songCount, 3000);
    const std::vector<qxdouble::Call> reads = qxdouble::callsOf("osReadFile");
    for (const qxdouble::Call& c : reads) {
        EXPECT_EQ(c.args.substr(c.args.find(',')),
                  "," + std::to_string(PLAYLIST_READ_BLOCK) + ",10");
    }
    // each pass reads the file through, and once more to find its end
    EXPECT_LE(reads.size(), 2 * (text.size() / PLAYLIST_READ_BLOCK + 2));
    EXPECT_EQ(qxdouble::callsOf("osOpenFile")[0].args, AUDIO_DIR + "/tracks00.cfg,r");
}

}  // namespace
}  // namespace playertest
