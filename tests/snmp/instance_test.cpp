// Instance decoding by each row's index table, and the checks on get-info records.
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <vector>
#include "subagent/subagent_internal.h"
#include "tessik.h"

namespace {

using Ids = std::vector<u32>;

// Turns a decoded OID reference into plain sub-ids for comparison; the null marker cannot equal
// any list expected in these cases.
Ids OidIds(const OID* oid) {
    if (oid == nullptr) {
        return {99999};  // marks a missing reference
    }
    return Ids(oid->oid_ptr, oid->oid_ptr + oid->oid_length);
}

// Zeroes the row first, so fields and valid bits the decoder does not set read as 0, then decodes
// with the given table and store.
template <typename Row>
int Decode(const Ids& instance, s32 searchType, const GetInfo& info, Row* row, InstanceStore* store) {
    std::memset(row, 0, sizeof *row);
    return DecodeInstance(instance.data(), static_cast<s32>(instance.size()), searchType, &info, row,
                          store);
}

// The program's three get-info tables must pass CheckGetInfo.
TEST(InstanceDecode, ProgramTablesAreUsable) {
    EXPECT_EQ(0, CheckGetInfo(&instanceEntryGetInfo));
    EXPECT_EQ(0, CheckGetInfo(&allocInstEntryGetInfo));
    EXPECT_EQ(0, CheckGetInfo(&maxInstEntryGetInfo));
}

// instanceEntry: OID preceded by its length, then an IMPLIED OID.
struct InstanceEntryCase {
    Ids instance;
    s32 searchType;
    int result;
    Ids index1;
    Ids index2;
};

// An exact search needs the length sub-id and that many sub-ids, and everything after them becomes
// the IMPLIED OID, which may be empty. For example, 2.5.6.7.8.9 gives 5.6 and a rest of 7.8.9,
// while a lone 200 is refused. A next search takes what is there: 3.5.6 gives 5.6 and an empty
// rest.
TEST(InstanceDecode, InstanceEntry) {
    const InstanceEntryCase cases[] = {
        {{2, 5, 6, 7, 8, 9}, SEARCH_EXACT, 0, {5, 6}, {7, 8, 9}},
        {{2, 5, 6}, SEARCH_EXACT, 0, {5, 6}, {}},           // IMPLIED rest empty
        {{0}, SEARCH_EXACT, 0, {}, {}},
        {{0, 4}, SEARCH_EXACT, 0, {}, {4}},
        {{}, SEARCH_EXACT, -1, {}, {}},                     // too short: no length
        {{3, 5, 6}, SEARCH_EXACT, -1, {}, {}},              // too short: length beyond the end
        {{200}, SEARCH_EXACT, -1, {}, {}},
        // A next search takes what there is.
        {{}, SEARCH_NEXT, 0, {}, {}},
        {{3, 5, 6}, SEARCH_NEXT, 0, {5, 6}, {}},
        {{1, 5, 6, 7}, SEARCH_NEXT, 0, {5}, {6, 7}},
        {{2, 5, 6}, 162, -1, {}, {}},
    };
    // One store serves every case, and each decoded reference is read before the next decode.
    InstanceStore store;
    for (const InstanceEntryCase& c : cases) {
        instanceEntry_t row;
        int result = Decode(c.instance, c.searchType, instanceEntryGetInfo, &row, &store);
        EXPECT_EQ(c.result, result) << "instance of " << c.instance.size() << " sub-ids, search " << c.searchType;
        if (result == 0 && c.result == 0) {
            EXPECT_EQ(c.index1, OidIds(row.instanceIndexOid));
            EXPECT_EQ(c.index2, OidIds(row.instanceIndexRest));
            EXPECT_EQ(0x03, row.valid[0]);  // the two index columns
            EXPECT_EQ(0, row.instanceUsed);
            EXPECT_EQ(0, row.instanceNotUsed);
        }
    }
}

// allocInstEntry: INTEGER, OID preceded by its length, IMPLIED OID.
struct AllocCase {
    Ids instance;
    s32 searchType;
    int result;
    s32 index1;
    Ids index2;
    Ids index3;
};

// The INTEGER comes first and must fit a signed 32-bit value. 0x7FFFFFFF is accepted, and
// 0x80000000 is refused on exact search. A next search lowers it to 0x7FFFFFFF and goes on,
// reading length 1 and then 7. Length 2 with a single sub-id is refused.
TEST(InstanceDecode, AllocInstEntry) {
    const AllocCase cases[] = {
        {{4, 1, 9, 2, 3}, SEARCH_EXACT, 0, 4, {9}, {2, 3}},
        {{4, 0}, SEARCH_EXACT, 0, 4, {}, {}},
        {{0x7FFFFFFF, 0}, SEARCH_EXACT, 0, 0x7FFFFFFF, {}, {}},
        {{4}, SEARCH_EXACT, -1, 0, {}, {}},                 // too short
        {{}, SEARCH_EXACT, -1, 0, {}, {}},
        {{4, 2, 9}, SEARCH_EXACT, -1, 0, {}, {}},
        {{0x80000000u, 0}, SEARCH_EXACT, -1, 0, {}, {}},    // not an INTEGER index
        {{}, SEARCH_NEXT, 0, 0, {}, {}},
        {{4}, SEARCH_NEXT, 0, 4, {}, {}},
        {{0x80000000u, 1, 7}, SEARCH_NEXT, 0, 0x7FFFFFFF, {7}, {}},
    };
    InstanceStore store;
    for (const AllocCase& c : cases) {
        allocInstEntry_t row;
        int result = Decode(c.instance, c.searchType, allocInstEntryGetInfo, &row, &store);
        EXPECT_EQ(c.result, result) << "instance of " << c.instance.size() << " sub-ids";
        if (result == 0 && c.result == 0) {
            EXPECT_EQ(c.index1, row.allocIndexNumber);
            EXPECT_EQ(c.index2, OidIds(row.allocIndexOid));
            EXPECT_EQ(c.index3, OidIds(row.allocIndexRest));
            // The value column is not an index, so decoding leaves it null, and 0x07 marks the
            // three index columns.
            EXPECT_EQ(nullptr, row.allocInstInstance);
            EXPECT_EQ(0x07, row.valid[0]);
        }
    }
}

// maxInstEntry: INTEGER, OID preceded by its length; nothing may follow.
struct MaxCase {
    Ids instance;
    s32 searchType;
    int result;
    s32 index1;
    Ids index2;
};

// There is no IMPLIED part, so an exact search must end right after the OID. 1.2.8.9.10 is
// refused, but a next search ignores the 10, and 1.5.8 gives only 8.
TEST(InstanceDecode, MaxInstEntry) {
    const MaxCase cases[] = {
        {{1, 2, 8, 9}, SEARCH_EXACT, 0, 1, {8, 9}},
        {{1, 0}, SEARCH_EXACT, 0, 1, {}},
        {{1, 2, 8, 9, 10}, SEARCH_EXACT, -1, 0, {}},         // too long
        {{1, 0, 5}, SEARCH_EXACT, -1, 0, {}},                // too long
        {{1, 2, 8}, SEARCH_EXACT, -1, 0, {}},                // too short
        {{1}, SEARCH_EXACT, -1, 0, {}},
        {{1, 2, 8, 9, 10}, SEARCH_NEXT, 0, 1, {8, 9}},       // the rest ignored
        {{1, 5, 8}, SEARCH_NEXT, 0, 1, {8}},
    };
    InstanceStore store;
    for (const MaxCase& c : cases) {
        maxInstEntry_t row;
        int result = Decode(c.instance, c.searchType, maxInstEntryGetInfo, &row, &store);
        EXPECT_EQ(c.result, result) << "instance of " << c.instance.size() << " sub-ids";
        if (result == 0 && c.result == 0) {
            EXPECT_EQ(c.index1, row.maxIndexNumber);
            EXPECT_EQ(c.index2, OidIds(row.maxIndexOid));
            EXPECT_EQ(0x03, row.valid[0]);
        }
    }
}

// An OID index of 128 sub-ids decodes. With 129, an exact search is refused, while a next search
// keeps the first 128.
TEST(InstanceDecode, LongestOidIndexes) {
    InstanceStore store;
    maxInstEntry_t row;
    // INTEGER 3, length 128, then 128 sub-ids of 7.
    Ids instance = {3, 128};
    instance.resize(2 + 128, 7);
    EXPECT_EQ(0, Decode(instance, SEARCH_EXACT, maxInstEntryGetInfo, &row, &store));
    EXPECT_EQ(128, row.maxIndexOid->oid_length);
    Ids tooLong = {3, 129};
    tooLong.resize(2 + 129, 7);
    EXPECT_EQ(-1, Decode(tooLong, SEARCH_EXACT, maxInstEntryGetInfo, &row, &store));
    EXPECT_EQ(0, Decode(tooLong, SEARCH_NEXT, maxInstEntryGetInfo, &row, &store));
    EXPECT_EQ(128, row.maxIndexOid->oid_length);
}

// A null ids pointer, a negative length, or a null table, row or store each give -1.
TEST(InstanceDecode, BadArgumentsRefused) {
    InstanceStore store;
    maxInstEntry_t row = {};
    u32 ids[] = {1, 0};
    EXPECT_EQ(-1, DecodeInstance(nullptr, 2, SEARCH_EXACT, &maxInstEntryGetInfo, &row, &store));
    EXPECT_EQ(-1, DecodeInstance(ids, -1, SEARCH_NEXT, &maxInstEntryGetInfo, &row, &store));
    EXPECT_EQ(-1, DecodeInstance(ids, 2, SEARCH_EXACT, nullptr, &row, &store));
    EXPECT_EQ(-1, DecodeInstance(ids, 2, SEARCH_EXACT, &maxInstEntryGetInfo, nullptr, &store));
    EXPECT_EQ(-1, DecodeInstance(ids, 2, SEARCH_EXACT, &maxInstEntryGetInfo, &row, nullptr));
}

// Tables that would make the decoder write outside the row record, or misread it, are refused.
TEST(InstanceDecode, MalformedGetInfoRefused) {
    // The second entry sits at offset 64, outside the 16-byte row used below.
    const TypeTableEntry offsetOutside[] = {
        {SYNTAX_INTEGER, ACCESS_NOT_ACCESSIBLE, 0, 0},
        {SYNTAX_INTEGER, ACCESS_READ_ONLY, 64, -1},
        {-1, -1, 0xFFFF, -1},
    };
    // The second entry has a type that the checks do not accept.
    const TypeTableEntry unknownType[] = {
        {SYNTAX_INTEGER, ACCESS_NOT_ACCESSIBLE, 0, 0},
        {4, ACCESS_READ_ONLY, 4, -1},
        {-1, -1, 0xFFFF, -1},
    };
    const TypeTableEntry good[] = {
        {SYNTAX_INTEGER, ACCESS_NOT_ACCESSIBLE, 0, 0},
        {SYNTAX_INTEGER, ACCESS_READ_ONLY, 4, -1},
        {-1, -1, 0xFFFF, -1},
    };
    const IndexTableEntry intIndex[] = {{0, INDEX_KIND_INTEGER, -1}, {-1, -1, -1}};
    const IndexTableEntry oidKindOnInteger[] = {{0, INDEX_KIND_OID, -1}, {-1, -1, -1}};
    const IndexTableEntry nominatorOutside[] = {{5, INDEX_KIND_INTEGER, -1}, {-1, -1, -1}};
    const IndexTableEntry fixedLength[] = {{0, INDEX_KIND_INTEGER, 4}, {-1, -1, -1}};
    struct Case {
        const char* what;
        GetInfo info;
        int expected;
    };
    // Each case changes one thing from `good`: row size 16, highest nominator 1 to match the last
    // type entry, valid bits at offset 8. Moving the valid bits to 16 puts them past the row, and
    // a row size of 0 leaves no row.
    const Case cases[] = {
        {"good", {nullptr, nullptr, 0, 16, 1, good, intIndex, 8}, 0},
        {"field outside the row", {nullptr, nullptr, 0, 16, 1, offsetOutside, intIndex, 8}, -1},
        {"unknown type", {nullptr, nullptr, 0, 16, 1, unknownType, intIndex, 8}, -1},
        {"kind against type", {nullptr, nullptr, 0, 16, 1, good, oidKindOnInteger, 8}, -1},
        {"index nominator", {nullptr, nullptr, 0, 16, 1, good, nominatorOutside, 8}, -1},
        {"fixed length", {nullptr, nullptr, 0, 16, 1, good, fixedLength, 8}, -1},
        {"valid bits outside", {nullptr, nullptr, 0, 16, 1, good, intIndex, 16}, -1},
        {"highest nominator past the end", {nullptr, nullptr, 0, 16, 2, good, intIndex, 8}, -1},
        {"highest nominator short of the end", {nullptr, nullptr, 0, 16, 0, good, intIndex, 8}, -1},
        {"no row", {nullptr, nullptr, 0, 0, 1, good, intIndex, 8}, -1},
        {"no type table", {nullptr, nullptr, 0, 16, 1, nullptr, intIndex, 8}, -1},
        {"no index table", {nullptr, nullptr, 0, 16, 1, good, nullptr, 8}, -1},
    };
    // The table check and the decoder must agree, so a table the check refuses is also refused
    // before anything is written into the row.
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, CheckGetInfo(&c.info)) << c.what;
        alignas(8) u8 row[16] = {};
        InstanceStore store;
        u32 ids[] = {1};
        EXPECT_EQ(c.expected, DecodeInstance(ids, 1, SEARCH_EXACT, &c.info, row, &store)) << c.what;
    }
}

