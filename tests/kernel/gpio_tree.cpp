#include "gpio_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "isolated_child.hpp"
#include "test_files.hpp"

namespace kerneltest {
namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

bool not_permitted() { return errno == EPERM || errno == EACCES; }

void mount_tmpfs(const char* where) {
    if (mount("tmpfs", where, "tmpfs", 0, "mode=0755") == 0) return;
    if (not_permitted())
        throw ChildSkip(failure(std::string("cannot mount a tmpfs on ") + where) + " (needs root / CAP_SYS_ADMIN)");
    throw std::runtime_error(failure(std::string("mount tmpfs on ") + where));
}

void make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error(failure("mkdir " + path));
}

// /sys is sysfs: no directory can be made in it. Without a gpio class (a
// kernel without GPIO sysfs, or a container), cover /sys/class, or /sys
// itself, with a tmpfs that can hold the mount point.
void make_mount_point() {
    if (mkdir(kGpioRoot, 0755) == 0 || errno == EEXIST) return;
    if (mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755") != 0) {
        mount_tmpfs("/sys");
        make_dir("/sys/class");
    }
    make_dir(kGpioRoot);
}

}  // namespace

void make_gpio_tree() {
    if (unshare(CLONE_NEWNS) != 0) {
        throw ChildSkip(failure("no private mount namespace (unshare(CLONE_NEWNS))") +
                        "; the sysfs GPIO tests need root / CAP_SYS_ADMIN");
    }
    // Nothing mounted from here on may reach the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (not_permitted()) throw ChildSkip(failure("cannot make / private in the new namespace"));
        throw std::runtime_error(failure("mount --make-rprivate /"));
    }
    make_mount_point();
    mount_tmpfs(kGpioRoot);

    const std::string root = kGpioRoot;
    set_file_text(root + "/export", "");
    set_file_text(root + "/unexport", "");
    make_dir(root + "/gpio17");
    set_file_text(root + "/gpio17/direction", "in\n");
    set_file_text(root + "/gpio17/value", "1\n");
    make_dir(root + "/gpio18");
    set_file_text(root + "/gpio18/direction", "out\n");
    set_file_text(root + "/gpio18/value", "0\n");
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void set_file_text(const std::string& path, const std::string& text) { testsupport::write_file(path, text); }

void bind_over(const std::string& source, const std::string& path) {
    if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error(failure("bind mount " + source + " on " + path));
    }
}

int open_descriptor_count() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) throw std::runtime_error(failure("opendir /proc/self/fd"));
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1;  // the directory stream's own descriptor
}

}  // namespace kerneltest
