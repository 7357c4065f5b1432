// instanceEntry: decoding tables, get method, k-get wrapper and row routine.
#include "tessik.h"

// The get-info record holds the row size as s16 and the offsets as u16.
static_assert(sizeof(instanceEntry_t) <= 0x7FFF);

// Fields of instanceEntry_t by nominator. The two index OIDs are not accessible and carry index
// positions 0 and 1. instanceUsed and instanceNotUsed are readable INTEGER columns marked -1. The
// 0xFFFF offset closes the table.
const TypeTableEntry instanceEntryTypeTable[] = {
    {SYNTAX_OBJECT_ID, ACCESS_NOT_ACCESSIBLE, offsetof(instanceEntry_t, instanceIndexOid), 0},
    {SYNTAX_OBJECT_ID, ACCESS_NOT_ACCESSIBLE, offsetof(instanceEntry_t, instanceIndexRest), 1},
    {SYNTAX_INTEGER, ACCESS_READ_ONLY, offsetof(instanceEntry_t, instanceUsed), -1},
    {SYNTAX_INTEGER, ACCESS_READ_ONLY, offsetof(instanceEntry_t, instanceNotUsed), -1},
    {-1, -1, 0xFFFF, -1},
};

const IndexTableEntry instanceEntryIndexInfo[] = {
    {0, INDEX_KIND_OID, -1},
    {1, INDEX_KIND_IMPLIED_OID, -1},
    {-1, -1, -1},
};

// Both registered instanceEntry columns reach this one record through instanceEntry_get; they
// differ only in the nominator their OidList entries carry.
const GetInfo instanceEntryGetInfo = {
    new_k_instanceEntry_get, nullptr, 0, sizeof(instanceEntry_t), 3, instanceEntryTypeTable,
    instanceEntryIndexInfo, offsetof(instanceEntry_t, valid),
};

VarBind* instanceEntry_get(OID* incoming, ObjectInfo* object, s32 searchType,
                           ContextInfo* contextInfo, s32 serialNum) {
    return v_get(incoming, object, searchType, contextInfo, serialNum, &instanceEntryGetInfo);
}

void* new_k_instanceEntry_get(s32 serialNum, ContextInfo* contextInfo, s32 nominator,
                              s32 searchType, void* row) {
    if (row == nullptr) {
        // A null row gives null rather than being dereferenced.
        return nullptr;
    }
    instanceEntry_t* data = static_cast<instanceEntry_t*>(row);
    // Hands over both decoded index OIDs in table order.
    return k_instanceEntry_get(serialNum, contextInfo, nominator, searchType,
                               data->instanceIndexOid, data->instanceIndexRest);
}

instanceEntry_t* k_instanceEntry_get(s32 serialNum, ContextInfo* contextInfo, s32 nominator,
                                     s32 searchType, OID* instanceIndexOid,
                                     OID* instanceIndexRest) {
    (void)serialNum;
    (void)contextInfo;
    (void)nominator;
    (void)searchType;
    (void)instanceIndexOid;
    (void)instanceIndexRest;
    // Every search ends here without a row, whatever the search type or index.
    return nullptr;
}
