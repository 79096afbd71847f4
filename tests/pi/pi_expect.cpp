#include "pi_expect.hpp"

#include <sstream>
#include <stdexcept>

#include "PCF8563_regs.h"
#include "clock.hpp"
#include "pcf8563_model.hpp"

namespace pitest {

std::array<std::uint8_t, 16> chip_registers(const std::string& chip_path) {
    pcf8563sim::ManualClock clock;
    pcf8563sim::Chip chip(clock);
    chip.load(chip_path, false);
    std::array<std::uint8_t, 16> regs{};
    const auto all = chip.peek_all();
    for (std::size_t i = 0; i < regs.size(); ++i) regs[i] = all[i];
    return regs;
}

std::string chip_functions_off(const std::array<std::uint8_t, 16>& r) {
    using namespace pcf8563;
    constexpr std::uint8_t kStop = 0x20;  // control/status 1
    std::ostringstream wrong;
    if (r[REG_CONTROL_STATUS_2] & AIE) wrong << "AIE set; ";
    if (r[REG_CONTROL_STATUS_2] & TIE) wrong << "TIE set; ";
    if (!(r[REG_MINUTE_ALARM] & AE)) wrong << "AE clear in 0x09; ";
    if (!(r[REG_HOUR_ALARM] & AE)) wrong << "AE clear in 0x0A; ";
    if (r[REG_TIMER_CONTROL] & TE) wrong << "TE set; ";
    if (r[REG_CLKOUT_CONTROL] & FE) wrong << "FE set; ";
    if (r[REG_CONTROL_STATUS_1] & kStop) wrong << "clock stopped; ";
    return wrong.str();
}

namespace {

constexpr std::size_t kClockReads = 7;

bool reads_seconds(const Access& a) { return !a.write && a.reg == pcf8563::REG_SECONDS; }
bool shows_59(const Access& a) { return (a.value & pcf8563::MASK_SECONDS) == 0x59; }

}  // namespace

bool continues(const std::vector<Access>& pass) {
    if (pass.empty() || !shows_59(pass[0])) return false;
    if (pass.size() == kClockReads) return true;
    return pass.size() == kClockReads + 1 && reads_seconds(pass[kClockReads]) && !shows_59(pass[kClockReads]);
}

std::string clock_read_shapes(const std::vector<Access>& pass) {
    if (pass.empty() || !shows_59(pass[0])) return kQuietPassShapes;
    if (pass.size() > kClockReads && shows_59(pass[kClockReads])) return kQuietPassShapes + " R02";
    return kQuietPassShapes + " R02 " + kQuietPassShapes;
}

std::size_t clock_reads(const std::vector<Access>& pass) { return (clock_read_shapes(pass).size() + 1) / 4; }

std::size_t shown_reads(const std::vector<Access>& pass) {
    return clock_reads(pass) > kClockReads + 1 ? kClockReads + 1 : 0;
}

TraceParts split_run(const std::string& trace) {
    TraceParts parts;
    parts.lines = parse_trace(trace);
    bool after_sigint = false;
    std::vector<Access> before;
    for (const TraceLine& line : parts.lines) {
        if (line.kind == "SIGINT") {
            ++parts.sigints;
            after_sigint = true;
            continue;
        }
        if (line.kind != "I2C") continue;
        const auto a = decode_access(line);
        if (!a) throw std::runtime_error("not a register access: " + line.rest);
        (after_sigint ? parts.handler : before).push_back(*a);
    }
    if (!after_sigint) throw std::runtime_error("trace without SIGINT");
    if (before.size() < 44) throw std::runtime_error("trace with fewer than 44 accesses before SIGINT");
    parts.start_up.assign(before.begin(), before.begin() + 44);
    for (std::size_t i = 44; i < before.size(); ++i) {
        if (reads_seconds(before[i]) && (parts.passes.empty() || !continues(parts.passes.back())))
            parts.passes.emplace_back();
        if (parts.passes.empty()) throw std::runtime_error("loop does not start with a read of 0x02");
        parts.passes.back().push_back(before[i]);
    }
    return parts;
}

bool int_high_at(const std::vector<TraceLine>& lines, double t_ms) {
    bool high = true;
    for (const TraceLine& line : lines) {
        if (line.t_ms > t_ms) break;
        if (line.kind == "INT") high = line.rest == "1";
    }
    return high;
}

}  // namespace pitest
