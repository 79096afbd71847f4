#include "recording_bus.hpp"

#include <unistd.h>

#include <iomanip>
#include <stdexcept>

#include "PCF8563.h"

namespace drivertest {
namespace {
RecordingBus* g_active = nullptr;
int g_report_fd = -1;

void report(Access::Kind kind, std::uint8_t reg, std::uint8_t value) {
    const char record[3] = {static_cast<char>(kind), static_cast<char>(reg), static_cast<char>(value)};
    if (g_report_fd >= 0) (void)!::write(g_report_fd, record, sizeof record);
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const Access& a) {
    const auto flags = os.flags();
    os << static_cast<char>(a.kind) << " 0x" << std::hex << std::uppercase << std::setw(2) << std::setfill('0')
       << a.where << "=0x" << std::setw(2) << a.value;
    os.flags(flags);
    return os;
}

RecordingBus::RecordingBus(RegisterFile& file) : file_(file) {
    if (g_active) throw std::logic_error("one RecordingBus at a time");
    g_active = this;
}
RecordingBus::~RecordingBus() { g_active = nullptr; }
RecordingBus* RecordingBus::active() { return g_active; }

std::uint8_t RecordingBus::read(std::uint8_t reg) {
    const std::uint8_t value = file_.read(reg);
    log.push_back(R(reg, value));
    if (after_read) after_read(reg, value);
    return value;
}

void RecordingBus::write(std::uint8_t reg, std::uint8_t value) {
    log.push_back(W(reg, value));
    file_.write(reg, value);
}

void report_accesses_to(int fd) { g_report_fd = fd; }

}  // namespace drivertest

// The bus primitives the driver links against. Without a RecordingBus an
// access is still reported (in forked children) and reads answer 0.
std::uint8_t PCF8563_IIC_Read(std::uint8_t reg) {
    auto* bus = drivertest::RecordingBus::active();
    const std::uint8_t value = bus ? bus->read(reg) : 0;
    drivertest::report(drivertest::Access::Kind::Read, reg, value);
    return value;
}

void PCF8563_IIC_Write(std::uint8_t reg, std::uint8_t data) {
    drivertest::report(drivertest::Access::Kind::Write, reg, data);
    if (auto* bus = drivertest::RecordingBus::active()) bus->write(reg, data);
}
