// A scenario: what to wait for, expect and do to a simulated board or Pi, in
// virtual time. Files are YAML (keys as Wokwi's scenario files name them):
//
//   name: alarm at midnight
//   version: 1
//   timeout: 30s                     # the whole file's budget of simulated time
//   steps:
//     - wait-serial: "Alarm !!!"     # or { text: ..., timeout: 2s }, { regex: ..., timeout: ... }
//     - wait-i2c: "A2\\+ 01\\+ .*"   # a regex over one transfer as the trace writes it
//     - wait-pin: { pin: INT, value: 0, timeout: 11s }
//     - expect-pin: { pin: INT, value: 1 }
//     - expect-serial-not: { text: "Timer", for: 3s }
//     - delay: 500ms
//     - inject: chip-absent
//     - set-chip-time: "2024-02-28 23:59:55"
//
// Loading checks everything before anything runs: a file that does not load
// gives one message naming the file and the line.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veskel::scenario {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kDefaultBudgetNs = 60'000'000'000;  // a file without `timeout`

enum class Fault { ChipAbsent, ChipPresent, SdaStuckLow, SclStuckLow, BusRelease, ChipPowerCycle };

// A calendar time for the chip's registers (year 1900..2199: the chip keeps
// two digits and the century bit, which flips at 99 -> 00).
struct ChipTime {
    int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

struct Step {
    enum class Kind { WaitSerial, ExpectSerialNot, WaitI2c, WaitPin, ExpectPin, Delay, Inject, SetChipTime };
    Kind kind = Kind::Delay;
    int line = 0;          // in the file, from 1
    std::string argument;  // as messages show it: "Alarm", /0:0:.*/, INT=0, 500ms, chip-absent
    std::string text;      // wait-serial / expect-serial-not text; empty when `regex` is used
    std::optional<std::regex> regex;
    std::optional<std::int64_t> timeout_ns;  // a wait's own; else the file's budget
    std::int64_t duration_ns = 0;            // delay, expect-serial-not's `for`
    std::string pin;                         // the target's own name for it
    int value = 0;
    Fault fault = Fault::ChipAbsent;
    ChipTime time;
};

struct Scenario {
    std::string file;
    std::string name;
    std::int64_t budget_ns = kDefaultBudgetNs;
    std::vector<Step> steps;
};

// "FILE:LINE: what" (LINE left out where the file could not be read at all).
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The pin names a target knows: the name it goes by there (an alias such as
// GPIO4 for INT gives INT), or nothing for a name it does not know.
using PinNames = std::function<std::optional<std::string>(std::string_view name)>;

Scenario parse_scenario(const std::string& text, const std::string& file, const PinNames& pins);
// Reads a regular file (at most 1 MiB) and parses it.
Scenario load_scenario(const std::string& path, const PinNames& pins);

// "500ms", "2s", "1.5s", "100us", "2min": a number with a unit. Throws
// std::invalid_argument.
std::int64_t parse_duration(std::string_view text);
// "2024-02-28 23:59:55". Throws std::invalid_argument.
ChipTime parse_chip_time(std::string_view text);
// Day of the week, 0 = Sunday (Gregorian calendar).
int weekday(int year, int month, int day);

const char* kind_name(Step::Kind kind);
const char* fault_name(Fault fault);

}  // namespace veskel::scenario
