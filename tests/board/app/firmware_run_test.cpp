// The real veskel-fw.elf on the emulated board: console bytes, bus traffic on
// the wire, the board without module or crystal, and run-to-run determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>

#include "emulator_run.hpp"
#include "test_files.hpp"

using boardtest::EmulatorRun;

namespace {

// The event lines of both deliverables: the literal, one blank, 13 '!', CR LF.
const std::string kAlarmLine = "Alarm " + std::string(13, '!') + "\r\n";
const std::string kTimerLine = "Timer " + std::string(13, '!') + "\r\n";
const std::string kBothLine = "Timer and Alarm " + std::string(13, '!') + "\r\n";
const std::regex kReport(R"((\d+) Year (\d+) Month (\d+) Day (\d+):(\d+):(\d+)\r\n)");

std::vector<std::string> split_lines(const std::string& console) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < console.size()) {
        const std::size_t end = console.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(console.substr(at));  // a line cut off by the stop
            break;
        }
        lines.push_back(console.substr(at, end + 2 - at));
        at = end + 2;
    }
    return lines;
}

// Seconds since 28 September 23:59:58 of a report line.
int seconds_of(const std::string& line) {
    std::smatch m;
    if (!std::regex_match(line, m, kReport)) return -1;
    const int day = std::stoi(m[3]), h = std::stoi(m[4]), min = std::stoi(m[5]), s = std::stoi(m[6]);
    return (day - 28) * 86400 + h * 3600 + min * 60 + s - (23 * 3600 + 59 * 60 + 58);
}

struct Access {
    char kind;  // 'R' or 'W'
    int reg;
    std::string line;
};

// Splits the trace into register accesses: a write is one transfer "A2+ rr+ dd+",
// a read is "A2+ rr+" followed by "A3+ dd-". Anything else fails the test.
std::vector<Access> accesses(const std::vector<std::string>& trace, std::vector<bool>* int_low_at = nullptr) {
    std::vector<Access> out;
    bool int_low = false;
    const std::regex write_re(R"([\d.]+ I2C A2\+ ([0-9A-F]{2})\+ [0-9A-F]{2}\+)");
    const std::regex pointer_re(R"([\d.]+ I2C A2\+ ([0-9A-F]{2})\+)");
    const std::regex read_re(R"([\d.]+ I2C A3\+ [0-9A-F]{2}-)");
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const std::string& t = trace[i];
        std::smatch m;
        if (t.find(" INT ") != std::string::npos) {
            int_low = t.back() == '0';
            continue;
        }
        if (t.find(" I2C ") == std::string::npos) continue;
        if (std::regex_match(t, m, write_re)) {
            out.push_back({'W', std::stoi(m[1], nullptr, 16), t});
        } else if (std::regex_match(t, m, pointer_re) && i + 1 < trace.size() &&
                   std::regex_match(trace[i + 1], read_re)) {
            out.push_back({'R', std::stoi(m[1], nullptr, 16), t + " / " + trace[i + 1]});
            ++i;
        } else {
            ADD_FAILURE() << "not a register access of the firmware: " << t;
            continue;
        }
        if (int_low_at) int_low_at->push_back(int_low);
    }
    return out;
}

class FirmwareRun : public boardtest::EmulatorTest {};

TEST_F(FirmwareRun, ConsoleShowsTheDemonstration) {
    const EmulatorRun r = run("--fast --stop-ms 61000");
    ASSERT_EQ(r.status, 0) << r.stop_line;
    ASSERT_EQ(r.console.rfind("2021 Year 9 Month 28 Day 23:59:58\r\n", 0), 0u) << "nothing may come before it";
    const auto lines = split_lines(r.console);
    int reports = 0, alarms = 0;
    std::vector<int> timer_after;  // seconds shown by the report line before each timer line
    std::string previous;
    for (const std::string& line : lines) {
        if (line == kAlarmLine || line == kTimerLine || line == kBothLine) {
            ASSERT_GE(seconds_of(previous), 0) << "an event line follows its own report line";
            if (line == kAlarmLine) {
                ++alarms;
                EXPECT_GE(seconds_of(previous), 1) << "the alarm comes after midnight: " << previous;
                EXPECT_LE(seconds_of(previous), 2) << previous;
            } else {
                timer_after.push_back(seconds_of(previous));
            }
        } else if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") {
            ASSERT_GE(seconds_of(line), 0) << "unexpected line: " << line;
            ++reports;
        }
        previous = line;
    }
    EXPECT_GE(reports, 59);  // about one a second for 61 s
    EXPECT_LE(reports, 62);
    EXPECT_EQ(alarms, 1);
    ASSERT_GE(timer_after.size(), 5u);
    EXPECT_LE(timer_after.size(), 6u);
    for (std::size_t i = 1; i < timer_after.size(); ++i) {
        EXPECT_GE(timer_after[i] - timer_after[i - 1], 9);
        EXPECT_LE(timer_after[i] - timer_after[i - 1], 11);
    }
    // The date turns to 29 September about two seconds after the clock was set.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "2021 Year 9 Month 28 Day 23:59:59\r\n");
    EXPECT_EQ(lines[2], kAlarmLine);
    EXPECT_EQ(lines[3], "2021 Year 9 Month 29 Day 0:0:0\r\n");
    EXPECT_NE(r.stop_line.find("no fault"), std::string::npos) << r.stop_line;
}