// Encoding writes the INTEGER, then the OID's length and sub-ids, then the rest without a length:
// 6, 2, 9.8, 2.3.4 gives seven sub-ids. Six slots are too few and give -1. A null rest encodes as
// empty, giving 4, and a negative INTEGER gives -1.
TEST(InstanceEncode, IndexesBackIntoAnInstance) {
    u32 a[] = {9, 8};
    u32 b[] = {2, 3, 4};
    OID oidA = {2, a};
    OID oidB = {3, b};
    allocInstEntry_t row = {};
    row.allocIndexNumber = 6;
    row.allocIndexOid = &oidA;
    row.allocIndexRest = &oidB;
    u32 out[16];
    ASSERT_EQ(7, EncodeInstance(&allocInstEntryGetInfo, &row, out, 16));
    EXPECT_EQ((Ids{6, 2, 9, 8, 2, 3, 4}), Ids(out, out + 7));
    EXPECT_EQ(-1, EncodeInstance(&allocInstEntryGetInfo, &row, out, 6));
    row.allocIndexRest = nullptr;  // no reference: empty
    EXPECT_EQ(4, EncodeInstance(&allocInstEntryGetInfo, &row, out, 16));
    row.allocIndexNumber = -1;
    EXPECT_EQ(-1, EncodeInstance(&allocInstEntryGetInfo, &row, out, 16));
}

