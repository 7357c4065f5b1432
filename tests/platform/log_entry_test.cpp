// The programs' log-entry rule: type, category and id by level under both comparisons of the event
// code, and the player's first-character filter.
#include <gtest/gtest.h>

#include <string>

#include "qxushared/log_entry.h"

namespace {

static_assert(QxuLogEntryKindOf(1, 769, QxuEventCodeSign::Unsigned).category == 1,
              "usable at compile time");
static_assert(QxuLogTextStartsPrintable("\r") && !QxuLogTextStartsPrintable(""));

constexpr u32 ERROR_ID = 0xC0FF0BB8;
constexpr u32 OTHER = 0x40FF03E8;

struct KindCase {
    u8 level;
    u32 code;               // the caller's bits: a negative tone-server code as two's complement
    u16 unsignedCategory;   // the player's comparison
    u16 signedCategory;     // the tone server's comparison
    u8 type;
    u32 eventId;            // the same under both comparisons
};

const KindCase KINDS[] = {
    // Level 1: the code is the id; only the category depends on the comparison.
    {1, 0, 4, 4, 7, 0},
    {1, 257, 4, 4, 7, 257},
    {1, 767, 4, 4, 7, 767},
    {1, 768, 4, 4, 7, 768},
    {1, 769, 1, 1, 7, 769},
    {1, 775, 1, 1, 7, 775},
    {1, 0x7FFFFFFF, 1, 1, 7, 0x7FFFFFFF},   // largest positive s32
    {1, 0x80000000, 1, 4, 7, 0x80000000},   // INT32_MIN for the tone server
    {1, 0xFFFFFCFF, 1, 4, 7, 0xFFFFFCFF},   // -769
    {1, 0xFFFFFFFF, 1, 4, 7, 0xFFFFFFFF},   // -1
    // Level 2: the error id whatever the code.
    {2, 0, 4, 4, 6, ERROR_ID},
    {2, 771, 4, 4, 6, ERROR_ID},
    {2, 0xFFFFFFFF, 4, 4, 6, ERROR_ID},
    // Every other level, 0 included: the other id whatever the code.
    {0, 0, 4, 4, 6, OTHER},
    {0, 771, 4, 4, 6, OTHER},
    {3, 0, 4, 4, 6, OTHER},
    {4, 770, 4, 4, 6, OTHER},
    {15, 999, 4, 4, 6, OTHER},
    {255, 0x80000000, 4, 4, 6, OTHER},
};

TEST(QxuLogEntry, TypeCategoryAndIdByLevelUnderBothComparisons) {
    for (const KindCase& c : KINDS) {
        const struct {
            QxuEventCodeSign sign;
            u16 category;
            const char* name;
        } ways[] = {{QxuEventCodeSign::Unsigned, c.unsignedCategory, "unsigned"},
                    {QxuEventCodeSign::Signed, c.signedCategory, "signed"}};
        for (const auto& way : ways) {
            const QxuLogEntryKind kind = QxuLogEntryKindOf(c.level, c.code, way.sign);
            const std::string where = "level " + std::to_string(c.level) + " code " +
                                      std::to_string(c.code) + " " + way.name;
            EXPECT_EQ(kind.type, c.type) << where;
            EXPECT_EQ(kind.category, way.category) << where;
            EXPECT_EQ(kind.eventId, c.eventId) << where;
        }
    }
}

TEST(QxuLogEntry, OnlyTextsStartingPrintableOrWithCarriageReturnPass) {
    const struct {
        const char* text;
        bool passes;
    } cases[] = {
        {nullptr, false},
        {"", false},
        {"\r", true},
        {"\rtext", true},
        {" ", true},      // 0x20, first printable
        {"~", true},      // 0x7E, last printable
        {"A\x01", true},  // only the first character counts
        {"\x1F", false},
        {"\t", false},
        {"\n", false},
        {"\x7F", false},
        {"\x80", false},
        {"\xFF", false},
        {"\x01" "A", false},
    };
    for (const auto& c : cases) {
        const std::string where =
            c.text == nullptr
                ? std::string("null")
                : "first byte " + std::to_string(static_cast<unsigned char>(c.text[0]));
        EXPECT_EQ(QxuLogTextStartsPrintable(c.text), c.passes) << where;
    }
}

}  // namespace
