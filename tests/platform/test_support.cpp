/*
 * Supports the platform tests with per-process unique names, a scratch folder for the layer's
 * named objects, forked child runs, a pipe-based latch and standard-error capture. A global test
 * environment sets QX_SHM_DIR under objectsRoot() before any test runs and deletes that folder
 * after the last one. Each helper is otherwise independent.
 */
#include "test_support.h"

#include "test_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform_test {

std::string uniqueName(const char* stem) {
    // The atomic counter keeps names distinct across threads, and the pid keeps them distinct
    // across processes.
    static std::atomic<unsigned> counter{0};
    return std::string(stem) + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

namespace {

// Points QX_SHM_DIR into objectsRoot() before any test runs; removes the folder afterwards.
class ObjectsFolder : public ::testing::Environment {
public:
    void SetUp() override { setenv("QX_SHM_DIR", (objectsRoot() + "/shm").c_str(), 1); }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload reports failure instead of throwing, so a failed removal does
        // not abort the teardown.
        std::filesystem::remove_all(objectsRoot(), ignored);
    }
};

[[maybe_unused]] ::testing::Environment* const objectsFolder =
    ::testing::AddGlobalTestEnvironment(new ObjectsFolder);

}  // namespace

const std::string& objectsRoot() {
    // The folder is created once, on first call; mkdtemp makes it 0700, and the chmod to 0755 lets
    // every user enter it.
    static const std::string root = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qxobjects.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0755) != 0) {
            perror("qxobjects");
            abort();
        }
        return pattern;
    }();
    return root;
}

std::string objectPath(const std::string& file) {
    const char* folder = getenv("QX_SHM_DIR");
    // If QX_SHM_DIR is unset, the result is "/" + file.
    return std::string(folder != nullptr ? folder : "") + "/" + file;
}

int runInChild(const std::function<int()>& body) {
    // Flushing first stops the child from writing stdio output that was buffered before the fork a
    // second time.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    if (child < 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    // A child killed by signal 9 yields 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Latch::Latch() {
    if (pipe2(fds_, O_CLOEXEC) != 0) {
        abort();
    }
}

Latch::~Latch() {
    close(fds_[0]);
    close(fds_[1]);
}

void Latch::notify() {
    char byte = 1;
    if (write(fds_[1], &byte, 1) != 1) {
        abort();
    }
}

bool Latch::wait(int timeoutMs) {
    pollfd p{fds_[0], POLLIN, 0};
    // A timeout (poll returns 0) and an error (-1) both return false without reading.
    if (poll(&p, 1, timeoutMs) != 1) {
        return false;
    }
    char byte;
    return read(fds_[0], &byte, 1) == 1;
}

StderrCapture::StderrCapture() {
    fflush(stderr);
    file_ = (std::filesystem::temp_directory_path() / uniqueName("qxstderr")).string();
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The saved copy of descriptor 2 lets text() restore the original stream.
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
}

std::string StderrCapture::text() {
    // stopped_ makes the restore and the read happen only once, whether text() or the destructor
    // runs first.
    if (!stopped_) {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        stopped_ = true;
        text_ = qxtest::ReadAll(file_);
        unlink(file_.c_str());
    }
    return text_;
}

StderrCapture::~StderrCapture() {
    text();
}

}  // namespace platform_test
