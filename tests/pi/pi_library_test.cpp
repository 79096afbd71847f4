// veskel-pi where the wiringPi library itself decides: a bus that cannot be
// opened, with the library ending the process (wiringPi 3.x without
// WIRINGPI_CODES, which veskel-pi leaves unset) and with the library handing
// back -1 (WIRINGPI_CODES set by the user); and a command line with arguments,
// refused before the module is touched.
#include <gtest/gtest.h>

#include <filesystem>

#include "pcf8563_model.hpp"
#include "pi_console.hpp"
#include "pi_expect.hpp"
#include "pi_process.hpp"

namespace pitest {
namespace {

std::array<std::uint8_t, 16> power_on_registers() {
    pcf8563sim::ManualClock clock;
    pcf8563sim::Chip chip(clock);
    chip.power_on();
    const auto all = chip.peek_all();
    std::array<std::uint8_t, 16> regs{};
    for (std::size_t i = 0; i < regs.size(); ++i) regs[i] = all[i];
    return regs;
}

struct LibraryCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string err;
    std::string out;          // the whole console, or its beginning when report_line is set
    const char* report_line;  // every line after the start-up, up to the exit line
};

void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.name; }

class PiLibrary : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(PiLibrary, BusThatCannotBeOpened) {
    const LibraryCase& c = GetParam();
    auto env = c.env;
    env.insert(env.end(), {{"VESKEL_SIM_CLOCK", "virtual"}, {"VESKEL_SIM_STOP_MS", "3000"}});
    const Result run = run_pi({.env = env});
    ASSERT_TRUE(run.exited) << run.describe();
    EXPECT_EQ(run.status, c.status) << run.describe();
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(count_of(run.trace, " I2C "), 0u) << "the bus was reached:\n" << run.trace;
    if (!c.report_line) {
        EXPECT_EQ(run.out, c.out);
        // The library ended the process before the chip was programmed.
        EXPECT_EQ(chip_registers(run.chip_path), power_on_registers());
        return;
    }
    ASSERT_EQ(run.out.substr(0, c.out.size()), c.out) << run.describe();
    ASSERT_GE(run.out.size(), c.out.size() + kExitLine.size());
    EXPECT_EQ(run.out.substr(run.out.size() - kExitLine.size()), kExitLine);
    const auto lines = split_lines(run.out.substr(c.out.size(), run.out.size() - c.out.size() - kExitLine.size()));
    EXPECT_GE(lines.size(), 4u);
    for (const std::string& line : lines) EXPECT_EQ(line, c.report_line);
}

INSTANTIATE_TEST_SUITE_P(
    /* no prefix */, PiLibrary,
    ::testing::Values(
        // I2C not enabled: the library says so and ends the process (EXIT_FAILURE)
        // as the device layer opens its first handle, before any register access.
        LibraryCase{"NoI2cLibraryEndsTheProcess",
                    {{"VESKEL_SIM_NO_I2C", "1"}},
                    1,
                    "Unable to open I2C device: No such file or directory\n",
                    kStartUp,
                    nullptr},
        // With WIRINGPI_CODES every handle is -1 and every read gives the low
        // byte of -1: each register reads FF, and the lines show what FF decodes
        // to, as long as the program runs. This is why veskel-pi does not set it.
        LibraryCase{"NoI2cWithWiringPiCodesRunsOnBlind",
                    {{"VESKEL_SIM_NO_I2C", "1"}, {"WIRINGPI_CODES", "1"}},
                    0,
                    "",
                    kStartUp + kStartUp,
                    "19165 Year 25 Month 45 Day 45:85:85\r\n"}),
    [](const ::testing::TestParamInfo<LibraryCase>& info) { return std::string(info.param.name); });

// veskel-pi takes no arguments: a one-line usage, status 2, and nothing else
// happens (no simulator call at all: no trace, no state file).
TEST(PiArguments, AnyArgumentIsRefusedBeforeTheModuleIsTouched) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"x"}, {""}, {"-v", "extra"}}) {
        SCOPED_TRACE(args.front());
        const Result run =
            run_pi({.env = {{"VESKEL_SIM_CLOCK", "virtual"}, {"VESKEL_SIM_STOP_MS", "1000"}}, .args = args});
        ASSERT_TRUE(run.exited) << run.describe();
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "usage: veskel-pi (no arguments; Ctrl+C ends the demonstration)\n");
        EXPECT_EQ(run.trace, "");
        EXPECT_FALSE(std::filesystem::exists(run.chip_path));
    }
}

}  // namespace
}  // namespace pitest
