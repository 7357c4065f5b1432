// The request intake run in-process: modes, header, refusals, length and word limits, the
// dispatch and the statuses of a POST body's requests. No case here reaches the file system
// beyond the scratch working directory.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "zekintake.h"
#include "zekoutput.h"

namespace {

// Every web-mode answer starts with these HTTP headers, the blank line that ends them, and " <p>";
// a refusal that ends the run writes nothing after its message.
const std::string header =
    "Content-type: text/html\r\nContent-Security-Policy: default-src 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n\r\n <p>";
const std::string postHeader = header + "\n <p> got post";

class IntakeTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // Clears the CGI variables and restores both globals; called before and after each case and
    // after every Run, so a request never inherits the previous one's method, headers or output
    // stream.
    static void Reset()
    {
        unsetenv("REQUEST_METHOD");
        unsetenv("QUERY_STRING");
        unsetenv("CONTENT_LENGTH");
        for (const char* name : {"HTTP_ORIGIN", "HTTP_REFERER", "HTTP_SEC_FETCH_SITE", "HTTP_HOST"}) {
            unsetenv(name);
        }
        bCGIApp = 0;
        pOutputStream = stderr;
    }
    // Runs the program with the given arguments; fills out_ and err_.
    int Run(std::vector<std::string> args = {"SonveyZekSupport"})
    {
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // Standard error is captured as well, because command-line mode sends the handlers' text
        // and the usage there; the two captures are finished in reverse order of construction.
        StdoutCapture err(STDERR_FILENO);
        StdoutCapture out;
        const int rc = SonveyMain(static_cast<int>(args.size()), argv.data());
        out_ = out.Finish();
        err_ = err.Finish();
        // SonveyMain may leave bCGIApp and pOutputStream set for web mode, and this run's
        // variables must not reach the next.
        Reset();
        return rc;
    }
    int Query(const std::string& query)
    {
        setenv("QUERY_STRING", query.c_str(), 1);
        return Run();
    }
    // A null length leaves CONTENT_LENGTH unset; the body is written to a file in the scratch
    // folder and stdin is reopened on it, since SonveyMain reads the body from stdin.
    int Post(const std::string& body, const char* length, const char* method = "POST")
    {
        setenv("REQUEST_METHOD", method, 1);
        if (length != nullptr) {
            setenv("CONTENT_LENGTH", length, 1);
        }
        std::ofstream(scratch_.path() + "/body", std::ios::binary) << body;
        if (freopen((scratch_.path() + "/body").c_str(), "rb", stdin) == nullptr) {
            ADD_FAILURE() << "cannot read the body";
        }
        return Run();
    }
    static std::string Echo(const std::string& request)
    {
        return " <p> QueryString = \"" + request + "\" <p> \n";
    }
    static std::string Usage(const char* name)
    {
        return qxtest::ReadAll(std::string(QX_WEB_GOLDEN_DIR) + "/" + name);
    }

    ScratchDir scratch_;
    std::string out_;
    std::string err_;
};

TEST_F(IntakeTest, QueryThatIsNoRequestIsRefused)
{
    // A query not starting with "cmd=" is refused with status 1 and nothing after the message.
    EXPECT_EQ(Query("foo=1"), 1);
    EXPECT_EQ(out_, header + Echo("foo=1") +
                        " <p> Zeksupport  Error : Query string must begin with \"cmd=\"4");
}

TEST_F(IntakeTest, EmptyQueryDrawsTheWebUsage)
{
    // An empty query reaches ParseCommand with no command words, which draws the web usage and
    // status 1; " <p> done" closes a run that was not cut short.
    EXPECT_EQ(Query(""), 1);
    EXPECT_EQ(out_, header + Echo("") + Usage("usage_cgi.txt") +
                        " <p> ParseCommand() returned an Error -  1 \n <p> done");
    EXPECT_EQ(err_, "");
}

TEST_F(IntakeTest, CommandOf249CharactersPassesAndOf250IsRefused)
{
    const std::string start = "cmd=D,/var/qx/cplcfg/D/";
    const std::string end = ".tar,export";
    // "cmd=D,/var/qx/cplcfg/D/" is 23 characters and ".tar,export" is 11, so 215 "f" make 249 and
    // 216 make 250.
    const std::string pass = start + std::string(249 - start.size() - end.size(), 'f') + end;
    ASSERT_EQ(pass.size(), 249u);
    EXPECT_EQ(Query(pass), 1);  // two words after the directory: the usage
    EXPECT_EQ(out_.find("too long"), std::string::npos);
    EXPECT_NE(out_.find(" <p> ParseCommand() returned an Error -  1 \n <p> done"), std::string::npos);

    const std::string refused = start + std::string(250 - start.size() - end.size(), 'f') + end;
    EXPECT_EQ(Query(refused), 1);
    EXPECT_EQ(out_, header + Echo(refused) +
                        " <p> Zeksupport Error : Command string too long. Must be less than 250 characters");
}

