// Fixture of the control-library tests: clean doubles, clean library globals, and an attach with
// the trace level so that every library message reaches the log double.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "platform_double.h"
#include "qovampapi.h"

inline const char* const SERVICE_KEY = "\\Services\\QovAmp\\Parameters";

// Key of one channel, as the registry file names it.
inline std::string channelKey(int channel) {
    return "Services\\QovAmp\\Parameters\\0" + std::to_string(channel);
}

// Bytes of a value as it lies in memory.
template <typename T>
std::vector<u8> bytesOf(const T& v) {
    std::vector<u8> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

// Writes bytes, as they are to lie in memory, over a field.
inline void setBytes(void* field, std::initializer_list<u8> bytes) {
    std::memcpy(field, bytes.begin(), bytes.size());
}

// Puts the library's globals back as they are at process start.
inline void resetLibraryGlobals() {
    globalShared = nullptr;
    Sem_Id = 0;
    hQxuDiagHandle_DLL = 0;
    logLevel = 2;
}

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        qxdouble::reset();
        resetLibraryGlobals();
    }
    void TearDown() override { resetLibraryGlobals(); }

    // Attaches with "Logging" 15; calls and log entries of the attach are cleared.
    SharedBlock* attach() {
        qxdouble::setRegInt(SERVICE_KEY, "Logging", 15);
        SharedBlock* b = qovamp_libConnect();
        EXPECT_NE(b, nullptr);
        qxdouble::clearLog();
        qxdouble::clearCalls();
        return b;
    }
};
