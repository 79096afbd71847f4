// The demonstration end to end: 35 s of veskel-pi in virtual time, checked on
// the console, on the trace and on the chip it leaves behind.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>

#include "PCF8563_regs.h"
#include "pi_console.hpp"
#include "pi_expect.hpp"
#include "pi_process.hpp"

namespace pitest {
namespace {

using namespace pcf8563;

constexpr const char* kRunMs = "35000";

// A clear of one flag writes that flag 0 and every other bit as read, except
// the other flag, which may also be written 1 (writing 1 leaves a flag as it
// is, so one raised between the read and the write survives).
bool clears_only(std::uint8_t read, std::uint8_t written, std::uint8_t flag) {
    const std::uint8_t other = flag == AF ? TF : AF;
    return (written & flag) == 0 && (written | other) == ((read & ~flag) | other) &&
           (written & other) >= (read & other);
}

class PiDemo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        run_ = std::make_unique<Result>(
            run_pi({.env = {{"VESKEL_SIM_CLOCK", "virtual"}, {"VESKEL_SIM_STOP_MS", kRunMs}}}));
    }
    static void TearDownTestSuite() { run_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(run_->exited && run_->status == 0) << run_->describe();
        ASSERT_GE(run_->out.size(), 2 * kStartUp.size() + kExitLine.size()) << run_->describe();
    }

    // The lines between the start-up lines and the exit line.
    static std::vector<std::string> loop_lines() {
        const std::string& out = run_->out;
        const std::size_t begin = 2 * kStartUp.size();
        return split_lines(out.substr(begin, out.size() - begin - kExitLine.size()));
    }

    // Seconds since the start time shown by the report line before each `event` line.
    static std::vector<long> reports_before(const std::string& event) {
        std::vector<long> shown;
        const auto lines = loop_lines();
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (lines[i] != event) continue;
            const auto report = parse_report(lines[i - 1]);
            if (report) shown.push_back(report->since_start());
        }
        return shown;
    }

    static std::unique_ptr<Result> run_;
};

std::unique_ptr<Result> PiDemo::run_;

TEST_F(PiDemo, StartUpLinesTwiceThenTheFirstReportLine) {
    EXPECT_EQ(run_->out.substr(0, 2 * kStartUp.size() + 35),
              kStartUp + kStartUp + "2021 Year 9 Month 28 Day 23:59:58\r\n");
}

TEST_F(PiDemo, EverySecondInOneOrTwoConsecutiveReportLinesAcrossMidnight) {
    std::vector<long> shown;
    bool after_report = false;
    for (const std::string& line : loop_lines()) {
        if (const auto report = parse_report(line)) {
            shown.push_back(report->since_start());
            after_report = true;
            continue;
        }
        // Anything else is an event line right after a report line.
        EXPECT_TRUE(line == kAlarmLine || line == kTimerLine || line == kTimerAndAlarmLine) << "line: " << line;
        EXPECT_TRUE(after_report) << "event line not after a report line: " << line;
        after_report = false;
    }
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), 0);
    EXPECT_GE(shown.back(), 33);
    int same = 1;
    for (std::size_t i = 1; i < shown.size(); ++i) {
        const long step = shown[i] - shown[i - 1];
        EXPECT_TRUE(step == 0 || step == 1) << "from " << shown[i - 1] << " to " << shown[i];
        same = step == 0 ? same + 1 : 1;
        EXPECT_LE(same, 2) << "second " << shown[i] << " in more than two lines";
    }
    // The date turns with the clock.
    const std::size_t last_of_28th = run_->out.rfind("2021 Year 9 Month 28 Day 23:59:59\r\n");
    const std::size_t first_of_29th = run_->out.find("2021 Year 9 Month 29 Day 0:0:0\r\n");
    ASSERT_NE(last_of_28th, std::string::npos);
    ASSERT_NE(first_of_29th, std::string::npos);
    EXPECT_LT(last_of_28th, first_of_29th);
    EXPECT_EQ(run_->out.find("Day 28", first_of_29th), std::string::npos);
}

TEST_F(PiDemo, AlarmLineAfterMidnightClearsTheAlarmFlagOnly) {
    const auto shown = reports_before(kAlarmLine);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0] == 1 || shown[0] == 2) << "report before the alarm line shows second " << shown[0];

    // On the bus: one flag call (AF alone), then AF cleared with TF written back as read.
    const TraceParts parts = split_run(run_->trace);
    int alarm_passes = 0;
    for (const auto& pass : parts.passes) {
        if (shapes(pass) != clock_read_shapes(pass) + " R01 R01 R01 W01") continue;
        ++alarm_passes;
        const std::size_t k = clock_reads(pass);
        EXPECT_TRUE(pass[k].value & AF);
        EXPECT_FALSE(pass[k + 1].value & TF);
        EXPECT_TRUE(clears_only(pass[k + 2].value, pass[k + 3].value, AF));
        EXPECT_FALSE(int_high_at(parts.lines, pass[k + 2].t_ms));
        EXPECT_TRUE(int_high_at(parts.lines, pass[k + 3].t_ms + 1));
    }
    EXPECT_EQ(alarm_passes, 1);
}

