// sysfs_gpio against a GPIO tree at the real /sys/class/gpio paths, made in a
// private mount namespace of a child process (see gpio_tree.hpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "gpio_tree.hpp"
#include "isolated_child.hpp"
#include "sysfs_gpio.h"

namespace {

using kerneltest::file_text;
using kerneltest::set_file_text;
using kerneltest::shown;

const std::string kRoot = kerneltest::kGpioRoot;

// Runs body in a child with the GPIO tree; the tree's files start as listed in gpio_tree.hpp.
kerneltest::ChildResult in_gpio_tree(const std::function<std::string()>& body) {
    return kerneltest::run_in_child([&] {
        kerneltest::make_gpio_tree();
        return body();
    });
}

#define SKIP_OR_EXPECT_CLEAN_EXIT(result)                  \
    if ((result).skipped) GTEST_SKIP() << (result).report; \
    ASSERT_TRUE((result).exited && (result).status == 0)   \
        << "child status " << (result).status << ": " << (result).report << (result).err

// One call on a file that starts empty, so the file then holds exactly the bytes written.
std::string written_by(const std::string& path, const char* call, int result) {
    return std::string(call) + " = " + std::to_string(result) + ", wrote " + shown(file_text(path)) + "\n";
}

std::string call_text(const char* name, int a) { return std::string(name) + "(" + std::to_string(a) + ")"; }
std::string call_text(const char* name, int a, int b) {
    return std::string(name) + "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
}

TEST(KernelSysfs, DirectionAndWriteSendExactlyTheirText) {
    const auto result = in_gpio_tree([] {
        std::string report;
        const std::string direction = kRoot + "/gpio17/direction";
        for (const int dir : {0, 1, 7, -1}) {
            set_file_text(direction, "");
            const int r = SYSFS_GPIO_Direction(17, dir);
            report += written_by(direction, call_text("Direction", 17, dir).c_str(), r);
        }
        const std::string value = kRoot + "/gpio18/value";
        for (const int level : {0, 1, 5, -1}) {
            set_file_text(value, "");
            const int r = SYSFS_GPIO_Write(18, level);
            report += written_by(value, call_text("Write", 18, level).c_str(), r);
        }
        return report;
    });
    SKIP_OR_EXPECT_CLEAN_EXIT(result);
    EXPECT_EQ(result.report,
              "Direction(17, 0) = 0, wrote \"in\"\n"
              "Direction(17, 1) = 0, wrote \"out\"\n"
              "Direction(17, 7) = 0, wrote \"out\"\n"
              "Direction(17, -1) = 0, wrote \"out\"\n"
              "Write(18, 0) = 0, wrote \"0\"\n"
              "Write(18, 1) = 0, wrote \"1\"\n"
              "Write(18, 5) = 0, wrote \"1\"\n"
              "Write(18, -1) = 0, wrote \"1\"\n");
    EXPECT_EQ(result.out, "");
}

TEST(KernelSysfs, ReadGivesTheLevelOfTheKernelText) {
    const auto result = in_gpio_tree([] {
        std::string report = "Read(17) = " + std::to_string(SYSFS_GPIO_Read(17)) + "\n";
        report += "Read(18) = " + std::to_string(SYSFS_GPIO_Read(18)) + "\n";
        set_file_text(kRoot + "/gpio18/value", "1\n");
        report += "Read(18) = " + std::to_string(SYSFS_GPIO_Read(18)) + " after the line went high\n";
        return report;
    });
    SKIP_OR_EXPECT_CLEAN_EXIT(result);
    EXPECT_EQ(result.report,
              "Read(17) = 1\n"
              "Read(18) = 0\n"
              "Read(18) = 1 after the line went high\n");
}

// The pin-number text holds three characters: -99..999 go out as decimal text,
// anything longer is refused before the control file is touched.
TEST(KernelSysfs, ExportAndUnexportWriteThePinNumberThatFits) {
    const auto result = in_gpio_tree([] {
        std::string report;
        for (const char* control : {"export", "unexport"}) {
            const std::string path = kRoot + "/" + control;
            const bool is_export = control[0] == 'e';
            for (const int pin : {4, 17, 999, -99, 1000, -100, INT_MAX, INT_MIN}) {
                set_file_text(path, "");
                const int r = is_export ? SYSFS_GPIO_Export(pin) : SYSFS_GPIO_Unexport(pin);
                report += written_by(path, call_text(is_export ? "Export" : "Unexport", pin).c_str(), r);
            }
        }
        return report;
    });
    SKIP_OR_EXPECT_CLEAN_EXIT(result);
    std::string expected;
    for (const char* name : {"Export", "Unexport"}) {
        const std::string n = name;
        expected += n + "(4) = 0, wrote \"4\"\n" + n + "(17) = 0, wrote \"17\"\n" + n + "(999) = 0, wrote \"999\"\n" +
                    n + "(-99) = 0, wrote \"-99\"\n" + n + "(1000) = -1, wrote \"\"\n" + n +
                    "(-100) = -1, wrote \"\"\n" + n + "(2147483647) = -1, wrote \"\"\n" + n +
                    "(-2147483648) = -1, wrote \"\"\n";
    }
    EXPECT_EQ(result.report, expected);
}

// The kernel refuses to export a line that is already exported (EBUSY). Here
// /dev/full stands in for any control or attribute file that opens but refuses
// every write (ENOSPC): export and unexport do not look at the write, the
// per-line writes report it.
TEST(KernelSysfs, RefusedWrites) {
    const auto result = in_gpio_tree([] {
        kerneltest::bind_over("/dev/full", kRoot + "/export");
        kerneltest::bind_over("/dev/full", kRoot + "/unexport");
        kerneltest::bind_over("/dev/full", kRoot + "/gpio17/direction");
        kerneltest::bind_over("/dev/full", kRoot + "/gpio17/value");
        std::string report = "Export(17) = " + std::to_string(SYSFS_GPIO_Export(17)) + "\n";
        report += "Unexport(17) = " + std::to_string(SYSFS_GPIO_Unexport(17)) + "\n";
        report += "Direction(17, 1) = " + std::to_string(SYSFS_GPIO_Direction(17, 1)) + "\n";
        report += "Write(17, 1) = " + std::to_string(SYSFS_GPIO_Write(17, 1)) + "\n";
        return report;
    });
    SKIP_OR_EXPECT_CLEAN_EXIT(result);
    EXPECT_EQ(result.report,
              "Export(17) = 0\n"
              "Unexport(17) = 0\n"
              "Direction(17, 1) = -1\n"
              "Write(17, 1) = -1\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST(KernelSysfs, MissingFilesGiveMinusOneAndPrintNothing) {
    const auto result = in_gpio_tree([] {
        // Line 5 is not exported; then the GPIO class loses its control files.
        std::string report = "Direction(5, 0) = " + std::to_string(SYSFS_GPIO_Direction(5, 0)) + "\n";
        report += "Read(5) = " + std::to_string(SYSFS_GPIO_Read(5)) + "\n";
        report += "Write(5, 1) = " + std::to_string(SYSFS_GPIO_Write(5, 1)) + "\n";
        unlink((kRoot + "/export").c_str());
        unlink((kRoot + "/unexport").c_str());
        report += "Export(17) = " + std::to_string(SYSFS_GPIO_Export(17)) + "\n";
        report += "Unexport(17) = " + std::to_string(SYSFS_GPIO_Unexport(17)) + "\n";
        return report;
    });
    SKIP_OR_EXPECT_CLEAN_EXIT(result);
    EXPECT_EQ(result.report,
              "Direction(5, 0) = -1\n"
              "Read(5) = -1\n"
              "Write(5, 1) = -1\n"
              "Export(17) = -1\n"
              "Unexport(17) = -1\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

// Every call, whichever way it ends, leaves no descriptor open behind it.
TEST(KernelSysfs, EveryPathClosesItsFile) {
    const auto result = in_gpio_tree([] {
        const int before = kerneltest::open_descriptor_count();
        // Successful calls.
        SYSFS_GPIO_Export(17);
        SYSFS_GPIO_Direction(17, 1);
        SYSFS_GPIO_Write(17, 0);
        SYSFS_GPIO_Read(18);
        SYSFS_GPIO_Unexport(17);
        // Refused before opening, and files that do not open.
        SYSFS_GPIO_Export(1000);
        SYSFS_GPIO_Read(5);
        // Opened, then the write or the read fails: a value file that is a
        // directory opens read-only but cannot be read (EISDIR).
        unlink((kRoot + "/gpio18/value").c_str());
        if (mkdir((kRoot + "/gpio18/value").c_str(), 0755) != 0) throw std::runtime_error("mkdir value");
        kerneltest::bind_over("/dev/full", kRoot + "/gpio17/direction");
        kerneltest::bind_over("/dev/full", kRoot + "/gpio17/value");
        kerneltest::bind_over("/dev/full", kRoot + "/export");
        const int failed_read = SYSFS_GPIO_Read(18);
        const int failed_direction = SYSFS_GPIO_Direction(17, 0);
        const int failed_write = SYSFS_GPIO_Write(17, 1);
        const int refused_export = SYSFS_GPIO_Export(17);
        const int after = kerneltest::open_descriptor_count();
        return "failed calls gave " + std::to_string(failed_read) + " " + std::to_string(failed_direction) + " " +
               std::to_string(failed_write) + " " + std::to_string(refused_export) +
               "; descriptors left open: " + std::to_string(after - before);
    });
    SKIP_OR_EXPECT_CLEAN_EXIT(result);
    EXPECT_EQ(result.report, "failed calls gave -1 -1 -1 0; descriptors left open: 0");
}

}  // namespace