TEST_F(FirmwareRun, TraceShowsTheFirmwareTransfersOnTheWire) {
    const EmulatorRun r = run("--fast --stop-ms 25000");
    ASSERT_EQ(r.status, 0) << r.stop_line;
    std::vector<bool> int_low;
    const auto all = accesses(r.trace, &int_low);
    // Start-up programming: everything before the first time read (register 0x02).
    std::size_t first_time_read = 0;
    while (first_time_read < all.size() && !(all[first_time_read].kind == 'R' && all[first_time_read].reg == 0x02))
        ++first_time_read;
    int reads = 0, writes = 0;
    for (std::size_t i = 0; i < first_time_read; ++i) (all[i].kind == 'R' ? reads : writes)++;
    EXPECT_EQ(reads, 15);
    EXPECT_EQ(writes, 29);
    // In the loop, register 0x01 is only read while PC9 is low.
    int flag_reads = 0;
    for (std::size_t i = first_time_read; i < all.size(); ++i) {
        if (all[i].reg != 0x01 || all[i].kind != 'R') continue;
        ++flag_reads;
        EXPECT_TRUE(int_low[i]) << "register 0x01 read with INT high: " << all[i].line;
    }
    EXPECT_GT(flag_reads, 0) << "the alarm and timer passes read the flags";
    int edges = 0;
    for (const auto& t : r.trace) edges += t.find(" INT ") != std::string::npos;
    EXPECT_GE(edges, 6) << "alarm and two timer events, each low then high again";
}

TEST_F(FirmwareRun, WithoutTheModuleEveryRegisterReadsZero) {
    const EmulatorRun r = run("--fast --no-chip --stop-ms 5500");
    ASSERT_EQ(r.status, 0) << r.stop_line;
    const auto lines = split_lines(r.console);
    EXPECT_GE(lines.size(), 5u);
    EXPECT_LE(lines.size(), 6u);
    for (const auto& line : lines) EXPECT_EQ(line, "200 Year 0 Month 0 Day 0:0:0\r\n");
    // Nobody at the address: every transfer ends after its NACKed address byte.
    const std::regex nacked(R"([\d.]+ I2C A[23]-)");
    EXPECT_FALSE(r.trace.empty());
    for (const auto& t : r.trace) EXPECT_TRUE(std::regex_match(t, nacked)) << t;
    EXPECT_NE(r.stop_line.find("thread mode, no fault"), std::string::npos) << r.stop_line;
}

TEST_F(FirmwareRun, WithoutACrystalTheFirmwareStopsInSystemClockConfig) {
    const EmulatorRun r = run("--fast --no-crystal --stop-ms 2000");
    ASSERT_EQ(r.status, 0) << r.stop_line;
    EXPECT_EQ(r.console, "");
    EXPECT_NE(r.stop_line.find("SystemClock_Config+"), std::string::npos) << r.stop_line;
    EXPECT_NE(r.stop_line.find("PRIMASK 1"), std::string::npos) << r.stop_line;
    EXPECT_NE(r.stop_line.find("stopped at 2000."), std::string::npos) << r.stop_line;
}

TEST_F(FirmwareRun, SameOutputForAnySliceSizeAndWhenPaced) {
    const EmulatorRun coarse = run("--fast --stop-ms 12000");
    const EmulatorRun fine = run("--fast --stop-ms 12000 --slice-us 37");
    ASSERT_EQ(coarse.status, 0);
    EXPECT_EQ(coarse.console, fine.console);
    EXPECT_EQ(coarse.trace, fine.trace);
    EXPECT_EQ(coarse.stop_line, fine.stop_line);
    // Paced to the wall clock: a short run, the same bytes.
    const EmulatorRun fast = run("--fast --stop-ms 2500");
    const EmulatorRun paced = run("--stop-ms 2500");
    EXPECT_EQ(fast.console, paced.console);
    EXPECT_EQ(fast.trace, paced.trace);
    EXPECT_EQ(fast.stop_line, paced.stop_line);
}

