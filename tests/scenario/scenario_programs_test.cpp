// Scenarios on both programs: the README's example unchanged on each, the
// statuses and reports of a passing, a failing and a bad file, and faults
// injected mid-run that leave a valid state file and the stop paths as they were.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pcf8563_model.hpp"
#include "registers.hpp"
#include "test_files.hpp"
#include "test_process.hpp"

namespace {

using namespace std::chrono_literals;

struct Outcome {
    testsupport::Ending ending;
    std::string out, err;
};

Outcome finish(testsupport::Child child, std::chrono::milliseconds limit = 120s) {
    Outcome o;
    o.ending = child.finish(limit);
    o.out = child.out();
    o.err = child.err();
    return o;
}

std::vector<std::string> clean_environment() {
    std::vector<std::string> env = testsupport::environment_without("VESKEL_SIM_");
    std::erase_if(env, [](const std::string& v) { return v.rfind("WIRINGPI_CODES=", 0) == 0; });
    return env;
}

testsupport::Child board(std::vector<std::string> args) {
    testsupport::Program p;
    p.argv = {VESKEL_FW_EMU};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.argv.push_back(VESKEL_FW_ELF);
    p.env = clean_environment();
    return testsupport::spawn_program(std::move(p));
}

testsupport::Child pi(const std::vector<std::string>& settings) {
    testsupport::Program p;
    p.argv = {VESKEL_PI_BINARY};
    p.env = clean_environment();
    p.env.insert(p.env.end(), settings.begin(), settings.end());
    return testsupport::spawn_program(std::move(p));
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first ```yaml block of the README's "Scenario tests" section.
std::string readme_example() {
    std::ifstream in(VESKEL_README);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const std::size_t section = text.find("\n## Scenario tests\n");
    const std::size_t begin = text.find("```yaml\n", section);
    const std::size_t end = text.find("```\n", begin + 8);
    if (section == std::string::npos || begin == std::string::npos || end == std::string::npos) return {};
    return text.substr(begin + 8, end - begin - 8);
}

TEST(ScenarioPrograms, TheReadmeExampleRunsUnchangedOnBoth) {
    const std::string example = readme_example();
    ASSERT_FALSE(example.empty()) << "no yaml block in the README's Scenario tests section";
    for (const char* board_only : {"TX", "PC9", "PB", "GPIO"}) EXPECT_FALSE(has(example, board_only)) << board_only;
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("example.yaml"), example);

    const Outcome b = finish(board({"--scenario", dir.file("example.yaml"), "--junit", dir.file("board.xml")}));
    EXPECT_EQ(b.ending.status, 0) << b.err;
    EXPECT_TRUE(has(b.err, "(scenario)")) << b.err;
    EXPECT_TRUE(has(testsupport::read_file(dir.file("board.xml")), "failures=\"0\" errors=\"0\""));

    const Outcome p =
        finish(pi({"VESKEL_SIM_SCENARIO=" + dir.file("example.yaml"), "VESKEL_SIM_JUNIT=" + dir.file("pi.xml")}));
    EXPECT_EQ(p.ending.status, 0) << p.err;
    EXPECT_TRUE(has(p.out, "\r\nHandler:exit\r\n")) << "ended through the program's shutdown";
    EXPECT_TRUE(has(testsupport::read_file(dir.file("pi.xml")), "failures=\"0\" errors=\"0\""));
}

TEST(ScenarioPrograms, AFailingScenarioNamesItsStepAndTime) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("f.yaml"),
                            "name: no timer this early\ntimeout: 20s\nsteps:\n  - wait-serial: Alarm\n"
                            "  - expect-serial-not: { text: Timer, for: 15s }\n");
    const std::string line_start =
        "scenario \"no timer this early\" failed: step 2 (expect-serial-not \"Timer\", line 5) at ";
    const Outcome b = finish(board({"--scenario", dir.file("f.yaml"), "--junit", dir.file("b.xml")}));
    EXPECT_EQ(b.ending.status, 4) << b.err;
    EXPECT_TRUE(has(b.err, "veskel-fw-emu: " + line_start)) << b.err;
    const Outcome p =
        finish(pi({"VESKEL_SIM_SCENARIO=" + dir.file("f.yaml"), "VESKEL_SIM_JUNIT=" + dir.file("p.xml")}));
    EXPECT_EQ(p.ending.status, 4) << p.err;
    EXPECT_TRUE(has(p.err, "veskel-pi: " + line_start)) << p.err;
    EXPECT_TRUE(has(p.out, "\r\nHandler:exit\r\n"));
    for (const char* report : {"b.xml", "p.xml"}) {
        const std::string xml = testsupport::read_file(dir.file(report));
        EXPECT_TRUE(has(xml, "failures=\"1\"")) << xml;
        EXPECT_TRUE(has(xml, "<failure message=\"scenario &quot;no timer this early&quot; failed: step 2")) << xml;
    }
}

