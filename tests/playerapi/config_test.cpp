// Registry parameters and channel defaults.
#include "api_fixture.h"

namespace {

class ConfigTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        block = attach();
        ASSERT_NE(block, nullptr);
        setBytes(&block->myAddress, {192, 168, 1, 10});
    }
    SharedBlock* block = nullptr;
};

// Ports step by 4 per channel and are stored high byte first: destination 2216 + 4 × channel,
// source 2 above it, e.g. channel 2 gives 2224 = 0x08B0 and 2226 = 0x08B2.
TEST_F(ConfigTest, DefaultsPerChannelInNetworkOrder) {
    struct Case {
        u8 channel;
        u8 dstPortBytes[2];
        u8 srcPortBytes[2];
    } cases[] = {{0, {0x08, 0xA8}, {0x08, 0xAA}},    // 2216, 2218
                 {1, {0x08, 0xAC}, {0x08, 0xAE}},    // 2220, 2222
                 {2, {0x08, 0xB0}, {0x08, 0xB2}}};   // 2224, 2226
    for (const Case& c : cases) {
        ChannelRecord& rec = block->channels[c.channel];
        // Filling the record up to buffers with 0x5A shows which fields the defaults write; the
        // rest keep 0x5A.
        std::memset(&rec, 0x5A, offsetof(ChannelRecord, buffers));
        qovamp_SetDefaults(c.channel);
        SCOPED_TRACE(int(c.channel));
        EXPECT_EQ(bytesOf(rec.dstPort), std::vector<u8>(c.dstPortBytes, c.dstPortBytes + 2));
        EXPECT_EQ(bytesOf(rec.srcPort), std::vector<u8>(c.srcPortBytes, c.srcPortBytes + 2));
        EXPECT_EQ(bytesOf(rec.dstAddr), (std::vector<u8>{192, 168, 1, 10}));
        EXPECT_EQ(rec.fpp, 3);
        EXPECT_EQ(rec.udpSocket, -1);
        EXPECT_EQ(rec.codec, 2);
        EXPECT_EQ(rec.autoStart, 0);
        EXPECT_EQ(rec.configState, CONFIG_NONE);
        EXPECT_EQ(rec.currentSong, 0);
        EXPECT_EQ(rec.state, STATE_IDLE);
        // Nothing else is touched.
        EXPECT_EQ(rec.action, 0x5A);
        EXPECT_EQ(rec.songCount, 0x5A5A);
        EXPECT_EQ(rec.songFile.id, 0x5A5A5A5Au);
    }
}

// Channels 3 and 255 return without writing anything in the block.
TEST_F(ConfigTest, DefaultsIgnoreChannelsAboveTwo) {
    std::vector<u8> before = bytesOf(*block);
    qovamp_SetDefaults(3);
    qovamp_SetDefaults(255);
    EXPECT_EQ(bytesOf(*block), before);
}

// One registry value of a channel and where it lands.
struct ChannelValueCase {
    const char* name;
    const char* text;
    // Offset of the target field inside ChannelRecord, used to read its bytes after the read.
    size_t offset;           // of the field in ChannelRecord
    // Expected bytes of that field, in memory order, after the read.
    std::vector<u8> bytes;   // the field's bytes afterwards
};

