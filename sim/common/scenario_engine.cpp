#include "scenario_engine.hpp"

#include <algorithm>
#include <utility>

namespace veskel::scenario {

namespace {

constexpr std::size_t kLongestLine = 4096;  // a console that never ends a line keeps its tail

std::string show_duration(std::int64_t ns) {
    if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
    if (ns % 1'000'000 == 0) return std::to_string(ns / 1'000'000) + "ms";
    if (ns % 1'000 == 0) return std::to_string(ns / 1'000) + "us";
    return std::to_string(ns) + "ns";
}

std::string show_level(int level) { return level < 0 ? "floating" : std::to_string(level); }

bool is_action(Step::Kind k) { return k == Step::Kind::Inject || k == Step::Kind::SetChipTime; }

bool is_serial(Step::Kind k) { return k == Step::Kind::WaitSerial || k == Step::Kind::ExpectSerialNot; }

}  // namespace

Engine::Engine(Scenario scenario, Target& target, std::int64_t start_ns)
    : scenario_(std::move(scenario)), target_(target) {
    budget_end_ns_ = start_ns + std::min(scenario_.budget_ns, kNever - start_ns);
    activate(start_ns);
}

std::string Engine::describe_step() const {
    const Step& s = step();
    return "step " + std::to_string(index_ + 1) + " (" + kind_name(s.kind) + " " + s.argument + ", line " +
           std::to_string(s.line) + ")";
}

std::string Engine::last_seen() const {
    const Step& s = step();
    switch (s.kind) {
    case Step::Kind::WaitI2c: return last_i2c_.empty() ? "no transfer seen" : "last transfer \"" + last_i2c_ + "\"";
    case Step::Kind::WaitPin:
    case Step::Kind::ExpectPin:
        return s.pin + " is " + show_level(last_level_ == -2 ? target_.pin_level(s.pin) : last_level_);
    default:
        if (!line_.empty()) return "console line so far \"" + line_ + "\"";
        return last_line_.empty() ? "no console line seen" : "last console line \"" + last_line_ + "\"";
    }
}

void Engine::fail(std::int64_t t_ns, const std::string& why) {
    result_.finished = true;
    result_.passed = false;
    result_.t_ns = t_ns;
    result_.step = static_cast<int>(index_) + 1;
    result_.line = "scenario \"" + scenario_.name + "\" failed: " + describe_step() + " at " + Trace::format_ms(t_ns) +
                   " ms: " + why + "; " + last_seen();
}

void Engine::complete(std::int64_t t_ns) {
    t_ns = std::max(t_ns, step_start_ns_);
    ++index_;
    if (index_ < scenario_.steps.size()) {
        activate(t_ns);
        return;
    }
    result_.finished = true;
    result_.passed = true;
    result_.t_ns = t_ns;
    result_.line = "scenario \"" + scenario_.name + "\" passed: " + std::to_string(scenario_.steps.size()) +
                   " steps at " + Trace::format_ms(t_ns) + " ms";
}

void Engine::activate(std::int64_t t_ns) {
    step_start_ns_ = t_ns;
    line_from_ = line_.size();
    last_level_ = -2;
    const Step& s = step();
    if (t_ns >= budget_end_ns_) {
        fail(budget_end_ns_, "the file's " + show_duration(scenario_.budget_ns) + " budget ran out");
        return;
    }
    if (s.kind == Step::Kind::WaitPin) {
        check_pin(t_ns, target_.pin_level(s.pin));
    } else if (s.kind == Step::Kind::ExpectPin) {
        last_level_ = target_.pin_level(s.pin);
        if (last_level_ == s.value)
            complete(t_ns);
        else
            fail(t_ns, "expected " + s.pin + " at " + std::to_string(s.value));
    }
}

std::int64_t Engine::step_deadline_ns() const {
    const Step& s = step();
    if (is_action(s.kind)) return step_start_ns_;
    if (s.kind == Step::Kind::Delay || s.kind == Step::Kind::ExpectSerialNot)
        return std::min(step_start_ns_ + s.duration_ns, budget_end_ns_);
    if (s.timeout_ns)
        return std::min(step_start_ns_ + std::min(*s.timeout_ns, kNever - step_start_ns_), budget_end_ns_);
    return budget_end_ns_;
}

std::int64_t Engine::next_deadline_ns() const {
    if (finished()) return kNever;
    const Step& s = step();
    std::int64_t t = step_deadline_ns();
    if (s.kind == Step::Kind::WaitPin) t = std::min(t, target_.next_pin_change_ns(s.pin));
    return t;
}

void Engine::advance(std::int64_t now_ns) {
    while (!finished()) {
        const Step& s = step();
        const std::size_t at = index_;
        if (is_action(s.kind)) {
            if (s.kind == Step::Kind::Inject)
                target_.inject(s.fault);
            else
                target_.set_chip_time(s.time);
            complete(now_ns);
            continue;
        }
        if (s.kind == Step::Kind::WaitPin) {
            check_pin(std::min(now_ns, step_deadline_ns()), target_.pin_level(s.pin));
            if (finished() || index_ != at) continue;
        }
        const std::int64_t deadline = step_deadline_ns();
        if (now_ns < deadline) return;
        const bool ends_in_budget = step_start_ns_ + s.duration_ns <= budget_end_ns_;
        if ((s.kind == Step::Kind::Delay || s.kind == Step::Kind::ExpectSerialNot) && ends_in_budget) {
            complete(deadline);
            continue;
        }
        if (deadline == budget_end_ns_)
            fail(deadline, "the file's " + show_duration(scenario_.budget_ns) + " budget ran out");
        else
            fail(deadline, "not seen within its " + show_duration(*s.timeout_ns) + " timeout");
    }
}

bool Engine::serial_match(std::string_view view, bool whole_line) const {
    const Step& s = step();
    if (s.regex) return whole_line && std::regex_search(view.begin(), view.end(), *s.regex);
    return view.find(s.text) != std::string_view::npos;
}

void Engine::console(std::int64_t t_ns, std::string_view bytes) {
    for (const char c : bytes) {
        if (c != '\n') {
            line_ += c;
            if (line_.size() > kLongestLine) {
                const std::size_t cut = kLongestLine / 2;
                line_.erase(0, cut);
                line_from_ = line_from_ > cut ? line_from_ - cut : 0;
            }
            if (finished() || !is_serial(step().kind) || step().regex) continue;
            // Only the end of the line can hold a new match.
            const std::size_t width = step().text.size();
            const std::size_t from = std::max(line_from_, line_.size() > width ? line_.size() - width : 0);
            if (!serial_match(std::string_view(line_).substr(from), false)) continue;
            if (step().kind == Step::Kind::WaitSerial)
                complete(t_ns);
            else
                fail(t_ns, "the console showed " + step().argument);
            continue;
        }
        std::string whole = std::move(line_);
        line_.clear();
        if (!whole.empty() && whole.back() == '\r') whole.pop_back();
        const std::size_t from = std::min(line_from_, whole.size());
        line_from_ = 0;
        last_line_ = whole;
        tail_.push_back(whole);
        if (tail_.size() > kKeptLines) tail_.pop_front();
        if (finished() || !is_serial(step().kind) || !step().regex) continue;
        if (!serial_match(std::string_view(whole).substr(from), true)) continue;
        if (step().kind == Step::Kind::WaitSerial)
            complete(t_ns);
        else
            fail(t_ns, "the console showed a line matching " + step().argument);
    }
}

void Engine::traced(std::int64_t t_ns, std::string_view kind, std::string_view rest) {
    if (kind == "I2C") {
        last_i2c_ = rest;
        if (!finished() && step().kind == Step::Kind::WaitI2c &&
            std::regex_search(rest.begin(), rest.end(), *step().regex))
            complete(t_ns);
    } else if (kind == "INT") {
        pin_changed(t_ns, "INT", rest == "1" ? 1 : 0);
    }
}

void Engine::pin_changed(std::int64_t t_ns, std::string_view pin, int level) {
    if (!finished() && step().kind == Step::Kind::WaitPin && step().pin == pin) check_pin(t_ns, level);
}

void Engine::poll(std::int64_t t_ns) {
    if (!finished() && step().kind == Step::Kind::WaitPin) check_pin(t_ns, target_.pin_level(step().pin));
}

void Engine::check_pin(std::int64_t t_ns, int level) {
    last_level_ = level;
    if (level == step().value) complete(t_ns);
}

void Engine::program_ended(std::int64_t t_ns, const std::string& how) {
    if (!finished()) fail(t_ns, "the program ended (" + how + ") before this step was done");
}

}  // namespace veskel::scenario
