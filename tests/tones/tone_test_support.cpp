// Shared helpers of the tone server's unit tests.
#include "tone_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "qxbytes.h"
#include "tone_client.h"
#include "tone_log.h"

namespace tonetest {

// The log file is released before qxdouble and vyrdouble are reset, and LogFileReset runs only
// after every global is cleared. logLevel is assigned last, so `level` is the level in force when
// the caller goes on.
void ResetTone(uint8_t level) {
    LogFileRelease();
    qxdouble::reset();
    vyrdouble::reset();
    std::memset(toneGlobalData.serviceName, 0, sizeof toneGlobalData.serviceName);
    toneGlobalData.lastResult = 0;
    // Every channel goes back to zeroed fields and TONE_REG_NONE, so no registration from an
    // earlier test reaches ChannelTearDown.
    for (ToneChannelConfig& c : toneGlobalData.channels) {
        c.start = 0;
        c.tn = 0;
        c.listenPort = 0;
        c.sourceAddress = 0;
        c.sourcePort = 0;
        c.payload = 0;
        c.fpp = 0;
        c.toneId = 0;
        c.registration = TONE_REG_NONE;
    }
    toneChainStopped = false;
    toneGlobalData.connected = 0;
    toneGlobalData.fumpChannel = 0;
    toneGlobalData.lad = 0;
    toneGlobalData.stnx = 0;
    externalSpeaker = TONE_NO_SPEAKER;
    exitRequested = 0;
    myIpAddr = 0;
    LogFileReset();
    logLevel = level;
}

// Writes two bytes in host order at `offset` and returns *this so calls chain. Nothing checks the
// size: offset + 2 must stay within `bytes`.
Msg& Msg::U16(uint32_t offset, uint16_t value) {
    PutHost16(bytes.data() + offset, value);
    return *this;
}

// Same as U16 but four bytes, so offset + 4 must stay within `bytes`.
Msg& Msg::U32(uint32_t offset, uint32_t value) {
    PutHost32(bytes.data() + offset, value);
    return *this;
}

Msg Response(uint16_t id, uint32_t context, uint32_t result) {
    // The zero-filled body means every field past the header reads 0 unless the caller chains U16
    // or U32 at offsets such as 14, 16 or 26.
    Msg m{std::vector<uint8_t>(VYR_RESPONSE_MIN_BYTES, 0)};
    return m.U16(VYR_OFF_KIND, VYR_KIND_RESPONSE).U16(VYR_OFF_MSG_ID, id).U32(VYR_OFF_CONTEXT, context).U32(
        VYR_OFF_RESULT, result);
}

Msg Event(uint16_t id, uint16_t handle, const std::vector<uint8_t>& data) {
    Msg m{std::vector<uint8_t>(VYR_EVENT_HEADER_BYTES, 0)};
    m.U16(VYR_OFF_KIND, VYR_KIND_EVENT).U16(VYR_OFF_MSG_ID, id).U16(VYR_OFF_EVT_HANDLE, handle);
    // The length field holds the payload size, and the payload is appended after the zeroed
    // header, so it starts at VYR_EVENT_HEADER_BYTES.
    m.U16(VYR_OFF_EVT_LENGTH, static_cast<uint16_t>(data.size()));
    for (uint8_t b : data) {
        m.bytes.push_back(b);
    }
    return m;
}

Logged SystemError(int32_t code) {
    char text[64];
    // Prints the code both signed and as unsigned hex. For example, -1 gives "System error code -1
    // (0xFFFFFFFF)".
    std::snprintf(text, sizeof text, "System error code %d (0x%X)", code, static_cast<uint32_t>(code));
    return Logged{2, text, 0};
}

std::vector<Logged> LoggedEntries() {
    std::vector<Logged> out;
    for (const qxdouble::LogEntry& e : qxdouble::logEntries()) {
        uint8_t level = 0;
        // The event type is tested first, so an event entry is level 1 whatever its id. Any other
        // entry is 2 only with the error id and 0 otherwise; visibleFrom is always 0.
        if (e.type == QXU_LOG_TYPE_EVENT) {
            level = 1;
        } else if (e.eventId == QXU_LOG_ID_ERROR) {
            level = 2;
        }
        out.push_back(Logged{level, e.text, 0});
    }
    return out;
}

namespace {

std::string Describe(const std::vector<Logged>& entries) {
    std::string out;
    for (const Logged& l : entries) {
        // One line per entry, such as `  [2] "text"`, so a failure message lists both sides
        // readably.
        out += "  [" + std::to_string(l.level) + "] \"" + l.text + "\"\n";
    }
    return out;
}

}  // namespace

void ExpectWritten(const std::vector<Logged>& expected, const std::string& where) {
    std::vector<Logged> want;
    for (const Logged& l : expected) {
        // 3, 4 and 15 share type, category and id: the written entry shows them as 0.
        want.push_back(Logged{static_cast<uint8_t>(l.level <= 2 ? l.level : 0), l.text, 0});
    }
    std::vector<Logged> got = LoggedEntries();
    // Only level and text are compared, in order; visibleFrom plays no part here, and a count
    // mismatch fails outright.
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); i++) {
        same = got[i].level == want[i].level && got[i].text == want[i].text;
    }
    EXPECT_TRUE(same) << where << "\nwanted:\n" << Describe(want) << "got:\n" << Describe(got);
}

