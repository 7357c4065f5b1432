// unmangle, the cutting of a POST body into requests and the splitting of a "cmd=" request.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "zekrequest.h"

namespace {

// The body is taken by value and decoded in place over its first len bytes, so the caller's string
// is never changed.
std::string Decoded(std::string body, int len)
{
    unmangle(body.data(), len);
    return body;
}

// The cases show the rule: a "+" becomes ";" at the start, or when a "*", "@" or "-" has come
// since the last "+"; otherwise it becomes "=". The marks become ",", ":" and "/". For example,
// "a+b+c*d+e" gives "a;b=c,d;e".
TEST(Unmangle, PlusSeparatesAfterStartOrAMarkAndIsEqualsOtherwise)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"+", ";"},
        {"++++", ";==="},                         // a body of "+" only
        {"*++", ",;="},
        {"@++", ":;="},
        {"-++", "/;="},
        {"cmd=a*b*import*Sonvey+cmd+x", "cmd=a,b,import,Sonvey;cmd=x"},
        {"createdir+1", "createdir;1"},           // the first "+" of a body separates
        {"a+b+c*d+e", "a;b=c,d;e"},
        {"%2F=;x", "%2F=;x"},                     // escapes, "=" and ";" stay
        {std::string("a\0+b", 4), std::string("a\0;b", 4)},  // zero bytes stay and do not reset
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Decoded(c.in, static_cast<int>(c.in.size())), c.out) << c.in;
    }
}

TEST(Unmangle, DecodesOnlyTheGivenLength)
{
    // Only the first two bytes are decoded, so "+-" stays. A length of zero or less changes
    // nothing, and a null body with a length is a no-op.
    EXPECT_EQ(Decoded("+*+-", 2), ";,+-");
    EXPECT_EQ(Decoded("+*", 0), "+*");
    EXPECT_EQ(Decoded("+*", -1), "+*");
    unmangle(nullptr, 3);  // no crash
}

// Each CutRequest call returns the next request and moves position past it. The loop ends at len
// or on nullptr. Building a string from the returned pointer reads up to a zero byte, so each
// request must end in one inside the buffer.
std::vector<std::string> CutAll(std::string body, int len)
{
    std::vector<std::string> requests;
    int position = 0;
    while (position < len) {
        const char* request = CutRequest(body.data(), len, &position);
        if (request == nullptr) {
            break;
        }
        requests.emplace_back(request);
    }
    return requests;
}

TEST(CutRequest, SplitsAtSemicolons)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(CutAll("a;b", 3), (V{"a", "b"}));
    // After "b;" the position reaches len, so no empty fourth request is cut.
    EXPECT_EQ(CutAll("a;b;", 4), (V{"a", "b"}));      // a trailing ";" adds none
    EXPECT_EQ(CutAll("a;;b", 4), (V{"a", "", "b"}));  // ";;" gives an empty request
    EXPECT_EQ(CutAll("abc", 3), (V{"abc"}));
    EXPECT_EQ(CutAll(";", 1), (V{""}));
}

TEST(CutRequest, ZeroBytesAfterAShortBodyFormOneEmptyRequest)
{
    // Read "a;" where CONTENT_LENGTH said 5: the buffer holds zero bytes after it.
    std::string body("a;\0\0\0", 5);
    // A body shorter than CONTENT_LENGTH leaves zero bytes in the buffer. After "a;" they give
    // exactly one empty request. After "ab" with no ";" they give none.
    EXPECT_EQ(CutAll(body, 5), (std::vector<std::string>{"a", ""}));
    std::string shortNoSemicolon("ab\0\0", 4);
    EXPECT_EQ(CutAll(shortNoSemicolon, 4), (std::vector<std::string>{"ab"}));
}

TEST(CutRequest, RefusesInvalidPositions)
{
    char body[] = "a;b";
    int position = 3;
    // A position equal to len is refused, like a negative one or a null body or position.
    EXPECT_EQ(CutRequest(body, 3, &position), nullptr);
    position = -1;
    EXPECT_EQ(CutRequest(body, 3, &position), nullptr);
    EXPECT_EQ(CutRequest(nullptr, 3, &position), nullptr);
    EXPECT_EQ(CutRequest(body, 3, nullptr), nullptr);
}

struct Split {
    SplitResult result;
    std::vector<std::string> words;
};

// The words point into the local cmdString, so they are copied into strings before it goes out of
// scope. Count starts at -1, so if it is never set the loop adds nothing.
Split SplitText(const std::string& text)
{
    char cmdString[ZEK_MAX_CMD_LENGTH];
    char* words[ZEK_MAX_ARGS];
    int count = -1;
    Split split;
    split.result = SplitCommandWords(text.c_str(), cmdString, words, &count);
    for (int i = 0; i < count; ++i) {
        split.words.emplace_back(words[i]);
    }
    return split;
}

// Words(3) gives "w0,w1,w2".
std::string Words(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += (i ? "," : "") + std::string("w") + std::to_string(i);
    }
    return text;
}

TEST(SplitCommandWords, CommasSeparateWords)
{
    using V = std::vector<std::string>;
    const struct {
        std::string text;
        V words;
    } cases[] = {
        {"", V{}},
        {"a", V{"a"}},
        {"a,b,c", V{"a", "b", "c"}},
        {"a,", V{"a"}},             // a trailing "," adds no word
        {"a,,b", V{"a", "", "b"}},  // ",," gives an empty word
        {"a,,", V{"a", ""}},
        {",a", V{"", "a"}},
    };
    for (const auto& c : cases) {
        const Split split = SplitText(c.text);
        EXPECT_EQ(split.result, SPLIT_OK) << c.text;
        EXPECT_EQ(split.words, c.words) << c.text;
    }
}

TEST(SplitCommandWords, TakesTenWordsAndRefusesAnEleventh)
{
    const Split ten = SplitText(Words(10));
    EXPECT_EQ(ten.result, SPLIT_OK);
    EXPECT_EQ(ten.words.size(), 10u);
    EXPECT_EQ(ten.words[9], "w9");
    // A trailing "," adds no word, so ten words stay accepted. ",," adds an empty eleventh word,
    // which is refused.
    EXPECT_EQ(SplitText(Words(10) + ",").result, SPLIT_OK);
    EXPECT_EQ(SplitText(Words(11)).result, SPLIT_TOO_MANY_WORDS);
    EXPECT_EQ(SplitText(Words(10) + ",,").result, SPLIT_TOO_MANY_WORDS);
}

TEST(SplitCommandWords, CopiesAtMost245Characters)
{
    // 247 characters go in, but only the first 245 are kept, so "bc" is dropped.
    const Split split = SplitText(std::string(245, 'a') + "bc");
    ASSERT_EQ(split.words.size(), 1u);
    EXPECT_EQ(split.words[0], std::string(245, 'a'));
}

}  // namespace
