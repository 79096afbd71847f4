#define FUSE_USE_VERSION 35
#include "fuse_i2c_device.hpp"

#include <fuse_lowlevel.h>
#include <linux/i2c-dev.h>  // I2C_SLAVE
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kerneltest {
namespace {

constexpr fuse_ino_t kRootInode = FUSE_ROOT_ID;
constexpr fuse_ino_t kDeviceInode = 2;
constexpr const char* kDeviceName = "i2c-1";

FuseI2cDevice& device_of(fuse_req_t req) { return *static_cast<FuseI2cDevice*>(fuse_req_userdata(req)); }

struct stat attributes_of(fuse_ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    if (ino == kRootInode) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0666;
        st.st_nlink = 1;
    }
    return st;
}

void do_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != kRootInode || std::strcmp(name, kDeviceName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = kDeviceInode;
    entry.attr = attributes_of(kDeviceInode);
    fuse_reply_entry(req, &entry);
}

void do_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    const struct stat st = attributes_of(ino);
    fuse_reply_attr(req, &st, 0.0);
}

void do_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != kDeviceInode) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fuse_reply_open(req, fi);
}

void do_read(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info*) {
    const std::vector<std::uint8_t> bytes = device_of(req).wire().read_transfer(size);
    // i2c-dev gives ENXIO when no device acknowledges the address.
    if (bytes.empty() && size > 0) {
        fuse_reply_err(req, ENXIO);
        return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void do_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t, fuse_file_info*) {
    if (!device_of(req).wire().write_transfer(reinterpret_cast<const std::uint8_t*>(buf), size)) {
        fuse_reply_err(req, ENXIO);
        return;
    }
    fuse_reply_write(req, size);
}

void do_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void* arg, fuse_file_info*, unsigned, const void*, size_t,
              size_t) {
    if (cmd != I2C_SLAVE) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(arg);
    if (address > 0x7F) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    device_of(req).wire().set_address(static_cast<std::uint8_t>(address));
    fuse_reply_ioctl(req, 0, nullptr, 0);
}

void do_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    device_of(req).count_flush();
    fuse_reply_err(req, 0);
}

void do_release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

fuse_lowlevel_ops make_operations() {
    fuse_lowlevel_ops ops{};
    ops.lookup = do_lookup;
    ops.getattr = do_getattr;
    ops.open = do_open;
    ops.read = do_read;
    ops.write = do_write;
    ops.ioctl = do_ioctl;
    ops.flush = do_flush;
    ops.release = do_release;
    return ops;
}

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

FuseI2cDevice::FuseI2cDevice(I2cDevBus& wire) : wire_(wire) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) throw FuseUnavailable(failure("no usable /dev/fuse"));
    char dir_template[] = "/tmp/veskel-i2c-dev-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) throw std::runtime_error(failure("mkdtemp"));
    mount_dir_ = dir_template;
    device_path_ = mount_dir_ + "/" + kDeviceName;

    char program[] = "veskel-i2c-dev";
    char* argv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    const fuse_lowlevel_ops ops = make_operations();
    session_ = fuse_session_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (session_ == nullptr) {
        rmdir(mount_dir_.c_str());
        throw FuseUnavailable("fuse_session_new failed");
    }
    if (fuse_session_mount(session_, mount_dir_.c_str()) != 0) {
        fuse_session_destroy(session_);
        rmdir(mount_dir_.c_str());
        throw FuseUnavailable("cannot mount a FUSE file system on " + mount_dir_ +
                              " (needs /dev/fuse and the right to mount)");
    }
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        const std::string error = failure("eventfd");
        fuse_session_unmount(session_);
        fuse_session_destroy(session_);
        rmdir(mount_dir_.c_str());
        throw std::runtime_error(error);
    }
    server_ = std::thread([this] { serve(); });
}

// fuse_session_loop, plus a way out that needs no request from the client:
// the destructor signals stop_fd_, whatever the client still has open.
void FuseI2cDevice::serve() {
    fuse_buf buf{};
    pollfd polls[2] = {{fuse_session_fd(session_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (!fuse_session_exited(session_)) {
        if (poll(polls, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (polls[1].revents != 0) break;
        const int got = fuse_session_receive_buf(session_, &buf);
        if (got == -EINTR || got == -EAGAIN) continue;
        if (got <= 0) break;
        fuse_session_process_buf(session_, &buf);
    }
    std::free(buf.mem);
}

FuseI2cDevice::~FuseI2cDevice() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t signalled = write(stop_fd_, &one, sizeof one);
    server_.join();
    // Closes /dev/fuse (requests still open fail from then on) and detaches the mount.
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
    close(stop_fd_);
    rmdir(mount_dir_.c_str());
}

}  // namespace kerneltest
