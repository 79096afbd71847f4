#include "app/options.hpp"

#include <algorithm>
#include <string_view>

namespace board {
inline namespace app {

namespace {

using Action = ParseResult::Action;
// Stores the value; returns why it is refused, empty when taken.
using Apply = std::string (*)(Options&, std::string_view value);

struct OptionSpec {
    std::string_view name;
    const char* value_name;  // nullptr: a flag, which takes no value
    const char* help;
    Apply apply;
    Action action = Action::Run;  // --help and --version end the parse
};

// Decimal digits only (no sign, no blank, not empty) for a value in [min, max].
template <typename T>
std::string number(std::string_view name, std::string_view text, std::int64_t min, std::int64_t max, T& out) {
    std::int64_t n = 0;
    bool ok = !text.empty();
    for (const char c : text) {
        if (c < '0' || c > '9' || n > (max - (c - '0')) / 10) {
            ok = false;
            break;
        }
        n = n * 10 + (c - '0');
    }
    if (!ok || n < min)
        return std::string(name) + " wants a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
               ", not '" + std::string(text) + "'";
    out = static_cast<T>(n);
    return {};
}

// A time in units of `unit` ns, at least `min` units; its nanoseconds must fit.
std::string duration(std::string_view name, std::string_view text, std::int64_t unit, std::int64_t min,
                     std::int64_t& ns) {
    std::int64_t n = 0;
    std::string why = number(name, text, min, kNever / unit, n);
    if (why.empty()) ns = n * unit;
    return why;
}

const OptionSpec kOptions[] = {
    {"--fast", nullptr, "run as fast as possible instead of at the pace of the wall clock",
     [](Options& o, std::string_view) { return o.fast = true, std::string(); }},
    {"--stop-ms", "N", "stop after N ms of emulated time",
     [](Options& o, std::string_view v) { return duration("--stop-ms", v, kNsPerMs, 0, o.stop_ns); }},
    {"--no-crystal", nullptr, "no 8 MHz crystal on the board: HSE never becomes ready",
     [](Options& o, std::string_view) { return o.crystal = false, std::string(); }},
    {"--no-chip", nullptr, "no RTC module on I2C1: every address is not acknowledged",
     [](Options& o, std::string_view) { return o.chip = false, std::string(); }},
    {"--trace", "FILE", "append the I2C transfers, INT edges and faults to FILE",
     [](Options& o, std::string_view v) { return o.trace_file = v, std::string(); }},
    {"--chip", "FILE", "RTC state file: loaded if present, kept current, saved at exit",
     [](Options& o, std::string_view v) { return o.chip_file = v, std::string(); }},
    {"--scenario", "FILE", "run the scenario FILE (YAML; implies --fast); status 4 when it fails",
     [](Options& o, std::string_view v) { return o.scenario_file = v, o.fast = true, std::string(); }},
    {"--junit", "FILE", "with --scenario: write its result as a JUnit XML report to FILE",
     [](Options& o, std::string_view v) { return o.junit_file = v, std::string(); }},
    {"--vcd", "FILE", "write SCL, SDA, INT, CLKOUT and TX as a waveform (VCD) to FILE",
     [](Options& o, std::string_view v) { return o.vcd_file = v, std::string(); }},
    {"--itm", "FILE", "write what the firmware sends to ITM stimulus port 0 to FILE, as an SWO viewer shows it",
     [](Options& o, std::string_view v) { return o.itm_file = v, std::string(); }},
    {"--stats", nullptr, "a second line at stop: speed and time skipped in fixed points",
     [](Options& o, std::string_view) { return o.stats = true, std::string(); }},
    {"--slice-us", "N", "longest stretch of emulated time run at once, N >= 1 (testing)",
     [](Options& o, std::string_view v) { return duration("--slice-us", v, 1000, 1, o.slice_ns); }},
    {"--no-skip", nullptr, "execute busy waits instead of skipping them (measurements)",
     [](Options& o, std::string_view) { return o.skip_waits = false, std::string(); }},
    {"--baud", "N", "the console terminal's rate (8N1), 300 to 4500000, default 115200",
     [](Options& o, std::string_view v) { return number("--baud", v, 300, 4'500'000, o.terminal_baud); }},
    {"--strict", nullptr, "register set-ups the manual forbids and unmapped accesses are bus faults",
     [](Options& o, std::string_view) { return o.strict = true, std::string(); }},
    {"--i2c-stuck", nullptr, "a device on I2C1 holds SDA low: the bus stays busy",
     [](Options& o, std::string_view) { return o.i2c_stuck = true, std::string(); }},
    {"--i2c-dead", nullptr, "I2C1 reads 0 and ignores writes: every wait on it times out",
     [](Options& o, std::string_view) { return o.i2c_dead = true, std::string(); }},
    {"--no-tick-skip", nullptr, "--fast runs every SysTick of a wait for the tick count (comparisons)",
     [](Options& o, std::string_view) { return o.skip_ticks = false, std::string(); }},
    {"--tick-by-tick", nullptr, "--fast replays a wait's SysTicks one at a time, never in runs (comparisons)",
     [](Options& o, std::string_view) { return o.tick_runs = false, std::string(); }},
    {"--dump-ram", "FILE", "write the 20 KiB of SRAM to FILE at the stop",
     [](Options& o, std::string_view v) { return o.ram_file = v, std::string(); }},
    {"--gdb", "PORT", "GDB server on 127.0.0.1:PORT (0: a free port, printed); the core waits at the reset vector",
     [](Options& o, std::string_view v) { return o.gdb_wait = true, number("--gdb", v, 0, 65535, o.gdb_port); }},
    {"--gdb-wait", nullptr, "with --gdb: wait at the reset vector until GDB continues (the default)",
     [](Options& o, std::string_view) { return o.gdb_wait = true, std::string(); }},
    {"--gdb-nowait", "PORT", "the GDB server, but the firmware runs at once and GDB attaches later",
     [](Options& o, std::string_view v) {
         return o.gdb_wait = false, number("--gdb-nowait", v, 0, 65535, o.gdb_port);
     }},
    {"--console", "PLACE", "USART2's bytes to stdout (the default), a FILE, a new pty (path printed) or tcp:PORT",
     [](Options& o, std::string_view v) { return parse_console_place(std::string(v), o.console); }},
    {"--semihosting", nullptr, "BKPT 0xAB is a semihosting call (console, clocks, exit status), as QEMU's",
     [](Options& o, std::string_view) { return o.semihosting = true, std::string(); }},
    {"--svd", "FILE", "write the board as modelled as a CMSIS-SVD file to FILE and exit",
     [](Options& o, std::string_view v) { return o.svd_file = v, std::string(); }},
    {"--no-reverse", nullptr, "with --gdb: no snapshots as the run goes, no reverse execution (measurements)",
     [](Options& o, std::string_view) { return o.reverse = false, std::string(); }},
    {"--save-state", "FILE", "write the whole board (core, memory, models, RTC) to FILE at the stop",
     [](Options& o, std::string_view v) { return o.save_state_file = v, std::string(); }},
    {"--load-state", "FILE", "start from the board FILE holds (saved with --save-state for the same image)",
     [](Options& o, std::string_view v) { return o.load_state_file = v, std::string(); }},
    {"--version", nullptr, "print the version and exit", nullptr, Action::Version},
    {"--help", nullptr, "print this text and exit", nullptr, Action::Help},
};

const OptionSpec* find_option(std::string_view name) {
    if (name == "-h") name = "--help";
    for (const OptionSpec& spec : kOptions)
        if (spec.name == name) return &spec;
    return nullptr;
}

ParseResult refuse(std::string message) { return {Action::Refuse, std::move(message)}; }

}  // namespace

std::string usage_text() {
    std::string text = "usage: veskel-fw-emu [OPTION]... IMAGE.elf\n";
    std::size_t width = 0;
    for (const OptionSpec& spec : kOptions)
        width =
            std::max(width, spec.name.size() + (spec.value_name ? 1 + std::string_view(spec.value_name).size() : 0));
    for (const OptionSpec& spec : kOptions) {
        std::string left(spec.name);
        if (spec.value_name) left += std::string(" ") + spec.value_name;
        text += "  " + left + std::string(width + 2 - left.size(), ' ') + spec.help + "\n";
    }
    text += "Each option with a value may also be written --option=VALUE; -- ends the options.\n";
    return text;
}

std::string parse_console_place(const std::string& text, ConsolePlace& place) {
    place = ConsolePlace{};
    if (text == "stdout") return {};
    if (text == "pty") {
        place.kind = ConsolePlace::Kind::Pty;
        return {};
    }
    if (text.rfind("tcp:", 0) == 0) {
        const std::string digits = text.substr(4);
        unsigned long port = 0;
        bool ok = !digits.empty() && digits.size() <= 5;
        for (char c : digits) ok = ok && c >= '0' && c <= '9';
        if (ok) port = std::stoul(digits);
        if (!ok || port > 65535) return "--console tcp:PORT wants a port from 0 to 65535, not '" + digits + "'";
        place.kind = ConsolePlace::Kind::Tcp;
        place.port = static_cast<std::uint16_t>(port);
        return {};
    }
    place.kind = ConsolePlace::Kind::File;
    place.path = text;
    return {};
}

ParseResult parse_options(int argc, const char* const* argv, Options& o) {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options_ended && arg == "--") {
            options_ended = true;
            continue;
        }
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            if (!o.image.empty()) return refuse("one image only, not also '" + std::string(arg) + "'");
            if (arg.empty()) return refuse("the image's name is empty");
            o.image = arg;
            continue;
        }
        const std::size_t eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        const OptionSpec* spec = find_option(name);
        if (!spec) return refuse("unknown option " + std::string(name));
        if (!spec->value_name) {
            if (eq != std::string_view::npos) return refuse(std::string(name) + " takes no value");
            if (spec->action != Action::Run) return {spec->action, {}};
            spec->apply(o, {});
            continue;
        }
        std::string_view value;
        if (eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
        } else {
            if (i + 1 >= argc) return refuse(std::string(name) + " needs a value");
            value = argv[++i];
            // `--chip --fast`: the value was forgotten, not a file named --fast.
            if (value.substr(0, 2) == "--")
                return refuse(std::string(name) + " needs a value, not the option " + std::string(value) + " (write " +
                              std::string(name) + "=" + std::string(value) + " if that is meant)");
        }
        if (value.empty()) return refuse(std::string(name) + " needs a value, not an empty one");
        if (std::string why = spec->apply(o, value); !why.empty()) return refuse(why);
    }
    if (o.image.empty() && o.svd_file.empty()) return refuse("no image given");
    if (!o.chip && !o.chip_file.empty()) return refuse("--chip and --no-chip contradict each other");
    if (!o.junit_file.empty() && o.scenario_file.empty()) return refuse("--junit needs --scenario");
#ifndef VESKEL_SCENARIOS
    if (!o.scenario_file.empty()) return refuse("--scenario: this build has no scenario support (yaml-cpp)");
#endif
    return {};
}

}  // namespace app
}  // namespace board
