// Table-driven instance decoding and encoding: the instance part of an OID against a row's index
// table, into and out of the row record. Pure functions of their arguments (fuzzable).
#include <climits>
#include <cstring>
#include "subagent/subagent_internal.h"

namespace {

const s32 MAX_TABLE_ENTRIES = 256;  // nominators are u8

bool IsEnd(const TypeTableEntry& entry) {
    // The type table ends with an entry whose every field holds its end marker.
    return entry.type == -1 && entry.access == -1 && entry.byteOffset == 0xFFFF &&
           entry.indexPosition == -1;
}

bool IsEnd(const IndexTableEntry& entry) {
    return entry.nominator == -1 && entry.kind == -1 && entry.fixedLength == -1;
}

// Bytes a column occupies in the row; -1 for any type other than integer and OID, which
// CheckGetInfo rejects.
s32 FieldSize(s16 type) {
    switch (type) {
    case SYNTAX_INTEGER:
        return static_cast<s32>(sizeof(s32));
    case SYNTAX_OBJECT_ID:
        return static_cast<s32>(sizeof(OID*));
    default:
        return -1;
    }
}

s32 IndexCount(const IndexTableEntry* table) {
    s32 count = 0;
    // Reads at most MAX_INDEX_COLUMNS + 1 entries. A table with no end marker among them returns
    // MAX_INDEX_COLUMNS + 1, which CheckGetInfo rejects.
    while (count <= MAX_INDEX_COLUMNS && !IsEnd(table[count])) {
        ++count;
    }
    return count;
}

void SetValidBit(const GetInfo* info, void* row, s32 nominator) {
    u8* valid = static_cast<u8*>(row) + info->validOffset;
    // Same bit layout as the test in get.cpp: nominator 10 sets bit 2 of the second byte.
    valid[nominator / 8] = static_cast<u8>(valid[nominator / 8] | (1u << (nominator % 8)));
}

void StoreOid(const GetInfo* info, void* row, s32 nominator, OID* value) {
    // The row keeps a pointer to the OID in the store, not a copy.
    std::memcpy(static_cast<u8*>(row) + info->typeTable[nominator].byteOffset, &value, sizeof value);
}

}  // namespace

// Returns 0 only when each column up to highestNominator has an integer or OID type whose field
// fits in the row, an end marker follows it, and the valid bits fit. Each index entry must also
// name an in-range column of a matching type whose indexPosition is its place in the index table.
int CheckGetInfo(const GetInfo* info) {
    if (info == nullptr || info->typeTable == nullptr || info->indexTable == nullptr ||
        info->rowSize <= 0 || info->highestNominator < 0 ||
        info->highestNominator >= MAX_TABLE_ENTRIES || info->validOffset < 0) {
        return -1;
    }
    for (s32 n = 0; n <= info->highestNominator; ++n) {
        const TypeTableEntry& entry = info->typeTable[n];
        s32 size = FieldSize(entry.type);
        if (IsEnd(entry) || size < 0 || entry.byteOffset + size > info->rowSize) {
            return -1;
        }
    }
    // The valid bits take highestNominator / 8 + 1 bytes: a highest nominator of 9 needs 2 bytes
    // from validOffset.
    if (!IsEnd(info->typeTable[info->highestNominator + 1]) ||
        info->validOffset + info->highestNominator / 8 + 1 > info->rowSize) {
        return -1;
    }
    s32 count = IndexCount(info->indexTable);
    if (count > MAX_INDEX_COLUMNS) {
        return -1;
    }
    for (s32 k = 0; k < count; ++k) {
        const IndexTableEntry& index = info->indexTable[k];
        // fixedLength must be -1, so fixed-length indexes are refused.
        if (index.nominator < 0 || index.nominator > info->highestNominator ||
            index.fixedLength != -1) {
            return -1;
        }
        const TypeTableEntry& column = info->typeTable[index.nominator];
        bool typeFits = (index.kind == INDEX_KIND_INTEGER && column.type == SYNTAX_INTEGER) ||
                        ((index.kind == INDEX_KIND_OID || index.kind == INDEX_KIND_IMPLIED_OID) &&
                         column.type == SYNTAX_OBJECT_ID);
        // Only the last index can take the rest of the instance.
        bool impliedLast = index.kind != INDEX_KIND_IMPLIED_OID || k == count - 1;
        if (!typeFits || !impliedLast || column.indexPosition != k) {
            return -1;
        }
    }
    return 0;
}

