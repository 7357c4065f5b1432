// Helpers shared by the libFuzzer targets.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qxfuzz {

// Sends the code's standard output (usage texts, web responses) to /dev/null, so that a run
// prints only libFuzzer's own lines, which go to standard error.
inline void SilenceStdout() {
    std::fflush(stdout);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
    }
}

// Stops the run as a finding when a property of the code under test does not hold.
inline void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Reads an input from its front: numbers little-endian, zero once the input is used up, so that
// seed files are easy to write by hand.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t remaining() const { return size_ - position_; }
    uint8_t u8() { return position_ < size_ ? data_[position_++] : 0; }
    uint16_t u16() {
        const uint8_t low = u8();
        return static_cast<uint16_t>(low | u8() << 8);
    }
    uint32_t u32() {
        const uint16_t low = u16();
        return low | static_cast<uint32_t>(u16()) << 16;
    }
    // The next `count` bytes, fewer when the input ends first.
    std::vector<uint8_t> bytes(size_t count) {
        const size_t taken = count < remaining() ? count : remaining();
        std::vector<uint8_t> out(data_ + position_, data_ + position_ + taken);
        position_ += taken;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

}  // namespace qxfuzz
