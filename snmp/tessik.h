// Tessik, the system's SNMP subagent: its MIB tables handed to the subagent kit, one get method per
// row with its k-get wrapper and row routine, and the start-up and shutdown hooks. Every get finds
// no row, so the four registered columns never yield a value.
#pragma once
#include <cstddef>
#include "subagent/subagent.h"

// ---- Registered objects (1.3.6.1.4.1.99.12.17.1) -----------------------------------------------

enum : s32 {
    TESSIK_OID_LENGTH = 13,  // sub-identifiers in each registered column's OID
};

extern const u32 IDinstanceUsed[TESSIK_OID_LENGTH];       // ...17.1.1.1.3, INTEGER
extern const u32 IDinstanceNotUsed[TESSIK_OID_LENGTH];    // ...17.1.1.1.4, INTEGER
extern const u32 IDallocInstInstance[TESSIK_OID_LENGTH];  // ...17.1.2.1.4, OBJECT IDENTIFIER
extern const u32 IDmaxInstInstance[TESSIK_OID_LENGTH];    // ...17.1.3.1.4, OBJECT IDENTIFIER

extern const char STinstanceUsed[];
extern const char STinstanceNotUsed[];
extern const char STallocInstInstance[];
extern const char STmaxInstInstance[];

// OidList (declared by the kit): the four objects above, then an all-zero entry.

// ---- Row records: one field per nominator, index fields first, then the valid bits --------------

// instanceEntry (1.3.6.1.4.1.99.12.17.1.1.1), indexed by a length-prefixed OID and an IMPLIED OID.
struct instanceEntry_t {
    OID* instanceIndexOid;    // nominator 0: index 1
    OID* instanceIndexRest;   // nominator 1: index 2 (IMPLIED)
    s32 instanceUsed;         // nominator 2
    s32 instanceNotUsed;      // nominator 3
    u8 valid[1];              // bit n of byte n / 8 set: field of nominator n holds a value
};

// allocInstEntry (1.3.6.1.4.1.99.12.17.1.2.1), indexed by an INTEGER, a length-prefixed OID and
// an IMPLIED OID.
struct allocInstEntry_t {
    s32 allocIndexNumber;     // nominator 0: index 1
    OID* allocIndexOid;       // nominator 1: index 2
    OID* allocIndexRest;      // nominator 2: index 3 (IMPLIED)
    OID* allocInstInstance;   // nominator 3
    u8 valid[1];              // valid bits, as above
};

// maxInstEntry (1.3.6.1.4.1.99.12.17.1.3.1), indexed by an INTEGER and a length-prefixed OID.
struct maxInstEntry_t {
    s32 maxIndexNumber;       // nominator 0: index 1
    OID* maxIndexOid;         // nominator 1: index 2
    OID* maxInstInstance;     // nominator 2
    u8 valid[1];              // valid bits, as above
};

// ---- Decoding tables --------------------------------------------------------------------------

extern const TypeTableEntry instanceEntryTypeTable[];
extern const IndexTableEntry instanceEntryIndexInfo[];
extern const GetInfo instanceEntryGetInfo;

extern const TypeTableEntry allocInstEntryTypeTable[];
extern const IndexTableEntry allocInstEntryIndexInfo[];
extern const GetInfo allocInstEntryGetInfo;

extern const TypeTableEntry maxInstEntryTypeTable[];
extern const IndexTableEntry maxInstEntryIndexInfo[];
extern const GetInfo maxInstEntryGetInfo;

// ---- Get methods: v_get with the row's get-info record ------------------------------------------

// For instanceUsed and instanceNotUsed.
VarBind* instanceEntry_get(OID* incoming, ObjectInfo* object, s32 searchType,
                           ContextInfo* contextInfo, s32 serialNum);
// For allocInstInstance.
VarBind* allocInstEntry_get(OID* incoming, ObjectInfo* object, s32 searchType,
                            ContextInfo* contextInfo, s32 serialNum);
// For maxInstInstance.
VarBind* maxInstEntry_get(OID* incoming, ObjectInfo* object, s32 searchType,
                          ContextInfo* contextInfo, s32 serialNum);

// ---- K-get wrappers: null for no row, else the row routine with the row's index fields ----------

void* new_k_instanceEntry_get(s32 serialNum, ContextInfo* contextInfo, s32 nominator,
                              s32 searchType, void* row);
void* new_k_allocInstEntry_get(s32 serialNum, ContextInfo* contextInfo, s32 nominator,
                               s32 searchType, void* row);
void* new_k_maxInstEntry_get(s32 serialNum, ContextInfo* contextInfo, s32 nominator,
                             s32 searchType, void* row);

// ---- Row routines: the row the search finds; there is none for any input ------------------------

instanceEntry_t* k_instanceEntry_get(s32 serialNum, ContextInfo* contextInfo, s32 nominator,
                                     s32 searchType, OID* instanceIndexOid,
                                     OID* instanceIndexRest);
allocInstEntry_t* k_allocInstEntry_get(s32 serialNum, ContextInfo* contextInfo, s32 nominator,
                                       s32 searchType, s32 allocIndexNumber, OID* allocIndexOid,
                                       OID* allocIndexRest);
maxInstEntry_t* k_maxInstEntry_get(s32 serialNum, ContextInfo* contextInfo, s32 nominator,
                                   s32 searchType, s32 maxIndexNumber, OID* maxIndexOid);

// ---- Hooks --------------------------------------------------------------------------------------

// k_initialize (declared by the kit) returns 1.
// Shutdown hook: returns 1. Nothing calls it; the process ends without releasing anything.
int k_terminate(void);