// A number outside its field's range is not cut to fit: the field keeps its default (channel 1:
// start 0, source port 2222, destination port 2220, Mode 2, Fpp 3).
TEST_F(ConfigTest, ChannelValuesAreConverted) {
    // Values may be decimal or 0x-prefixed hex; a number too wide for its field is dropped rather
    // than truncated, so "0x101" leaves start at 0 and "0x1FF" leaves Fpp at 3, and the address
    // 0xC0A80105 is stored high byte first as 192.168.1.5.
    const ChannelValueCase cases[] = {
        {"start", "1", offsetof(ChannelRecord, autoStart), {1}},
        {"start", "255", offsetof(ChannelRecord, autoStart), {255}},
        {"start", "0x101", offsetof(ChannelRecord, autoStart), {0}},
        {"start", "0x102", offsetof(ChannelRecord, autoStart), {0}},
        {"SourcePort", "5004", offsetof(ChannelRecord, srcPort), {0x13, 0x8C}},
        {"SourcePort", "0", offsetof(ChannelRecord, srcPort), {0, 0}},
        {"SourcePort", "65535", offsetof(ChannelRecord, srcPort), {0xFF, 0xFF}},
        {"SourcePort", "70000", offsetof(ChannelRecord, srcPort), {0x08, 0xAE}},
        {"SourcePort", "0x12345", offsetof(ChannelRecord, srcPort), {0x08, 0xAE}},
        {"DestinationPort", "70000", offsetof(ChannelRecord, dstPort), {0x08, 0xAC}},
        {"DestinationPort", "65536", offsetof(ChannelRecord, dstPort), {0x08, 0xAC}},
        {"DestinationAddress", "10.1.2.3", offsetof(ChannelRecord, dstAddr), {10, 1, 2, 3}},
        {"DestinationAddress", "0xC0A80105", offsetof(ChannelRecord, dstAddr), {192, 168, 1, 5}},
        {"Mode", "4", offsetof(ChannelRecord, codec), {4}},
        {"Mode", "0x104", offsetof(ChannelRecord, codec), {2}},
        {"Fpp", "0xFF", offsetof(ChannelRecord, fpp), {0xFF}},
        {"Fpp", "0x1FF", offsetof(ChannelRecord, fpp), {3}},
    };
    for (const ChannelValueCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        qxdouble::clearRegistry();
        // A present "start" is needed for the read to go on to the other values; it is set to 0 so
        // its default shows unless the case targets it.
        qxdouble::setRegInt(channelKey(1), "start", 0);
        qxdouble::setRegString(channelKey(1), c.name, c.text);
        qovamp_SetDefaults(1);
        // The read sets state to IDLE regardless of its previous value, checked after each case.
        block->channels[1].state = STATE_PLAYING;   // the read starts from IDLE whatever it was
        ASSERT_EQ(qovamp_ReadConfig(1, "QovAmp"), 0u);
        const u8* field = reinterpret_cast<const u8*>(&block->channels[1]) + c.offset;
        EXPECT_EQ(std::vector<u8>(field, field + c.bytes.size()), c.bytes);
        EXPECT_EQ(block->channels[1].state, STATE_IDLE);
    }
}

TEST_F(ConfigTest, AbsentValuesKeepTheDefaults) {
    // The key with a leading backslash and the name in upper case are still found, so start = 1 is
    // read.
    qxdouble::setRegInt("\\" + channelKey(2), "START", 1);   // either key form, any letter case
    qovamp_SetDefaults(2);
    std::vector<u8> defaults = bytesOf(block->channels[2]);
    ASSERT_EQ(qovamp_ReadConfig(2, "QovAmp"), 0u);
    // Clearing the start value that was read lets the whole record be compared with its defaults:
    // nothing else changed.
    block->channels[2].autoStart = 0;
    EXPECT_EQ(bytesOf(block->channels[2]), defaults);
}

