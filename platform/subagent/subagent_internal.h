// Inner parts of the subagent kit layer, declared for the kit's own sources and its tests: the
// settings the command line fills, the socket-path rule, instance decoding and encoding, and the
// rule that ends the process after two quick losses of the master agent. All are pure functions
// of their arguments except where a comment says otherwise.
#pragma once
#include <cstdint>
#include <string>
#include "subagent/subagent.h"

// ---- Settings -----------------------------------------------------------------------------------

// What the command line sets. One instance, g_subagentSettings, used by the kit's one thread.
struct SubagentSettings {
    u32 logClasses;        // LOG_CLASS_... bits written by sr_dprintf
    bool closeLogFile;     // "-log_closefile": close the log file after each message
    bool logToFile;        // "-log_tracefile": write messages to the log file, not standard error
    s32 retryInterval;     // seconds between connection attempts and pings
    bool retryGiven;       // a "-retry" with a nonzero value was read
    char programName[64];  // last path component of the program's name, for messages
};

enum : s32 {
    DEFAULT_RETRY_INTERVAL = 10,  // seconds
};

extern SubagentSettings g_subagentSettings;

// Settings before any option: the error class alone, retry interval 10 s.
SubagentSettings DefaultSubagentSettings(const char* argv0);

// Parses the option words argv[1..argc-1] into settings, appending the kit's messages to
// messages. Returns 0 to go on, or 1 when the process is to end with status 1 (help request,
// "-retry" without a usable value word); the usage text is then in messages.
int ParseSubagentOptions(int argc, char** argv, SubagentSettings* settings, std::string* messages);

// The kit's usage text, line ends included.
const char* SubagentUsageText(void);

// ---- Messages for signal handlers ---------------------------------------------------------------

// A log message prepared ahead, so that a signal handler can write it with async-signal-safe calls
// only.
struct PreparedMessage {
    bool logged;      // its class was in the logged set when it was prepared
    char text[160];   // the message, cut to fit
    u32 length;       // bytes in text
    char path[512];   // the log file it goes to; "" for standard error
};

// Prepares text in logClass as sr_dprintf would write it under the current settings.
void PrepareMessage(u32 logClass, const char* text, PreparedMessage* out);

// Writes a prepared message: async-signal-safe. Standard error when the log file cannot be opened,
// and then only if it takes the message at once (never waits on a full pipe).
void WritePreparedMessage(const PreparedMessage* message);

// ---- Master agent's socket ----------------------------------------------------------------------

enum : s32 {
    SNMP_DEFAULT_PORT = 161,
};

// The SNMP port: testPort (the value of SR_SNMP_TEST_PORT, or null when unset) when it is a
// decimal port number 1..65535, else servicesPort (the services database's "snmp"/"udp" port,
// or -1 when it has none), else 161.
s32 SubagentSnmpPort(const char* testPort, s32 servicesPort);

// Writes "/tmp/.AgentSockets/A", followed by the port in decimal when it is not 161, into out.
// Returns 0, or -1 when out is null or too small.
int SubagentSocketPath(s32 port, char* out, u32 outSize);

// Results of JudgeSocketPath.
enum : s32 {
    SOCKET_TRUSTED = 0,  // the folder and the socket can only be root's or the user's own work
    SOCKET_ABSENT = 1,   // the folder or the socket is not there: no master agent to reach
    SOCKET_REFUSED = 2,  // another user could have made or replaced the socket
};

// Judges the master agent's socket at path, and the folder holding it, for a process of user uid
// about to connect: each must be owned by root or uid, the folder must be a folder (not a link)
// that neither its group nor others may write (a sticky bit excuses nothing), and the socket must
// be a socket. Returns SOCKET_..., with why in *reason when refused. Reads the file system only.
s32 JudgeSocketPath(const char* path, u32 uid, std::string* reason);

// Makes every connection attempt of the agent library go through the kit's own transport, which
// judges the socket before each connect (refusing, and logging why once, when another user could
// have made it), logs once when the socket does not let this user in, and marks the attempt for
// the stop signals. Returns 0, or -1 when it cannot.
int UseKitTransport(void);

