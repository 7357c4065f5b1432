// The tone server's configuration: service-wide values, channel records and the own address.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tone_config.h"
#include "tone_log.h"
#include "tone_test_support.h"

using namespace tonetest;

namespace {

const char SERVICE_KEY[] = "\\Services\\Beldrin\\Parameters";
// Held in network order, the form in which the channel records and myIpAddr are compared.
const uint32_t HOST_ADDRESS = htonl(0xC0A8010Au);   // the doubles' host "qxhost", 192.168.1.10

// For channel 2 this gives "\\Services\\Beldrin\\Parameters\\02".
std::string ChannelKey(int channel) { return std::string(SERVICE_KEY) + "\\0" + std::to_string(channel); }

std::string ReadFailure(int channel, const std::string& value) {
    // The expected level-2 text for a value missing under a channel key.
    return "Failed to Read the QxuGetRegEntry " + ChannelKey(channel) + "\\" + value + "\n";
}

// The expected text when a value does not fit its field and the default is used. max is the
// field's largest value, 255 or 65535.
std::string OutOfRange(const std::string& key, const std::string& value, uint32_t number, uint32_t max) {
    return "Registry value " + key + "\\" + value + " = " + std::to_string(number) + " is out of range (0 to " +
           std::to_string(max) + "); the default is used";
}

// The value names read from one channel's key, in order.
std::vector<std::string> ValuesRead(int channel) {
    std::vector<std::string> out;
    const std::string prefix = ChannelKey(channel) + ",";
    // The double records args as "key,value". rfind at position 0 is a prefix test, and the
    // trailing comma keeps another key that starts with the same text from matching.
    for (const qxdouble::Call& c : qxdouble::callsOf("QxuGetRegEntryInt")) {
        if (c.args.rfind(prefix, 0) == 0) {
            out.push_back(c.args.substr(prefix.size()));
        }
    }
    return out;
}

class ToneConfig : public ::testing::Test {
protected:
    void SetUp() override { ResetTone(); }
};

TEST_F(ToneConfig, ServiceWideValuesAndDefaults) {
    struct Row {
        std::vector<std::pair<std::string, uint32_t>> values;
        uint8_t logLevel;
        uint8_t speaker;
    };
    // The defaults are log level 2 and speaker 255. A value above 255 falls back to the default
    // instead of being cut to its low byte.
    const std::vector<Row> rows = {
        {{}, 2, 255},
        {{{"Logging", 16}, {"PageSpkr", 1}}, 16, 1},
        {{{"Logging", 255}, {"PageSpkr", 255}}, 255, 255},
        {{{"PageSpkr", 0}}, 2, 0},
        // Beyond the field: reported, and the default (never the low 8 bits: 257 would be channel 1).
        {{{"Logging", 256}}, 2, 255},
        {{{"Logging", 0x10F}, {"PageSpkr", 257}}, 2, 255},
    };
    for (const Row& row : rows) {
        ResetTone();
        // logLevel is set back before each row, because a previous row may have changed it.
        logLevel = TONE_DEFAULT_LOG_LEVEL;
        for (const auto& v : row.values) {
            qxdouble::setRegInt(SERVICE_KEY, v.first, v.second);
        }
        EXPECT_EQ(BeldrinGetSystemConfig("Beldrin"), 0);
        EXPECT_EQ(logLevel, row.logLevel);
        EXPECT_EQ(externalSpeaker, row.speaker);
        const std::vector<qxdouble::Call> reads = qxdouble::callsOf("QxuGetRegEntryInt");
        // Exactly two reads, Logging then PageSpkr, whatever values the row sets.
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_EQ(reads[0].args, std::string(SERVICE_KEY) + ",Logging");
        EXPECT_EQ(reads[1].args, std::string(SERVICE_KEY) + ",PageSpkr");
    }
}

TEST_F(ToneConfig, MissingServiceValueIsLoggedWhenTheModuleExists) {
    logLevel = TONE_DEFAULT_LOG_LEVEL;
    BeldrinGetSystemConfig("Beldrin");
    EXPECT_EQ(qxdouble::logTexts(),
              (std::vector<std::string>{"Failed to Read the QxuGetRegEntry \\Services\\Beldrin\\Parameters\\Logging\n",
                                        "Failed to Read the QxuGetRegEntry \\Services\\Beldrin\\Parameters\\PageSpkr\n"}));
}

// Reports made before the log module exists are held, and written once it is registered.
TEST_F(ToneConfig, OutOfRangeServiceValuesAreReportedOnceTheModuleExists) {
    qxdouble::setRegInt(SERVICE_KEY, "Logging", 2);
    qxdouble::setRegInt(SERVICE_KEY, "PageSpkr", 257);
    // After LogFileRelease() the out-of-range report is held. It appears only once
    // BeldrinLogHeldReports() runs after LogFileReset().
    LogFileRelease();
    BeldrinGetSystemConfig("Beldrin");
    EXPECT_EQ(externalSpeaker, TONE_NO_SPEAKER);
    LogFileReset();
    EXPECT_TRUE(qxdouble::logTexts().empty());
    BeldrinLogHeldReports();
    EXPECT_EQ(qxdouble::logTexts(), std::vector<std::string>{OutOfRange(SERVICE_KEY, "PageSpkr", 257, 255)});
    EXPECT_EQ(LoggedEntries().at(0).level, 2);
    BeldrinLogHeldReports();   // each held report is written once
    EXPECT_EQ(qxdouble::logTexts().size(), 1u);
}

TEST_F(ToneConfig, RegReadDwordStoresOrLeavesTheValue) {
    qxdouble::setRegInt("\\K", "V", 0x12345678);
    uint32_t value = 7;
    // On success the value is stored and 0 is returned.
    EXPECT_EQ(BeldrinRegReadDword("\\K", "V", &value), 0);
    EXPECT_EQ(value, 0x12345678u);
    value = 7;
    // A missing value returns invalid parameter, leaves the caller's 7 as it was, and logs one
    // level-2 line.
    EXPECT_EQ(BeldrinRegReadDword("\\K", "W", &value), int32_t{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(LoggedEntries().size(), 1u);
    EXPECT_EQ(LoggedEntries()[0].level, 2);
    EXPECT_EQ(LoggedEntries()[0].text, "Failed to Read the QxuGetRegEntry \\K\\W\n");
    // A null key or a null output pointer is also refused with invalid parameter.
    EXPECT_EQ(BeldrinRegReadDword(nullptr, "W", &value), int32_t{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(BeldrinRegReadDword("\\K", "V", nullptr), int32_t{RESULT_INVALID_PARAMETER});
}

// One channel's record, by its registry values.
struct ChannelRow {
    const char* name;
    int channel;
    std::vector<std::pair<std::string, uint32_t>> values;
    uint16_t start;
    uint32_t sourceAddress;
    uint8_t payload;
    uint8_t fpp;
    uint16_t listenPort;
    uint16_t sourcePort;
    uint8_t toneId;
    // Compared after the probe of "start", which is expected first in every row.
    std::vector<std::string> read;      // value names read after the probe of "start"
    std::vector<std::string> failures;  // texts logged: values missing or out of range
};

TEST_F(ToneConfig, ChannelRecordFromTheRegistry) {
    // start 1 and 3 read only ToneId after the probe, so the Payload 9 in the start 3 row is
    // ignored. start 2 reads every value, and 256 counts as out of range, which makes the channel
    // off.
    const std::vector<ChannelRow> rows = {
        {"start 1: defaults, media values not read", 0, {{"start", 1}}, 1, HOST_ADDRESS, 2, 3, 2216, 2218, 0,
         {"start", "ToneId"}, {ReadFailure(0, "ToneId")}},
        {"start 3: like 1", 2, {{"start", 3}, {"Payload", 9}, {"ToneId", 12}}, 3, HOST_ADDRESS, 2, 3, 2220, 2222, 12,
         {"start", "ToneId"}, {}},
        {"start 0: off, ToneId still read", 1, {{"start", 0}}, 0, HOST_ADDRESS, 2, 3, 2218, 2220, 1,
         {"start", "ToneId"}, {ReadFailure(1, "ToneId")}},
        {"start 256: out of range, off", 0, {{"start", 256}, {"ToneId", 4}}, 0, HOST_ADDRESS, 2, 3, 2216, 2218, 4,
         {"start", "ToneId"}, {OutOfRange(ChannelKey(0), "start", 256, 255)}},
        {"start 2: every value counts",
         1,
         {{"start", 2}, {"SourceAddress", 0x0A000001}, {"Payload", 0xFF}, {"Fpp", 6}, {"ListenPort", 0xFFFF},
          {"SourcePort", 4000}, {"ToneId", 0xFF}},
         2, htonl(0x0A000001), 0xFF, 6, 0xFFFF, 4000, 0xFF,
         {"start", "SourceAddress", "Payload", "Fpp", "ListenPort", "SourcePort", "ToneId"},
         {}},
        {"start 2: values beyond their field are reported and take the default",
         1,
         {{"start", 2}, {"Payload", 0x104}, {"Fpp", 256}, {"ListenPort", 0x12345}, {"SourcePort", 65536},
          {"ToneId", 263}, {"SourceAddress", 0x0A000001}},
         2, htonl(0x0A000001), 2, 3, 2218, 2220, 1,
         {"start", "SourceAddress", "Payload", "Fpp", "ListenPort", "SourcePort", "ToneId"},
         {OutOfRange(ChannelKey(1), "Payload", 0x104, 255), OutOfRange(ChannelKey(1), "Fpp", 256, 255),
          OutOfRange(ChannelKey(1), "ListenPort", 0x12345, 65535), OutOfRange(ChannelKey(1), "SourcePort", 65536, 65535),
          OutOfRange(ChannelKey(1), "ToneId", 263, 255)}},
        {"start 2: all absent, defaults logged", 2, {{"start", 2}}, 2, HOST_ADDRESS, 2, 3, 2220, 2222, 2,
         {"start", "SourceAddress", "Payload", "Fpp", "ListenPort", "SourcePort", "ToneId"},
         {ReadFailure(2, "SourceAddress"), ReadFailure(2, "Payload"), ReadFailure(2, "Fpp"), ReadFailure(2, "ListenPort"),
          ReadFailure(2, "SourcePort"), ReadFailure(2, "ToneId")}},
        {"start 2: SourceAddress 0 is the own address", 0, {{"start", 2}, {"SourceAddress", 0}, {"ToneId", 0}}, 2,
         HOST_ADDRESS, 2, 3, 2216, 2218, 0,
         {"start", "SourceAddress", "Payload", "Fpp", "ListenPort", "SourcePort", "ToneId"},
         {ReadFailure(0, "Payload"), ReadFailure(0, "Fpp"), ReadFailure(0, "ListenPort"), ReadFailure(0, "SourcePort")}},
    };
    for (const ChannelRow& row : rows) {
        SCOPED_TRACE(row.name);
        ResetTone(2);
        for (const auto& v : row.values) {
            qxdouble::setRegInt(ChannelKey(row.channel), v.first, v.second);
        }
        // The ports expected in each row depend on the channel number. For example, channel 1
        // defaults to 2218 and 2220.
        ToneChannelConfig& c = toneGlobalData.channels[row.channel];
        EXPECT_EQ(BeldrinReadConfig(c, static_cast<uint8_t>(row.channel)), 0);
        EXPECT_EQ(c.start, row.start);
        EXPECT_EQ(c.sourceAddress, row.sourceAddress);
        EXPECT_EQ(c.payload, row.payload);
        EXPECT_EQ(c.fpp, row.fpp);
        EXPECT_EQ(c.listenPort, row.listenPort);
        EXPECT_EQ(c.sourcePort, row.sourcePort);
        EXPECT_EQ(c.toneId, row.toneId);
        // The configuration read never sets tn, so it must stay 0.
        EXPECT_EQ(c.tn, 0);
        // "start" is read twice: once by the silent probe, and again as the first entry of each
        // row's read list.
        std::vector<std::string> read = {"start"};   // the silent probe
        read.insert(read.end(), row.read.begin(), row.read.end());
        EXPECT_EQ(ValuesRead(row.channel), read);
        EXPECT_EQ(qxdouble::logTexts(), row.failures);
    }
}

TEST_F(ToneConfig, ChannelWithoutStartIsOffAndNothingElseIsRead) {
    ToneChannelConfig& c = toneGlobalData.channels[1];
    c.toneId = 9;
    c.listenPort = 77;
    // Without any start value the channel is off. Its other fields are left as they were, nothing
    // else is read, nothing is logged, and no host name lookup is made.
    EXPECT_EQ(BeldrinReadConfig(c, 1), 0);
    EXPECT_EQ(c.start, 0);
    EXPECT_EQ(c.toneId, 9);        // untouched
    EXPECT_EQ(c.listenPort, 77);
    EXPECT_EQ(ValuesRead(1), (std::vector<std::string>{"start"}));
    EXPECT_TRUE(qxdouble::logEntries().empty());
    EXPECT_EQ(qxdouble::countOf("osTCPGetHostName"), 0u);
}

TEST_F(ToneConfig, ChannelAboveTwoIsRefused) {
    // Channel 3 is refused before any registry read.
    EXPECT_EQ(BeldrinReadConfig(toneGlobalData.channels[0], 3), int32_t{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(qxdouble::countOf("QxuGetRegEntryInt"), 0u);
}

TEST_F(ToneConfig, KnownOwnAddressIsNotLookedUpAgain) {
    // A non-zero myIpAddr is used as it is, with no host name lookup, both in a channel read and
    // in BeldrinReadMyIpAddress.
    myIpAddr = htonl(0x0A0B0C0D);   // e.g. reported by ZRV
    qxdouble::setRegInt(ChannelKey(0), "start", 1);
    BeldrinReadConfig(toneGlobalData.channels[0], 0);
    EXPECT_EQ(toneGlobalData.channels[0].sourceAddress, htonl(0x0A0B0C0D));
    EXPECT_EQ(qxdouble::countOf("osTCPGetHostName"), 0u);
    BeldrinReadMyIpAddress();
    EXPECT_EQ(qxdouble::countOf("osTCPGetHostName"), 0u);
}

TEST_F(ToneConfig, OwnAddressFromTheHostName) {
    ExpectLog([] {}, [] { BeldrinReadMyIpAddress(); }, {{15, "The host name is qxhost"}});
    EXPECT_EQ(myIpAddr, HOST_ADDRESS);
    // The host name call records 255 as its argument.
    EXPECT_EQ(qxdouble::callsOf("osTCPGetHostName").at(0).args, "255");
    EXPECT_EQ(qxdouble::callsOf("osGetHostByName").at(0).args, "qxhost");
}

TEST_F(ToneConfig, OwnAddressFailures) {
    // When the host name cannot be read, myIpAddr stays 0.
    ExpectLog([] { qxdouble::failOp("osTCPGetHostName", KESTA_ERR_GENERAL); }, [] { BeldrinReadMyIpAddress(); },
              {{2, "Error has occured in reading the Hostname"}});
    EXPECT_EQ(myIpAddr, 0u);
    // A name that does not resolve is logged with code 0x02 and leaves myIpAddr at 0.
    ExpectLog([] { qxdouble::setHostName("nowhere"); }, [] { BeldrinReadMyIpAddress(); },
              {{15, "The host name is nowhere"}, {2, "An error has occured in reading the address (0x02)\n"}});
    EXPECT_EQ(myIpAddr, 0u);
}

TEST_F(ToneConfig, ChannelReadRetriesTheLookupWhileTheAddressIsUnknown) {
    // After a failed lookup the own address is still 0, so the next channel read looks it up
    // again. That makes two host name calls in total.
    qxdouble::setRegInt(ChannelKey(0), "start", 1);
    qxdouble::setRegInt(ChannelKey(0), "ToneId", 0);
    qxdouble::setHostName("nowhere");
    BeldrinReadConfig(toneGlobalData.channels[0], 0);
    EXPECT_EQ(toneGlobalData.channels[0].sourceAddress, 0u);
    EXPECT_TRUE(qxdouble::logged("An error has occured in reading the address (0x02)\n"));
    qxdouble::setHostName("qxhost");
    BeldrinReadConfig(toneGlobalData.channels[0], 0);
    EXPECT_EQ(toneGlobalData.channels[0].sourceAddress, HOST_ADDRESS);
    EXPECT_EQ(qxdouble::countOf("osTCPGetHostName"), 2u);
}

TEST_F(ToneConfig, SetMyIpAddrStoresUnchanged) {
    // The value is stored with no change of byte order.
    BeldrinSetMyIpAddr(0x01020304);
    EXPECT_EQ(myIpAddr, 0x01020304u);
}

TEST_F(ToneConfig, RegistryWritesGoThroughTheRegistryAndAreRefusedThere) {
    // Channel 1's write reaches QxuSetRegEntryInt, which refuses it with access denied. Channel 3
    // is refused before any call, so only one registry write is recorded.
    EXPECT_EQ(BeldrinRegWrite(1, "ToneId", 5), int32_t{QXU_ERR_ACCESS_DENIED});
    EXPECT_EQ(BeldrinRegWrite(3, "ToneId", 5), int32_t{RESULT_INVALID_PARAMETER});
    EXPECT_EQ(qxdouble::countOf("QxuSetRegEntryInt"), 1u);
}

}  // namespace
