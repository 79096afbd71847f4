// The Raspbian check on the first word of /etc/issue, one row per case.
#include <gtest/gtest.h>

#include <optional>

#include "pi_console.hpp"
#include "pi_expect.hpp"
#include "pi_process.hpp"

namespace pitest {
namespace {

struct IssueCase {
    const char* name;
    std::optional<std::string> issue;  // nullopt: the file is missing
    std::string shown;                 // console after "Current environment: "
    bool recognised;
};

void PrintTo(const IssueCase& c, std::ostream* os) { *os << c.name; }

class PiPlatform : public ::testing::TestWithParam<IssueCase> {};

TEST_P(PiPlatform, FirstWordOfEtcIssue) {
    const IssueCase& c = GetParam();
    TempDir dir;
    const std::string issue = dir.file("issue");
    if (c.issue) write_file(issue, *c.issue);
    Options options{.env = {{"VESKEL_SIM_CLOCK", "virtual"}, {"VESKEL_SIM_ISSUE_FILE", issue}},
                    .time_limit = std::chrono::seconds(30)};
    const std::string init = kSetupSuccess + kEnvironment + c.shown;
    std::string expected;
    if (c.recognised) {
        // Both start-ups pass; the program is stopped in its first register access.
        options.env.emplace_back("VESKEL_SIM_STOP_MS", "1");
        expected = init + kI2cDevice + init + kI2cDevice + kExitLine;
    } else {
        // The first start-up waits for Ctrl+C.
        options.terminal = true;
        options.watch = signal_after_text(kPlatformFailed);
        expected = init + kPlatformFailed + kExitLine;
    }
    const Result run = run_pi(options);
    ASSERT_TRUE(run.exited && run.status == 0) << run.describe();
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(chip_functions_off(chip_registers(run.chip_path)), "");
}

const std::string k30Letters = "RaspbianGNULinux12345678901234";

INSTANTIATE_TEST_SUITE_P(
    PiIssue, PiPlatform,
    ::testing::Values(IssueCase{"Raspbian", "Raspbian GNU/Linux 12 \\n \\l\n\n", "Raspbian\r\n", true},
                      IssueCase{"Raspbi", "Raspbi GNU/Linux\n", "Raspbi\r\n", true},
                      IssueCase{"Raspbianx", "Raspbianx GNU/Linux\n", "Raspbianx\r\n", true},
                      // 19 letters and the blank fill the 20-byte word exactly.
                      IssueCase{"Word19", k30Letters.substr(0, 19) + " x\n", k30Letters.substr(0, 19) + "\r\n", true},
                      IssueCase{"LowerCase", "raspbian GNU/Linux\n", "raspbian\r\n", false},
                      IssueCase{"Debian", "Debian GNU/Linux 12 \\n \\l\n", "Debian\r\n", false},
                      IssueCase{"FiveLetters", "Raspb GNU/Linux\n", "Raspb\r\n", false},
                      IssueCase{"Arch", "Arch Linux \\r (\\l)\n", "Arch\r\n" + kUnrecognizable, false},
                      IssueCase{"LeadingBlank", " Raspbian GNU/Linux\n", "\r\n" + kUnrecognizable, false},
                      IssueCase{"Missing", std::nullopt, "", false},
                      IssueCase{"NoBlankBeforeEnd", "Raspbian", "Raspbian", false},
                      // No blank within the 20 bytes: the check stops there and reads no further.
                      IssueCase{"Word20", k30Letters.substr(0, 20) + " x\n", k30Letters.substr(0, 20), false},
                      IssueCase{"Word30", k30Letters + " GNU/Linux\n", k30Letters.substr(0, 20), false}),
    [](const ::testing::TestParamInfo<IssueCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pitest