// True from the start of a connection attempt until it has succeeded or the agent library has
// returned to the event loop. Async-signal-safe.
bool ConnectionAttemptInProgress(void);

// Marks the end of any connection attempt: called whenever the agent library returns.
void EndConnectionAttempt(void);

// ---- Instances ----------------------------------------------------------------------------------

enum : s32 {
    MAX_OID_LENGTH = 128,    // sub-identifiers in an SNMP object identifier
    MAX_INDEX_COLUMNS = 8,   // index columns per row this kit decodes
};

// Storage for the OIDs that decoded index fields refer to.
struct InstanceStore {
    OID oids[MAX_INDEX_COLUMNS];
    u32 subIds[MAX_INDEX_COLUMNS][MAX_OID_LENGTH];
};

// Checks a get-info record: tables ended, nominators and offsets inside the row record, index
// kinds matching their columns' types. Returns 0 when it can be used, -1 otherwise.
int CheckGetInfo(const GetInfo* info);

// Decodes instance (length sub-identifiers) into row (info->rowSize bytes, zeroed by the caller)
// and sets the index columns' valid bits. Index OIDs are held in store. An exact search needs the
// instance to have exactly the length the index kinds give; a next search takes what there is
// (missing parts empty or 0, the rest ignored). Returns 0, or -1 when the instance is refused or
// the get-info record is unusable.
int DecodeInstance(const u32* instance, s32 length, s32 searchType, const GetInfo* info,
                   void* row, InstanceStore* store);

// Encodes the index fields of row back into an instance (at most capacity sub-identifiers).
// Returns the instance's length, or -1 when it does not fit or the row holds an unusable index.
s32 EncodeInstance(const GetInfo* info, const void* row, u32* out, s32 capacity);

// ---- Connection losses --------------------------------------------------------------------------

enum : int64_t {
    QUICK_DROP_WINDOW_MS = 2000,  // a second loss within this time ends the process
};

// The times of the master agent's connection losses.
struct DropTracker {
    bool hadDrop;      // a loss was seen before
    int64_t lastDropMs;   // monotonic milliseconds of that loss
};

// Records a loss at nowMs. Returns true when it follows the previous one within the window.
bool RecordDrop(DropTracker* tracker, int64_t nowMs);

// ---- Agent library side (the kit's one thread) --------------------------------------------------

// Registers every object of list (up to its all-zero entry) with the agent library, so that the
// master agent is handed the list at every connection. Returns 0, or -1 when one cannot be
// registered.
int RegisterObjectList(ObjectInfo* list);

// Asks the agent library to report connections and losses of the master agent.
// Returns 0, or -1 when it cannot.
int WatchMasterConnection(void);

// The exit status the loop must end the process with (1 after two quick losses), or -1.
int PendingExitStatus(void);

// Reads a message of the agent library for a refused registration ("registering pdu failed:
// N!"). Returns 1 when it was one, and then notes the refusal against the current connection.
int NoteRegistrationRefusal(const char* libraryMessage);

// Reads a message of the agent library for a lost connection ("AgentX master disconnected us,
// ..."). When the kit closed that connection itself to register anew, logs that instead, in the
// trace class, and returns 1: the library's message is then not to be logged.
int NoteOwnReconnect(const char* libraryMessage);

// Called by the event loop whenever the agent library returns. A connection whose registrations
// the master agent refused (another subagent holds the objects) is closed, so that the library
// connects again and registers everything anew after the retry interval; the first refusal of a
// run of them is logged. Closing it this way is no loss of the master agent.
void RetryRefusedRegistrations(void);

// ---- Watching the AgentX stream -----------------------------------------------------------------

enum : u32 {
    // The largest AgentX payload taken from the master agent. The largest PDU it can send this
    // subagent translates one SNMP request of at most one UDP datagram (64 KiB): about 490
    // variables in the subagent's columns, each a search range of two OIDs of up to 128
    // sub-identifiers at 4 bytes each, some 490 KB in all. Anything longer is a fault of the
    // master, and the connection ends before any of it is buffered.
    MAX_AGENTX_PAYLOAD = 512 * 1024,
    AGENTX_HEADER_BYTES = 20,
};

