// Helpers of the web unit tests: capturing standard output and the output stream, a scratch
// working directory.
#pragma once
#include <cstdio>
#include <string>

#include "test_helpers.h"

// Captures everything written to file descriptor fd (standard output unless told) between
// construction and Finish.
class StdoutCapture {
public:
    explicit StdoutCapture(int fd = 1);
    ~StdoutCapture();
    std::string Finish();

private:
    FILE* file_;
    int fd_;
    int saved_;
};


// Reads a whole stream from its beginning.
std::string ReadStream(FILE* file);

// True inside tests/support/sandbox.sh, where the fixed paths are private scratch folders.
bool InSandbox();

// A scratch folder that is the working directory while it lives.
using ScratchDir = qxtest::WorkingScratchDir;
