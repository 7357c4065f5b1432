// StringCopy and StringCat at their bounds.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "zekstring.h"

namespace {

// One row of the table: the source, the limit passed as maxlen, the expected return (1 when the
// whole source fitted, 0 when it was cut) and the text the buffer must hold afterwards.
struct CopyCase {
    const char* src;
    int maxlen;
    u8 result;
    const char* stored;
};

TEST(StringCopy, KeepsWhatFitsAndTellsWhetherAllDid)
{
    // The limit counts the terminator: with maxlen 4 at most 3 characters are kept, so "abc"
    // returns 1 while "abcd" is cut to "abc" and returns 0.
    const CopyCase cases[] = {
        {"", 1, 1, ""},
        {"a", 1, 0, ""},
        {"abc", 4, 1, "abc"},   // maxlen - 1 characters fit
        {"abcd", 4, 0, "abc"},  // maxlen characters are cut
        {"abcdefgh", 4, 0, "abc"},
        {"ab", 8, 1, "ab"},
    };
    for (const CopyCase& c : cases) {
        char buffer[16];
        // The 'x' fill shows which bytes were written: every byte from the end of the stored text
        // up to maxlen - 1 must be zero, and byte maxlen must still be 'x'; for "ab" in 8, bytes 2
        // to 7 are zero.
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(StringCopy(buffer, c.src, c.maxlen), c.result) << c.src << " in " << c.maxlen;
        EXPECT_STREQ(buffer, c.stored);
        for (int i = static_cast<int>(strlen(c.stored)); i < c.maxlen; ++i) {
            EXPECT_EQ(buffer[i], '\0') << "byte " << i << " of " << c.src << " not zero-filled";
        }
        EXPECT_EQ(buffer[c.maxlen], 'x') << "wrote past maxlen";
    }
}

TEST(StringCopy, RefusesMissingBuffersAndEmptyLimits)
{
    // The buffer starts as "zz", so the last check shows that none of the three refused calls
    // wrote to it.
    char buffer[4] = "zz";
    EXPECT_EQ(StringCopy(nullptr, "a", 4), 0);
    EXPECT_EQ(StringCopy(buffer, nullptr, 4), 0);
    EXPECT_EQ(StringCopy(buffer, "a", 0), 0);
    EXPECT_STREQ(buffer, "zz");
}

TEST(StringCopy, NinetyNineCharactersFitAHundredByteBuffer)
{
    char buffer[100];
    EXPECT_EQ(StringCopy(buffer, std::string(99, 'p').c_str(), 100), 1);
    EXPECT_EQ(strlen(buffer), 99u);
    EXPECT_EQ(StringCopy(buffer, std::string(100, 'p').c_str(), 100), 0);
    EXPECT_EQ(strlen(buffer), 99u);
}

struct CatCase {
    const char* dest;
    const char* src;
    int maxlen;
    u8 result;
    const char* stored;
};

TEST(StringCat, AppendsWhatFitsAndTellsWhetherAllDid)
{
    // Here maxlen bounds the whole buffer, the text already in it included: "ab" plus "cd" makes 4
    // characters, one more than maxlen 4 leaves room for.
    const CatCase cases[] = {
        {"ab", "c", 4, 1, "abc"},    // 3 characters below maxlen 4
        {"ab", "cd", 4, 0, "abc"},   // 4 characters: one cut
        {"abc", "d", 4, 0, "abc"},   // no room at all
        {"", "abc", 4, 1, "abc"},
        {"", "abcd", 4, 0, "abc"},
        {"ab", "", 3, 1, "ab"},
    };
    for (const CatCase& c : cases) {
        char buffer[16];
        memset(buffer, 'x', sizeof buffer);
        strcpy(buffer, c.dest);
        EXPECT_EQ(StringCat(buffer, c.src, c.maxlen), c.result) << c.dest << "+" << c.src;
        EXPECT_STREQ(buffer, c.stored);
        EXPECT_EQ(buffer[c.maxlen], 'x') << "wrote past maxlen";
    }
}

TEST(StringCat, KeepsAnUnterminatedBufferWithinItsLimit)
{
    // There is no terminator within the 4 bytes: the call returns 0 and puts one at byte 3, giving
    // up the 'd'.
    char buffer[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(StringCat(buffer, "e", 4), 0);
    EXPECT_EQ(buffer[3], '\0');
    EXPECT_EQ(StringCat(nullptr, "e", 4), 0);
    EXPECT_EQ(StringCat(buffer, nullptr, 4), 0);
}

}  // namespace
