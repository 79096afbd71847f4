// A GPIO tree with the kernel's layout at the real path /sys/class/gpio, made
// in a private mount namespace of the calling (child) process:
//   export, unexport                 empty, write-only control files
//   gpio17/direction "in\n"          gpio17/value "1\n"   (line reads high)
//   gpio18/direction "out\n"         gpio18/value "0\n"   (line reads low)
// Nothing outside the namespace sees it. Call only in a forked child: it
// throws ChildSkip where the machine gives no namespace or mount (EPERM).
#pragma once

#include <string>

namespace kerneltest {

constexpr const char* kGpioRoot = "/sys/class/gpio";

void make_gpio_tree();

// File helpers for the tree (throw on failure).
std::string file_text(const std::string& path);
void set_file_text(const std::string& path, const std::string& text);
// Puts path's own inode out of sight behind a bind mount of source
// (e.g. /dev/full, whose writes fail with ENOSPC while its open succeeds).
void bind_over(const std::string& source, const std::string& path);
// Number of descriptors this process has open.
int open_descriptor_count();

}  // namespace kerneltest