// Waits for the tick count replayed instead of run, tick by tick or in runs
// of ticks taken at once: the same console, bus traffic, stop, SRAM,
// instruction count and jumps, in long slices and in short ones.
TEST_F(FirmwareRun, SameOutputAndRamWhetherTicksAreReplayedOrRun) {
    for (const char* options : {"--fast --stop-ms 12000 --stats", "--fast --stop-ms 12000 --stats --slice-us 370"}) {
        SCOPED_TRACE(options);
        const std::string ram = file("ram").string();
        const EmulatorRun in_runs = run(std::string(options) + " --dump-ram " + ram);
        const std::string in_runs_ram = testsupport::read_file(ram);
        const EmulatorRun replayed = run(std::string(options) + " --tick-by-tick --dump-ram " + ram);
        const std::string replayed_ram = testsupport::read_file(ram);
        const EmulatorRun executed = run(std::string(options) + " --no-tick-skip --dump-ram " + ram);
        const std::string executed_ram = testsupport::read_file(ram);
        ASSERT_EQ(executed.status, 0) << executed.stop_line;
        EXPECT_EQ(executed_ram.size(), 20u * 1024);
        for (const auto& [name, other, other_ram] :
             {std::tuple{"tick by tick", &replayed, &replayed_ram}, std::tuple{"in runs", &in_runs, &in_runs_ram}}) {
            SCOPED_TRACE(name);
            ASSERT_EQ(other->status, 0) << other->stop_line;
            EXPECT_EQ(other->console, executed.console);
            EXPECT_EQ(other->trace, executed.trace);
            EXPECT_EQ(boardtest::first_line(other->stop_line), boardtest::first_line(executed.stop_line));
            EXPECT_TRUE(*other_ram == executed_ram) << "SRAM differs";
            for (const char* figure : {"instructions executed", "fixed-point jumps"})
                EXPECT_EQ(boardtest::stats_figure(other->stop_line, figure),
                          boardtest::stats_figure(executed.stop_line, figure))
                    << figure;
        }
        // Most of the 12,000 ticks fall in the waits between the passes, and
        // nearly all of those in runs.
        const long long ticks = boardtest::stats_figure(replayed.stop_line, "ticks replayed");
        EXPECT_GT(ticks, 10000) << replayed.stop_line;
        EXPECT_EQ(boardtest::stats_figure(in_runs.stop_line, "ticks replayed"), ticks) << in_runs.stop_line;
        EXPECT_GT(boardtest::stats_figure(in_runs.stop_line, "of them in runs"), 9900) << in_runs.stop_line;
        EXPECT_EQ(boardtest::stats_figure(replayed.stop_line, "of them in runs"), 0) << replayed.stop_line;
        EXPECT_EQ(boardtest::stats_figure(executed.stop_line, "ticks replayed"), 0) << executed.stop_line;
    }
}

TEST_F(FirmwareRun, SigintAndSigtermStopWithTheStopLine) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const EmulatorRun r = run_until_signal(sig, std::chrono::milliseconds(2000));
        EXPECT_EQ(r.status, 0) << r.stop_line;
        EXPECT_EQ(r.console.rfind("2021 Year 9 Month 28 Day 23:59:58\r\n", 0), 0u)
            << "paced: the first line within 2 s";
        EXPECT_NE(r.stop_line.find("(signal): pc 0x"), std::string::npos) << r.stop_line;
        // Paced: emulated time never runs ahead of the wall clock.
        const auto at = r.stop_line.find("stopped at ");
        ASSERT_NE(at, std::string::npos);
        const double ms = std::stod(r.stop_line.substr(at + 11));
        EXPECT_GT(ms, 500.0);
        EXPECT_LT(ms, 2100.0);
    }
}

TEST_F(FirmwareRun, ChipFileKeepsTheModuleBetweenRuns) {
    const std::string state = file("rtc.state").string();
    const EmulatorRun first = run("--fast --stop-ms 1500 --chip " + state);
    ASSERT_EQ(first.status, 0) << first.stop_line;
    ASSERT_TRUE(std::filesystem::exists(state));
    const EmulatorRun second = run("--fast --stop-ms 1500 --chip " + state);
    ASSERT_EQ(second.status, 0) << second.stop_line;
    // The firmware sets the clock again. A seconds write leaves the module's
    // divider running, and the module ran on its battery for the wall time
    // between the runs, so its next tick may come before the first report.
    const auto all = accesses(second.trace);
    const bool seconds_set = std::any_of(all.begin(), all.end(), [](const Access& a) {
        return a.kind == 'W' && a.reg == 0x02 && a.line.ends_with(" 58+");
    });
    EXPECT_TRUE(seconds_set) << "no write of 58 s to 02h in the second run";
    const std::string first_line = second.console.substr(0, second.console.find('\n') + 1);
    EXPECT_TRUE(first_line == "2021 Year 9 Month 28 Day 23:59:58\r\n" ||
                first_line == "2021 Year 9 Month 28 Day 23:59:59\r\n")
        << second.console << second.stop_line;
}