void ExpectLog(const std::function<void()>& arrange, const std::function<void()>& act,
               const std::vector<Logged>& expected) {
    // The levels tried are 255, each expected level and the one below it, and likewise for
    // visibleFrom. For example, {level 2} plus {level 4, visibleFrom 16} gives {1, 2, 3, 4, 15,
    // 16, 255}.
    std::set<int> levels{255};
    for (const Logged& l : expected) {
        levels.insert(l.level);
        levels.insert(l.level - 1);
        if (l.visibleFrom != 0) {
            levels.insert(l.visibleFrom);
            levels.insert(l.visibleFrom - 1);
        }
    }
    for (int level : levels) {
        ResetTone(static_cast<uint8_t>(level));
        arrange();
        // Assigned again after `arrange`, so whatever level `arrange` leaves behind, `act` runs at
        // `level`.
        logLevel = static_cast<uint8_t>(level);
        act();
        std::vector<Logged> want;
        for (const Logged& l : expected) {
            // An entry is expected only when both its level and visibleFrom are at or below the
            // configured level. For example, level 4 with visibleFrom 16 is dropped at 15 and kept
            // at 16.
            if (l.level <= level && l.visibleFrom <= level) {
                want.push_back(l);
            }
        }
        ExpectWritten(want, "at logging level " + std::to_string(level));
        for (const qxdouble::LogEntry& e : qxdouble::logEntries()) {
            // Text entries must also carry the default category at every level tried.
            if (e.type == QXU_LOG_TYPE_TEXT) {
                EXPECT_EQ(e.category, QXU_LOG_CATEGORY_DEFAULT) << e.text;
            }
        }
    }
}

void ExpectRequests(const std::vector<Req>& expected) {
    // Both sides are rendered as lines like "  op 1 2", so one EXPECT_EQ shows the whole
    // difference; recorded data and platformCalls are not compared.
    auto line = [](const std::string& op, const std::vector<uint32_t>& args) {
        std::string text = "  " + op;
        for (uint32_t a : args) {
            text += " " + std::to_string(a);
        }
        return text + "\n";
    };
    std::string wantText;
    for (const Req& r : expected) {
        wantText += line(r.op, r.args);
    }
    std::string gotText;
    for (const vyrdouble::Request& r : vyrdouble::requests()) {
        gotText += line(r.op, r.args);
    }
    EXPECT_EQ(wantText, gotText);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Two hex digits plus the terminating NUL need three bytes, so four is enough.
    char two[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        // A blank goes before every byte but the first; an empty vector gives "".
        out += (i ? " " : "") + std::string(two);
    }
    return out;
}

}  // namespace tonetest
