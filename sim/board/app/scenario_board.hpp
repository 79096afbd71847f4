// The emulated board as a scenario's target: pins as the trace and the VCD
// name them (INT, CLKOUT, SCL, SDA, TX) and every GPIO pin as PA0..PD15;
// faults through the board's own mechanisms (the module off the bus, a
// device holding SDA as --i2c-stuck does, SCL held the same way).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "board/board.hpp"
#include "board/chip_module.hpp"
#include "scenario_engine.hpp"
#include "scenario_run.hpp"
#include "trace.hpp"

namespace board {
inline namespace app {

class BoardScenarioTarget final : public veskel::scenario::Target {
public:
    // Watches the board's wire and TX line for the engine.
    BoardScenarioTarget(Board& board, ChipModule& chip);
    // `observed` runs after each thing the target tells the engine.
    void attach(veskel::scenario::Engine& engine, std::function<void()> observed) {
        engine_ = &engine;
        observed_ = std::move(observed);
    }

    static std::optional<std::string> pin_name(std::string_view name);

    int pin_level(const std::string& pin) override;
    std::int64_t next_pin_change_ns(const std::string& pin) override;
    void inject(veskel::scenario::Fault fault) override;
    void set_chip_time(const veskel::scenario::ChipTime& time) override;

private:
    int tx_level(std::int64_t t) const;

    Board& board_;
    ChipModule& chip_;
    veskel::scenario::Engine* engine_ = nullptr;
    std::function<void()> observed_;
    std::optional<UsartFrame> frame_;  // the last frame on TX
};

// --scenario as the run loop holds it: loaded before anything runs, then
// started on the board; between runs the loop calls turn(), and stops once
// it says the scenario is over.
class BoardScenario final : public veskel::TraceObserver {
public:
    // Throws veskel::scenario::ScenarioError or std::runtime_error (the report).
    BoardScenario(const std::string& file, const std::string& junit_file);
    // Watches the trace (which must exist, a file or not), the console, the
    // wire and register writes (for GPIO pins) from here on.
    void start(Board& board, ChipModule& chip, veskel::Trace& trace);
    void console(std::int64_t t, std::uint8_t byte) {
        const char c = static_cast<char>(byte);
        run_.engine().console(t, std::string_view(&c, 1));
        observed();
    }
    void traced(std::int64_t t, std::string_view kind, std::string_view rest) override {
        run_.engine().traced(t, kind, rest);
        run_.engine().poll(t);  // PC9 follows INT
        observed();
    }
    // Acts on what is due now and tells the board the next deadline; true
    // when the scenario is over.
    bool turn();
    // Something is due at or before now: the run must end to let turn() act.
    bool due(std::int64_t now) const { return run_started_ && deadline() <= now; }
    // The result line, the report; the scenario's status (0 or 4).
    int finish(std::int64_t now, const std::string& how, std::string& report_error) {
        return run_.finish(now, how, report_error);
    }

    // The next deadline, or the instant it finished: the run ends there.
    std::int64_t deadline() const;

private:
    // A wait met inside a run may leave an action due, or the scenario over.
    void observed() { board_->set_outside_event_ns(deadline()); }

    veskel::scenario::ScenarioRun run_;
    std::unique_ptr<BoardScenarioTarget> target_;
    Board* board_ = nullptr;
    bool run_started_ = false;
};

}  // namespace app
}  // namespace board
