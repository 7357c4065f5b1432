// allocInstEntry: decoding tables, get method, k-get wrapper and row routine.
#include "tessik.h"

// The get-info record holds the row size as s16 and the offsets as u16.
static_assert(sizeof(allocInstEntry_t) <= 0x7FFF);

// One entry per field of allocInstEntry_t in nominator order: syntax, access, offset into the row,
// and the field's place among the indices, with -1 for a plain column. The entry with offset
// 0xFFFF ends the table.
const TypeTableEntry allocInstEntryTypeTable[] = {
    {SYNTAX_INTEGER, ACCESS_NOT_ACCESSIBLE, offsetof(allocInstEntry_t, allocIndexNumber), 0},
    {SYNTAX_OBJECT_ID, ACCESS_NOT_ACCESSIBLE, offsetof(allocInstEntry_t, allocIndexOid), 1},
    {SYNTAX_OBJECT_ID, ACCESS_NOT_ACCESSIBLE, offsetof(allocInstEntry_t, allocIndexRest), 2},
    {SYNTAX_OBJECT_ID, ACCESS_READ_ONLY, offsetof(allocInstEntry_t, allocInstInstance), -1},
    {-1, -1, 0xFFFF, -1},
};

// Index order for decoding an instance: an INTEGER, then a length-prefixed OID, then an IMPLIED
// OID that takes every remaining sub-identifier. So the instance 5.2.1.3.7 gives 5, {1,3} and {7}.
const IndexTableEntry allocInstEntryIndexInfo[] = {
    {0, INDEX_KIND_INTEGER, -1},
    {1, INDEX_KIND_OID, -1},
    {2, INDEX_KIND_IMPLIED_OID, -1},
    {-1, -1, -1},
};

// Everything v_get needs for this entry: the wrapper it calls with a decoded row, the row size,
// both tables and where the valid bits sit.
const GetInfo allocInstEntryGetInfo = {
    new_k_allocInstEntry_get, nullptr, 0, sizeof(allocInstEntry_t), 3, allocInstEntryTypeTable,
    allocInstEntryIndexInfo, offsetof(allocInstEntry_t, valid),
};

VarBind* allocInstEntry_get(OID* incoming, ObjectInfo* object, s32 searchType,
                            ContextInfo* contextInfo, s32 serialNum) {
    return v_get(incoming, object, searchType, contextInfo, serialNum, &allocInstEntryGetInfo);
}

void* new_k_allocInstEntry_get(s32 serialNum, ContextInfo* contextInfo, s32 nominator,
                               s32 searchType, void* row) {
    if (row == nullptr) {
        // A null row yields null and the row routine is not called.
        return nullptr;
    }
    allocInstEntry_t* data = static_cast<allocInstEntry_t*>(row);
    // Passes the three decoded index fields in their table order.
    return k_allocInstEntry_get(serialNum, contextInfo, nominator, searchType,
                                data->allocIndexNumber, data->allocIndexOid, data->allocIndexRest);
}

allocInstEntry_t* k_allocInstEntry_get(s32 serialNum, ContextInfo* contextInfo, s32 nominator,
                                       s32 searchType, s32 allocIndexNumber, OID* allocIndexOid,
                                       OID* allocIndexRest) {
    (void)serialNum;
    (void)contextInfo;
    (void)nominator;
    (void)searchType;
    (void)allocIndexNumber;
    (void)allocIndexOid;
    (void)allocIndexRest;
    // No row exists for any index, so allocInstInstance never yields a value.
    return nullptr;
}