// A carry between the seconds read and the minutes read. The state file puts
// the chip's 1 Hz tick 321.99 ms after power-on (divider 22217 of 32768) and
// was saved "in the future", so no battery time passes at the load: the tick
// that ends 23:59:59 falls between the second pass's read of 02h (at 1321.8 ms)
// and its read of 03h (at 1322.2 ms). The firmware must read the seconds again,
// see them turned over and print time and date as read afresh.
std::string carry_state_file() {
    std::string body =
        "pcf8563-state 1\n"
        "registers 08 00 80 00 00 01 00 01 00 80 80 80 80 80 03 00\n"
        "timer-count 0\ntimer-phase 0\ndivider 22217\npending-tick 0\nint-pulse-left 0\npointer 0\n"
        "subcycle 0\nrealtime-ns 9000000000000000000\n";
    return testsupport::seal_chip_state(body);
}

struct Read {
    int reg, value;
};

// Register reads from the trace: a transfer "A2+ RR+" followed by "A3+ VV-".
std::vector<Read> register_reads(const std::vector<std::string>& trace) {
    std::vector<Read> reads;
    int reg = -1;
    for (const std::string& line : trace) {
        std::istringstream in(line);
        std::string t, kind;
        std::vector<std::string> bytes;
        in >> t >> kind;
        for (std::string b; in >> b;) bytes.push_back(b);
        const bool two = kind == "I2C" && bytes.size() == 2 && bytes[1].size() == 3;
        if (two && bytes[0] == "A2+" && bytes[1][2] == '+') {
            reg = std::stoi(bytes[1].substr(0, 2), nullptr, 16);
            continue;
        }
        if (two && bytes[0] == "A3+" && bytes[1][2] == '-' && reg >= 0)
            reads.push_back({reg, std::stoi(bytes[1].substr(0, 2), nullptr, 16)});
        if (kind == "I2C") reg = -1;
    }
    return reads;
}

TEST_F(FirmwareRun, CarryBetweenTheReadsIsReadAgain) {
    const std::string state = file("carry.state").string();
    {
        std::ofstream out(state, std::ios::binary);
        out << carry_state_file();
    }
    const EmulatorRun r = run("--fast --stop-ms 2500 --chip " + state);
    ASSERT_EQ(r.status, 0) << r.stop_line;

    const std::vector<Read> reads = register_reads(r.trace);
    // The passes' reads of time and date: 02 03 04 05 07 08 07.
    const std::vector<int> clock_regs{2, 3, 4, 5, 7, 8, 7};
    auto clock_reads_at = [&](std::size_t i) {
        if (i + clock_regs.size() > reads.size()) return false;
        for (std::size_t k = 0; k < clock_regs.size(); ++k)
            if (reads[i + k].reg != clock_regs[k]) return false;
        return true;
    };
    std::size_t first = 0;
    while (first < reads.size() && !clock_reads_at(first)) ++first;
    ASSERT_TRUE(clock_reads_at(first)) << "no pass in the trace";
    const std::size_t second = first + 7;  // pass 1 at 23:59:58 makes its seven reads alone
    ASSERT_EQ(reads[first].value & 0x7F, 0x58);
    ASSERT_TRUE(clock_reads_at(second)) << "pass 1 read more than time and date";
    // Pass 2: 59 seconds, then minutes, hours and day already of the next day.
    EXPECT_EQ(reads[second].value & 0x7F, 0x59);
    EXPECT_EQ(reads[second + 1].value & 0x7F, 0x00) << "the carry did not fall between the reads";
    EXPECT_EQ(reads[second + 3].value & 0x3F, 0x29);
    // The seconds again, turned over, and time and date read afresh.
    ASSERT_GT(reads.size(), second + 15);
    EXPECT_EQ(reads[second + 7].reg, 2);
    EXPECT_EQ(reads[second + 7].value & 0x7F, 0x00);
    EXPECT_TRUE(clock_reads_at(second + 8));
    EXPECT_EQ(reads[second + 8].value & 0x7F, 0x00);

    EXPECT_EQ(r.console.rfind("2021 Year 9 Month 28 Day 23:59:58\r\n"
                              "2021 Year 9 Month 29 Day 0:0:0\r\n" +
                                  kAlarmLine,
                              0),
              0u)
        << r.console;
    EXPECT_EQ(r.console.find(":59\r\n", 30), std::string::npos) << "a torn line: " << r.console;
}

}  // namespace
