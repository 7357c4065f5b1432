// Reading tar's verbose listing and the member rules that keep an import inside the data tree.
#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "zekarchivecheck.h"

namespace {

// Each row is one line of tar's verbose listing, with the type, unquoted name and link target
// expected. Names are C-quoted: octal escapes become raw bytes, a doubled backslash becomes one
// backslash and \t a tab, and a symbolic link's quoted target after " -> " may hold escaped quotes
// and arrows of its own.
TEST(ListingLine, ReadsQuotedNamesAndLinkTargets)
{
    const struct {
        std::string line;
        char type;
        std::string name;
        std::string link;
    } cases[] = {
        {R"(-rw-r--r-- 0/0               5 2026-12-17 11:42:03 "var/qx/QovAmp/a")", '-',
         "var/qx/QovAmp/a", ""},
        {R"(drwxr-xr-x 0/0               0 2026-12-17 11:42:03 "var/qx/QovAmp/")", 'd',
         "var/qx/QovAmp/", ""},
        // Blanks, an arrow and a line feed inside a name cannot pass for the listing's structure.
        {R"(-rw-r--r-- 0/0               1 2026-12-17 11:42:03 "var/qx/QovAmp/a b -> c\nd")", '-',
         "var/qx/QovAmp/a b -> c\nd", ""},
        {R"(lrwxrwxrwx 0/0               0 2026-12-17 11:42:03 "var/qx/QovAmp/l" -> "x \"q\" -> y")",
         'l', "var/qx/QovAmp/l", "x \"q\" -> y"},
        {R"(hrw-r--r-- 0/0               0 2026-12-17 11:42:03 "var/qx/QovAmp/h" link to "etc/passwd")",
         'h', "var/qx/QovAmp/h", "etc/passwd"},
        {R"(crw-r--r-- 0/0             1,3 2026-12-17 11:42:03 "var/qx/QovAmp/null")", 'c',
         "var/qx/QovAmp/null", ""},
        {R"(-rw-r--r-- 0/0               1 2026-12-17 11:42:03 "var/qx/QovAmp/\303\274\\x\t")", '-',
         "var/qx/QovAmp/\xc3\xbc\\x\t", ""},
        {R"(-rw-r--r-- 0/0               1 -1234567890123 "/abs")", '-', "/abs", ""},
    };
    // ASSERT stops at the first line that fails to parse, naming it.
    for (const auto& c : cases) {
        ArchiveMember member;
        ASSERT_TRUE(ParseListingLine(c.line, &member)) << c.line;
        EXPECT_EQ(member.type, c.type) << c.line;
        EXPECT_EQ(member.name, c.name) << c.line;
        EXPECT_EQ(member.link, c.link) << c.line;
    }
}

// Refused: an empty line, a name without quotes, an unclosed quote, text after the name, a
// symbolic link with no target, a target on a regular file, a hard link written with an arrow, an
// unknown escape, and an octal escape above 255 (octal 777 is 511).
TEST(ListingLine, RefusesOtherForms)
{
    const char* lines[] = {
        "",
        "-rw-r--r-- 0/0 1 2026-12-17 11:42 var/qx/QovAmp/unquoted",
        R"(-rw-r--r-- 0/0 1 2026-12-17 11:42 "var/qx/QovAmp/open)",
        R"(-rw-r--r-- 0/0 1 2026-12-17 11:42 "var/qx/QovAmp/a" trailing)",
        R"(lrwxrwxrwx 0/0 0 2026-12-17 11:42 "var/qx/QovAmp/l")",                 // link without target
        R"(-rw-r--r-- 0/0 0 2026-12-17 11:42 "var/qx/QovAmp/f" -> "x")",          // target on a file
        R"(hrw-r--r-- 0/0 0 2026-12-17 11:42 "var/qx/QovAmp/h" -> "x")",
        R"(-rw-r--r-- 0/0 1 2026-12-17 11:42 "var/qx/QovAmp/\q")",                // unknown escape
        R"(-rw-r--r-- 0/0 1 2026-12-17 11:42 "var/qx/QovAmp/\777")",              // beyond a byte
    };
    for (const char* line : lines) {
        ArchiveMember member;
        EXPECT_FALSE(ParseListingLine(line, &member)) << line;
    }
}