TEST_F(PiDemo, TimerLineAboutEveryTenSecondsClearsTheTimerFlagOnly) {
    const auto shown = reports_before(kTimerLine);
    ASSERT_GE(shown.size(), 3u);
    EXPECT_GE(shown[0], 9);
    EXPECT_LE(shown[0], 11);
    for (std::size_t i = 1; i < shown.size(); ++i) {
        EXPECT_GE(shown[i] - shown[i - 1], 9);
        EXPECT_LE(shown[i] - shown[i - 1], 11);
    }

    const TraceParts parts = split_run(run_->trace);
    std::size_t timer_passes = 0;
    for (const auto& pass : parts.passes) {
        if (shapes(pass) != clock_read_shapes(pass) + " R01 R01 R01 R01 R01 W01") continue;
        ++timer_passes;
        const std::size_t k = clock_reads(pass);
        EXPECT_FALSE(pass[k].value & AF);     // first call: not the alarm alone
        EXPECT_TRUE(pass[k + 3].value & TF);  // second call: the timer
        EXPECT_TRUE(clears_only(pass[k + 4].value, pass[k + 5].value, TF));
    }
    EXPECT_EQ(timer_passes, shown.size());
}

TEST_F(PiDemo, ExitLineOnceAtTheEndAndTheChipSwitchedOff) {
    EXPECT_EQ(run_->out.substr(run_->out.size() - kExitLine.size()), kExitLine);
    EXPECT_EQ(count_of(run_->out, "Handler:exit"), 1u);

    const auto r = chip_registers(run_->chip_path);
    EXPECT_EQ(chip_functions_off(r), "");
    // Time, date, alarm time, timer and clock-output settings stay; the clock has run on.
    EXPECT_EQ(r[REG_YEARS], 0x21);
    EXPECT_EQ(r[REG_CENTURY_MONTHS] & (CENTURY | MASK_MONTHS), 0x09);
    EXPECT_EQ(r[REG_DAYS] & MASK_DAYS, 0x29);
    EXPECT_EQ(r[REG_HOURS] & MASK_HOURS, 0x00);
    EXPECT_EQ(r[REG_MINUTES] & MASK_MINUTES, 0x00);
    EXPECT_GE(r[REG_SECONDS] & MASK_SECONDS, 0x32);
    EXPECT_LE(r[REG_SECONDS] & MASK_SECONDS, 0x35);
    EXPECT_EQ(r[REG_MINUTE_ALARM] & 0x7F, 0x00);
    EXPECT_EQ(r[REG_HOUR_ALARM] & 0x3F, 0x00);
    EXPECT_EQ(r[REG_TIMER_CONTROL] & FREQ_SELECT, TD_1HZ);
    EXPECT_EQ(r[REG_CLKOUT_CONTROL] & FREQ_SELECT, FD_1HZ);
}

