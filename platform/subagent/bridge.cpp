// The bridge between the agent library's request handlers and the kit's get and test methods:
// one handler registration per registered object.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include "subagent/subagent_internal.h"

namespace {

// Copies a library OID into sub (MAX_OID_LENGTH sub-identifiers) and describes it in out.
bool ToKitOid(const oid* name, size_t length, u32* sub, OID* out) {
    // A length of 0 is accepted. sub must have room for MAX_OID_LENGTH entries.
    if (name == nullptr || length > static_cast<size_t>(MAX_OID_LENGTH)) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        // The kit's sub-identifiers are u32, so larger library values are rejected rather than cut
        // short.
        if (name[i] > 0xFFFFFFFFu) {
            return false;
        }
        sub[i] = static_cast<u32>(name[i]);
    }
    // out points into sub, so it is valid only while sub lives.
    out->oid_length = static_cast<s32>(length);
    out->oid_ptr = sub;
    return true;
}

// An OID equal to the prefix also counts as starting with it.
bool StartsWith(const OID& oid, const OID& prefix) {
    if (oid.oid_length < prefix.oid_length) {
        return false;
    }
    for (s32 i = 0; i < prefix.oid_length; ++i) {
        if (oid.oid_ptr[i] != prefix.oid_ptr[i]) {
            return false;
        }
    }
    return true;
}

// Puts the kit's answer into the request's variable; with rename, its name too.
bool SetAnswer(netsnmp_variable_list* var, const VarBind* vb, bool rename) {
    // The same buffer converts the new name and then the OID value from u32 to the library's oid
    // type.
    oid name[MAX_OID_LENGTH];
    if (rename) {
        for (s32 i = 0; i < vb->name.oid_length; ++i) {
            name[i] = vb->name.oid_ptr[i];
        }
        if (snmp_set_var_objid(var, name, static_cast<size_t>(vb->name.oid_length)) != 0) {
            return false;
        }
    }
    // Only SYNTAX_INTEGER is sent as an integer; every other type is sent as an OBJECT IDENTIFIER
    // taken from oidValue.
    if (vb->type == SYNTAX_INTEGER) {
        long value = vb->intValue;
        return snmp_set_var_typed_value(var, ASN_INTEGER, &value, sizeof value) == 0;
    }
    for (s32 i = 0; i < vb->oidValue.oid_length; ++i) {
        name[i] = vb->oidValue.oid_ptr[i];
    }
    return snmp_set_var_typed_value(var, ASN_OBJECT_ID, name,
                                    static_cast<size_t>(vb->oidValue.oid_length) * sizeof(oid)) == 0;
}

// True when a comes after b (or, inclusive, is equal to it).
bool After(const OID& a, const netsnmp_variable_list* b, bool inclusive) {
    oid name[MAX_OID_LENGTH];
    for (s32 i = 0; i < a.oid_length; ++i) {
        name[i] = a.oid_ptr[i];
    }
    int cmp = snmp_oid_compare(name, static_cast<size_t>(a.oid_length), b->name, b->name_length);
    // With inclusive set, an answer equal to the requested name is also accepted.
    return cmp > 0 || (inclusive && cmp == 0);
}

