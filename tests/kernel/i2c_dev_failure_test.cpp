// dev_hardware_i2c where the bus cannot be reached, against real paths, each
// case in a child process because the back-end ends the process with status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "dev_hardware_i2c.h"
#include "isolated_child.hpp"

namespace {

struct FailureCase {
    const char* name;
    std::function<void()> calls;
    int status;
    const char* out;
    const char* err;
};

TEST(KernelI2cDev, FailuresPrintTheirMessagesAndEndTheProcess) {
    const FailureCase cases[] = {
        {"missing device", [] { DEV_HARDWARE_I2C_begin("/nonexistent-veskel/i2c-1"); }, 1,
         "Failed to open i2c device\r\n", "Failed to open i2c device.\n: No such file or directory\n"},
        // /dev/null opens read-write but knows no I2C_SLAVE (ENOTTY).
        {"device refuses the address",
         [] {
             DEV_HARDWARE_I2C_begin("/dev/null");
             DEV_HARDWARE_I2C_setSlaveAddress(0x51);
         },
         1, "Failed to access bus.\n", ""},
        {"address before begin", [] { DEV_HARDWARE_I2C_setSlaveAddress(0x51); }, 1, "Failed to access bus.\n", ""},
        // A failed close is reported and the program goes on; the descriptor is
        // gone either way, so a second end does nothing.
        {"failed close",
         [] {
             DEV_HARDWARE_I2C_begin("/dev/null");
             close(hardware_i2c.fd);
             DEV_HARDWARE_I2C_end();
             DEV_HARDWARE_I2C_end();
         },
         0, "", "Failed to close i2c device.\n: Bad file descriptor\n"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = kerneltest::run_in_child([&] {
            c.calls();
            return std::string();
        });
        EXPECT_TRUE(result.exited) << "killed by signal " << result.status;
        EXPECT_EQ(result.status, c.status) << result.report;
        EXPECT_EQ(kerneltest::shown(result.out), kerneltest::shown(c.out));
        EXPECT_EQ(kerneltest::shown(result.err), kerneltest::shown(c.err));
    }
}

// The failure exits never wait for ever on a console that takes nothing:
// standard output is a full pipe that nobody reads. The process still ends
// with status 1, without the console line.
TEST(KernelI2cDev, FailureExitDoesNotWaitForAFullConsole) {
    const auto result = kerneltest::run_in_child([] {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        const int capacity = fcntl(ends[1], F_SETPIPE_SZ, 4096);
        const std::string fill(static_cast<std::size_t>(capacity), 'x');
        if (capacity <= 0 || write(ends[1], fill.data(), fill.size()) != capacity)
            throw std::runtime_error("cannot fill the pipe");
        dup2(ends[1], STDOUT_FILENO);
        DEV_HARDWARE_I2C_begin("/nonexistent-veskel/i2c-1");
        return std::string("begin returned");
    });
    EXPECT_TRUE(result.exited) << "killed by signal " << result.status;
    EXPECT_EQ(result.status, 1) << result.report;
    EXPECT_EQ(kerneltest::shown(result.err),
              kerneltest::shown("Failed to open i2c device.\n: No such file or directory\n"));
}

// Before begin (and after end) no device is open: end and the transfers must
// leave every descriptor alone, standard input (0) above all. Descriptor 0 is
// a socket here, with bytes waiting to be read, so any read, write or close
// on it would show.
TEST(KernelI2cDev, NothingOpenTouchesNoDescriptor) {
    const auto result = kerneltest::run_in_child([] {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) throw std::runtime_error("socketpair");
        dup2(pair[0], STDIN_FILENO);
        close(pair[0]);
        if (write(pair[1], "XYZ", 3) != 3) throw std::runtime_error("write to socket");

        std::string report = "descriptor at start " + std::to_string(hardware_i2c.fd) + "\n";
        char buf[4] = {'a', 'b', 'c', 'd'};
        const int w = DEV_HARDWARE_I2C_write("\x02\x58", 2);
        const int r = DEV_HARDWARE_I2C_read(0x02, buf, 3);
        const int nb = DEV_HARDWARE_I2C_read_NB(buf, 3);
        DEV_HARDWARE_I2C_end();
        report += "results " + std::to_string(w) + " " + std::to_string(r) + " " + std::to_string(nb) + ", buffer " +
                  kerneltest::shown(std::string(buf, sizeof buf)) + "\n";

        char peer[8];
        const ssize_t reached_peer = read(pair[1], peer, sizeof peer);
        report += std::string("bytes written to descriptor 0: ") + (reached_peer > 0 ? "some" : "none") + "\n";
        char left[8];
        const ssize_t still_waiting = read(STDIN_FILENO, left, sizeof left);
        report += "bytes still waiting on descriptor 0: " + std::to_string(still_waiting) + "\n";
        return report;
    });
    ASSERT_TRUE(result.exited && result.status == 0) << result.status << " " << result.report << result.err;
    EXPECT_EQ(result.report,
              "descriptor at start -1\n"
              "results 0 0 0, buffer \"abcd\"\n"
              "bytes written to descriptor 0: none\n"
              "bytes still waiting on descriptor 0: 3\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

}  // namespace
