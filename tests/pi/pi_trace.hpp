// The simulator's trace, read back as register accesses of the wiringPi bus:
// a register write is "A2+ RR+ VV+", a register read "A2+ RR+ Sr A3+ VV-".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pitest {

struct TraceLine {
    double t_ms = 0;
    std::string kind;  // I2C, INT, SIGINT, ...
    std::string rest;
};

std::vector<TraceLine> parse_trace(const std::string& text);

struct Access {
    double t_ms = 0;
    bool write = false;
    std::uint8_t reg = 0;
    std::uint8_t value = 0;
    bool operator==(const Access& o) const { return write == o.write && reg == o.reg; }  // shape only
};

// One I2C line decoded; nullopt for anything that is not a complete register access.
std::optional<Access> decode_access(const TraceLine& line);

// Shapes of register accesses, written as "W00 W01 R01 ...".
std::string shapes(const std::vector<Access>& accesses);

// What each piece of the program puts on the bus, by shape.
extern const std::string kStartUpShapes;    // the 44 accesses of the chip's programming
extern const std::string kQuietPassShapes;  // time and date: 7 reads
extern const std::string kHandlerShapes;    // alarm, timer and clock output off: 14 accesses

// Accesses of all I2C lines in order; a transfer that is not a register access throws.
std::vector<Access> accesses_of(const std::vector<TraceLine>& lines);

}  // namespace pitest
