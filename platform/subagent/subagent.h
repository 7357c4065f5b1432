// The SNMP subagent kit layer: the records and calls a subagent program uses to join an SNMP
// master agent, register read-only MIB columns and answer gets through table-driven decoding of
// instances. Built on the net-snmp agent library's AgentX subagent support; the master agent is an
// AgentX master (snmpd with "master agentx") listening on the kit's UNIX-domain socket.
//
// A program using the kit provides two names the kit refers to: OidList (its registration list)
// and k_initialize (its start-up hook, called inside InitSubagent).
#pragma once
#include "qxtypes.h"

// ---- Records ----------------------------------------------------------------------------------

// An object identifier: a count and the sub-identifiers it refers to (not owned).
struct OID {
    s32 oid_length;  // number of sub-identifiers
    const u32* oid_ptr;  // the sub-identifiers; may be null when oid_length is 0
};

// The request's context. Handed to the program's methods, which pass it on unread.
struct ContextInfo {
    const char* contextName;  // the SNMP context of the request ("" for the default context)
};

// One answer the kit builds for a get: the object's name with its instance, and its value.
// Owned by the kit; created by v_get and released with FreeVarBind.
struct VarBind {
    OID name;         // column OID followed by the instance
    u8 type;          // BER tag of the value: 2 INTEGER, 6 OBJECT IDENTIFIER
    s32 intValue;     // value when type is INTEGER
    OID oidValue;     // value when type is OBJECT IDENTIFIER
};

struct ObjectInfo;

// Search types handed to the get methods.
enum : s32 {
    SEARCH_EXACT = 160,  // a GET: exactly the object named
    SEARCH_NEXT = 161,   // a GETNEXT: the first instance after the name
};

// BER tags of the syntaxes the kit decodes and answers.
enum : u8 {
    SYNTAX_INTEGER = 2,
    SYNTAX_OBJECT_ID = 6,
};

// Access codes of registered objects and of type-table entries.
enum : u8 {
    ACCESS_READ_ONLY = 0x20,
    ACCESS_NOT_ACCESSIBLE = 0x24,
};

// Kinds of index columns in an index table.
enum : s16 {
    INDEX_KIND_INTEGER = 0,        // one sub-identifier
    INDEX_KIND_IMPLIED_OID = 2,    // the rest of the instance, no length
    INDEX_KIND_OID = 5,            // a length sub-identifier, then that many sub-identifiers
};

// SNMP error status the test method returns for a refused set.
enum : s32 {
    SNMP_STATUS_GEN_ERR = 5,
};

// Get method of a registered object: called with the incoming name, the object asked for, the
// search type, the context and the request's serial number. Returns a new VarBind, or null when the
// object has no value for the request.
typedef VarBind* (*GetMethod)(OID* incoming, ObjectInfo* object, s32 searchType,
                              ContextInfo* contextInfo, s32 serialNum);

// Test method of a registered object, called when a set reaches it. Returns 0 to allow the set or
// an SNMP error status to refuse it.
typedef s32 (*TestMethod)(OID* incoming, ObjectInfo* object, ContextInfo* contextInfo,
                          s32 serialNum);

// One registered object. A list of them ends with an entry of all zeros.
struct ObjectInfo {
    OID oid;                  // the object's (column's) OID
    const char* oidname;      // the object's name text
    u8 oidtype;               // BER tag of its syntax (SYNTAX_...)
    u8 oidstatus;             // access code (ACCESS_...)
    u8 nominator;             // column number in its row's type table, from 0
    u8 priority;              // AgentX registration priority handed to the master agent
    GetMethod getMethod;      // answers gets
    TestMethod testMethod;    // judges sets
};

// One column of a row's type table. A table ends with an entry whose four fields are all -1.
struct TypeTableEntry {
    s16 type;        // BER tag (SYNTAX_...)
    s16 access;      // ACCESS_NOT_ACCESSIBLE for index columns, ACCESS_READ_ONLY otherwise
    u16 byteOffset;  // bytes from the start of the row record to the column's field
    s16 indexPosition;  // 0, 1, 2... for index columns; -1 for the others
};

// One index column of a row's index table, in index order. A table ends with all -1.
struct IndexTableEntry {
    s16 nominator;    // the column's entry in the type table
    s16 kind;         // INDEX_KIND_...
    s16 fixedLength;  // -1: none (the only value this kit supports)
};

// Row-specific routine that finds a row for v_get. It gets the serial number, the context, the
// column's nominator, the search type and the row record holding the decoded index values; it
// returns the row record found, or null. The row found stays the program's.
typedef void* (*KGetWrapper)(s32 serialNum, ContextInfo* contextInfo, s32 nominator,
                             s32 searchType, void* row);