TEST_F(IntakeTest, TenWordsPassTheSplitAndElevenAreRefused)
{
    // D, the file and w3 to w10 make ten comma-separated words; with more than three words after
    // the directory, ParseCommand draws the usage.
    std::string ten = "cmd=D,/var/qx/cplcfg/D/x.tar";
    for (int i = 3; i <= 10; ++i) {
        ten += ",w" + std::to_string(i);
    }
    EXPECT_EQ(Query(ten), 1);
    EXPECT_NE(out_.find(Usage("usage_cgi.txt")), std::string::npos);
    EXPECT_NE(out_.find(" <p> done"), std::string::npos);

    EXPECT_EQ(Query(ten + ",w11"), 1);
    EXPECT_EQ(out_, header + Echo(ten + ",w11") +
                        " <p> Zeksupport Error : Too many arguments. Must have 10 or less arguments");
}

TEST_F(IntakeTest, CommandsWithoutAFileDrawTheUsage)
{
    // "cmd=", "cmd=D" and "cmd=D," give no file name, and each ends in the usage rather than a
    // refusal.
    for (const char* query : {"cmd=", "cmd=D", "cmd=D,"}) {
        EXPECT_EQ(Query(query), 1) << query;
        EXPECT_EQ(out_, header + Echo(query) + Usage("usage_cgi.txt") +
                            " <p> ParseCommand() returned an Error -  1 \n <p> done")
            << query;
    }
}

TEST_F(IntakeTest, FileOutsideTheSessionDirectoryEndsTheRun)
{
    // The first word D names the session directory, but the file lies under E, so the run ends
    // before any handler.
    const std::string query = "cmd=D,/var/qx/cplcfg/E/x.tar,export,Sonvey";
    EXPECT_EQ(Query(query), 1);
    EXPECT_EQ(out_, header + Echo(query) +
                        " <p>Zeksupport Error  : File \"/var/qx/cplcfg/E/x.tar\" should be in "
                        "\"/var/qx/cplcfg/D/\" directory");
}

TEST_F(IntakeTest, QueryReachesTheHandlersUndecoded)
{
    // "%2F", "+" and "*" in the file name reach the handler and the echo as written.
    const std::string query = "cmd=D,/var/qx/cplcfg/D/%2F+x-y*.tar,export,Other";
    EXPECT_EQ(Query(query), 1);
    EXPECT_EQ(out_, header + Echo(query) +
                        "<p>Import/Export filename: \"/var/qx/cplcfg/D/%2F+x-y*.tar\" <p> \n"
                        "\n Operation Not Supported <p> ParseCommand() returned an Error -  1 \n <p> done");
}

TEST_F(IntakeTest, RefusedDirectoryWordEndsWithStatus1)
{
    EXPECT_EQ(Query("listdir=.."), 1);
    EXPECT_EQ(out_, header + Echo("listdir=..") +
                        " <p> Zeksupport Error : Directory \"..\" must name one directory in \"/var/qx/cplcfg\"");
    EXPECT_EQ(Query("cleanup="), 1);
}

TEST_F(IntakeTest, CommandLineSkipsLeadingOptionWords)
{
    // The option words before the file are skipped, so ParseCommand sees x.tar, import, other, and
    // the unknown import's status 6 is what SonveyMain returns.
    EXPECT_EQ(Run({"SonveyZekSupport", "-v", "-s", "x.tar", "import", "other"}), 6);
    EXPECT_EQ(out_, " <p> ParseCommand() returned an Error -  6 \n");
    // Outside web mode the handler's text goes to standard error and only the status line to
    // standard output.
    EXPECT_EQ(err_, "\n No Such Import Operation ");
}

TEST_F(IntakeTest, CommandLineWithoutWordsWritesTheUsageToStandardError)
{
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(out_, " <p> ParseCommand() returned an Error -  1 \n");
    EXPECT_EQ(err_, Usage("usage_text.txt"));
}