// Disk symbolic links the probe reports, by path without the leading "/".
std::set<std::string> diskLinks;
// Answers whether a path is a symbolic link on disk from diskLinks alone, so each test chooses the
// links without touching the file system.
bool ProbeDouble(const std::string& path)
{
    return diskLinks.count(path) != 0;
}

// The fourth field is the name in double quotes, as the listing shows it; link defaults to empty.
ArchiveMember M(char type, const std::string& name, const std::string& link = "")
{
    return ArchiveMember{type, name, link, "\"" + name + "\""};
}

// A file below `folders` folders of the data tree.
std::string Nested(int folders)
{
    // Nested(2) gives "var/qx/QovAmp/d/d/f".
    std::string name = "var/qx/QovAmp/";
    for (int i = 0; i < folders; ++i) {
        name += "d/";
    }
    return name + "f";
}

struct MemberCase {
    const char* what;
    std::vector<ArchiveMember> members;
    const char* reason;   // nullptr: accepted
    // Index of the member the check must blame, compared only for refused cases.
    size_t bad;
};

TEST(ArchiveMembers, RefuseAnythingThatCouldLeaveTheDataTree)
{
    // Only this path counts as a link on disk, for the two disk-link cases below.
    diskLinks = {"var/qx/QovAmp/disklink"};
    // Each row gives the members in order and the reason expected. In the second and third rows a
    // valid first member passes, so bad is 1. A name that becomes the audio folder only once the
    // doubled slash and "." are removed is still caught, while a file named AudioData one level
    // down is accepted. Nested(63) passes and Nested(64) is refused.
    const MemberCase cases[] = {
        {"an export of the tree",
         {M('d', "var/qx/QovAmp/AudioData/"), M('-', "var/qx/QovAmp/AudioData/s.g711"),
          M('-', "var/qx/QovAmp/playlist0")},
         nullptr, 0},
        {"a link inside the tree", {M('d', "var/qx/QovAmp/a/"), M('l', "var/qx/QovAmp/a/cur", "s.g711")},
         "symbolic link", 1},
        {"absolute name", {M('-', "var/qx/QovAmp/ok"), M('-', "/etc/passwd")}, "absolute member name", 1},
        {"dot-dot", {M('-', "var/qx/QovAmp/../../../etc/passwd")}, "member name with a \"..\" component", 0},
        {"dot-dot at the end", {M('d', "var/qx/QovAmp/a/..")}, "member name with a \"..\" component", 0},
        {"outside the tree", {M('-', "etc/passwd")}, "member outside \"var/qx/QovAmp/\"", 0},
        {"the tree without its slash", {M('d', "var/qx/QovAmp")}, "member outside \"var/qx/QovAmp/\"", 0},
        {"a neighbour of the tree", {M('-', "var/qx/QovAmpX/f")}, "member outside \"var/qx/QovAmp/\"", 0},
        {"hard link", {M('h', "var/qx/QovAmp/h", "etc/shadow")}, "hard link", 0},
        {"hard link inside", {M('h', "var/qx/QovAmp/h", "var/qx/QovAmp/a")}, "hard link", 0},
        {"character device", {M('c', "var/qx/QovAmp/null")}, "device node", 0},
        {"block device", {M('b', "var/qx/QovAmp/sda")}, "device node", 0},
        {"fifo", {M('p', "var/qx/QovAmp/fifo")}, "fifo", 0},
        {"socket", {M('s', "var/qx/QovAmp/sock")}, "socket", 0},
        {"volume label", {M('V', "var/qx/QovAmp/label")}, "member of an unsupported type", 0},
        {"written through a disk link", {M('-', "var/qx/QovAmp/disklink/f")},
         "member written through a symbolic link", 0},
        {"replacing a disk link is fine", {M('-', "var/qx/QovAmp/disklink")}, nullptr, 0},
        // The audio folder stays a folder, with its entries beginning with ".".
        {"audio folder as a file", {M('-', "var/qx/QovAmp/AudioData")},
         "member replacing the audio folder", 0},
        {"audio folder as a file, slashes doubled", {M('-', "var/qx/QovAmp//./AudioData")},
         "member replacing the audio folder", 0},
        {"audio folder as a link", {M('l', "var/qx/QovAmp/AudioData", "x")}, "symbolic link", 0},
        {"a file named so below it", {M('-', "var/qx/QovAmp/AudioData/AudioData")}, nullptr, 0},
        // A member may lie 63 folders below the tree; the walks over the extraction stay bounded.
        {"deep", {M('-', Nested(63))}, nullptr, 0},
        {"too deep", {M('-', Nested(64))}, "member nested too deep", 0},
    };
    for (const MemberCase& c : cases) {
        // Preset to 99 so a refusal that never writes bad fails the comparison against c.bad.
        size_t bad = 99;
        const char* reason = CheckArchiveMembers(c.members, ProbeDouble, &bad);
        if (c.reason == nullptr) {
            EXPECT_EQ(reason, nullptr) << c.what << ": " << reason;
            continue;
        }
        ASSERT_NE(reason, nullptr) << c.what;
        EXPECT_STREQ(reason, c.reason) << c.what;
        EXPECT_EQ(bad, c.bad) << c.what;
    }
}

