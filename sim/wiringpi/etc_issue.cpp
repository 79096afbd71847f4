// The simulated Pi's /etc/issue.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "simulated_pi.hpp"
#include "system_open.hpp"

namespace wiringpisim {

namespace {

// What Raspberry Pi OS (bullseye) ships: getty's escapes stay as they are.
constexpr std::string_view kRaspbianIssue = "Raspbian GNU/Linux 11 \\n \\l\n\n";

}  // namespace

// Read-only, like a system file seen by a program; the built-in text comes
// from a memfd holding it, positioned at its start.
int SimulatedPi::open_issue(int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EROFS;
        return -1;
    }
    if (settings_.issue_file) return system_open(settings_.issue_file->c_str(), flags, 0);

    const int fd = memfd_create("etc-issue", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0) return -1;
    std::string_view rest = kRaspbianIssue;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

}  // namespace wiringpisim