TEST_F(PiDemo, TraceOfStartUpPassesAndHandler) {
    const TraceParts parts = split_run(run_->trace);
    EXPECT_EQ(parts.sigints, 1);
    EXPECT_EQ(shapes(parts.start_up), kStartUpShapes);
    EXPECT_EQ(shapes(parts.handler), kHandlerShapes);

    // The programmed values: 23:59:58, alarm 0:00, 28.9.2021, timer count 10.
    auto written = [&](std::uint8_t reg) {
        std::vector<int> values;
        for (const Access& a : parts.start_up)
            if (a.write && a.reg == reg) values.push_back(a.value);
        return values;
    };
    EXPECT_EQ(written(REG_HOURS), std::vector<int>{0x23});
    EXPECT_EQ(written(REG_MINUTES), std::vector<int>{0x59});
    EXPECT_EQ(written(REG_SECONDS), std::vector<int>{0x58});
    EXPECT_EQ(written(REG_DAYS), std::vector<int>{0x28});
    EXPECT_EQ(written(REG_YEARS), std::vector<int>{0x21});
    EXPECT_EQ(written(REG_TIMER), std::vector<int>{10});

    ASSERT_GE(parts.passes.size(), 50u);
    int quiet_pairs = 0;
    for (std::size_t i = 0; i + 1 < parts.passes.size(); ++i) {
        const auto& pass = parts.passes[i];
        const double begin = pass.front().t_ms;
        const double end = parts.passes[i + 1].front().t_ms;
        bool line_high = int_high_at(parts.lines, begin);
        for (const TraceLine& line : parts.lines) {
            if (line.kind == "INT" && line.rest == "0" && line.t_ms > begin && line.t_ms <= end) line_high = false;
        }
        if (line_high) {
            // Line high for the whole pass: the reads of time and date and nothing else.
            EXPECT_EQ(shapes(pass), clock_read_shapes(pass)) << "pass " << i;
            if (i > 0 && shapes(parts.passes[i - 1]) == kQuietPassShapes) {
                ++quiet_pairs;
                EXPECT_NEAR(begin - parts.passes[i - 1].front().t_ms, kQuietPassMs, 0.001) << "pass " << i;
            }
        } else {
            EXPECT_EQ(shapes(pass).substr(0, clock_read_shapes(pass).size()), clock_read_shapes(pass)) << "pass " << i;
        }
        if (pass.size() > clock_reads(pass)) {
            EXPECT_FALSE(int_high_at(parts.lines, pass[clock_reads(pass)].t_ms))
                << "flags read with the line high, pass " << i;
        }
    }
    EXPECT_GE(quiet_pairs, 40);
}

// Both flags up when a pass looks. The fixed demonstration never brings the
// timer's 10 s beat and midnight into the same pass, so this run uses the real
// clock and holds the process (SIGSTOP) from its first pass until the alarm and
// then the timer have gone off on the running chip.
TEST(PiDemoRealTime, TimerAndAlarmLineWhenBothFlagsAreUp) {
    using clock = std::chrono::steady_clock;
    struct Hold {
        bool stopped = false;
        bool continued = false;
        bool sampled = false;
        std::size_t shown_while_running = 0;
        clock::time_point since;
    };
    auto hold = std::make_shared<Hold>();
    auto watch = [hold](const Live& live) {
        if (!hold->stopped) {
            std::ifstream trace(live.trace_path);
            int transfers = 0;
            for (std::string line; std::getline(trace, line);) transfers += line.find(" I2C ") != std::string::npos;
            if (transfers > 44) {
                ::kill(live.pid, SIGSTOP);
                hold->stopped = true;
                hold->since = clock::now();
            }
        } else if (!hold->continued && clock::now() - hold->since > std::chrono::milliseconds(11'500)) {
            ::kill(live.pid, SIGCONT);
            hold->continued = true;
            hold->since = clock::now();
        } else if (hold->continued && !hold->sampled && clock::now() - hold->since > std::chrono::seconds(1)) {
            hold->shown_while_running = live.out.size();  // about a second before the end
            hold->sampled = true;
        }
    };
    const Result run = run_pi({.env = {{"VESKEL_SIM_CLOCK", "real"}, {"VESKEL_SIM_STOP_MS", "14000"}},
                               .time_limit = std::chrono::seconds(60),
                               .watch = watch});
    ASSERT_TRUE(run.exited && run.status == 0) << run.describe();
    ASSERT_TRUE(hold->continued);
    // Into a pipe standard output leaves in blocks: nothing of the first
    // kilobyte has come out while the program runs.
    EXPECT_TRUE(hold->sampled);
    EXPECT_EQ(hold->shown_while_running, 0u) << "standard output flushed before its buffer was full";

    const auto lines = split_lines(run.out);
    int both = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i], kAlarmLine);
        EXPECT_NE(lines[i], kTimerLine);
        if (lines[i] != kTimerAndAlarmLine) continue;
        ++both;
        EXPECT_TRUE(i > 0 && parse_report(lines[i - 1])) << "not after a report line";
    }
    EXPECT_EQ(both, 1) << run.out;

    // Three flag calls, then TF cleared (AF written back as read), then AF.
    const TraceParts parts = split_run(run.trace);
    int both_passes = 0;
    for (const auto& pass : parts.passes) {
        if (shapes(pass) != kQuietPassShapes + " R01 R01 R01 R01 R01 R01 R01 W01 R01 W01") continue;
        ++both_passes;
        EXPECT_EQ(pass[13].value & (AF | TF), AF | TF);
        EXPECT_TRUE(clears_only(pass[13].value, pass[14].value, TF));
        EXPECT_TRUE(clears_only(pass[15].value, pass[16].value, AF));
        EXPECT_FALSE(pass[15].value & TF) << "timer flag not cleared first";
    }
    EXPECT_EQ(both_passes, 1);
}

}  // namespace
}  // namespace pitest
