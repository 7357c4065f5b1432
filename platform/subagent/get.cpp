// The generic get and the read-only test method.
#include <cstdlib>
#include <cstring>
#include <memory>
#include "subagent/subagent_internal.h"

namespace {

// A VarBind with room for its name and value; VarBind first so FreeVarBind can find the block.
struct VarBindBlock {
    VarBind varBind;
    // Holds the column prefix followed by the encoded instance, MAX_OID_LENGTH sub-identifiers in
    // all.
    u32 name[MAX_OID_LENGTH];
    u32 value[MAX_OID_LENGTH];
};

bool ValidOid(const OID* oid) {
    return oid != nullptr && oid->oid_length >= 0 && oid->oid_length <= MAX_OID_LENGTH &&
           (oid->oid_length == 0 || oid->oid_ptr != nullptr);
}

// <0, 0 or >0 as a sorts before, equal to or after b, sub-identifier by sub-identifier.
int CompareOids(const OID* a, const OID* b) {
    s32 common = a->oid_length < b->oid_length ? a->oid_length : b->oid_length;
    for (s32 i = 0; i < common; ++i) {
        if (a->oid_ptr[i] != b->oid_ptr[i]) {
            return a->oid_ptr[i] < b->oid_ptr[i] ? -1 : 1;
        }
    }
    return a->oid_length < b->oid_length ? -1 : (a->oid_length > b->oid_length ? 1 : 0);
}

// An empty prefix matches any OID.
bool IsPrefix(const OID* prefix, const OID* oid) {
    return prefix->oid_length <= oid->oid_length &&
           (prefix->oid_length == 0 ||
            std::memcmp(prefix->oid_ptr, oid->oid_ptr,
                        static_cast<size_t>(prefix->oid_length) * sizeof(u32)) == 0);
}

bool ValidBitSet(const GetInfo* info, const void* row, s32 nominator) {
    const u8* valid = static_cast<const u8*>(row) + info->validOffset;
    // Tests bit nominator % 8 of byte nominator / 8: nominator 10 tests bit 2 of the second byte.
    return (valid[nominator / 8] & (1u << (nominator % 8))) != 0;
}

// Builds the answer for the column of object from the row the wrapper found.
VarBind* BuildVarBind(const ObjectInfo* object, const GetInfo* info, const void* row) {
    s32 nominator = object->nominator;
    // No answer is built for a column the type table does not cover, or one the wrapper left
    // unmarked in the found row.
    if (nominator > info->highestNominator || !ValidBitSet(info, row, nominator)) {
        return nullptr;
    }
    auto block = std::make_unique<VarBindBlock>();
    VarBind& vb = block->varBind;
    s32 prefix = object->oid.oid_length;
    if (prefix > 0) {
        std::memcpy(block->name, object->oid.oid_ptr, static_cast<size_t>(prefix) * sizeof(u32));
    }
    // The instance goes right after the prefix and is given only the space left, so name never
    // exceeds MAX_OID_LENGTH.
    s32 instanceLength = EncodeInstance(info, row, block->name + prefix, MAX_OID_LENGTH - prefix);
    if (instanceLength < 0) {
        return nullptr;
    }
    vb.name = {prefix + instanceLength, block->name};
    const TypeTableEntry& column = info->typeTable[nominator];
    const u8* field = static_cast<const u8*>(row) + column.byteOffset;
    vb.oidValue = {0, block->value};
    if (column.type == SYNTAX_INTEGER) {
        vb.type = SYNTAX_INTEGER;
        // memcpy reads the field without assuming it is aligned within the row.
        std::memcpy(&vb.intValue, field, sizeof vb.intValue);
    } else {
        const OID* value = nullptr;
        // The field holds a pointer to an OID. Its sub-identifiers are copied into the block, so
        // the answer does not point into the row.
        std::memcpy(&value, field, sizeof value);
        if (!ValidOid(value)) {
            return nullptr;
        }
        vb.type = SYNTAX_OBJECT_ID;
        if (value->oid_length > 0) {
            std::memcpy(block->value, value->oid_ptr,
                        static_cast<size_t>(value->oid_length) * sizeof(u32));
        }
        vb.oidValue.oid_length = value->oid_length;
    }
    // The caller owns the result and frees it with FreeVarBind.
    return &block.release()->varBind;
}

}  // namespace

// A column OID that prefixes incoming leaves the rest as the instance. For SEARCH_NEXT, an
// incoming that sorts before the column decodes an empty instance, so integer indexes start at 0
// and OID indexes start empty.
VarBind* v_get(OID* incoming, ObjectInfo* object, s32 searchType, ContextInfo* contextInfo,
               s32 serialNum, const GetInfo* getInfo) {
    if ((searchType != SEARCH_EXACT && searchType != SEARCH_NEXT) || object == nullptr ||
        !ValidOid(incoming) || !ValidOid(&object->oid) || getInfo == nullptr ||
        getInfo->kGet == nullptr || CheckGetInfo(getInfo) != 0) {
        return nullptr;
    }
    const u32* instance = nullptr;
    s32 instanceLength = 0;
    if (IsPrefix(&object->oid, incoming)) {
        instance = incoming->oid_ptr + object->oid.oid_length;
        instanceLength = incoming->oid_length - object->oid.oid_length;
    } else if (searchType == SEARCH_EXACT || CompareOids(incoming, &object->oid) > 0) {
        // Not this column, or past all of its instances.
        return nullptr;
    }
    // Calloc'd: aligned for any field type and zeroed as the wrapper expects.
    std::unique_ptr<void, decltype(&std::free)> row(
        std::calloc(1, static_cast<size_t>(getInfo->rowSize)), &std::free);
    // Holds the index OIDs the row points to, so it must live until kGet returns.
    auto store = std::make_unique<InstanceStore>();
    if (!row || DecodeInstance(instance, instanceLength, searchType, getInfo, row.get(),
                               store.get()) != 0) {
        return nullptr;
    }
    // The wrapper gets the decoded row as its search key and returns the row it found, or null.
    // BuildVarBind copies what it needs before row and store are freed.
    void* found = getInfo->kGet(serialNum, contextInfo, object->nominator, searchType, row.get());
    if (found == nullptr) {
        return nullptr;
    }
    return BuildVarBind(object, getInfo, found);
}

void FreeVarBind(VarBind* varBind) {
    // VarBind is the first member of its block (standard layout).
    delete reinterpret_cast<VarBindBlock*>(varBind);
}

s32 readOnly_test(OID* incoming, ObjectInfo* object, ContextInfo* contextInfo, s32 serialNum) {
    (void)incoming;
    (void)object;
    (void)contextInfo;
    (void)serialNum;
    // Logged whatever classes are on, and always fails with a general error.
    sr_dprintf(LOG_CLASS_ALWAYS, "snmpd: Internal error. (attempted to set a read-only variable)\n");
    return SNMP_STATUS_GEN_ERR;
}
