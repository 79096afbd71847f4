// The engine against a fake target: what each step waits for, when it gives
// up, the order of actions, and the line a failure leaves.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "scenario_engine.hpp"

namespace {

using namespace veskel::scenario;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000'000'000;

std::optional<std::string> pins(std::string_view name) {
    if (name == "INT" || name == "SDA" || name == "CLKOUT" || name == "PB6") return std::string(name);
    return std::nullopt;
}

// Pins are levels the test sets; CLKOUT toggles every 500 ms from 0 (its
// changes are not reported, only announced). Actions are recorded with the
// instant the test says it is.
class FakeTarget final : public Target {
public:
    int pin_level(const std::string& pin) override {
        if (pin == "CLKOUT") return (now / (500 * kMs)) % 2 == 0 ? 1 : 0;
        return levels[pin];
    }
    std::int64_t next_pin_change_ns(const std::string& pin) override {
        return pin == "CLKOUT" ? (now / (500 * kMs) + 1) * 500 * kMs : kNever;
    }
    void inject(Fault fault) override { actions.push_back(std::string(fault_name(fault)) + "@" + std::to_string(now)); }
    void set_chip_time(const ChipTime& t) override {
        actions.push_back("time " + std::to_string(t.year) + "@" + std::to_string(now));
    }
    std::map<std::string, int> levels{{"INT", 1}, {"SDA", 1}, {"PB6", 0}};
    std::vector<std::string> actions;
    std::int64_t now = 0;
};

struct Fixture {
    explicit Fixture(const std::string& yaml) : engine(parse_scenario(yaml, "t.yaml", pins), target) {}
    // Time goes on as a simulator's would: to each deadline, advancing there.
    void run_to(std::int64_t t) {
        while (!engine.finished()) {
            const std::int64_t next = std::min(engine.next_deadline_ns(), t);
            target.now = std::max(target.now, next);
            engine.advance(target.now);
            if (next >= t) break;
        }
        target.now = std::max(target.now, t);
    }
    FakeTarget target;
    Engine engine;
};

TEST(ScenarioEngine, WaitSerialTextArrivesInPieces) {
    Fixture r("steps:\n  - wait-serial: \"Alarm !\"\n  - wait-serial: \"Timer\"\n");
    r.engine.console(1 * kMs, "2021 Year 9 Month 29 Day 0:0:0\r\nAla");
    EXPECT_FALSE(r.engine.finished());
    r.engine.console(2 * kMs, "rm !!!!\r\nTimer !!");
    ASSERT_TRUE(r.engine.finished());
    EXPECT_TRUE(r.engine.result().passed);
    EXPECT_EQ(r.engine.result().t_ns, 2 * kMs);
}

TEST(ScenarioEngine, ConsoleCountsFromTheStepsStart) {
    // "Timer" came before the first wait was met: the second must see it again.
    Fixture r("steps:\n  - wait-serial: Alarm\n  - wait-serial: Timer\n");
    r.engine.console(1 * kMs, "Timer\r\nAlarm\r\n");
    EXPECT_FALSE(r.engine.finished());
    r.engine.console(3 * kMs, "Timer\r\n");
    EXPECT_TRUE(r.engine.result().passed);
}

TEST(ScenarioEngine, RegexMatchesWholeLinesWithoutCrLf) {
    Fixture r("steps:\n  - wait-serial: { regex: \"Day 0:0:[0-9]+$\" }\n");
    r.engine.console(1 * kMs, "2021 Year 9 Month 29 Day 0:0:1");  // not a whole line yet
    EXPECT_FALSE(r.engine.finished());
    r.engine.console(2 * kMs, "\r\n");
    EXPECT_TRUE(r.engine.result().passed);
    EXPECT_EQ(r.engine.result().t_ns, 2 * kMs);
}

TEST(ScenarioEngine, ExpectSerialNot) {
    Fixture quiet("steps:\n  - expect-serial-not: { text: Timer, for: 3s }\n");
    quiet.engine.console(1 * kS, "Alarm\r\n");
    quiet.run_to(10 * kS);
    EXPECT_TRUE(quiet.engine.result().passed);
    EXPECT_EQ(quiet.engine.result().t_ns, 3 * kS);

    Fixture loud("name: quiet\nsteps:\n  - delay: 1s\n  - expect-serial-not: { text: Timer, for: 3s }\n");
    loud.run_to(2 * kS);
    loud.engine.console(2500 * kMs, "Timer !!\r\n");
    ASSERT_TRUE(loud.engine.finished());
    const Result& res = loud.engine.result();
    EXPECT_FALSE(res.passed);
    EXPECT_EQ(res.step, 2);
    EXPECT_EQ(res.line,
              "scenario \"quiet\" failed: step 2 (expect-serial-not \"Timer\", line 4) at 2500.000000 ms: "
              "the console showed \"Timer\"; console line so far \"Timer\"");
}

TEST(ScenarioEngine, WaitI2cOnTransfersAsTraced) {
    Fixture r("steps:\n  - wait-i2c: \"^A2\\\\+ 01\\\\+ [0-9A-F]{2}\\\\+$\"\n");
    r.engine.traced(1 * kMs, "I2C", "A2+ 02+ Sr A3+ 58-");
    r.engine.traced(1 * kMs, "INT", "0");
    EXPECT_FALSE(r.engine.finished());
    r.engine.traced(4 * kMs, "I2C", "A2+ 01+ 1C+");
    EXPECT_TRUE(r.engine.result().passed);
    EXPECT_EQ(r.engine.result().t_ns, 4 * kMs);
}

TEST(ScenarioEngine, WaitPinOnReportedChangesPolledLevelsAndAnnouncedEdges) {
    Fixture r(
        "steps:\n  - wait-pin: { pin: INT, value: 1 }\n  - wait-pin: { pin: INT, value: 0 }\n"
        "  - wait-pin: { pin: PB6, value: 1 }\n  - wait-pin: { pin: CLKOUT, value: 0 }\n");
    // INT is high already: the first passes at once.
    r.engine.pin_changed(1 * kMs, "SDA", 0);
    r.engine.traced(2 * kMs, "INT", "1");
    EXPECT_FALSE(r.engine.finished());
    r.engine.traced(3 * kMs, "INT", "0");  // the trace's edge
    r.target.levels["PB6"] = 1;
    r.engine.poll(5 * kMs);  // a register write may have moved it
    EXPECT_FALSE(r.engine.finished());
    EXPECT_EQ(r.engine.next_deadline_ns(), 500 * kMs);  // CLKOUT's next edge
    r.run_to(10 * kS);
    EXPECT_TRUE(r.engine.result().passed);
    EXPECT_EQ(r.engine.result().t_ns, 500 * kMs);
}

TEST(ScenarioEngine, TimeoutsAndTheSharedBudget) {
    Fixture own("steps:\n  - wait-serial: { text: never, timeout: 2s }\n");
    own.engine.console(1 * kS, "2021 Year\r\n");
    own.run_to(1 * kS);
    EXPECT_FALSE(own.engine.finished());
    own.run_to(5 * kS);
    EXPECT_EQ(own.engine.result().line,
              "scenario \"t.yaml\" failed: step 1 (wait-serial \"never\", line 2) at 2000.000000 ms: not seen "
              "within its 2s timeout; last console line \"2021 Year\"");

    // 4 s of delay, then a wait without a timeout of its own: the file's 5 s are left for it.
    Fixture shared("timeout: 5s\nsteps:\n  - delay: 4s\n  - wait-pin: { pin: INT, value: 0 }\n");
    shared.run_to(60 * kS);
    EXPECT_EQ(shared.engine.result().t_ns, 5 * kS);
    EXPECT_NE(shared.engine.result().line.find("step 2 (wait-pin INT=0, line 4) at 5000.000000 ms: the file's 5s "
                                               "budget ran out; INT is 1"),
              std::string::npos)
        << shared.engine.result().line;

    // A delay longer than the budget fails at the budget's end.
    Fixture long_delay("timeout: 1s\nsteps:\n  - delay: 2s\n");
    long_delay.run_to(60 * kS);
    EXPECT_EQ(long_delay.engine.result().t_ns, 1 * kS);
    EXPECT_FALSE(long_delay.engine.result().passed);
}

TEST(ScenarioEngine, ActionsWaitForAdvanceInOrder) {
    Fixture r(
        "steps:\n  - wait-serial: go\n  - inject: sda-stuck-low\n  - set-chip-time: \"2100-02-28 23:59:58\"\n"
        "  - delay: 5s\n  - inject: bus-release\n  - expect-pin: { pin: SDA, value: 1 }\n");
    r.target.now = 7 * kMs;
    r.engine.console(7 * kMs, "go\r\n");
    EXPECT_TRUE(r.target.actions.empty());  // not from inside an observation
    EXPECT_LE(r.engine.next_deadline_ns(), 7 * kMs);
    r.run_to(60 * kS);
    const std::vector<std::string> want{"sda-stuck-low@7000000", "time 2100@7000000", "bus-release@5007000000"};
    EXPECT_EQ(r.target.actions, want);
    EXPECT_TRUE(r.engine.result().passed);
}

TEST(ScenarioEngine, ExpectPinFailsAtOnce) {
    Fixture r("steps:\n  - expect-pin: { pin: INT, value: 0 }\n");
    ASSERT_TRUE(r.engine.finished());
    EXPECT_EQ(r.engine.result().line,
              "scenario \"t.yaml\" failed: step 1 (expect-pin INT=0, line 2) at 0.000000 ms: expected INT at 0; "
              "INT is 1");
}

TEST(ScenarioEngine, ProgramEndingFirstFails) {
    Fixture r("steps:\n  - wait-serial: Alarm\n");
    r.engine.program_ended(1500 * kMs, "status 1");
    EXPECT_FALSE(r.engine.result().passed);
    EXPECT_NE(r.engine.result().line.find("at 1500.000000 ms: the program ended (status 1) before this step"),
              std::string::npos);
    // Once finished, nothing changes it.
    r.engine.console(2 * kS, "Alarm\r\n");
    EXPECT_FALSE(r.engine.result().passed);
    EXPECT_EQ(r.engine.next_deadline_ns(), kNever);
}

}  // namespace