void AnswerOne(ObjectInfo* object, int mode, netsnmp_agent_request_info* reqinfo,
               netsnmp_request_info* request, ContextInfo* context, s32 serial) {
    netsnmp_variable_list* var = request->requestvb;
    u32 sub[MAX_OID_LENGTH];
    OID incoming = {0, sub};
    // When the name cannot be converted, GET answers noSuchInstance and SET answers genErr.
    bool nameOk = ToKitOid(var->name, var->name_length, sub, &incoming);
    switch (mode) {
    case MODE_GET: {
        VarBind* vb = nameOk && object->getMethod != nullptr
                          ? object->getMethod(&incoming, object, SEARCH_EXACT, context, serial)
                          : nullptr;
        if (vb == nullptr || !SetAnswer(var, vb, false)) {
            netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHINSTANCE);
        }
        FreeVarBind(vb);
        break;
    }
    case MODE_GETNEXT: {
        // Left unanswered, the library moves the search on past this object.
        VarBind* vb = nameOk && object->getMethod != nullptr
                          ? object->getMethod(&incoming, object, SEARCH_NEXT, context, serial)
                          : nullptr;
        // An answer is taken only if it lies in this object's subtree and comes after the
        // requested name. Anything else is left unanswered, so the library continues in the next
        // registration.
        if (vb != nullptr && StartsWith(vb->name, object->oid) &&
            After(vb->name, var, request->inclusive != 0)) {
            SetAnswer(var, vb, true);
        }
        FreeVarBind(vb);
        break;
    }
    // Only this first set phase is handled; every other set phase falls to default and does
    // nothing here. A missing test method yields notWritable, and any nonzero status becomes the
    // request's error.
    case MODE_SET_RESERVE1: {
        s32 status = object->testMethod == nullptr
                         ? SNMP_ERR_NOTWRITABLE
                         : (nameOk ? object->testMethod(&incoming, object, context, serial)
                                   : SNMP_STATUS_GEN_ERR);
        if (status != 0) {
            netsnmp_set_request_error(reqinfo, request, status);
        }
        break;
    }
    default:
        break;
    }
}

int HandleObject(netsnmp_mib_handler* handler, netsnmp_handler_registration* reginfo,
                 netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    // myvoid is the list entry stored when the object was registered.
    ObjectInfo* object = static_cast<ObjectInfo*>(handler->myvoid);
    if (object == nullptr || reqinfo == nullptr) {
        return SNMP_ERR_GENERR;
    }
    // The context name falls back to the empty string when there is no registration or context
    // name. serial is the request ID of the PDU, or 0 when there is none.
    ContextInfo context = {reginfo != nullptr && reginfo->contextName != nullptr ? reginfo->contextName
                                                                                  : ""};
    s32 serial = reqinfo->asp != nullptr && reqinfo->asp->pdu != nullptr
                     ? static_cast<s32>(reqinfo->asp->pdu->reqid)
                     : 0;
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
        // Requests already marked processed are skipped.
        if (request->processed == 0 && request->requestvb != nullptr) {
            AnswerOne(object, reqinfo->mode, reqinfo, request, &context, serial);
        }
    }
    // Errors belong to each request, so the handler itself always reports success.
    return SNMP_ERR_NOERROR;
}

// The list ends at an entry whose OID length is 0 and whose OID pointer, name and get method are
// all null.
bool IsListEnd(const ObjectInfo& object) {
    return object.oid.oid_length == 0 && object.oid.oid_ptr == nullptr && object.oidname == nullptr &&
           object.getMethod == nullptr;
}

}  // namespace

int RegisterObjectList(ObjectInfo* list) {
    if (list == nullptr) {
        return -1;
    }
    // Registration stops at the first invalid entry or failure and returns -1; entries before it
    // stay registered. Each handler keeps a pointer to its list entry, so the list must outlive
    // the registrations.
    for (ObjectInfo* object = list; !IsListEnd(*object); ++object) {
        if (object->oid.oid_length <= 0 || object->oid.oid_length > MAX_OID_LENGTH ||
            object->oid.oid_ptr == nullptr) {
            return -1;
        }
        oid name[MAX_OID_LENGTH];
        for (s32 i = 0; i < object->oid.oid_length; ++i) {
            name[i] = object->oid.oid_ptr[i];
        }
        // Registered writable so that a set reaches the object's test method, which judges it.
        netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
            object->oidname != nullptr ? object->oidname : "object", HandleObject, name,
            static_cast<size_t>(object->oid.oid_length), HANDLER_CAN_RWRITE);
        if (reg == nullptr) {
            return -1;
        }
        reg->handler->myvoid = object;
        // Each object's priority is copied to its registration.
        reg->priority = object->priority;
        if (netsnmp_register_handler(reg) != MIB_REGISTERED_OK) {
            return -1;
        }
    }
    return 0;
}
