// The simulated Pi's /etc/issue.
#include <sys/mman.h>
#include <sys/stat.h>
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

// The named file, as the program asked for it. Opened without waiting (a FIFO
// would block for ever); anything but a regular file ends the run.
int SimulatedPi::open_issue_file(int flags) {
    const std::string& path = *settings_.issue_file;
    const int fd = system_open(path.c_str(), flags | O_NONBLOCK, 0);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fatal("VESKEL_SIM_ISSUE_FILE: " + path + " is not a regular file");
    }
    if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Read-only, like a system file seen by a program; the built-in text comes
// from a memfd holding it, positioned at its start.
int SimulatedPi::open_issue(int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EROFS;
        return -1;
    }
    if (settings_.issue_file) return open_issue_file(flags);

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
