// Helpers of the web unit tests: capturing standard output and the output stream, golden files,
// a scratch working directory.
#pragma once
#include <cstdio>
#include <string>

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

// A fresh empty directory under the temporary folder, removed with all it holds at destruction;
// the working directory moves into it for the object's lifetime.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string oldCwd_;
};
