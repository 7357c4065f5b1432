// Helpers of the platform tests: unique names, scratch folders, child processes.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

namespace platform_test {

// A name no other test process uses: "<stem>.<pid>.<n>".
std::string uniqueName(const char* stem);

// A scratch folder, removed with its contents at the end of the scope.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes `text` to the file `name` in the folder (replacing it); returns its path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// The layer's named objects live in a scratch folder of the test process, never in the machine's
// own: objectsRoot() is a folder every user may enter, removed at the end of the process, and
// QX_SHM_DIR names objectsRoot() + "/shm" unless a test points it elsewhere.
const std::string& objectsRoot();
// The path of the object `file` in the folder QX_SHM_DIR names now.
std::string objectPath(const std::string& file);

// The whole content of a file ("" when it cannot be read).
std::string readAll(const std::string& path);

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
