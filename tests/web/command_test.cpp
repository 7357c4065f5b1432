// ParseCommand's word tests and statuses, the handlers' refusals and the usage text.
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "golden.h"
#include "capture.h"
#include "zekcommand.h"
#include "zekoutput.h"
#include "zekstatus.h"

namespace {

// Runs ParseCommand with the words given; the handlers' stream and standard output are captured.
class ParseCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        stream_ = tmpfile();
        // Handlers write their messages to pOutputStream, so pointing it at a temporary file lets
        // each case read them back.
        pOutputStream = stream_;
        bCGIApp = 0;
    }
    void TearDown() override
    {
        // Put back to stderr so a later test does not write into the closed file.
        pOutputStream = stderr;
        bCGIApp = 0;
        fclose(stream_);
    }
    // words is taken by value so the pointers from data() stay valid through the call; argv ends
    // with a null pointer, which the count given to ParseCommand leaves out.
    int Run(std::vector<std::string> words)
    {
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        // Emptying the stream first leaves in stream only what this call writes.
        rewind(stream_);
        if (ftruncate(fileno(stream_), 0) != 0) {
            ADD_FAILURE() << "cannot empty the stream";
        }
        StdoutCapture capture;
        // The first word is the archive name, as every case passes it, so a full command is three
        // words.
        const int rc = ParseCommand(static_cast<int>(words.size()), argv.data());
        stdout_ = capture.Finish();
        stream = ReadStream(stream_);
        return rc;
    }
    std::string Usage()
    {
        rewind(stream_);
        if (ftruncate(fileno(stream_), 0) != 0) {
            ADD_FAILURE() << "cannot empty the stream";
        }
        // Only PrintUsage's own text lands in the emptied stream, giving the reference that the
        // usage cases compare against.
        PrintUsage();
        return ReadStream(stream_);
    }

    FILE* stream_ = nullptr;
    std::string stream;    // what went to pOutputStream
    std::string stdout_;   // what went to standard output
    // Relative names such as missing.tar and the 99-character file resolve inside this scratch
    // working directory.
    ScratchDir scratch_;
};

TEST_F(ParseCommandTest, OperationAndObjectWordsIgnoreLetterCase)
{
    const char* const missing =
        " <p> Zeksupport Error : Archive \"missing.tar\" cannot be opened: No such file or directory";
    const struct {
        const char* operation;
        const char* object;
        int rc;
        const char* text;
    } cases[] = {
        {"export", "Other", ZEK_FAILURE, "\n Operation Not Supported"},
        {"Export", "other", ZEK_FAILURE, "\n Operation Not Supported"},
        {"EXPORT", "Sonveyx", ZEK_FAILURE, "\n Operation Not Supported"},
        {"import", "Other", ZEK_NO_SUCH_IMPORT, "\n No Such Import Operation "},
        {"iMpOrT", "", ZEK_NO_SUCH_IMPORT, "\n No Such Import Operation "},
        // "Sonvey" in any case selects the player's data: an import of a missing archive is 3,
        // with why and without running anything.
        {"IMPORT", "sonvey", ZEK_ARCHIVE_FAILED, missing},
        {"import", "SONVEY", ZEK_ARCHIVE_FAILED, missing},
    };
    // Every case uses the same missing archive, so the Sonvey imports fail on opening it before
    // anything runs.
    for (const auto& c : cases) {
        EXPECT_EQ(Run({"missing.tar", c.operation, c.object}), c.rc) << c.operation << " " << c.object;
        EXPECT_EQ(stream, c.text) << c.operation << " " << c.object;
        EXPECT_EQ(stdout_, "") << "no echo outside web mode";
    }
}

TEST_F(ParseCommandTest, OtherWordsOrCountsDrawTheUsage)
{
    // Taken before the cases, so each refused word list must write exactly this text.
    const std::string usage = Usage();
    // Zero, one, two and four words, a misspelt operation, operation and object swapped, and an
    // empty operation.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"a.tar"},
        {"a.tar", "export"},
        {"a.tar", "export", "Sonvey", "extra"},
        {"a.tar", "exports", "Sonvey"},
        {"a.tar", "Sonvey", "export"},
        {"a.tar", "", "Sonvey"},
    };
    for (const auto& words : cases) {
        EXPECT_EQ(Run(words), ZEK_FAILURE) << words.size() << " words";
        EXPECT_EQ(stream, usage);
    }
}

