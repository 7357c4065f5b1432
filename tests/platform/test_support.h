// Helpers of the platform tests: unique names, the layer's objects folder, child processes.
// (Scratch folders, whole files and bounded waits are in tests/support/test_helpers.h.)
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

namespace platform_test {

// A name no other test process uses: "<stem>.<pid>.<n>".
std::string uniqueName(const char* stem);

// The layer's named objects live in a scratch folder of the test process, never in the machine's
// own: objectsRoot() is a folder every user may enter, removed at the end of the process, and
// QX_SHM_DIR names objectsRoot() + "/shm" unless a test points it elsewhere.
const std::string& objectsRoot();
// The path of the object `file` in the folder QX_SHM_DIR names now.
std::string objectPath(const std::string& file);

// Runs body in a forked child, whose exit code is body's result; returns that code (or 128 +
// signal). The child ends with _exit, running no test-framework code.
int runInChild(const std::function<int()>& body);

// A one-way signal between processes (or threads): a pipe. notify() sends one byte, wait() takes
// one, giving up (false) after timeoutMs.
class Latch {
public:
    Latch();
    ~Latch();
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;
    void notify();
    bool wait(int timeoutMs = 10000);

private:
    int fds_[2];
};

// Captures what is written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    // What was written so far (stops the capture).
    std::string text();

private:
    int saved_ = -1;
    std::string file_;
    bool stopped_ = false;
    std::string text_;
};

}  // namespace platform_test