// Fills each index column of row from instance and marks it valid. SEARCH_EXACT needs every part
// present and all of the instance used. SEARCH_NEXT fills missing parts with 0 or an empty OID and
// clamps oversized ones. store must outlive every use of row.
int DecodeInstance(const u32* instance, s32 length, s32 searchType, const GetInfo* info,
                   void* row, InstanceStore* store) {
    bool exact = searchType == SEARCH_EXACT;
    if ((!exact && searchType != SEARCH_NEXT) || length < 0 || (length > 0 && instance == nullptr) ||
        row == nullptr || store == nullptr || CheckGetInfo(info) != 0) {
        return -1;
    }
    s32 pos = 0;
    s32 count = IndexCount(info->indexTable);
    for (s32 k = 0; k < count; ++k) {
        const IndexTableEntry& index = info->indexTable[k];
        if (index.kind == INDEX_KIND_INTEGER) {
            u32 value = 0;
            if (pos < length) {
                value = instance[pos++];
            } else if (exact) {
                return -1;
            }
            // A sub-identifier above INT_MAX cannot be an s32 index; a next search uses INT_MAX
            // instead.
            if (value > static_cast<u32>(INT_MAX)) {
                if (exact) {
                    return -1;
                }
                value = static_cast<u32>(INT_MAX);
            }
            s32 field = static_cast<s32>(value);
            std::memcpy(static_cast<u8*>(row) + info->typeTable[index.nominator].byteOffset, &field,
                        sizeof field);
        } else {
            u32 wanted = 0;
            if (index.kind == INDEX_KIND_IMPLIED_OID) {
                // An implied OID has no length prefix and takes every remaining sub-identifier.
                wanted = static_cast<u32>(length - pos);
            } else if (pos < length) {
                wanted = instance[pos++];
            } else if (exact) {
                return -1;
            }
            u32 available = static_cast<u32>(length - pos);
            // Index (integer, OID) with instance 3.2.7 asks for 2 sub-identifiers with 1 left: an
            // exact search fails, and a next search takes just 7.
            if (wanted > available || wanted > static_cast<u32>(MAX_OID_LENGTH)) {
                if (exact) {
                    return -1;
                }
                wanted = available < static_cast<u32>(MAX_OID_LENGTH) ? available
                                                                      : static_cast<u32>(MAX_OID_LENGTH);
            }
            if (wanted > 0) {
                std::memcpy(store->subIds[k], instance + pos, wanted * sizeof(u32));
            }
            pos += static_cast<s32>(wanted);
            if (index.kind == INDEX_KIND_IMPLIED_OID) {
                // Anything past an implied OID that was clamped to MAX_OID_LENGTH is dropped.
                pos = length;
            }
            store->oids[k].oid_length = static_cast<s32>(wanted);
            store->oids[k].oid_ptr = store->subIds[k];
            StoreOid(info, row, index.nominator, &store->oids[k]);
        }
        SetValidBit(info, row, index.nominator);
    }
    // Instance 3.2.7.8.9 against (integer, OID) stops after 4 of 5 sub-identifiers, so an exact
    // search fails on the leftover.
    if (exact && pos != length) {
        return -1;
    }
    return 0;
}

s32 EncodeInstance(const GetInfo* info, const void* row, u32* out, s32 capacity) {
    if (row == nullptr || out == nullptr || capacity < 0 || CheckGetInfo(info) != 0) {
        return -1;
    }
    const u8* bytes = static_cast<const u8*>(row);
    s32 pos = 0;
    s32 count = IndexCount(info->indexTable);
    for (s32 k = 0; k < count; ++k) {
        const IndexTableEntry& index = info->indexTable[k];
        const u8* field = bytes + info->typeTable[index.nominator].byteOffset;
        if (index.kind == INDEX_KIND_INTEGER) {
            s32 value = 0;
            std::memcpy(&value, field, sizeof value);
            if (value < 0 || pos + 1 > capacity) {
                return -1;
            }
            out[pos++] = static_cast<u32>(value);
            continue;
        }
        const OID* value = nullptr;
        std::memcpy(&value, field, sizeof value);
        s32 len = value != nullptr ? value->oid_length : 0;
        if (len < 0 || len > MAX_OID_LENGTH || (len > 0 && value->oid_ptr == nullptr)) {
            return -1;
        }
        s32 prefix = index.kind == INDEX_KIND_OID ? 1 : 0;
        if (pos + prefix + len > capacity) {
            return -1;
        }
        if (prefix != 0) {
            out[pos++] = static_cast<u32>(len);
        }
        if (len > 0) {
            std::memcpy(out + pos, value->oid_ptr, static_cast<size_t>(len) * sizeof(u32));
        }
        pos += len;
    }
    return pos;
}
