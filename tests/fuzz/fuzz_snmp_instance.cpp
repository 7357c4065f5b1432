// The subagent kit's instance decoder, through Tessik's tables: the input chooses one of Tessik's
// objects (byte 0), the search and whether the object's OID comes first (byte 1), then gives the
// sub-identifiers (u32 each, little-endian). The instance is decoded into a row record of exactly
// its size and an exact instance must encode back to itself; then the whole OID is asked for through
// the object's get method, whose answer must lie in the object's column and, for a get-next, after
// the name asked for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "subagent/subagent_internal.h"
#include "tessik.h"

namespace {

using qxfuzz::Require;

struct Column {
    ObjectInfo* object;
    const GetInfo* info;
};

int Compare(const OID& a, const OID& b) {
    const s32 common = a.oid_length < b.oid_length ? a.oid_length : b.oid_length;
    for (s32 i = 0; i < common; ++i) {
        if (a.oid_ptr[i] != b.oid_ptr[i]) {
            return a.oid_ptr[i] < b.oid_ptr[i] ? -1 : 1;
        }
    }
    return a.oid_length < b.oid_length ? -1 : (a.oid_length > b.oid_length ? 1 : 0);
}

void CheckDecode(const std::vector<u32>& instance, s32 searchType, const GetInfo* info) {
    auto row = std::unique_ptr<void, decltype(&std::free)>(
        std::calloc(1, static_cast<size_t>(info->rowSize)), &std::free);
    auto store = std::make_unique<InstanceStore>();
    const int decoded = DecodeInstance(instance.data(), static_cast<s32>(instance.size()), searchType,
                                       info, row.get(), store.get());
    if (decoded != 0 || searchType != SEARCH_EXACT) {
        return;
    }
    std::vector<u32> again(MAX_OID_LENGTH);
    const s32 length = EncodeInstance(info, row.get(), again.data(), MAX_OID_LENGTH);
    Require(length == static_cast<s32>(instance.size()));
    Require(std::equal(instance.begin(), instance.end(), again.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Column columns[] = {
        {&OidList[0], &instanceEntryGetInfo},
        {&OidList[1], &instanceEntryGetInfo},
        {&OidList[2], &allocInstEntryGetInfo},
        {&OidList[3], &maxInstEntryGetInfo},
    };
    qxfuzz::ByteReader input(data, size);
    const Column& column = columns[input.u8() % 4];
    const u8 flags = input.u8();
    const s32 searchType = (flags & 1) != 0 ? SEARCH_NEXT : SEARCH_EXACT;
    const bool withColumn = (flags & 2) != 0;
    std::vector<u32> ids;
    while (input.remaining() >= 4 && ids.size() < MAX_OID_LENGTH) {
        ids.push_back(input.u32());
    }
    CheckDecode(ids, searchType, column.info);

    std::vector<u32> name;
    if (withColumn) {
        const OID& oid = column.object->oid;
        name.assign(oid.oid_ptr, oid.oid_ptr + oid.oid_length);
    }
    name.insert(name.end(), ids.begin(), ids.end());
    if (name.size() > MAX_OID_LENGTH) {
        name.resize(MAX_OID_LENGTH);
    }
    // Exactly its size on the heap, so that a read past the name is caught.
    auto subIds = std::make_unique<u32[]>(name.size() + 1);
    std::copy(name.begin(), name.end(), subIds.get());
    OID incoming = {static_cast<s32>(name.size()), subIds.get()};
    ContextInfo context = {""};
    VarBind* answer = column.object->getMethod(&incoming, column.object, searchType, &context, 1);
    if (answer != nullptr) {
        const OID& prefix = column.object->oid;
        Require(answer->name.oid_length >= prefix.oid_length &&
                answer->name.oid_length <= MAX_OID_LENGTH);
        Require(std::memcmp(answer->name.oid_ptr, prefix.oid_ptr,
                            static_cast<size_t>(prefix.oid_length) * sizeof(u32)) == 0);
        if (searchType == SEARCH_EXACT) {
            Require(Compare(answer->name, incoming) == 0);
        } else {
            Require(Compare(answer->name, incoming) > 0);
        }
        FreeVarBind(answer);
    }
    return 0;
}
