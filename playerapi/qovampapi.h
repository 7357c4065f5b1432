// QovAmpApi: the player control library and the shared control block.
//
// The player service QovAmp and the control tool qovampctl are both built with this library and map
// the block "QOVAMP_SHARED_MEMORY" with sizeof(SharedBlock): both must be built from this one
// declaration. The named semaphore "MutexToProtectQovAmpApi" orders library callers of
// qovamp_CmdChannel among themselves; the service never takes it.
#pragma once
#include <cstddef>

#include "kesta/kesta.h"
#include "qxresult.h"
#include "qxtypes.h"

#define QOVAMP_SHARED_MEMORY_NAME "QOVAMP_SHARED_MEMORY"
#define QOVAMP_SEMAPHORE_NAME "MutexToProtectQovAmpApi"
#define QOVAMP_SERVICE_NAME "QovAmp"
#define QOVAMP_DATA_PATH_REGISTRY "\\var\\qx\\QovAmp\\AudioData"  // what every attach stores
#define QOVAMP_AUDIO_DIR "/var/qx/QovAmp/AudioData"

enum : u32 {
    QOVAMP_MAX_CHANNELS = 3,
    INPUT_BUFFER_BYTES = 24000,   // 100 packets of the largest codec packet (240 bytes)
    PLAYLIST_TITLE_LEN = 24,
    PLAYLIST_PATH_LEN = 256,
    DATA_PATH_LEN = 200,
};

// A figure that cannot be had: ChannelRecord.fileSize of a song whose size could not be queried
// (or is 4 GiB or more), and the ChannelStatus.remaining that it gives.
enum : u32 {
    QOVAMP_SIZE_UNKNOWN = 0xFFFFFFFF,
    QOVAMP_REMAINING_UNKNOWN = 0xFFFFFFFF,
};

// Channel states (ChannelRecord.state).
enum : u8 {
    STATE_DISABLED = 0,
    STATE_IDLE = 1,
    STATE_PLAY_REQUEST = 2,     // named by the tool only
    STATE_PLAYING = 3,
    STATE_PAUSED = 6,
    STATE_STOP_REQUEST = 8,
    STATE_STOP_AND_GO = 9,      // named by the tool only
    STATE_ENABLE_REQUEST = 11,
    STATE_ENABLE_PENDING = 12,
    STATE_END_OF_SONG = 14,
};

// Request bytes (ChannelRecord.action).
enum : u8 {
    ACTION_DISABLE = 0,
    ACTION_ENABLE = 1,
    ACTION_PLAY = 2,
    ACTION_STOP = 3,
    ACTION_PAUSE = 4,
    ACTION_NEXT = 7,
    ACTION_PREVIOUS = 8,
    ACTION_NONE = 255,
};

// Commands of qovamp_CmdChannel.
enum : u8 {
    CMD_ENABLE = 0,
    CMD_DISABLE = 1,
    CMD_PLAY = 2,
    CMD_PAUSE = 3,
    CMD_STOP = 4,
    CMD_SKIP_FORWARD = 7,
    CMD_SKIP_BACKWARD = 8,
    CMD_CONFIG_CHANGED = 9,
};

// ChannelRecord.configState.
enum : u8 {
    CONFIG_NONE = 0,
    CONFIG_LOADED = 1,
    CONFIG_CHANGED = 2,
};

// One half of a channel's double-buffered song input.
struct InputBuffer {
    u8 filled;                        // 1 = holds data not yet sent
    u32 dataLength;                   // bytes read into data
    u32 readPos;                      // next byte to send
    u32 lastBuffer;                   // 1 = the song file ended in this buffer
    u8 data[INPUT_BUFFER_BYTES];
};

// One playlist entry; lives only in the service process's heap.
struct PlaylistEntry {
    char title[PLAYLIST_TITLE_LEN];   // blank-padded, no terminator
    char path[PLAYLIST_PATH_LEN];     // NUL-terminated
};

// One channel's whole state. Fields written from outside the service process: action, currentSong
// (play with a track), configState (playlist changed). `action` is handed over between processes:
// access it only through std::atomic_ref (the tick takes it with an exchange).
struct ChannelRecord {
    u8 state;                 // STATE_
    u8 action;                // pending request byte, ACTION_NONE = none
    u8 codec;                 // registry "Mode"
    u8 autoStart;             // low 8 bits of "start"; 1 = play once enabled
    u8 configState;           // CONFIG_
    OsFile songFile;          // open song file; songFile.id 0 = none
    u16 dstPort;              // network order; dstPort, dstZero, dstAddr form the destination SockAddr
    u16 dstZero;              // always 0
    u32 dstAddr;              // network order
    s32 udpSocket;            // -1 = none
    u16 rtpSeq;               // sequence number of the next packet
    u32 rtpTimestamp;         // timestamp of the next packet (+240 per packet)
    u8 payloadType;
    u16 bytesPerPacket;       // payload bytes per packet
    u16 srcPort;              // network order
    u8 fpp;                   // frames per packet; only reported
    u16 currentSong;          // 0-based playlist index
    u32 fileSize;             // bytes; QOVAMP_SIZE_UNKNOWN = cannot be had
    u32 bytesPerRead;         // bytes per buffer fill
    PlaylistEntry* playlist;  // service heap array of songCount entries; null = none
    u16 songCount;
    u16 openFailures;         // consecutive song files that failed to open
    u32 underrunStrikes;      // ticks in PLAYING without a filled buffer since the last audio packet
    InputBuffer buffers[2];
    u8 curBuffer;             // 0 or 1: the buffer being sent
};