// Any instance an exact search accepts encodes back to itself; next searches never fail on a
// well-formed table. Small sub-identifiers make valid instances frequent.
TEST(InstanceDecode, ExactDecodingRoundTrips) {
    const GetInfo* infos[] = {&instanceEntryGetInfo, &allocInstEntryGetInfo, &maxInstEntryGetInfo};
    // A fixed seed gives the same instances on every run, so a failing round can be repeated.
    std::mt19937 random(20261217);
    InstanceStore store;
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        const GetInfo* info = infos[round % 3];
        // Up to 11 sub-ids, each 0 to 4, so length sub-ids often fit and many instances decode.
        Ids instance(random() % 12);
        for (u32& id : instance) {
            id = random() % 5;
        }
        alignas(8) u8 row[64] = {};
        // The scratch row must be at least as large as each table's row record.
        ASSERT_LE(info->rowSize, static_cast<s16>(sizeof row));
        int exact = DecodeInstance(instance.data(), static_cast<s32>(instance.size()), SEARCH_EXACT,
                                   info, row, &store);
        if (exact == 0) {
            ++accepted;
            u32 out[MAX_OID_LENGTH];
            s32 length = EncodeInstance(info, row, out, MAX_OID_LENGTH);
            // A failed encode counts as no sub-ids, so it shows up as a mismatch instead of
            // reading unwritten slots.
            ASSERT_EQ(instance, Ids(out, out + (length < 0 ? 0 : length))) << "round " << round;
        }
        std::memset(row, 0, sizeof row);
        EXPECT_EQ(0, DecodeInstance(instance.data(), static_cast<s32>(instance.size()), SEARCH_NEXT,
                                    info, row, &store));
    }
    // More than 100 exact decodes confirms that the round-trip check actually ran.
    EXPECT_GT(accepted, 100);
}

// RecordDrop reports a quick loss when a drop comes less than 2000 after the previous one. 1000
// then 2999 is quick, 1000 then 3000 is not, and 1500 then 10000 shows that only the latest gap
// counts.
TEST(DropRule, SecondLossWithinTwoSeconds) {
    struct Case {
        std::vector<int64_t> drops;
        bool lastIsQuick;
    };
    const Case cases[] = {
        {{1000}, false},
        {{1000, 2999}, true},
        {{1000, 3000}, false},
        {{1000, 5000, 6000}, true},
        {{1000, 1500, 10000}, false},
    };
    for (const Case& c : cases) {
        // A fresh tracker has no earlier drop, so the first drop is never quick.
        DropTracker tracker = {false, 0};
        bool quick = false;
        for (int64_t at : c.drops) {
            quick = RecordDrop(&tracker, at);
        }
        EXPECT_EQ(c.lastIsQuick, quick) << c.drops.size() << " drops, last at " << c.drops.back();
    }
}

}  // namespace
