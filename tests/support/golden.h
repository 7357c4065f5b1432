// Golden files for fixed texts (usage texts, responses, tool output) kept beside the tests.
// QX_REGENERATE_GOLDEN=1 rewrites the file from the text instead of comparing, for a change of text
// made on purpose.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_helpers.h"

namespace qxtest {

// Success when `actual` equals the file dir/name byte for byte (or the file was rewritten).
inline ::testing::AssertionResult matchesGolden(const std::string& dir, const std::string& name,
                                                const std::string& actual) {
    const std::string path = dir + "/" + name;
    const char* regenerate = std::getenv("QX_REGENERATE_GOLDEN");
    if (regenerate != nullptr && std::string(regenerate) == "1") {
        std::ofstream(path, std::ios::binary) << actual;
        return ::testing::AssertionSuccess();
    }
    if (!std::filesystem::is_regular_file(path)) {
        return ::testing::AssertionFailure()
               << "golden file " << path << " missing (QX_REGENERATE_GOLDEN=1 writes it)";
    }
    const std::string expected = ReadAll(path);
    if (expected != actual) {
        return ::testing::AssertionFailure() << "differs from " << path << ":\n--- expected\n"
                                             << expected << "\n--- actual\n" << actual;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qxtest