// A missing CONTENT_LENGTH, zero, a negative, text read as 0, 65536 (one over the largest length
// accepted) and an overflow read as 2147483647; in each case nothing is read or run.
TEST_F(IntakeTest, BadPostLengthsReadNothing)
{
    const struct {
        const char* length;
        std::string texts;
    } cases[] = {
        {nullptr, " <p> no input length <p> bad post"},
        {"0", " <p> length = 0 <p> bad post"},
        {"-5", " <p> length = -5 <p> bad post"},
        {"abc", " <p> length = 0 <p> bad post"},
        {"65536", " <p> length = 65536 <p> bad post"},
        {"99999999999", " <p> length = 2147483647 <p> bad post"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Post("cmd=", c.length), 1) << (c.length ? c.length : "(none)");
        EXPECT_EQ(out_, postHeader + c.texts);
    }
}

TEST_F(IntakeTest, LargestBodyIsReadAndDecodedToItsLastByte)
{
    // 65,535 bytes: the last one is the last that the 16-bit index of the decoding reaches.
    const std::string body(65535, '+');
    EXPECT_EQ(Post(body, "65535"), 1);  // ";" then "=" only: one empty request, the usage
    // The decoded body is expected as ";" followed by 65,534 "=", one byte for each "+" read.
    const std::string decoded = ";" + std::string(65534, '=');
    const std::string expected = postHeader + " <p> length = 65535 <p> string = \"" + body +
                                 "\" <p> string = \"" + decoded + "\"" + Echo("") +
                                 Usage("usage_cgi.txt") +
                                 " <p> ParseCommand() returned an Error -  1 \n <p> done";
    // Compared with == so that a failure does not print two strings of 65,535 bytes.
    EXPECT_TRUE(out_ == expected) << "the response differs (a body of 65,535 \"+\")";
}

TEST_F(IntakeTest, PostMethodInAnyLetterCaseIgnoresTheQueryString)
{
    // Ignored: with a POST method the request comes from the body.
    setenv("QUERY_STRING", "createdir=1", 1);
    // Content-Length "41abc" reads as 41, the body's exact length; in the decoded string "*"
    // becomes "," and "-" becomes "/".
    EXPECT_EQ(Post("cmd=D*-var-qx-cplcfg-D-x.tar*export*Other", "41abc", "pOsT"), 1);
    EXPECT_EQ(out_, postHeader + " <p> length = 41" +
                        " <p> string = \"cmd=D*-var-qx-cplcfg-D-x.tar*export*Other\"" +
                        " <p> string = \"cmd=D,/var/qx/cplcfg/D/x.tar,export,Other\"" +
                        Echo("cmd=D,/var/qx/cplcfg/D/x.tar,export,Other") +
                        "<p>Import/Export filename: \"/var/qx/cplcfg/D/x.tar\" <p> \n"
                        "\n Operation Not Supported <p> ParseCommand() returned an Error -  1 \n <p> done");
}

TEST_F(IntakeTest, PostBodyRunsUntilARequestWithStatus1)
{
    const std::string a = "cmd=D*-var-qx-cplcfg-D-a.tar*import*Other";
    const std::string b = "cmd=D*-var-qx-cplcfg-D-b.tar*import*Other";
    const std::string c = "cmd=D*-var-qx-cplcfg-D-c.tar*export*Other";
    const struct {
        std::string body;
        int rc;
        std::vector<const char*> ran;
        std::vector<const char*> notRan;
    } cases[] = {
        {a + ";" + b, 6, {"a.tar", "b.tar"}, {}},          // 6 does not stop the body
        {a + ";" + b + ";", 6, {"a.tar", "b.tar"}, {}},    // a trailing ";" runs nothing more
        {a + ";;" + b, 1, {"a.tar"}, {"b.tar"}},           // ";;": an empty request, the usage
        {c + ";" + a, 1, {"c.tar"}, {"a.tar"}},            // 1 stops the body
    };
    for (const auto& k : cases) {
        EXPECT_EQ(Post(k.body, std::to_string(k.body.size()).c_str()), k.rc) << k.body;
        for (const char* name : k.ran) {
            EXPECT_NE(out_.find(std::string("D/") + name + "\" <p> \n"), std::string::npos) << k.body << name;
        }
        for (const char* name : k.notRan) {
            EXPECT_EQ(out_.find(std::string("D/") + name + "\" <p> \n"), std::string::npos) << k.body << name;
        }
        // Whatever status ends the body, the answer closes with " <p> done", its last 9
        // characters.
        EXPECT_EQ(out_.substr(out_.size() - 9), " <p> done") << k.body;
    }
}

