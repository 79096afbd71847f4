// The device layer on the simulated wiringPi, one forked child per case: the
// simulator reads its settings once per process. Covers what the program's own
// run cannot show: the pull-up that DEV_ModuleInit sets on the INT line, the
// descriptors it leaves open, and the operations that nothing in it calls.
#include <dirent.h>
#include <gtest/gtest.h>
#include <wiringPi.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "DEV_Config.h"
#include "pi_console.hpp"
#include "pi_trace.hpp"
#include "test_files.hpp"
#include "test_process.hpp"

namespace pitest {
namespace {

int open_descriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count - 1;  // the directory stream's own
}

struct ChildRun {
    int status = -1;
    std::string out;     // the layer's console
    std::string report;  // what the body reported
    std::string trace;
};

// Runs body in a child on a fresh simulated Pi in virtual time.
ChildRun in_child(const std::function<std::string()>& body, bool no_chip = false) {
    testsupport::TempDir dir("veskel-dev-config");
    const std::string trace = dir.file("trace.txt");
    testsupport::Child child = testsupport::fork_child([&](int report_fd) {
        ::setenv("VESKEL_SIM_CLOCK", "virtual", 1);
        ::setenv("VESKEL_SIM_TRACE", trace.c_str(), 1);
        ::setenv("VESKEL_SIM_NO_CHIP", no_chip ? "1" : "0", 1);
        testsupport::write_all(report_fd, body());
        DEV_Console_Flush();
        return 0;
    });
    const testsupport::Ending ending = child.finish(std::chrono::seconds(30));
    return {ending.exited ? ending.status : -1, child.out(), child.report(), testsupport::read_file(trace)};
}

TEST(PiDevConfig, ModuleInitPullsTheIntLineUpAndKeepsOneHandleOpen) {
    const ChildRun run = in_child([] {
        pinMode(4, INPUT);
        pullUpDnControl(4, PUD_DOWN);  // the pull-up must come from the layer
        const int before = open_descriptors();
        const int result = DEV_ModuleInit();
        const int opened = open_descriptors() - before;
        return "result " + std::to_string(result) + ", INT_PIN " + std::to_string(INT_PIN) + ", GPIO 4 reads " +
               std::to_string(digitalRead(4)) + ", descriptors opened " + std::to_string(opened);
    });
    ASSERT_EQ(run.status, 0) << run.out;
    // /etc/issue is closed again; the bus handle for 0x3C stays open.
    EXPECT_EQ(run.report, "result 0, INT_PIN 4, GPIO 4 reads 1, descriptors opened 1");
    EXPECT_EQ(run.out, kStartUp);
    EXPECT_EQ(run.trace, "") << "no transfer at start-up";
}

TEST(PiDevConfig, GpioModeOutputKeepsThePullInputSetsPullUp) {
    const ChildRun run = in_child([] {
        std::string report;
        pullUpDnControl(17, PUD_UP);  // GPIO 17 is pulled down after reset
        for (const std::uint16_t mode : {1, 2}) {
            DEV_GPIO_Mode(17, mode);
            DEV_Digital_Write(17, 1);
            report += "mode " + std::to_string(mode) + ": drives " + std::to_string(DEV_Digital_Read(17));
            DEV_Digital_Write(17, 0);
            report += std::to_string(DEV_Digital_Read(17));
            pinMode(17, INPUT);
            report += ", pull kept " + std::to_string(DEV_Digital_Read(17)) + "\n";
        }
        pullUpDnControl(18, PUD_DOWN);
        DEV_GPIO_Mode(18, 0);
        report += "mode 0: reads " + std::to_string(DEV_Digital_Read(18)) + "\n";
        return report;
    });
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.report,
              "mode 1: drives 10, pull kept 1\n"
              "mode 2: drives 10, pull kept 1\n"
              "mode 0: reads 1\n");
}

// The transfers that nothing in the program makes, with and without the
// module: writes repeated 4 times when refused, reads never; results passed
// on whole (I2C_Read_Byte, I2C_Read_Word) or as their low byte.
TEST(PiDevConfig, RegisterAndPlainByteTransfers) {
    struct Case {
        bool no_chip;
        std::string report;
        std::string transfers;
    };
    const std::string refused_write = "A2-|A2-|A2-|A2-|";
    const Case cases[] = {
        {false, "read 33, plain 69, word 17697",  // word: 0x08 low byte, 0x09 high byte
         "A2+ 08+ 21+|A2+ 09+ 45+|A2+ 08+ Sr A3+ 21-|A2+ 09+|A3+ 45-|A2+ 08+ Sr A3+ 21+ 45-|"},
        {true, "read -1, plain 255, word -1", refused_write + refused_write + "A2-|" + refused_write + "A3-|A2-|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.no_chip ? "no module" : "module");
        const ChildRun run = in_child(
            [] {
                DEV_I2C_Init(0x51);
                I2C_Write_Byte(0x08, 0x21);
                I2C_Write_Byte(0x09, 0x45);
                const int read = I2C_Read_Byte(0x08);
                I2C_Write_OnlyByte(0x09);  // the register pointer alone
                const int plain = I2C_Read_OnlyByte();
                const int word = I2C_Read_Word(0x08);
                return "read " + std::to_string(read) + ", plain " + std::to_string(plain) + ", word " +
                       std::to_string(word);
            },
            c.no_chip);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.report, c.report);
        EXPECT_EQ(run.out, kI2cDevice);
        std::string transfers;
        for (const TraceLine& line : parse_trace(run.trace)) transfers += line.rest + "|";
        EXPECT_EQ(transfers, c.transfers);
    }
}

}  // namespace
}  // namespace pitest