// Second routine of a get-info record: not called by this kit; null in every table.
typedef void (*RowReleaseRoutine)(void* row);

// How v_get decodes instances of one row into its row record.
struct GetInfo {
    KGetWrapper kGet;              // the row's k-get wrapper
    RowReleaseRoutine release;     // unused here: null
    u16 reserved;                  // 0
    s16 rowSize;                   // bytes in the row record
    s32 highestNominator;          // last column of the type table
    const TypeTableEntry* typeTable;
    const IndexTableEntry* indexTable;
    s16 validOffset;               // bytes from the start of the row record to its valid bits
};

// The transport table: which transport reaches the master agent, and where.
struct IpcTransportTable {
    s32 kind;                // IPC_TRANSPORT_NONE or IPC_TRANSPORT_UNIX_STREAM
    char socketPath[108];    // the master agent's socket (UNIX-domain path)
};

enum : s32 {
    IPC_TRANSPORT_NONE = 0,
    IPC_TRANSPORT_UNIX_STREAM = 1,
};

// ---- Log classes --------------------------------------------------------------------------------

// Message classes of sr_dprintf. The logged set starts as LOG_CLASS_ERROR alone.
enum : u32 {
    LOG_CLASS_WARNING = 0x0001,
    LOG_CLASS_TRACE = 0x0002,
    LOG_CLASS_CONFIG = 0x0004,
    LOG_CLASS_PACKET = 0x0008,
    LOG_CLASS_TRAP = 0x0010,
    LOG_CLASS_ACCESS = 0x0020,
    LOG_CLASS_EMANATE = 0x0040,
    LOG_CLASS_TIMER = 0x0080,
    LOG_CLASS_THREAD = 0x0100,
    LOG_CLASS_VERBOSE = 0x0200,
    LOG_CLASS_USER = 0x0400,
    LOG_CLASS_ERROR = 0x2000,
    // Not a class: messages with this bit are written whatever classes are set.
    LOG_CLASS_ALWAYS = 0x80000000u,
};

// ---- The program's parts the kit refers to ------------------------------------------------------

// The program's registration list, ended by an all-zero entry.
extern ObjectInfo OidList[];
// The program's start-up hook: 1 on success, -1 on failure (logged as a warning; start-up goes on).
int k_initialize(void);

// ---- Calls --------------------------------------------------------------------------------------

// The kit's transport table, filled by InitIPCArrayUDS.
extern IpcTransportTable IPCfp;

// Reads the kit's options from the command line into the kit's settings, writing its messages to
// standard error. Ends the process with status 1 after a help request or a "-retry" without a usable
// value word.
void process_subagent_command_line(int argc, char** argv);

// Selects the UNIX-domain stream-socket transport to the master agent and its socket path.
// Returns 0, or -1 when table is null.
int InitIPCArrayUDS(IpcTransportTable* table);

// InitSubagentWithOidList with OidList.
int InitSubagent(void);

// Sets the subagent up (signals, log, agent library), calls k_initialize, tries once to connect to
// the master agent and registers the list's objects. Returns 0, or -1 only when the subagent
// cannot be set up locally; a master agent that cannot be reached is no failure.
int InitSubagentWithOidList(ObjectInfo* list);

// The event loop: answers the master agent, reconnects once per retry interval after a loss and
// registers again; after a fault of the master (a registration unanswered, a Close, notOpen, a PDU
// over the bound) it opens a new session, backing off. Never returns: SIGTERM, SIGINT or SIGHUP
// end the process with 0, a second loss of the master agent within 2 seconds of the previous one
// with 1.
[[noreturn]] void SubagentMainloop(void);

// The generic get: decodes the instance of incoming by the row's index table into a zeroed row
// record, calls the row's k-get wrapper and builds the answer from the row it returns. Returns
// null for a search type other than SEARCH_EXACT and SEARCH_NEXT, for an exact search whose
// instance does not have the length the index table gives (without calling the wrapper), and when
// the wrapper finds no row or the column holds no value.
VarBind* v_get(OID* incoming, ObjectInfo* object, s32 searchType, ContextInfo* contextInfo,
               s32 serialNum, const GetInfo* getInfo);

// Releases a VarBind made by v_get. Null is allowed.
void FreeVarBind(VarBind* varBind);

// Test method of read-only objects: logs the refusal whatever classes are set and returns
// SNMP_STATUS_GEN_ERR.
s32 readOnly_test(OID* incoming, ObjectInfo* object, ContextInfo* contextInfo, s32 serialNum);

// Logs a printf-style message when one of logClass's bits is in the logged set. Returns 1 when
// the message was written, 0 otherwise.
int sr_dprintf(u32 logClass, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Records the source position (line, file) of the message sr_dprintf wrote last; nothing when that
// message was not written.
void dlfprint(int line, const char* file);
