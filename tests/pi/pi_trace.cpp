#include "pi_trace.hpp"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace pitest {

const std::string kStartUpShapes =
    // init: control registers, timer off, alarm off
    "W00 W01 R01 W01 R0E W0E R01 W01 R09 W09 R0A W0A W0B W0C "
    // time 23:59:58, alarm 0:00, date 28.9.2021, timer 1 Hz x 10, CLKOUT 1 Hz
    "W04 W03 W02 W09 W0A W05 R07 W07 R07 W07 W08 W0F R0E W0E R0D W0D "
    // alarm, timer and clock output on
    "R01 W01 R09 W09 R0A W0A W0B W0C R01 W01 R0E W0E R0D W0D";
const std::string kQuietPassShapes = "R02 R03 R04 R05 R07 R08 R07";
const std::string kHandlerShapes = "R01 W01 R09 W09 R0A W0A W0B W0C R01 W01 R0E W0E R0D W0D";

std::vector<TraceLine> parse_trace(const std::string& text) {
    std::vector<TraceLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        TraceLine t;
        if (!(fields >> t.t_ms >> t.kind)) throw std::runtime_error("bad trace line: " + line);
        std::getline(fields >> std::ws, t.rest);
        lines.push_back(t);
    }
    return lines;
}

namespace {

bool byte_token(const std::string& token, std::uint8_t& value, bool& ack) {
    unsigned v = 0;
    char mark = 0;
    if (token.size() != 3 || std::sscanf(token.c_str(), "%2x%c", &v, &mark) != 2) return false;
    if (mark != '+' && mark != '-') return false;
    value = static_cast<std::uint8_t>(v);
    ack = mark == '+';
    return true;
}

}  // namespace

std::optional<Access> decode_access(const TraceLine& line) {
    if (line.kind != "I2C") return std::nullopt;
    std::istringstream in(line.rest);
    std::vector<std::string> tokens;
    for (std::string token; in >> token;) tokens.push_back(token);
    std::uint8_t address = 0;
    std::uint8_t reg = 0;
    std::uint8_t value = 0;
    bool ack_address = false;
    bool ack_reg = false;
    bool ack_value = false;
    Access a;
    a.t_ms = line.t_ms;
    if (tokens.size() == 3 && byte_token(tokens[0], address, ack_address) && byte_token(tokens[1], reg, ack_reg) &&
        byte_token(tokens[2], value, ack_value) && address == 0xA2 && ack_address && ack_reg && ack_value) {
        a.write = true;
    } else if (tokens.size() == 5 && byte_token(tokens[0], address, ack_address) && address == 0xA2 && ack_address &&
               byte_token(tokens[1], reg, ack_reg) && ack_reg && tokens[2] == "Sr" &&
               byte_token(tokens[3], address, ack_address) && address == 0xA3 && ack_address &&
               byte_token(tokens[4], value, ack_value) && !ack_value) {
        a.write = false;
    } else {
        return std::nullopt;
    }
    a.reg = reg;
    a.value = value;
    return a;
}

std::string shapes(const std::vector<Access>& accesses) {
    std::string text;
    for (const Access& a : accesses) {
        char item[8];
        std::snprintf(item, sizeof item, "%c%02X", a.write ? 'W' : 'R', a.reg);
        if (!text.empty()) text += ' ';
        text += item;
    }
    return text;
}

std::vector<Access> accesses_of(const std::vector<TraceLine>& lines) {
    std::vector<Access> accesses;
    for (const TraceLine& line : lines) {
        if (line.kind != "I2C") continue;
        const auto a = decode_access(line);
        if (!a) throw std::runtime_error("not a register access: " + line.rest);
        accesses.push_back(*a);
    }
    return accesses;
}

}  // namespace pitest