// Without "start" the read stops after that single lookup, returns RESULT_INVALID_PARAMETER and
// marks the channel disabled, so the registry's source port 4000 is never applied.
TEST_F(ConfigTest, StartAbsentDisablesAndReadsNothingMore) {
    qxdouble::setRegInt(channelKey(0), "SourcePort", 4000);
    qovamp_SetDefaults(0);
    EXPECT_EQ(qovamp_ReadConfig(0, "QovAmp"), u32{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(block->channels[0].state, STATE_DISABLED);
    EXPECT_EQ(bytesOf(block->channels[0].srcPort), (std::vector<u8>{0x08, 0xAA}));   // 2218 stays
    EXPECT_EQ(qxdouble::countOf("QxuGetRegEntryInt"), 1u);
    EXPECT_EQ(qxdouble::callsOf("QxuGetRegEntryInt")[0].args,
              "Services\\QovAmp\\Parameters\\00,start");
}

// The service's own copy: defaults and registry values read into a record of its own, the block
// untouched; shown in the block only on request.
TEST_F(ConfigTest, ChannelConfigIsReadWithoutTheBlock) {
    qxdouble::setRegInt(channelKey(1), "start", 1);
    qxdouble::setRegString(channelKey(1), "DestinationAddress", "10.1.2.3");
    qxdouble::setRegInt(channelKey(1), "SourcePort", 5006);
    const std::vector<u8> before = bytesOf(*block);
    ChannelConfig config;
    // The address is taken as given and copied into config without touching the block.
    qovamp_ChannelDefaults(1, 0x0102A8C0, &config);   // 192.168.2.1
    EXPECT_EQ(bytesOf(config.dstAddr), (std::vector<u8>{192, 168, 2, 1}));
    EXPECT_EQ(bytesOf(config.dstPort), (std::vector<u8>{0x08, 0xAC}));   // 2220
    ASSERT_EQ(qovamp_ReadChannelConfig(1, "QovAmp", &config), 0u);
    EXPECT_EQ(bytesOf(*block), before);
    EXPECT_EQ(config.state, STATE_IDLE);
    EXPECT_EQ(config.autoStart, 1);
    EXPECT_EQ(bytesOf(config.dstAddr), (std::vector<u8>{10, 1, 2, 3}));
    EXPECT_EQ(bytesOf(config.dstPort), (std::vector<u8>{0x08, 0xAC}));   // default stays
    EXPECT_EQ(bytesOf(config.srcPort), (std::vector<u8>{0x13, 0x8E}));   // 5006
    // Only this call copies the service's record into the block's channel 1.
    qovamp_ShowChannelConfig(1, &config);
    EXPECT_EQ(bytesOf(block->channels[1].dstAddr), (std::vector<u8>{10, 1, 2, 3}));
    EXPECT_EQ(bytesOf(block->channels[1].srcPort), (std::vector<u8>{0x13, 0x8E}));
    // A channel above 2, a null record or a missing "start" each return RESULT_INVALID_PARAMETER;
    // the last one also leaves the record disabled.
    EXPECT_EQ(qovamp_ReadChannelConfig(3, "QovAmp", &config), u32{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(qovamp_ReadChannelConfig(1, "QovAmp", nullptr), u32{RESULT_INVALID_PARAMETER});
    qxdouble::clearRegistry();
    EXPECT_EQ(qovamp_ReadChannelConfig(1, "QovAmp", &config), u32{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(config.state, STATE_DISABLED);
}

TEST_F(ConfigTest, ReadConfigRefusesChannelsAboveTwo) {
    std::vector<u8> before = bytesOf(*block);
    EXPECT_EQ(qovamp_ReadConfig(3, "QovAmp"), u32{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(bytesOf(*block), before);
}

// A number above three, however its low byte reads, is not a channel count: the default 1 stays.
TEST_F(ConfigTest, MaxChannelsKeepsOnlyValuesUpToThree) {
    struct Case {
        const char* text;   // null: absent
        u8 expected;
        const char* message;
    } cases[] = {{"3", 3, "Read success"},
                 {"0", 0, "Read success"},
                 {"4", 1, "Read Failed"},
                 {"256", 1, "Read Failed"},
                 {"0x103", 1, "Read Failed"},
                 {nullptr, 1, "Read Failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "absent");
        qxdouble::clearRegistry();
        qxdouble::clearLog();
        // Logging at 15 makes the level-15 read traces visible.
        qxdouble::setRegInt(SERVICE_KEY, "Logging", 15);
        if (c.text) {
            qxdouble::setRegString(SERVICE_KEY, "MaxChannels", c.text);
        }
        // 77 is neither a valid count nor the default, so the expected value shows that it was
        // overwritten.
        block->maxChannels = 77;
        EXPECT_EQ(qovamp_SystemConfig("QovAmp"), 0u);
        EXPECT_EQ(block->maxChannels, c.expected);
        EXPECT_EQ(qxdouble::logTexts(), std::vector<std::string>{c.message});
    }
}

// A message is written when its level is at or below the level in force; level 0 always is. An
// out-of-range value such as 0x10F, whose low byte is 15, leaves the level at 2.
TEST_F(ConfigTest, LoggingSetsTheLevel) {
    struct Case {
        u32 logging;
        u8 level;
        bool traceWritten;
        bool errorWritten;
    } cases[] = {{0, 0, false, false}, {2, 2, false, true}, {15, 15, true, true},
                 {0x10F, 2, false, true}};   // out of range: the level stays at its default
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logging);
        logLevel = 2;
        qxdouble::setRegInt(SERVICE_KEY, "Logging", c.logging);
        qovamp_SystemConfig("QovAmp");
        EXPECT_EQ(logLevel, c.level);
        qxdouble::clearLog();
        qovamp_LogMsg("trace", 15, 0);
        qovamp_LogMsg("error", 2, 0);
        qovamp_LogMsg("event", 1, 5);
        qovamp_LogMsg("always", 0, 0);
        EXPECT_EQ(qxdouble::logged("trace"), c.traceWritten);
        EXPECT_EQ(qxdouble::logged("error"), c.errorWritten);
        EXPECT_EQ(qxdouble::logged("event"), c.level >= 1);
        EXPECT_TRUE(qxdouble::logged("always"));
    }
    // With no "Logging" value the level set beforehand, 9, is kept.
    qxdouble::clearRegistry();
    logLevel = 9;
    qovamp_SystemConfig("QovAmp");
    EXPECT_EQ(logLevel, 9) << "an absent value keeps the level";
}

// Whatever the registry holds, including an empty or absent value, dataPath ends as the fixed path
// below.
TEST_F(ConfigTest, DataPathNeverTakesEffect) {
    const char* values[] = {"/elsewhere", "", nullptr};
    for (const char* v : values) {
        SCOPED_TRACE(v ? v : "absent");
        qxdouble::clearRegistry();
        if (v) {
            qxdouble::setRegString(SERVICE_KEY, "DataPath", v);
        }
        std::memset(block->dataPath, 'x', sizeof block->dataPath);
        qovamp_SystemConfig("QovAmp");
        EXPECT_STREQ(block->dataPath, "\\var\\qx\\QovAmp\\AudioData");
    }
}

// The registry is always asked for 255 bytes; a destination smaller than that is refused with
// RESULT_BUFFER_TOO_SMALL after the read and left untouched, and a missing name returns the
// registry's not-found code.
TEST_F(ConfigTest, RegReadStringChecksTheDestinationAfterTheRead) {
    qxdouble::setRegString("K", "V", "text");
    struct Case {
        const char* name;
        u32 destSize;
        u32 result;
        const char* dest;   // afterwards
    } cases[] = {{"V", 255, 0, "text"},
                 {"V", 300, 0, "text"},
                 {"V", 254, RESULT_BUFFER_TOO_SMALL, "untouched"},
                 {"V", 200, RESULT_BUFFER_TOO_SMALL, "untouched"},
                 {"Missing", 100, QXU_ERR_NOT_FOUND, "untouched"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destSize);
        char dest[300];
        std::strcpy(dest, "untouched");
        EXPECT_EQ(regReadString("K", c.name, dest, c.destSize), c.result);
        EXPECT_STREQ(dest, c.dest);
        // The size passed on is 255 whatever destSize is.
        EXPECT_EQ(qxdouble::callsOf("QxuGetRegEntryString").back().args, std::string("K,") + c.name + ",255");
    }
}

// A missing name or non-numeric text both give RESULT_INVALID_PARAMETER; the write returns the
// registry's error code as its result and passes key, name and value through.
TEST_F(ConfigTest, RegReadDwordAndWrite) {
    u32 v = 42;
    EXPECT_EQ(regReadDword("K", "Missing", &v), u32{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(v, 42u);
    qxdouble::setRegString("K", "Bad", "12x");
    EXPECT_EQ(regReadDword("K", "Bad", &v), u32{RESULT_INVALID_PARAMETER});
    qxdouble::setRegInt("K", "N", 7);
    EXPECT_EQ(regReadDword("K", "N", &v), 0u);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(regWriteDword("K", "N", 9), u32{QXU_ERR_ACCESS_DENIED});
    EXPECT_EQ(qxdouble::callsOf("QxuSetRegEntryInt").at(0).args, "K,N,9");
}

}  // namespace
