// dev_hardware_i2c on a device that accepts I2C_SLAVE and puts every read and
// write on a bus with the chip model (a FUSE file, see fuse_i2c_device.hpp),
// checked on the bus trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dev_hardware_i2c.h"
#include "fuse_i2c_device.hpp"

namespace {

// The trace without its time field: "I2C A2+ 02+".
std::vector<std::string> bus_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
}

std::string hex(const char* bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        char item[4];
        std::snprintf(item, sizeof item, "%02X ", static_cast<unsigned char>(bytes[i]));
        text += item;
    }
    return text;
}

class KernelI2cDevFuse : public ::testing::Test {
protected:
    void SetUp() override {
        char trace_template[] = "/tmp/veskel-i2c-trace-XXXXXX";
        const int fd = mkstemp(trace_template);
        ASSERT_GE(fd, 0);
        close(fd);
        trace_path_ = trace_template;
        wire_.emplace(chip_, clock_, trace_path_);
        try {
            device_.emplace(*wire_);
        } catch (const kerneltest::FuseUnavailable& unavailable) {
            GTEST_SKIP() << "no FUSE on this machine, the i2c-dev transfer test needs it: " << unavailable.what();
        }
    }

    void TearDown() override {
        // A failed test may leave the device open: close it before the file system goes.
        if (hardware_i2c.fd >= 0) {
            close(hardware_i2c.fd);
            hardware_i2c.fd = -1;
        }
        device_.reset();
        if (!trace_path_.empty()) unlink(trace_path_.c_str());
    }

    pcf8563sim::ManualClock clock_;
    // Undefined bits read as zeros, so the bytes read back are the bytes written.
    pcf8563sim::Chip chip_{clock_, pcf8563sim::UnusedBits::Zeros};
    std::string trace_path_;
    std::optional<kerneltest::I2cDevBus> wire_;
    std::optional<kerneltest::FuseI2cDevice> device_;
};

TEST_F(KernelI2cDevFuse, RegisterReadIsTwoTransfersOnTheBus) {
    DEV_HARDWARE_I2C_begin(device_->path().c_str());
    DEV_HARDWARE_I2C_setSlaveAddress(0x51);

    // 23:59:58, weekday 2, 28 September 2021 in BCD from register 0x02 on:
    // one write transfer, the chip's pointer stepping through the seven registers.
    const char set_time[8] = {0x02, 0x58, 0x59, 0x23, 0x28, 0x02, 0x09, 0x21};
    EXPECT_EQ(DEV_HARDWARE_I2C_write(set_time, sizeof set_time), 0);
    const auto registers = chip_.peek_all();
    EXPECT_EQ(hex(reinterpret_cast<const char*>(&registers[2]), 7), "58 59 23 28 02 09 21 ");

    char time[7] = {};
    EXPECT_EQ(DEV_HARDWARE_I2C_read(0x02, time, sizeof time), 0);
    EXPECT_EQ(hex(time, sizeof time), "58 59 23 28 02 09 21 ");

    // The pointer now stands on register 0x09 (minute alarm).
    const std::uint8_t minute_alarm = chip_.peek(0x09);
    char next = 0;
    EXPECT_EQ(DEV_HARDWARE_I2C_read_NB(&next, 1), 0);
    EXPECT_EQ(static_cast<std::uint8_t>(next), minute_alarm);

    // Nobody at 0x50: the address of the ioctl is the one on the bus.
    DEV_HARDWARE_I2C_setSlaveAddress(0x50);
    EXPECT_EQ(DEV_HARDWARE_I2C_write(set_time, 1), 0);

    char alarm_byte[4];
    std::snprintf(alarm_byte, sizeof alarm_byte, "%02X", minute_alarm);
    EXPECT_EQ(bus_lines(trace_path_), (std::vector<std::string>{
                                          "I2C A2+ 02+ 58+ 59+ 23+ 28+ 02+ 09+ 21+",
                                          "I2C A2+ 02+",
                                          "I2C A3+ 58+ 59+ 23+ 28+ 02+ 09+ 21-",
                                          std::string("I2C A3+ ") + alarm_byte + "-",
                                          "I2C A0-",
                                      }));

    const int flushes_before = device_->flushes();
    DEV_HARDWARE_I2C_end();
    EXPECT_EQ(hardware_i2c.fd, -1);
    EXPECT_EQ(device_->flushes(), flushes_before + 1) << "end did not close the device";
}

}  // namespace
