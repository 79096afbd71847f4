// A file that behaves as an i2c-dev device (/dev/i2c-N) towards its client,
// served through FUSE in front of an I2cDevBus:
//   ioctl(fd, I2C_SLAVE, addr)   accepted for 7-bit addresses, sets the address
//   write(fd, buf, n)            one write transfer of the n bytes
//   read(fd, buf, n)             one read transfer of n bytes
// I2C_SLAVE encodes no argument size, so even a restricted FUSE ioctl hands the
// server its argument by value, as the i2c-dev driver takes it. The file is
// opened with direct_io: no page cache, no read-ahead, one request per call.
//
// The server runs single-threaded on a thread of its own (the client is the
// test thread); the destructor stops it and unmounts, even with the device
// still open.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "i2c_dev_bus.hpp"

struct fuse_session;

namespace kerneltest {

// The machine cannot mount a FUSE file system (no /dev/fuse, no permission).
class FuseUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FuseI2cDevice {
public:
    explicit FuseI2cDevice(I2cDevBus& wire);
    ~FuseI2cDevice();
    FuseI2cDevice(const FuseI2cDevice&) = delete;
    FuseI2cDevice& operator=(const FuseI2cDevice&) = delete;

    const std::string& path() const { return device_path_; }
    // How often the client closed the device: every close() sends one flush.
    int flushes() const { return flushes_.load(); }

    // For the FUSE callbacks.
    I2cDevBus& wire() { return wire_; }
    void count_flush() { ++flushes_; }

private:
    void serve();

    I2cDevBus& wire_;
    std::string mount_dir_;
    std::string device_path_;
    fuse_session* session_ = nullptr;
    std::thread server_;
    int stop_fd_ = -1;  // eventfd: the server thread ends when it becomes readable
    std::atomic<int> flushes_{0};
};

}  // namespace kerneltest
