// open(2) straight to the kernel, past the interposed open() of this library
// (and past any other interposer, such as a sanitizer's).
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace wiringpisim {

inline int system_open(const char* path, int flags, mode_t mode) {
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

}  // namespace wiringpisim
