// Scenario files: every step kind read from one file, and the errors that
// name the line, before anything runs.
#include <gtest/gtest.h>

#include <string>

#include "scenario_file.hpp"
#include "test_files.hpp"

namespace {

using namespace veskel::scenario;

// A board-like target: INT, SCL, SDA, CLKOUT, and GPIO4 as another name for INT.
std::optional<std::string> pins(std::string_view name) {
    if (name == "INT" || name == "SCL" || name == "SDA" || name == "CLKOUT") return std::string(name);
    if (name == "GPIO4") return std::string("INT");
    return std::nullopt;
}

Scenario parse(const std::string& text) { return parse_scenario(text, "t.yaml", pins); }

TEST(ScenarioFile, ReadsEveryStepKind) {
    const Scenario sc = parse(R"(name: alarm at midnight survives a vanishing module
version: 1
timeout: 30s
steps:
  - wait-serial: "Alarm !!!!!!!!!!!!!"
  - wait-serial: { regex: "0:0:[0-9]+$", timeout: 2s }
  - wait-i2c: "A2\\+ 01\\+ .*"
  - expect-pin: { pin: INT, value: 1 }
  - wait-pin: { pin: GPIO4, value: 0, timeout: 11s }
  - delay: 500ms
  - inject: chip-absent
  - expect-serial-not: { text: "Timer", for: 3s }
  - set-chip-time: "2024-02-28 23:59:55"
)");
    EXPECT_EQ(sc.name, "alarm at midnight survives a vanishing module");
    EXPECT_EQ(sc.budget_ns, 30'000'000'000);
    ASSERT_EQ(sc.steps.size(), 9u);
    EXPECT_EQ(sc.steps[0].kind, Step::Kind::WaitSerial);
    EXPECT_EQ(sc.steps[0].text, "Alarm !!!!!!!!!!!!!");
    EXPECT_EQ(sc.steps[0].line, 5);
    EXPECT_FALSE(sc.steps[0].timeout_ns);
    EXPECT_TRUE(sc.steps[1].regex);
    EXPECT_EQ(sc.steps[1].timeout_ns, 2'000'000'000);
    EXPECT_EQ(sc.steps[1].argument, "/0:0:[0-9]+$/");
    ASSERT_TRUE(sc.steps[2].regex);
    EXPECT_TRUE(std::regex_search("A2+ 01+ 1F+", *sc.steps[2].regex));
    EXPECT_EQ(sc.steps[4].pin, "INT");  // the alias is the target's own name
    EXPECT_EQ(sc.steps[4].value, 0);
    EXPECT_EQ(sc.steps[5].duration_ns, 500'000'000);
    EXPECT_EQ(sc.steps[6].fault, Fault::ChipAbsent);
    EXPECT_EQ(sc.steps[7].text, "Timer");
    EXPECT_EQ(sc.steps[7].duration_ns, 3'000'000'000);
    EXPECT_EQ(sc.steps[8].time.year, 2024);
    EXPECT_EQ(sc.steps[8].time.second, 55);
    EXPECT_EQ(sc.steps[8].line, 13);
}

TEST(ScenarioFile, DefaultsWithoutNameAndTimeout) {
    const Scenario sc = parse("steps:\n  - delay: 1s\n");
    EXPECT_EQ(sc.name, "t.yaml");
    EXPECT_EQ(sc.budget_ns, kDefaultBudgetNs);
}

TEST(ScenarioFile, BadFilesNameTheLine) {
    struct Case {
        const char* text;
        const char* message;  // what the error says, after "t.yaml:"
    };
    const Case cases[] = {
        {"steps:\n  - delay: 1s\n  - wait-uart: x\n", "3: unknown step \"wait-uart\""},
        {"steps:\n  - delay: 500\n", "2: delay: bad duration \"500\": no unit"},
        {"steps:\n  - delay: 5 s\n", "2: delay: bad duration \"5 s\": unknown unit"},
        {"timeout: 1h\nsteps:\n  - delay: 1s\n", "1: timeout: bad duration \"1h\": unknown unit"},
        {"steps:\n  - wait-serial: { text: x, timeout: fast }\n", "2: wait-serial timeout: bad duration \"fast\""},
        {"steps:\n  - wait-pin: { pin: PC9, value: 1 }\n", "2: wait-pin: unknown pin \"PC9\""},
        {"steps:\n  - expect-pin: { pin: INT, value: 2 }\n", "2: expect-pin: value \"2\" is not 0 or 1"},
        {"steps:\n  - wait-i2c: \"A2+ (\"\n", "2: wait-i2c: the regex \"A2+ (\" does not compile"},
        {"steps:\n  - wait-serial: { regex: \"[0-9\" }\n", "2: wait-serial: the regex \"[0-9\" does not compile"},
        {"steps:\n  - inject: chip-gone\n", "2: inject: unknown fault \"chip-gone\""},
        {"steps:\n  - set-chip-time: \"2023-02-29 00:00:00\"\n", "2: set-chip-time: bad time"},
        {"steps:\n  - wait-serial: { txt: a }\n", "2: wait-serial: unknown key \"txt\""},
        {"steps:\n  - expect-serial-not: { text: a }\n", "2: expect-serial-not: \"for\" missing"},
        {"steps:\n  - wait-serial: { text: a, regex: b }\n", "2: wait-serial: give either \"text\" or \"regex\""},
        {"version: 2\nsteps:\n  - delay: 1s\n", "1: version 2 is not known"},
        {"name: x\nstep:\n  - delay: 1s\n", "2: scenario: unknown key \"step\""},
        {"name: x\n", "1: scenario: \"steps\" missing"},
        {"steps: []\n", "1: steps: expected a list of at least one step"},
        {"steps:\n  - delay: 1s\n    inject: chip-absent\n", "2: a step is one key"},
        {"steps:\n  - delay: [1s\n", "3: not YAML"},
        {"steps:\n  - wait-serial: [a, b]\n", "2: wait-serial: give either"},
        {"steps:\n  - wait-serial: \"a\\nb\"\n", "2: wait-serial: a line break in the text"},
        {"steps:\n  - expect-serial-not: { text: \"\", for: 1s }\n", "2: expect-serial-not: empty text"},
        {"steps:\n  - wait-serial: { text: [a] }\n", "2: wait-serial: expected a single value"},
        {"steps:\n  - wait-pin: [INT, 1]\n", "2: wait-pin: expected { pin: NAME"},
        {"steps:\n  - { [x]: 1 }\n", "2: step: expected a single value"},
        {"steps: x\n", "1: steps: expected a list"},
        {"- a\n", "1: expected a mapping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse(c.text);
            ADD_FAILURE() << "loaded";
        } catch (const ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("t.yaml:") + c.message), std::string::npos) << e.what();
        }
    }
}

TEST(ScenarioFile, LoadRefusesWhatIsNotARegularFile) {
    testsupport::TempDir dir;
    EXPECT_THROW(load_scenario(dir.path(), pins), ScenarioError);
    EXPECT_THROW(load_scenario(dir.file("missing.yaml"), pins), ScenarioError);
    testsupport::write_file(dir.file("ok.yaml"), "steps:\n  - delay: 2ms\n");
    EXPECT_EQ(load_scenario(dir.file("ok.yaml"), pins).steps.at(0).duration_ns, 2'000'000);
}

TEST(ScenarioFile, Durations) {
    const std::pair<const char*, std::int64_t> good[] = {
        {"0s", 0},
        {"7ns", 7},
        {"250us", 250'000},
        {"500ms", 500'000'000},
        {"1.5s", 1'500'000'000},
        {"2min", 120'000'000'000},
        {"0.000000001s", 1},
    };
    for (const auto& [text, ns] : good) EXPECT_EQ(parse_duration(text), ns) << text;
    for (const char* bad : {"", "s", "1", "1.5", "-1s", "1.5ns", "1e3ms", "1 ms", "99999999999999999999s"})
        EXPECT_THROW(parse_duration(bad), std::invalid_argument) << bad;
}

// The chip counts every year whose two digits divide by 4 as a leap year, 2100 too.
TEST(ScenarioFile, ChipTimesFollowTheChipsCalendar) {
    EXPECT_EQ(parse_chip_time("2100-02-29 12:00:00").day, 29);
    EXPECT_EQ(parse_chip_time("2024-02-29 23:59:59").second, 59);
    for (const char* bad : {"2023-02-29 00:00:00", "2024-04-31 00:00:00", "2024-02-28 24:00:00", "1899-12-31 00:00:00",
                            "2200-01-01 00:00:00", "2024-2-28 00:00:00", "2024-02-28T00:00:00"})
        EXPECT_THROW(parse_chip_time(bad), std::invalid_argument) << bad;
    EXPECT_EQ(weekday(2024, 2, 29), 4);  // a Thursday
    EXPECT_EQ(weekday(2021, 9, 28), 2);  // a Tuesday
    EXPECT_EQ(weekday(2000, 1, 1), 6);   // a Saturday
}

}  // namespace
