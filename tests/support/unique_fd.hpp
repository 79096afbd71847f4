// A file descriptor that closes itself, and a pipe made of two of them.
#pragma once

#include <unistd.h>

#include <utility>

namespace testsupport {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Where one output stream of a child goes: `child` becomes its descriptor,
// the test reads `parent`.
struct CaptureEnds {
    UniqueFd parent;
    UniqueFd child;
};

// A pipe with both ends close-on-exec; throws when the system has none left.
CaptureEnds make_pipe();

}  // namespace testsupport
