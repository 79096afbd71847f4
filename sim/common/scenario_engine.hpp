// Runs a scenario against a simulator, in its virtual time.
//
// The simulator tells the engine what it sees, each with its instant: console
// bytes, every trace line (I2C transfers, INT edges: the engine is the
// trace's observer) and pin changes it knows of; and it calls advance() at
// moments where the engine may act on it (inject a fault, set the chip's
// time), at the latest at next_deadline_ns(). A wait that is met takes the
// next step at that instant; actions wait for the next advance(). Once
// finished() the simulator ends its run through its own stop path and calls
// nothing more but result().
//
// Steps: wait-serial (a console line containing the text, or one the regex
// finds a match in; text is looked for as it arrives, a regex in whole
// lines, each without its CR LF), expect-serial-not (none for the duration),
// wait-i2c (a transfer as the trace writes it, "A2+ 02+ Sr A3+ 58-"),
// wait-pin (the pin at the value: at once if it is already), expect-pin
// (the pin at the value now), delay, inject, set-chip-time. Console text
// counts from the step's start on. A wait gives up at its own timeout after
// its start, and every step at the end of the file's budget.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "scenario_file.hpp"
#include "trace.hpp"

namespace veskel::scenario {

// The simulator as the engine acts on it.
class Target {
public:
    virtual ~Target() = default;
    // 0 or 1; -1 while nothing drives the pin (floating) or its level is not known.
    virtual int pin_level(const std::string& pin) = 0;
    // When a pin whose changes nobody reports (CLKOUT) changes next; kNever if never or if they are reported.
    virtual std::int64_t next_pin_change_ns(const std::string& pin) {
        (void)pin;
        return kNever;
    }
    virtual void inject(Fault fault) = 0;
    virtual void set_chip_time(const ChipTime& time) = 0;
};

struct Result {
    bool finished = false;
    bool passed = false;
    std::int64_t t_ns = 0;  // when it passed or failed
    int step = 0;           // the step that failed, from 1 (0 when it passed)
    std::string line;       // one line for people and for a JUnit failure message
};

class Engine final : public TraceObserver {
public:
    // The scenario starts at start_ns; the target must outlive the engine.
    Engine(Scenario scenario, Target& target, std::int64_t start_ns = 0);

    void console(std::int64_t t_ns, std::string_view bytes);
    void traced(std::int64_t t_ns, std::string_view kind, std::string_view rest) override;
    void pin_changed(std::int64_t t_ns, std::string_view pin, int level);
    // Levels may have changed (a register write): a waiting wait-pin looks again.
    void poll(std::int64_t t_ns);
    // Every due action and deadline up to now.
    void advance(std::int64_t now_ns);
    // The latest instant for the next advance(); kNever once finished.
    std::int64_t next_deadline_ns() const;
    // The simulated program ended (or can run no more) at t before the last step.
    void program_ended(std::int64_t t_ns, const std::string& how);

    bool finished() const { return result_.finished; }
    const Result& result() const { return result_; }
    const Scenario& scenario() const { return scenario_; }
    // The last console lines (at most kKeptLines), for a report.
    const std::deque<std::string>& console_tail() const { return tail_; }
    static constexpr std::size_t kKeptLines = 50;

private:
    const Step& step() const { return scenario_.steps[index_]; }
    void activate(std::int64_t t_ns);
    void complete(std::int64_t t_ns);
    void fail(std::int64_t t_ns, const std::string& why);
    std::int64_t step_deadline_ns() const;
    bool serial_match(std::string_view view, bool whole_line) const;
    void check_pin(std::int64_t t_ns, int level);
    std::string last_seen() const;
    std::string describe_step() const;

    Scenario scenario_;
    Target& target_;
    std::size_t index_ = 0;
    std::int64_t step_start_ns_ = 0;
    std::int64_t budget_end_ns_ = 0;
    std::string line_;           // the console line being received
    std::size_t line_from_ = 0;  // where the current step's view of it begins
    std::string last_line_;      // the last complete console line
    std::string last_i2c_;       // the last transfer
    int last_level_ = -2;        // the waited pin as last looked at (-2: not yet)
    std::deque<std::string> tail_;
    Result result_;
};

}  // namespace veskel::scenario
