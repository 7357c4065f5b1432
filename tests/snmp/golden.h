// Golden-file comparison for fixed texts: QX_REGENERATE_GOLDEN=1 rewrites the file instead.
#pragma once
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// Compares actual with the named file in QX_SNMP_GOLDEN_DIR byte for byte. When
// QX_REGENERATE_GOLDEN is exactly 1, it writes actual to that file and passes without comparing. A
// missing file fails the test.
inline void ExpectGolden(const std::string& name, const std::string& actual) {
    std::string path = std::string(QX_SNMP_GOLDEN_DIR) + "/" + name;
    const char* regenerate = std::getenv("QX_REGENERATE_GOLDEN");
    if (regenerate != nullptr && std::string(regenerate) == "1") {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing golden file " << path;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(expected.str(), actual) << "differs from " << path;
}
