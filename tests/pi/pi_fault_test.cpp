// Faults of the platform: no module on the bus, wiringPi that cannot start.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "pi_console.hpp"
#include "pi_expect.hpp"
#include "pi_process.hpp"

namespace pitest {
namespace {

// Start times of the transfers of a list of accesses when nothing answers:
// a write is tried 4 times back to back and then waits 10 ms, a read waits
// 10 ms and is tried once; each try is the address byte alone.
std::vector<double> nacked_transfer_times(const std::string& shapes_text, double& t_ms) {
    const double nack_ms = transfer_ms(1, 2);
    std::vector<double> times;
    for (std::size_t i = 0; i < shapes_text.size(); i += 4) {
        if (shapes_text[i] == 'W') {
            for (int attempt = 0; attempt < 4; ++attempt, t_ms += nack_ms) times.push_back(t_ms);
            t_ms += 10;
        } else {
            t_ms += 10;
            times.push_back(t_ms);
            t_ms += nack_ms;
        }
    }
    return times;
}

TEST(PiFault, NoModuleOnTheBus) {
    const Result run =
        run_pi({.env = {{"VESKEL_SIM_CLOCK", "virtual"}, {"VESKEL_SIM_NO_CHIP", "1"}, {"VESKEL_SIM_STOP_MS", "6000"}},
                .time_limit = std::chrono::seconds(60)});
    ASSERT_TRUE(run.exited && run.status == 0) << run.describe();

    // Every read gives wiringPi's -1, whose low byte 0xFF the driver decodes
    // field by field: seconds and minutes 0x7F -> 85, hours and days 0x3F -> 45,
    // month 0x1F -> 25, year 0xFF -> 165, century bit set -> 19.
    const std::string failed_report = "19165 Year 25 Month 45 Day 45:85:85\r\n";
    const std::string& out = run.out;
    ASSERT_GT(out.size(), 2 * kStartUp.size() + kExitLine.size());
    EXPECT_EQ(out.substr(0, 2 * kStartUp.size()), kStartUp + kStartUp);
    EXPECT_EQ(out.substr(out.size() - kExitLine.size()), kExitLine);
    const auto reports =
        split_lines(out.substr(2 * kStartUp.size(), out.size() - 2 * kStartUp.size() - kExitLine.size()));
    for (const auto& line : reports) EXPECT_EQ(line, failed_report);

    // On the bus nothing answers, and the program keeps its pace: the start-up,
    // then one pass of 7 reads and the 500 ms pause after the other; after the
    // SIGINT the handler's accesses. Writes are tried 4 times.
    std::vector<double> before;
    std::vector<double> after;
    double sigint_ms = -1;
    for (const TraceLine& line : parse_trace(run.trace)) {
        if (line.kind == "SIGINT") sigint_ms = line.t_ms;
        if (line.kind != "I2C") continue;
        EXPECT_EQ(line.rest, "A2-");
        (sigint_ms < 0 ? before : after).push_back(line.t_ms);
    }
    ASSERT_GE(sigint_ms, 6000);
    double t = 0;
    std::vector<double> expected = nacked_transfer_times(kStartUpShapes, t);
    std::size_t passes = 0;
    while (expected.size() < before.size()) {
        for (double at : nacked_transfer_times(kQuietPassShapes, t)) expected.push_back(at);
        t += 500;
        if (expected.size() <= before.size()) ++passes;  // a pass cut short prints nothing
    }
    ASSERT_LE(before.size(), expected.size()) << "transfers before the SIGINT";
    for (std::size_t i = 0; i < before.size(); ++i) ASSERT_NEAR(before[i], expected[i], 0.001) << "transfer " << i;
    t = sigint_ms;
    const std::vector<double> handler = nacked_transfer_times(kHandlerShapes, t);
    ASSERT_EQ(after.size(), handler.size()) << "handler transfers";
    for (std::size_t i = 0; i < handler.size(); ++i)
        EXPECT_NEAR(after[i], handler[i], 0.001) << "handler transfer " << i;

    // One report line per pass, and passes of 500 ms plus 7 failed reads.
    EXPECT_EQ(reports.size(), passes);
    EXPECT_GE(passes, 9u);
}

// The soft limit on open descriptors, lowered for the programs started while
// it lives (a child inherits it).
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error(std::strerror(errno));
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error(std::strerror(errno));
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

// Every register access closes the bus handle before it opens the next one.
// A handle left open at each access would use up 32 descriptors within the
// 44 accesses of the start-up, and the run would go wrong from there.
TEST(PiFault, EveryAccessClosesTheHandleItReplaces) {
    const Options options{.env = {{"VESKEL_SIM_CLOCK", "virtual"}, {"VESKEL_SIM_STOP_MS", "3000"}}};
    const Result unlimited = run_pi(options);
    ASSERT_TRUE(unlimited.exited && unlimited.status == 0) << unlimited.describe();
    std::optional<Result> limited;
    {
        const DescriptorLimit limit(32);
        limited = run_pi(options);
    }
    ASSERT_TRUE(limited->exited && limited->status == 0) << limited->describe();
    ASSERT_GT(count_of(limited->trace, " I2C "), 60u);
    EXPECT_EQ(limited->out, unlimited.out);
    EXPECT_EQ(limited->trace, unlimited.trace);
}

TEST(PiFault, WiringPiSetupFailsEndsWithStatusOne) {
    const Result run = run_pi({.env = {{"VESKEL_SIM_CLOCK", "virtual"}, {"VESKEL_SIM_SETUP_FAIL", "1"}},
                               .time_limit = std::chrono::seconds(30)});
    ASSERT_TRUE(run.exited) << run.describe();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kSetupFailed);
    EXPECT_EQ(count_of(run.trace, " I2C "), 0u) << run.trace;
}

}  // namespace
}  // namespace pitest