TEST(ScenarioPrograms, BadFilesAndSettingsRunNothing) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("bad.yaml"), "steps:\n  - wait-serial: x\n  - delay: 5\n");
    const Outcome b = finish(board({"--scenario", dir.file("bad.yaml")}));
    EXPECT_EQ(b.ending.status, 2);
    EXPECT_TRUE(has(b.err, dir.file("bad.yaml") + ":3: delay: bad duration \"5\"")) << b.err;
    EXPECT_EQ(b.out, "");
    const Outcome p = finish(pi({"VESKEL_SIM_SCENARIO=" + dir.file("bad.yaml"), "VESKEL_SIM_CHIP=" + dir.file("c")}));
    EXPECT_EQ(p.ending.status, 2);
    EXPECT_TRUE(has(p.err, "VESKEL_SIM_SCENARIO: " + dir.file("bad.yaml") + ":3: delay: bad duration")) << p.err;
    EXPECT_FALSE(has(p.out, "Year"));
    EXPECT_EQ(testsupport::read_file(dir.file("c")), "") << "no state file made";

    testsupport::write_file(dir.file("ok.yaml"), "steps:\n  - delay: 1s\n");
    EXPECT_EQ(finish(board({"--junit", dir.file("j.xml")})).ending.status, 2);
    EXPECT_EQ(finish(pi({"VESKEL_SIM_JUNIT=" + dir.file("j.xml")})).ending.status, 2);
    const Outcome real = finish(pi({"VESKEL_SIM_SCENARIO=" + dir.file("ok.yaml"), "VESKEL_SIM_CLOCK=real"}));
    EXPECT_EQ(real.ending.status, 2);
    EXPECT_TRUE(has(real.err, "VESKEL_SIM_CLOCK")) << real.err;
}

// Pins each simulator has beside the common ones, met at the instant they change.
TEST(ScenarioPrograms, TxGpioPinsAndTheirInstants) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("board.yaml"), R"(timeout: 5s
steps:
  - wait-pin: { pin: TX, value: 0 }
  - wait-pin: { pin: TX, value: 1 }
  - wait-serial: "23:59:58"
  - expect-pin: { pin: PC9, value: 1 }
  - expect-pin: { pin: PA5, value: 0 }
  - wait-pin: { pin: PC9, value: 0, timeout: 3s }
)");
    const Outcome b = finish(board({"--scenario", dir.file("board.yaml")}));
    EXPECT_EQ(b.ending.status, 0) << b.err;
    // The alarm pulls INT, and with it PC9, low at midnight: 2 s after the start.
    EXPECT_TRUE(has(b.err, "passed: 6 steps at 2000.0")) << b.err;

    testsupport::write_file(dir.file("pi.yaml"), R"(timeout: 5s
steps:
  - wait-serial: "23:59:58"
  - expect-pin: { pin: GPIO17, value: 0 }
  - expect-pin: { pin: GPIO4, value: 1 }
  - wait-pin: { pin: GPIO4, value: 0, timeout: 3s }
)");
    const Outcome p = finish(pi({"VESKEL_SIM_SCENARIO=" + dir.file("pi.yaml")}));
    EXPECT_EQ(p.ending.status, 0) << p.err;
    EXPECT_TRUE(has(p.err, "passed: 4 steps at 2000.0")) << p.err;
}

// SCL held low: no transfer gets through on either. Once it is let go the Pi
// goes on; the board's I2C1 saw no STOP and keeps BUSY, as the chip does, and
// the firmware resets the block only at start-up.
TEST(ScenarioPrograms, SclHeldLow) {
    testsupport::TempDir dir;
    const std::string held = R"(timeout: 30s
steps:
  - wait-serial: "Alarm"
  - inject: scl-stuck-low
  - expect-pin: { pin: SCL, value: 0 }
  - expect-serial-not: { text: "2021 Year", for: 3s }
  - inject: bus-release
  - expect-pin: { pin: SCL, value: 1 }
)";
    testsupport::write_file(dir.file("board.yaml"),
                            held + "  - expect-serial-not: { text: \"2021 Year\", for: 10s }\n");
    const Outcome b = finish(board({"--scenario", dir.file("board.yaml")}));
    EXPECT_EQ(b.ending.status, 0) << b.err;
    EXPECT_TRUE(has(b.out, "200 Year 0 Month 0 Day 0:0:0\r\n")) << b.out;
    testsupport::write_file(dir.file("pi.yaml"),
                            held + "  - wait-serial: { text: \"2021 Year 9 Month 29\", timeout: 2s }\n");
    const Outcome p = finish(pi({"VESKEL_SIM_SCENARIO=" + dir.file("pi.yaml"), "VESKEL_SIM_TRACE=" + dir.file("t")}));
    EXPECT_EQ(p.ending.status, 0) << p.err;
    // EIO from the clock-stretch timeout: every register reads as FF.
    EXPECT_TRUE(has(p.out, "19165 Year 25 Month 45 Day 45:85:85\r\n")) << p.out;
}

