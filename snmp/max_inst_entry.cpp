// maxInstEntry: decoding tables, get method, k-get wrapper and row routine.
#include "tessik.h"

// The get-info record holds the row size as s16 and the offsets as u16.
static_assert(sizeof(maxInstEntry_t) <= 0x7FFF);

// Two index fields at positions 0 and 1, and one readable OBJECT IDENTIFIER column,
// maxInstInstance, at nominator 2; the 0xFFFF offset marks the end.
const TypeTableEntry maxInstEntryTypeTable[] = {
    {SYNTAX_INTEGER, ACCESS_NOT_ACCESSIBLE, offsetof(maxInstEntry_t, maxIndexNumber), 0},
    {SYNTAX_OBJECT_ID, ACCESS_NOT_ACCESSIBLE, offsetof(maxInstEntry_t, maxIndexOid), 1},
    {SYNTAX_OBJECT_ID, ACCESS_READ_ONLY, offsetof(maxInstEntry_t, maxInstInstance), -1},
    {-1, -1, 0xFFFF, -1},
};

const IndexTableEntry maxInstEntryIndexInfo[] = {
    {0, INDEX_KIND_INTEGER, -1},
    {1, INDEX_KIND_OID, -1},
    {-1, -1, -1},
};

// Binds this entry's wrapper, row size, type and index tables and valid-bit offset for v_get.
const GetInfo maxInstEntryGetInfo = {
    new_k_maxInstEntry_get, nullptr, 0, sizeof(maxInstEntry_t), 2, maxInstEntryTypeTable,
    maxInstEntryIndexInfo, offsetof(maxInstEntry_t, valid),
};

VarBind* maxInstEntry_get(OID* incoming, ObjectInfo* object, s32 searchType,
                          ContextInfo* contextInfo, s32 serialNum) {
    return v_get(incoming, object, searchType, contextInfo, serialNum, &maxInstEntryGetInfo);
}

void* new_k_maxInstEntry_get(s32 serialNum, ContextInfo* contextInfo, s32 nominator,
                             s32 searchType, void* row) {
    if (row == nullptr) {
        // Null in, null out, with no row routine call.
        return nullptr;
    }
    maxInstEntry_t* data = static_cast<maxInstEntry_t*>(row);
    // Passes the INTEGER index and the OID index, in table order.
    return k_maxInstEntry_get(serialNum, contextInfo, nominator, searchType, data->maxIndexNumber,
                              data->maxIndexOid);
}

maxInstEntry_t* k_maxInstEntry_get(s32 serialNum, ContextInfo* contextInfo, s32 nominator,
                                   s32 searchType, s32 maxIndexNumber, OID* maxIndexOid) {
    (void)serialNum;
    (void)contextInfo;
    (void)nominator;
    (void)searchType;
    (void)maxIndexNumber;
    (void)maxIndexOid;
    // No row is ever found, so maxInstInstance gets no value.
    return nullptr;
}
