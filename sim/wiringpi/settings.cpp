#include "settings.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace wiringpisim {

namespace {

// Largest millisecond count whose nanoseconds still fit in 64 bits, with room.
constexpr std::uint64_t kMaxCount = 1'000'000'000'000ULL;

[[noreturn]] void bad(const char* name, std::string_view value, const char* expected) {
    throw std::invalid_argument(std::string(name) + "=\"" + std::string(value) + "\": expected " + expected);
}

std::optional<std::string_view> lookup(const Environment& env, const char* name) {
    const char* value = env(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string_view(value);
}

// A number is never empty (as the emulator's options), and one above the
// largest is told apart from one that is not a number.
std::optional<std::uint64_t> count(const Environment& env, const char* name, std::uint64_t min, const char* expected) {
    const char* raw = env(name);
    if (raw == nullptr) return std::nullopt;
    const std::string_view text(raw);
    if (text.empty()) throw std::invalid_argument(std::string(name) + " is empty: expected " + expected);
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') bad(name, text, expected);
        value = std::min(value * 10 + static_cast<std::uint64_t>(c - '0'), kMaxCount + 1);  // no overflow
    }
    if (value > kMaxCount)
        throw std::invalid_argument(std::string(name) + "=\"" + std::string(text) + "\": too large (at most " +
                                    std::to_string(kMaxCount) + ")");
    if (value < min) bad(name, text, expected);
    return value;
}

bool flag(const Environment& env, const char* name) {
    const auto text = lookup(env, name);
    if (!text || *text == "0") return false;
    if (*text == "1") return true;
    bad(name, *text, "0 or 1");
}

std::string path(const Environment& env, const char* name) {
    const auto text = lookup(env, name);
    return text ? std::string(*text) : std::string();
}

}  // namespace

Settings parse_settings(const Environment& env) {
    Settings s;
    if (const auto clock = lookup(env, "VESKEL_SIM_CLOCK")) {
        if (*clock == "real")
            s.clock = ClockMode::Real;
        else if (*clock == "virtual")
            s.clock = ClockMode::Virtual;
        else
            bad("VESKEL_SIM_CLOCK", *clock, "real or virtual");
    }
    if (const auto ms = count(env, "VESKEL_SIM_STOP_MS", 0, "a number of milliseconds (0, 1, 2, ...)"))
        s.stop_ms = static_cast<std::int64_t>(*ms);
    s.sigint_at = count(env, "VESKEL_SIM_SIGINT_AT", 1, "a transfer number (1, 2, 3, ...)");
    s.trace_path = path(env, "VESKEL_SIM_TRACE");
    s.chip_path = path(env, "VESKEL_SIM_CHIP");
    s.no_chip = flag(env, "VESKEL_SIM_NO_CHIP");
    s.setup_fail = flag(env, "VESKEL_SIM_SETUP_FAIL");
    s.no_i2c = flag(env, "VESKEL_SIM_NO_I2C");
    if (const auto issue = lookup(env, "VESKEL_SIM_ISSUE_FILE")) s.issue_file = std::string(*issue);
    s.vcd_path = path(env, "VESKEL_SIM_VCD");
    if (const auto clkout = lookup(env, "VESKEL_SIM_VCD_CLKOUT")) {
        if (*clkout == "0")
            s.vcd_clkout = veskel::vcd::ClkoutMode::Off;
        else if (*clkout == "1")
            s.vcd_clkout = veskel::vcd::ClkoutMode::Limited;
        else if (*clkout == "all")
            s.vcd_clkout = veskel::vcd::ClkoutMode::All;
        else
            bad("VESKEL_SIM_VCD_CLKOUT", *clkout, "0, 1 or all");
    }
    s.scenario_path = path(env, "VESKEL_SIM_SCENARIO");
    s.junit_path = path(env, "VESKEL_SIM_JUNIT");
    if (!s.junit_path.empty() && s.scenario_path.empty())
        bad("VESKEL_SIM_JUNIT", s.junit_path, "VESKEL_SIM_SCENARIO beside it");
    // A scenario runs in virtual time.
    if (!s.scenario_path.empty()) {
        if (lookup(env, "VESKEL_SIM_CLOCK") && s.clock == ClockMode::Real)
            bad("VESKEL_SIM_CLOCK", "real", "virtual (or nothing) with VESKEL_SIM_SCENARIO");
        s.clock = ClockMode::Virtual;
    }
    return s;
}

Settings read_settings() {
    try {
        return parse_settings([](const char* name) { return std::getenv(name); });
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "simulated wiringPi: %s\n", e.what());
        std::exit(2);  // exit(), so that the program's console is written out
    }
}

}  // namespace wiringpisim