// Faults mid-run on the board, then the same state file under veskel-pi,
// whose scenario ends through its shutdown: the chip is switched off there.
TEST(ScenarioPrograms, FaultsMidRunLeaveAValidStateFile) {
    testsupport::TempDir dir;
    const std::string chip = dir.file("module.state");
    testsupport::write_file(dir.file("faults.yaml"), R"(timeout: 30s
steps:
  - wait-serial: "Alarm"
  - inject: chip-absent
  - delay: 1500ms
  - inject: chip-present
  - inject: sda-stuck-low
  - delay: 1s
  - inject: bus-release
  - inject: chip-power-cycle
  - wait-serial: "200 Year 1 Month 1 Day"
  - set-chip-time: "2024-02-28 23:59:58"
  - wait-serial: "2024 Year 2 Month 29 Day 0:0:0"
)");
    const Outcome b = finish(board({"--scenario", dir.file("faults.yaml"), "--chip", chip}));
    ASSERT_EQ(b.ending.status, 0) << b.err;
    pcf8563sim::ManualClock clock;
    pcf8563sim::Chip after_board(clock);
    ASSERT_NO_THROW(after_board.load(chip, false));
    EXPECT_EQ(after_board.peek(pcf8563sim::reg::kYears), 0x24);
    EXPECT_EQ(after_board.peek(pcf8563sim::reg::kMonths) & 0x1F, 0x02);

    testsupport::write_file(dir.file("pi.yaml"),
                            "steps:\n  - wait-serial: \"Timer\"\n  - inject: chip-power-cycle\n"
                            "  - delay: 600ms\n");
    const Outcome p = finish(pi({"VESKEL_SIM_SCENARIO=" + dir.file("pi.yaml"), "VESKEL_SIM_CHIP=" + chip}));
    ASSERT_EQ(p.ending.status, 0) << p.err;
    EXPECT_TRUE(has(p.out, "\r\nHandler:exit\r\n"));
    pcf8563sim::Chip after_pi(clock);
    ASSERT_NO_THROW(after_pi.load(chip, false));
    EXPECT_EQ(after_pi.peek(pcf8563sim::reg::kControl2) & (pcf8563sim::reg::kAie | pcf8563sim::reg::kTie), 0);
    EXPECT_EQ(after_pi.peek(pcf8563sim::reg::kClkoutControl) & pcf8563sim::reg::kFe, 0) << "CLKOUT off";
    EXPECT_EQ(after_pi.peek(pcf8563sim::reg::kSeconds) & pcf8563sim::reg::kVl, pcf8563sim::reg::kVl)
        << "the power cycle's VL";
}

// A program that waits in pause() (the platform check failed) makes no
// simulator call: the scenario goes on at its own instants, and its end
// raises SIGINT there too.
TEST(ScenarioPrograms, APiProgramInPauseStillEndsTheScenario) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("issue"), "Debian GNU/Linux 12\n");
    testsupport::write_file(dir.file("s.yaml"),
                            "timeout: 10s\nsteps:\n  - wait-serial: \"Device read failed\"\n"
                            "  - delay: 2s\n  - expect-pin: { pin: INT, value: 1 }\n");
    const Outcome p =
        finish(pi({"VESKEL_SIM_SCENARIO=" + dir.file("s.yaml"), "VESKEL_SIM_ISSUE_FILE=" + dir.file("issue")}), 30s);
    EXPECT_EQ(p.ending.status, 0) << p.err;
    EXPECT_TRUE(has(p.err, "passed: 3 steps at 2000.000000 ms")) << p.err;
    EXPECT_TRUE(has(p.out, "\r\nHandler:exit\r\n"));
}

// A stop signal in the middle of a scenario: each program stops as it always
// does (the Pi through its shutdown), and the scenario fails, not done.
TEST(ScenarioPrograms, AStopSignalEndsTheRunAndFailsTheScenario) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("long.yaml"), "timeout: 600min\nsteps:\n  - wait-serial: never\n");
    auto run_until_signalled = [](testsupport::Child child) {
        while (child.read_for(20ms) && !has(child.out(), "Year")) {}
        child.signal(SIGTERM);
        return finish(std::move(child));
    };
    std::vector<std::string> paced = {"--scenario", dir.file("long.yaml")};
    const Outcome b = run_until_signalled(board(paced));
    EXPECT_EQ(b.ending.status, 4) << b.err;
    EXPECT_TRUE(has(b.err, "(signal)")) << b.err;
    EXPECT_TRUE(has(b.err, "the program ended (stopped: signal) before this step was done")) << b.err;

    const Outcome p = run_until_signalled(
        pi({"VESKEL_SIM_SCENARIO=" + dir.file("long.yaml"), "VESKEL_SIM_CHIP=" + dir.file("chip")}));
    EXPECT_EQ(p.ending.status, 4) << p.err;
    EXPECT_TRUE(has(p.out, "\r\nHandler:exit\r\n"));
    pcf8563sim::ManualClock clock;
    pcf8563sim::Chip chip(clock);
    ASSERT_NO_THROW(chip.load(dir.file("chip"), false));
    EXPECT_EQ(chip.peek(pcf8563sim::reg::kControl2) & (pcf8563sim::reg::kAie | pcf8563sim::reg::kTie), 0);
}

}  // namespace