TEST(ArchiveMembers, AnEmptyArchiveIsAccepted)
{
    // With no members nothing is refused, and a null bad pointer is accepted when nothing is
    // refused.
    EXPECT_EQ(CheckArchiveMembers({}, ProbeDouble, nullptr), nullptr);
}

// What follows the first zero block: a second one, then only zero bytes.
TEST(ArchiveEnd, NeedsTwoZeroBlocksAndNothingElseAfterThem)
{
    // Tar blocks are 512 bytes, so member fills blocks 0 and 1, and endBlock names the first zero
    // block. 1024 zeros give the two end blocks; 9216 zeros fill the archive to 10240 bytes,
    // twenty blocks, and still pass; a single zero block, none at all, or an end block past the
    // data count as truncated.
    const std::string member(1024, 'm');   // a header and its data block
    const struct {
        std::string content;
        unsigned long long endBlock;
        const char* reason;
    } cases[] = {
        {member + std::string(1024, '\0'), 2, nullptr},
        {member + std::string(9216, '\0'), 2, nullptr},   // padded to a record
        {std::string(1024, '\0'), 0, nullptr},
        {member + std::string(512, '\0'), 2, "truncated archive"},
        {member, 2, "truncated archive"},
        {member + std::string(1024, '\0'), 7, "truncated archive"},
        {member + std::string(1024, '\0') + "x", 2, "data after the end of the archive"},
        {member + std::string(70000, '\0') + member, 2, "data after the end of the archive"},
    };
    // Any nonzero byte after the two zero blocks is refused, even a member placed after 70000
    // zeros.
    for (const auto& c : cases) {
        FILE* file = tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(c.content.data(), 1, c.content.size(), file), c.content.size());
        // fflush pushes the bytes to the file before CheckArchiveEnd reads the descriptor, which
        // bypasses the FILE buffer.
        fflush(file);
        const char* reason = CheckArchiveEnd(fileno(file), c.endBlock);
        EXPECT_STREQ(reason, c.reason) << c.content.size() << " bytes, end at block " << c.endBlock;
        fclose(file);
    }
}

TEST(UnquoteC, StopsAtTheClosingQuote)
{
    // pos 2 is the opening quote; the escaped quote does not end the name, and on success pos
    // stands just past the closing quote.
    const std::string text = R"(x "a\"b" rest)";
    size_t pos = 2;
    std::string out;
    ASSERT_TRUE(UnquoteC(text, &pos, &out));
    EXPECT_EQ(out, "a\"b");
    EXPECT_EQ(text.substr(pos), " rest");
    pos = 0;
    EXPECT_FALSE(UnquoteC(text, &pos, &out));  // not at a quote
}

}  // namespace