TEST_F(IntakeTest, ShortPostBodyEndingWithSemicolonRunsOneEmptyRequest)
{
    const std::string a = "cmd=D*-var-qx-cplcfg-D-a.tar*import*Other;";
    // Claiming 5 bytes more than the 42-byte body still runs its request; after the trailing ";"
    // an empty request follows, unlike the exact-length case above, and draws the usage with
    // status 1.
    EXPECT_EQ(Post(a, std::to_string(a.size() + 5).c_str()), 1);
    EXPECT_NE(out_.find("No Such Import Operation  <p> ParseCommand() returned an Error -  6 \n" + Echo("")),
              std::string::npos);
    EXPECT_NE(out_.find(Usage("usage_cgi.txt") + " <p> ParseCommand() returned an Error -  1 \n <p> done"),
              std::string::npos);
}

TEST_F(IntakeTest, ScratchFileIsRemovedAtANormalEndOnly)
{
    std::ofstream("test") << "scratch";
    EXPECT_EQ(Query("foo=1"), 1);
    EXPECT_EQ(access("test", F_OK), 0) << "a refusal that ends the run keeps it";
    EXPECT_EQ(Query(""), 1);
    // The empty query runs to its normal end, which removes the file.
    EXPECT_NE(access("test", F_OK), 0);
}

TEST_F(IntakeTest, OutsideTextIsEchoedEscaped)
{
    // Each of <, >, " and & in the echo becomes its entity.
    EXPECT_EQ(Query("x=<b>\"&"), 1);
    EXPECT_EQ(out_, header + Echo("x=&lt;b&gt;&quot;&amp;") +
                        " <p> Zeksupport  Error : Query string must begin with \"cmd=\"4");
    const std::string body = "x=<script>alert(1)</script>-";
    EXPECT_EQ(Post(body, std::to_string(body.size()).c_str()), 1);
    // Before the echo, both the raw and the decoded body are escaped, and the decoding turns the
    // final "-" into "/".
    EXPECT_EQ(out_.substr(0, out_.find(" <p> QueryString")),
              postHeader + " <p> length = 28" +
                  " <p> string = \"x=&lt;script&gt;alert(1)&lt;/script&gt;-\"" +
                  " <p> string = \"x=&lt;script&gt;alert(1)&lt;/script&gt;/\"");
    EXPECT_EQ(out_.find("<script>"), std::string::npos);
}

TEST_F(IntakeTest, RequestOfAnotherSiteRunsNothing)
{
    const std::string refusal =
        " <p> Zeksupport Error : Request refused: it was sent by the page of another site "
        "(\"https://evil.example\", this host is \"ctl.example\"); nothing was run";
    std::ofstream("test") << "scratch";
    // Origin names a host other than HTTP_HOST, so the request is refused before the query is
    // echoed.
    setenv("HTTP_HOST", "ctl.example", 1);
    setenv("HTTP_ORIGIN", "https://evil.example", 1);
    EXPECT_EQ(Query("createdir=1"), 1);
    EXPECT_EQ(out_, header + refusal);
    // Run's Reset unset the headers, so they are set again before each request.
    setenv("HTTP_HOST", "ctl.example", 1);
    setenv("HTTP_ORIGIN", "https://evil.example", 1);
    EXPECT_EQ(Post("createdir=1", "11"), 1);
    // The refusal takes the place of the "got post" line.
    EXPECT_EQ(out_, header + "\n" + refusal) << "the body is neither read nor echoed";
    EXPECT_EQ(access("test", F_OK), 0) << "the run ends at once";

    setenv("HTTP_HOST", "ctl.example", 1);
    // An Origin naming this host passes, and the query meets the ordinary "cmd=" refusal.
    setenv("HTTP_ORIGIN", "https://ctl.example", 1);
    EXPECT_EQ(Query("foo=1"), 1);
    EXPECT_EQ(out_, header + Echo("foo=1") +
                        " <p> Zeksupport  Error : Query string must begin with \"cmd=\"4");
}

// ReadLength parses as atoi does, taking leading spaces and a sign and stopping at the first
// non-digit, but clamps to the range of int and gives 0 for null or no digits.
TEST(ReadLength, ReadsAsAtoiWithinTheRangeOfInt)
{
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"12", 12}, {"  7", 7}, {"+7", 7}, {"-5", -5}, {"12abc", 12}, {"abc", 0}, {"", 0},
        {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}, {nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadLength(c.text), c.value) << (c.text ? c.text : "(null)");
    }
}

}  // namespace
