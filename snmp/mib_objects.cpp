// The registered objects and the registration list handed to the kit.
#include "tessik.h"

// Each OID is the prefix 1.3.6.1.4.1.99.12.17.1, then table, entry and column. For example,
// instanceUsed is column 3 of table 1 and allocInstInstance is column 4 of table 2.
const u32 IDinstanceUsed[TESSIK_OID_LENGTH] = {1, 3, 6, 1, 4, 1, 99, 12, 17, 1, 1, 1, 3};
const u32 IDinstanceNotUsed[TESSIK_OID_LENGTH] = {1, 3, 6, 1, 4, 1, 99, 12, 17, 1, 1, 1, 4};
const u32 IDallocInstInstance[TESSIK_OID_LENGTH] = {1, 3, 6, 1, 4, 1, 99, 12, 17, 1, 2, 1, 4};
const u32 IDmaxInstInstance[TESSIK_OID_LENGTH] = {1, 3, 6, 1, 4, 1, 99, 12, 17, 1, 3, 1, 4};

// These are the names the kit is given with each object in OidList.
const char STinstanceUsed[] = "instanceUsed";
const char STinstanceNotUsed[] = "instanceNotUsed";
const char STallocInstInstance[] = "allocInstInstance";
const char STmaxInstInstance[] = "maxInstInstance";

// The fifth value of each entry is the field's nominator in its row record (instanceUsed 2,
// instanceNotUsed 3), which lets two objects share one get method. Every column is read-only and
// pairs with readOnly_test.
ObjectInfo OidList[] = {
    {{TESSIK_OID_LENGTH, IDinstanceUsed}, STinstanceUsed, SYNTAX_INTEGER, ACCESS_READ_ONLY, 2, 0x20,
     instanceEntry_get, readOnly_test},
    {{TESSIK_OID_LENGTH, IDinstanceNotUsed}, STinstanceNotUsed, SYNTAX_INTEGER, ACCESS_READ_ONLY, 3,
     0x20, instanceEntry_get, readOnly_test},
    {{TESSIK_OID_LENGTH, IDallocInstInstance}, STallocInstInstance, SYNTAX_OBJECT_ID,
     ACCESS_READ_ONLY, 3, 0x20, allocInstEntry_get, readOnly_test},
    {{TESSIK_OID_LENGTH, IDmaxInstInstance}, STmaxInstInstance, SYNTAX_OBJECT_ID, ACCESS_READ_ONLY,
     2, 0x20, maxInstEntry_get, readOnly_test},
    {{0, nullptr}, nullptr, 0, 0, 0, 0, nullptr, nullptr},
};