// The shared control block "QOVAMP_SHARED_MEMORY".
struct SharedBlock {
    ChannelRecord channels[QOVAMP_MAX_CHANNELS];
    u32 myAddress;            // own IPv4 address, network order; 0 = not yet known
    u8 serverActive;          // 1 while the service's timer runs
    char dataPath[DATA_PATH_LEN];  // NUL-terminated audio directory
    u8 maxChannels;           // only reported
};

// The block crosses processes: its layout must be the same in every program built from this header.
static_assert(sizeof(InputBuffer) == 24016);
static_assert(offsetof(InputBuffer, data) == 16);
static_assert(sizeof(PlaylistEntry) == 280);
static_assert(offsetof(ChannelRecord, songFile) == 8);
static_assert(offsetof(ChannelRecord, dstPort) == 16);
static_assert(offsetof(ChannelRecord, dstAddr) == 20);
static_assert(offsetof(ChannelRecord, udpSocket) == 24);
static_assert(offsetof(ChannelRecord, rtpTimestamp) == 32);
static_assert(offsetof(ChannelRecord, srcPort) == 40);
static_assert(offsetof(ChannelRecord, currentSong) == 44);
static_assert(offsetof(ChannelRecord, playlist) == 56);
static_assert(offsetof(ChannelRecord, buffers) == 72);
static_assert(sizeof(ChannelRecord) == 48112);
static_assert(offsetof(SharedBlock, myAddress) == 3 * 48112);
static_assert(sizeof(SharedBlock) == 144544);

// Result of qovamp_QryChannelStatus.
struct ChannelStatus {
    u8 channel;
    u8 state;
    u16 currentSong;
    u16 songCount;
    u8 configState;
    u8 codec;
    u8 autoStart;
    u32 remaining;            // seconds: (fileSize - rtpTimestamp) / 8000, or 1 when past the end;
                              // QOVAMP_REMAINING_UNKNOWN when the size is unknown
};

// Result of qovamp_QryChannelRtpParam; every field in host order.
struct ChannelRtpParam {
    u32 srcAddr;
    u16 srcPort;
    u16 zero1;
    u32 dstAddr;
    u16 dstPort;
    u16 zero2;
    u8 fpp;
    u8 codec;
};

// A channel's values from its defaults and the registry. The block is writable by the service's
// group: the service keeps these in its own memory and only shows them in the channel's record.
struct ChannelConfig {
    u8 state;                 // STATE_IDLE, or STATE_DISABLED when "start" is absent
    u8 autoStart;             // low 8 bits of "start"
    u8 codec;                 // "Mode"
    u8 fpp;                   // "Fpp"
    u16 srcPort;              // network order
    u16 dstPort;              // network order
    u32 dstAddr;              // network order
};

// Parameter of qovamp_CmdChannel; only CMD_PLAY reads it.
struct CmdParam {
    u8 withTrack;             // 1 = play from trackIndex
    u16 trackIndex;           // 0-based playlist entry
};

// ---- Globals of the library, one set per process ----
extern SharedBlock* globalShared;   // this process's mapping; set by qovamp_libConnect
extern u32 Sem_Id;                  // id of the named semaphore; 0 = none
extern u32 hQxuDiagHandle_DLL;      // the library's log module; 0 = not registered
extern u8 logLevel;                 // the process's logging level ("Logging"), 2 at start

// ---- Attach, detach and parameters ----

// Maps the block, reads the service-wide values, registers the library's log module and creates or
// opens the semaphore. The block pointer, or null when the process cannot attach.
SharedBlock* qovamp_libConnect(void);
// Deregisters the log module, closes the semaphore and unmaps the block; globalShared is then null
// when it was that block.
void qovamp_libRelease(SharedBlock* block);
// Removes the block object, and the semaphore's with it; called right after qovamp_libRelease. Its
// message is written through a log module registered for it alone when the detach has already
// deregistered the library's. Processes that have either open keep theirs; the next attach creates
// new ones.
void qovamp_libClean(void);

