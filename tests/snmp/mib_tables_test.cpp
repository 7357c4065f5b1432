// Tessik's MIB as handed to the kit: the registration list and each row's type and index tables,
// against the published definitions of the four columns and their rows.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tessik.h"

namespace {

using Ids = std::vector<u32>;

// Every registered object shares this ten-arc prefix, and Under appends an object's own arcs to
// it: Under({1, 1, 3}) gives thirteen arcs ending 1, 1, 3, which is why each oid_length below must
// be 13.
const Ids BASE = {1, 3, 6, 1, 4, 1, 99, 12, 17, 1};

Ids Under(const Ids& rest) {
    Ids ids = BASE;
    ids.insert(ids.end(), rest.begin(), rest.end());
    return ids;
}

// Checks OidList's first four entries in order against expected, then checks that the fifth entry
// ends the list.
TEST(MibTables, RegistrationList) {
    const struct {
        Ids oid;
        const char* name;
        u8 type;
        u8 nominator;
        GetMethod get;
    } expected[] = {
        {Under({1, 1, 3}), "instanceUsed", 2, 2, instanceEntry_get},
        {Under({1, 1, 4}), "instanceNotUsed", 2, 3, instanceEntry_get},
        {Under({2, 1, 4}), "allocInstInstance", 6, 3, allocInstEntry_get},
        {Under({3, 1, 4}), "maxInstInstance", 6, 2, maxInstEntry_get},
    };
    // The bound fixes the count at four, so an object added to OidList goes unchecked here unless
    // expected grows with it.
    for (size_t i = 0; i < 4; ++i) {
        const ObjectInfo& object = OidList[i];
        SCOPED_TRACE(expected[i].name);
        ASSERT_EQ(13, object.oid.oid_length);
        // Building a vector from the raw pointer range compares the whole OID in one assertion,
        // and a mismatch prints both sequences.
        EXPECT_EQ(expected[i].oid, Ids(object.oid.oid_ptr, object.oid.oid_ptr + 13));
        EXPECT_EQ(std::string(expected[i].name), object.oidname);
        EXPECT_EQ(expected[i].type, object.oidtype);
        EXPECT_EQ(0x20, object.oidstatus);
        EXPECT_EQ(expected[i].nominator, object.nominator);
        EXPECT_EQ(0x20, object.priority);
        EXPECT_EQ(expected[i].get, object.getMethod);
        // Every object shares readOnly_test as its test method.
        EXPECT_EQ(readOnly_test, object.testMethod);
    }
    // The rest of the all-zero end entry is checked with the methods' tests.
    const ObjectInfo& end = OidList[4];
    // OR-ing the four fields turns the all-zero check into one comparison.
    EXPECT_EQ(0, end.oidtype | end.oidstatus | end.nominator | end.priority);
    EXPECT_EQ(nullptr, end.getMethod);
}

// One type-table column: type, access, index position (the byte offset is the row record's own).
struct Column {
    s16 type;
    s16 access;
    s16 indexPosition;
};

struct Index {
    s16 nominator;
    s16 kind;
};

struct RowCase {
    const char* row;
    const GetInfo* info;
    std::vector<Column> columns;
    std::vector<Index> indexes;
};

// For each row, walks the type table column by column and then the index table, and checks that
// each table ends in its -1 (and 0xFFFF) terminator.
TEST(MibTables, RowTables) {
    const RowCase cases[] = {
        {"instanceEntry", &instanceEntryGetInfo,
         {{6, 0x24, 0}, {6, 0x24, 1}, {2, 0x20, -1}, {2, 0x20, -1}},
         {{0, 5}, {1, 2}}},
        {"allocInstEntry", &allocInstEntryGetInfo,
         {{2, 0x24, 0}, {6, 0x24, 1}, {6, 0x24, 2}, {6, 0x20, -1}},
         {{0, 0}, {1, 5}, {2, 2}}},
        {"maxInstEntry", &maxInstEntryGetInfo,
         {{2, 0x24, 0}, {6, 0x24, 1}, {6, 0x20, -1}},
         {{0, 0}, {1, 5}}},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.row);
        const GetInfo& info = *c.info;
        EXPECT_EQ(nullptr, info.release);
        EXPECT_EQ(0, info.reserved);
        // highestNominator is the last column's nominator, one less than the column count:
        // instanceEntry lists four columns, so it must be 3.
        EXPECT_EQ(static_cast<s32>(c.columns.size()) - 1, info.highestNominator);
        for (size_t n = 0; n < c.columns.size(); ++n) {
            const TypeTableEntry& entry = info.typeTable[n];
            EXPECT_EQ(c.columns[n].type, entry.type) << "nominator " << n;
            EXPECT_EQ(c.columns[n].access, entry.access) << "nominator " << n;
            EXPECT_EQ(c.columns[n].indexPosition, entry.indexPosition) << "nominator " << n;
            // Each column's bytes must lie before validOffset in the row record.
            EXPECT_LT(entry.byteOffset, info.validOffset) << "nominator " << n;
        }
        // The entry right after the last listed column must be the terminator, so the table's
        // length agrees with the columns listed here.
        const TypeTableEntry& typeEnd = info.typeTable[c.columns.size()];
        EXPECT_TRUE(typeEnd.type == -1 && typeEnd.access == -1 && typeEnd.byteOffset == 0xFFFF &&
                    typeEnd.indexPosition == -1);
        for (size_t k = 0; k < c.indexes.size(); ++k) {
            const IndexTableEntry& entry = info.indexTable[k];
            EXPECT_EQ(c.indexes[k].nominator, entry.nominator) << "index " << k;
            EXPECT_EQ(c.indexes[k].kind, entry.kind) << "index " << k;
            // fixedLength is -1 for every index of these three rows.
            EXPECT_EQ(-1, entry.fixedLength) << "index " << k;
        }
        const IndexTableEntry& indexEnd = info.indexTable[c.indexes.size()];
        EXPECT_TRUE(indexEnd.nominator == -1 && indexEnd.kind == -1 && indexEnd.fixedLength == -1);
    }
}

}  // namespace