enum : u8 {
    AGENTX_OPEN_PDU = 1,
    AGENTX_CLOSE_PDU = 2,
    AGENTX_REGISTER_PDU = 3,
    AGENTX_PING_PDU = 13,
    AGENTX_RESPONSE_PDU = 18,
};

enum : u16 {
    AGENTX_ERROR_NOT_OPEN = 257,  // a Response's error: the master does not know the session
};

// One PDU of the stream, as far as the watch reads it.
struct AgentxPdu {
    u8 type;
    u32 packetId;
    u32 payloadLength;
    u16 error;       // a Response's error; 0 for other PDUs and short payloads
    u8 closeReason;  // a Close's reason; 0 for other PDUs
};

// Where a byte stream of AgentX PDUs stands between reads.
struct AgentxStreamReader {
    u8 header[AGENTX_HEADER_BYTES];
    u32 headerHave;   // header bytes read of the PDU under way
    u32 payloadLeft;  // payload bytes still to come of the PDU under way (header complete)
    u8 head[8];       // its first payload bytes
    u32 headHave;
};

// Outcome of FeedAgentxStream.
struct AgentxFeed {
    bool tooLong;            // a header claimed a payload over the limit; nothing after it read
    u32 claimedLength;       // that payload length
};

// Reads the next piece of a stream, calling onPdu with context for each PDU it completes; stops at
// a header that claims a payload over limit.
AgentxFeed FeedAgentxStream(AgentxStreamReader* reader, const u8* data, size_t length, u32 limit,
                            void (*onPdu)(const AgentxPdu& pdu, void* context), void* context);

enum : u32 {
    MAX_WATCHED_REQUESTS = 16,  // requests of a session awaiting an answer that are watched
};

// What one session to the master agent has sent and been answered.
struct AgentxSessionWatch {
    struct Request {
        u8 type;        // AGENTX_REGISTER_PDU or AGENTX_PING_PDU
        u32 packetId;
        int64_t sentMs;
    };
    Request pending[MAX_WATCHED_REQUESTS];
    u32 pendingCount;
    bool closedByMaster;  // the master sent a Close
    u8 closeReason;
    bool notOpen;         // the master answered a request with notOpen
    bool pingAnswered;    // a ping was answered without error
};

// Notes a PDU the subagent sends at nowMs. With a full watch the oldest request is dropped.
void WatchSent(AgentxSessionWatch* watch, const AgentxPdu& pdu, int64_t nowMs);
// Notes a PDU the master sends.
void WatchReceived(AgentxSessionWatch* watch, const AgentxPdu& pdu);
// True when a Register sent limitMs or more before nowMs is still unanswered.
bool RegistrationUnanswered(const AgentxSessionWatch* watch, int64_t nowMs, int64_t limitMs);

enum : s32 {
    MAX_BACKOFF_SECONDS = 300,
};

// The wait before the next session after a failed one: the retry interval the first time, then
// twice the previous wait, up to MAX_BACKOFF_SECONDS (or the retry interval when that is longer).
s32 NextBackoff(s32 previousSeconds, s32 retryInterval);

// Makes the kit's transport refuse connection attempts (without connecting) before untilMs on the
// monotonic clock.
void HoldOffConnections(int64_t untilMs);

// Monotonic milliseconds.
int64_t MonotonicMs(void);

// Ends the session (or the connection attempt) on the socket sock for a fault of the master
// agent: logs why with the wait, holds new connections off for the back-off and shuts the socket,
// so that the agent library sees the end and opens a new session. Not counted as a loss of the
// master.
void EndSessionForFault(int sock, const char* why);

// Called by the event loop: ends a session whose master left a registration unanswered, sent a
// Close or answered notOpen, and ends the back-off once a session's ping is answered.
void CheckMasterSession(void);

// The watch of the open connection's session; null when none is open.
const AgentxSessionWatch* CurrentSessionWatch(void);
// The open connection's socket, or -1.
int CurrentSessionSocket(void);