// The library's named objects, as qovamp_libRemoveUnusable takes and answers them.
enum : u32 {
    QOVAMP_OBJECT_BLOCK = 1,
    QOVAMP_OBJECT_SEMAPHORE = 2,
};
// What qovamp_libKeepBlock found.
enum : u32 {
    QOVAMP_BLOCK_KEPT = 0,          // the block is as it was
    QOVAMP_BLOCK_RESIZED = 1,       // another process had changed its size; set back, nothing lost
    QOVAMP_BLOCK_CUT = 2,           // it had been cut short: its content past the cut now reads 0
    // Cut or holed where the file system had no room to give the pages back: this process runs on
    // pages of its own there (their content lost) until a later call finds room and the block is
    // shared again, answering QOVAMP_BLOCK_CUT.
    QOVAMP_BLOCK_PRIVATE = 3,
};
// Removes those of the `objects` (QOVAMP_OBJECT_ bits) under the library's names that the attach
// could not use (another size, writable by others, a semaphore not set up by the layer) when root,
// this process's user or the objects' group owns them; the next attach creates new ones. Anything
// else is left for the attach to refuse. Returns the objects removed. For the service: both before
// its attach, and the semaphore while it runs (its block it keeps with qovamp_libKeepBlock), so
// that what a crash or another process left does not keep it down.
u32 qovamp_libRemoveUnusable(u32 objects);
// Sets the attached block's size back when another process changed it: QOVAMP_BLOCK_KEPT,
// QOVAMP_BLOCK_RESIZED, QOVAMP_BLOCK_CUT or QOVAMP_BLOCK_PRIVATE. KEPT while not attached.
u32 qovamp_libKeepBlock(void);
// Reads "Logging", "DataPath" and "MaxChannels" of the service-wide key. Returns 0.
u32 qovamp_SystemConfig(const char* serviceName);
// Reads channel `channel`'s registry values into its record. 0, or 87 when "start" is absent (the
// channel is then DISABLED). The caller passes 0..2; above 2 (or not attached) 87, nothing read.
u32 qovamp_ReadConfig(u8 channel, const char* serviceName);
// Sets the channel's defaults; channels above 2 are ignored.
void qovamp_SetDefaults(u8 channel);
// The defaults of channel 0..2 with the destination `myAddress` (network order) into *out, as
// qovamp_SetDefaults sets them in the record.
void qovamp_ChannelDefaults(u8 channel, u32 myAddress, ChannelConfig* out);
// Reads channel 0..2's registry values over *config, as qovamp_ReadConfig does over the record: 0,
// or 87 when "start" is absent (config->state is then STATE_DISABLED and nothing more is read) or
// an argument is invalid.
u32 qovamp_ReadChannelConfig(u8 channel, const char* serviceName, ChannelConfig* config);
// Shows *config in the channel's record: state, autoStart, codec, fpp, source port, destination
// port and address. Does nothing for channels above 2 or while not attached.
void qovamp_ShowChannelConfig(u8 channel, const ChannelConfig* config);
// Learns myAddress from the host name unless this process has learned it already and the block
// still shows it (a value another process wrote there does not count).
void qovamp_ReadMyIpAddress(void);
// The own address this process learned with qovamp_ReadMyIpAddress (network order; 0 = none). The
// block's myAddress only shows it: another process may change that.
u32 qovamp_OwnAddress(void);
// serverActive = 1 (the service's timer runs) and 0; both do nothing while not attached.
void qovamp_SetServerActive(void);
void qovamp_SetServerInactive(void);
// serverActive as it is now, read without the semaphore; 0 while not attached.
u8 qovamp_QryServerActive(void);
// Writes one entry of the library's log module when `level` is at most logLevel.
void qovamp_LogMsg(const char* text, u8 level, u32 eventCode);
// 0 and *out, or 87 when the registry has no such value (*out untouched).
u32 regReadDword(const char* key, const char* valueName, u32* out);
// The registry's result when the read fails; 21 (nothing copied) when destSize < 255; else 0.
u32 regReadString(const char* key, const char* valueName, char* dest, u32 destSize);
// Writes one value through QxuSetRegEntryInt; nothing calls it.
u32 regWriteDword(const char* key, const char* valueName, u32 value);

// ---- Queries and commands ----

// 0, or 87 for a channel above 2, a null `out` or a process not attached (out untouched). Read
// without the semaphore.
u32 qovamp_QryChannelStatus(u8 channel, ChannelStatus* out);
// The same for the channel's RTP parameters, every field in host order.
u32 qovamp_QryChannelRtpParam(u8 channel, ChannelRtpParam* out);
// Posts a command under the semaphore. 0 when posted, and when the semaphore cannot be had; 87 for a
// channel above 2, an invalid command or a process not attached; the create result when the
// semaphore cannot be had at all. Only a semaphore that the wait handed over is released.
u32 qovamp_CmdChannel(u8 channel, u8 command, CmdParam param);
// As qovamp_CmdChannel, but a semaphore that was not had answers with the wait's result instead of
// 0: RESULT_WAIT_TIMEOUT (258) when not had in time, RESULT_WAIT_FAILED (4) or another result when
// the wait failed. Nothing is posted then; the caller can tell.
u32 qovamp_PostChannel(u8 channel, u8 command, CmdParam param);
