// Reading captures back for tests: the VCD file as wires and their changes
// (checked for the format the simulators promise), sigrok-cli's I2C and UART
// decodes of it, and the text trace of the same run.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace vcdcheck {

struct Change {
    std::int64_t t;
    char level;  // '0', '1', 'z' or 'x'
    friend bool operator==(const Change&, const Change&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Change& c) {
        return out << "{" << c.t << ", '" << c.level << "'}";
    }
};

struct Vcd {
    std::string timescale;  // "1ns"
    std::string scope;
    std::vector<std::string> names;                    // in declaration order
    std::map<std::string, std::vector<Change>> wires;  // the #0 level first
    std::int64_t end_ns = 0;                           // the last timestamp
};

// Parses the file; fails the calling test (ADD_FAILURE) on anything that is
// not a well-formed capture: no $timescale, timestamps out of order, a value
// for an undeclared wire, a $comment among the value changes.
Vcd read_vcd(const std::string& path);

// Instants at which the wire goes to `level`.
std::vector<std::int64_t> edges_to(const Vcd& vcd, const std::string& wire, char level);
// Instants after `after_ns` at which the wire rises from 0 to 1 (not from z or x).
std::vector<std::int64_t> rises_from_low_after(const Vcd& vcd, const std::string& wire, std::int64_t after_ns);
// The wire's level at t (after the changes at t).
char level_at(const Vcd& vcd, const std::string& wire, std::int64_t t);

// One transfer as sigrok's I2C decoder saw it, in the trace's notation
// ("A2+ 01+ Sr A3+ E0-"), with the START and STOP sample times in ns.
struct Decoded {
    std::int64_t start_ns;
    std::int64_t stop_ns;
    std::string text;
};
// sigrok-cli -I vcd:downsample=100 (100 ns samples) with the i2c decoder on
// SCL/SDA: the transfers that ended with a STOP. A capture that ends inside a
// transfer fails the test unless `open_at_end` allows it.
std::vector<Decoded> sigrok_i2c(const std::string& vcd_path, bool open_at_end = false);
// sigrok-cli with the uart decoder at 115200 8N1 on `channel` as RX: the bytes.
std::string sigrok_uart(const std::string& vcd_path, const std::string& channel);

// Lines "T KIND REST" of a text trace.
struct TraceLine {
    std::int64_t t_ns;
    std::string rest;
};
std::vector<TraceLine> trace_lines(const std::string& trace_text, const std::string& kind);

}  // namespace vcdcheck
