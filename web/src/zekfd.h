// Owners of what a run must give back on every path: a descriptor, a folder stream.
#pragma once
#include <dirent.h>
#include <unistd.h>

// Owns a descriptor (or -1) and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held and holds fd instead.
    void Reset(int fd = -1)
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Owns a folder stream (or nullptr) and closes it when it goes.
class UniqueDir {
public:
    explicit UniqueDir(DIR* dir) : dir_(dir) {}
    ~UniqueDir()
    {
        if (dir_ != nullptr) {
            closedir(dir_);
        }
    }
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;
    DIR* Get() const { return dir_; }

private:
    DIR* dir_;
};
