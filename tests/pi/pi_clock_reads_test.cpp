// Every report line shows a time the chip really had. A simulated day of
// veskel-pi in virtual time (both midnights, every minute and hour carry) is
// replayed from its trace into a chip model of its own: each line must show
// the model's time at the instant of the seconds read the line comes from.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "PCF8563_regs.h"
#include "clock.hpp"
#include "pcf8563_model.hpp"
#include "pi_console.hpp"
#include "pi_expect.hpp"
#include "pi_process.hpp"

namespace pitest {
namespace {

using namespace pcf8563;

constexpr const char* kDayAndMidnightMs = "86405000";
// The chip freezes its time registers once it has acknowledged its address:
// START and the address byte, 10 bit times into the transfer.
constexpr std::int64_t kFreezeNs = 100'000;
constexpr double kPauseFloorMs = 100;

Report report_of(const std::array<std::uint8_t, 16>& r) {
    return {(r[REG_CENTURY_MONTHS] & CENTURY) ? 19 : 20,    bcd_decode(r[REG_YEARS], 0xFF),
            bcd_decode(r[REG_CENTURY_MONTHS], MASK_MONTHS), bcd_decode(r[REG_DAYS], MASK_DAYS),
            bcd_decode(r[REG_HOURS], MASK_HOURS),           bcd_decode(r[REG_MINUTES], MASK_MINUTES),
            bcd_decode(r[REG_SECONDS], MASK_SECONDS)};
}

// The values of the seven reads of time and date from `first` on.
Report report_read(const std::vector<Access>& pass, std::size_t first) {
    std::array<std::uint8_t, 16> r{};
    for (std::size_t i = first; i < first + 7; ++i) r[pass[i].reg] = pass[i].value;  // 07h twice: same value
    return report_of(r);
}

std::string text(const Report& r) {
    std::ostringstream s;
    s << r.century << r.year << " Year " << r.month << " Month " << r.day << " Day " << r.hour << ":" << r.minute << ":"
      << r.second;
    return s.str();
}

struct Pass {
    std::vector<Access> accesses;
    std::vector<Report> chip_at_seconds_read;  // the model's time at each read of 0x02
};

TEST(PiClockReads, NoReportLineOfASimulatedDayShowsATimeThatDidNotExist) {
    const Result run = run_pi({.env = {{"VESKEL_SIM_CLOCK", "virtual"}, {"VESKEL_SIM_STOP_MS", kDayAndMidnightMs}},
                               .time_limit = std::chrono::seconds(280)});
    ASSERT_TRUE(run.exited && run.status == 0) << run.describe().substr(0, 2000);

    // Replay: the chip model powered on at the simulator's time 0, every
    // transfer at the instant the chip freezes for it. Each read must give what the
    // simulator's chip gave, or the replay is not the same chip.
    pcf8563sim::ManualClock clock;
    pcf8563sim::Chip chip(clock);
    chip.power_on();
    std::vector<Pass> passes;
    std::size_t accesses = 0, mismatches = 0;
    std::string first_mismatches;
    std::istringstream lines(run.trace);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t blank = line.find(' ');
        const std::size_t second = line.find(' ', blank + 1);
        TraceLine t{std::stod(line.substr(0, blank)), line.substr(blank + 1, second - blank - 1),
                    second == std::string::npos ? std::string() : line.substr(second + 1)};
        if (t.kind == "SIGINT") break;
        const auto a = decode_access(t);
        if (!a) continue;
        clock.set_ns(std::llround(a->t_ms * 1e6) + kFreezeNs);
        if (a->write) {
            chip.write_register(a->reg, a->value);
        } else {
            const auto before = report_of(chip.peek_all());
            const std::uint8_t replayed = chip.read_register(a->reg);
            if (replayed != a->value && ++mismatches <= 3)
                first_mismatches += line + " (replay " + std::to_string(replayed) + ")\n";
            if (accesses >= 44 && a->reg == REG_SECONDS) {
                // A pass begins after the 500 ms pause, or after the flags; its
                // own reads of time and date follow each other 10 ms apart.
                const Access* prev = passes.empty() ? nullptr : &passes.back().accesses.back();
                if (!prev || prev->write || prev->reg == REG_CONTROL_STATUS_2 || a->t_ms - prev->t_ms > kPauseFloorMs)
                    passes.emplace_back();
                passes.back().chip_at_seconds_read.push_back(before);
            }
        }
        if (accesses++ >= 44) passes.back().accesses.push_back(*a);
    }
    ASSERT_EQ(mismatches, 0u) << "the replayed chip is not the simulator's:\n" << first_mismatches;

    std::vector<std::string> shown;
    for (const std::string& l : split_lines(run.out)) {
        if (parse_report(l)) shown.push_back(l.substr(0, l.size() - 2));
    }
    // A pass the SIGINT cuts short prints nothing.
    ASSERT_TRUE(shown.size() == passes.size() || shown.size() + 1 == passes.size())
        << shown.size() << " lines, " << passes.size() << " passes";
    ASSERT_GT(shown.size(), 140'000u);  // a day at about 0.58 s a pass

    std::size_t torn_first_reads = 0, read_again = 0, read_59_twice = 0, torn_printed = 0, wrong_reads = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const Pass& p = passes[i];
        const std::string done = shapes(p.accesses);
        const bool again = done.rfind(kQuietPassShapes + " R02 " + kQuietPassShapes, 0) == 0;
        const Report& truth = p.chip_at_seconds_read[again ? 2 : 0];
        if (shown[i] != text(truth) && ++torn_printed <= 3)
            ADD_FAILURE() << "pass " << i << " at " << p.accesses[0].t_ms << " ms shows " << shown[i]
                          << ", the chip had " << text(truth);
        if (done.substr(0, clock_read_shapes(p.accesses).size()) != clock_read_shapes(p.accesses) && ++wrong_reads <= 3)
            ADD_FAILURE() << "pass " << i << " at " << p.accesses[0].t_ms << " ms reads " << done;
        read_59_twice += clock_reads(p.accesses) == 8;
        read_again += again;
        if (text(report_read(p.accesses, 0)) != text(p.chip_at_seconds_read[0])) {
            ++torn_first_reads;
            EXPECT_TRUE(again) << "pass " << i << ": torn reads not read again";
        }
    }
    EXPECT_EQ(torn_printed, 0u) << "lines that show a time the chip never had";
    EXPECT_EQ(wrong_reads, 0u) << "passes whose reads are not those of their seconds";
    // The day had carries between the reads, and each of those passes read again.
    EXPECT_GT(torn_first_reads, 10u);
    EXPECT_GT(read_59_twice, 1000u);
    RecordProperty("passes", static_cast<int>(shown.size()));
    RecordProperty("torn_first_reads", static_cast<int>(torn_first_reads));
    RecordProperty("read_again", static_cast<int>(read_again));
}

}  // namespace
}  // namespace pitest
