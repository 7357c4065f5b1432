// Helpers shared by the unit tests: a bounded wait for a condition, the whole text of a file, a
// scratch folder that goes with its scope, and whether a thread is blocked in a wait.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace qxtest {

// Polls `predicate` until it holds or `bound` has passed; whether it held. Tests assert on the
// result with a message saying what never happened.
template <class Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The whole content of the regular file at `path` (links followed); "" when there is none or it
// cannot be read. Anything else found there (a FIFO, a device) is left unread: reading it could wait.
inline std::string ReadAll(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[8192];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(got));
    }
    close(fd);
    return text;
}

// True while thread `tid` of this process is asleep in a wait (state S): a thread that has just
// called something that blocks is known to be inside it once this holds.
inline bool ThreadIsBlocked(pid_t tid) {
    const std::string stat = ReadAll("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// A fresh empty folder under the temporary folder, removed with all it holds at the end of the
// scope (also when a test left it without write permission).
class ScratchDir {
public:
    explicit ScratchDir(const char* stem = "qxtest") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` in the folder.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `text` to the file `name` in the folder (replacing it); returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string at = file(name);
        std::ofstream(at, std::ios::binary | std::ios::trunc) << text;
        return at;
    }

private:
    std::string path_;
};

// A scratch folder that is the working directory while it lives; the old one is restored at the end.
class WorkingScratchDir : public ScratchDir {
public:
    explicit WorkingScratchDir(const char* stem = "qxtest") : ScratchDir(stem) {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr || chdir(path().c_str()) != 0) {
            perror("scratch working directory");
            abort();
        }
        oldCwd_ = cwd;
    }
    ~WorkingScratchDir() {
        if (chdir(oldCwd_.c_str()) != 0) perror("chdir back");
    }

private:
    std::string oldCwd_;
};

}  // namespace qxtest