TEST_F(ParseCommandTest, WebModeEchoesTheFileNameBeforeTheHandler)
{
    // Web mode makes ParseCommand echo the file name to standard output; the handler's text still
    // goes to the stream.
    bCGIApp = 1;
    EXPECT_EQ(Run({"/var/qx/cplcfg/D/x.tar", "export", "Other"}), ZEK_FAILURE);
    EXPECT_EQ(stdout_, "<p>Import/Export filename: \"/var/qx/cplcfg/D/x.tar\" <p> \n");
    EXPECT_EQ(stream, "\n Operation Not Supported");
}

TEST_F(ParseCommandTest, FileNameOf99CharactersIsUsedWholeAndOf100Refused)
{
    const std::string name99(99, 'n');
    EXPECT_EQ(Run({name99, "import", "Sonvey"}), ZEK_ARCHIVE_FAILED);
    EXPECT_EQ(std::string(szFileName), name99);

    const std::string name100(100, 'n');
    // The file at the name cut to 99 characters holds 34 bytes; had the 100-character name been
    // cut rather than refused, the export would have reached this file and changed its size.
    std::ofstream(name100.substr(0, 99)) << "a file that a cut name would reach";
    EXPECT_EQ(Run({name100, "export", "Sonvey"}), ZEK_FAILURE);
    EXPECT_EQ(stream, " <p> Zeksupport Error : File name \"" + name100 +
                          "\" is too long. Must be less than 100 characters");
    EXPECT_EQ(std::filesystem::file_size(name100.substr(0, 99)), 34u) << "the cut name was used";
}

TEST_F(ParseCommandTest, TableDispatchesByObjectThenOperation)
{
    // FunctionTable is indexed first by object class, then by operation.
    EXPECT_EQ(FunctionTable[OC_Music][OP_Export], ExportMusicData);
    EXPECT_EQ(FunctionTable[OC_Music][OP_Import], ImportMusicData);
    EXPECT_EQ(FunctionTable[OC_Unknown][OP_Export], ExportUnknownThing);
    EXPECT_EQ(FunctionTable[OC_Unknown][OP_Import], ImportUnknownThing);
}

TEST_F(ParseCommandTest, UsageTextOnTheCommandLine)
{
    bCGIApp = 0;
    EXPECT_TRUE(qxtest::matchesGolden(QX_WEB_GOLDEN_DIR, "usage_text.txt", Usage()));
}

TEST_F(ParseCommandTest, UsageTextInWebMode)
{
    bCGIApp = 1;
    EXPECT_TRUE(qxtest::matchesGolden(QX_WEB_GOLDEN_DIR, "usage_cgi.txt", Usage()));
}

// Needs the real data tree: runs inside the namespace sandbox only (web_unit_sandboxed).
TEST_F(ParseCommandTest, SandboxedExportSucceedsInEveryLetterCase)
{
    // The sandbox is recognised only by QX_SCRATCH being set.
    if (!InSandbox()) {
        GTEST_SKIP() << "needs the namespace sandbox";
    }
    // Inside the sandbox these fixed paths are private scratch folders, so creating audio data
    // there touches no real tree.
    std::filesystem::create_directories("/var/qx/QovAmp/AudioData");
    std::ofstream("/var/qx/QovAmp/AudioData/song.g711") << "audio";
    const char* operations[] = {"export", "Export", "EXPORT"};
    const char* objects[] = {"Sonvey", "sonvey", "SONVEY"};
    for (int i = 0; i < 3; ++i) {
        // Each archive gets its own name in the scratch folder, so an earlier case's archive
        // cannot satisfy the exists check.
        const std::string archive = scratch_.Path() + "/x" + std::to_string(i) + ".tar";
        EXPECT_EQ(Run({archive, operations[i], objects[i]}), ZEK_SUCCESS);
        EXPECT_EQ(stream, "\n Export  File name is " + archive + " \n\n<p> The " + archive +
                              " file  is created ");
        EXPECT_TRUE(std::filesystem::exists(archive));
    }
}

}  // namespace
