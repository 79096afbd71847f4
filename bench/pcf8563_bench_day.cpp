// pcf8563-bench-day: what one simulated day of chip time costs.
//   1. a Get_Time-like read of 02h..08h (one I2C transfer) every 10 ms;
//   2. no accesses at all, with the alarm and the 4096 Hz timer running.
#include <chrono>
#include <cstdio>

#include "pcf8563_model.hpp"

using namespace pcf8563sim;

namespace {

constexpr std::int64_t kDayNs = 86'400 * kNsPerSecond;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void get_time(Chip& chip, std::uint8_t* out) {
    chip.i2c_start();
    chip.i2c_address(kAddrWrite);
    chip.i2c_write_byte(0x02);
    chip.i2c_start();
    chip.i2c_address(kAddrRead);
    for (int i = 0; i < 7; ++i) out[i] = chip.i2c_read_byte(i < 6);
    chip.i2c_stop();
}

void busy_chip(Chip& chip) {
    chip.write_register(0x09, 0x30);  // alarm every hour at minute 30
    chip.write_register(0x01, 0x03);
    chip.write_register(0x0F, 200);
    chip.write_register(0x0E, 0x80);
}

}  // namespace

int main() {
    ManualClock clock;
    Chip chip(clock);
    busy_chip(chip);
    std::uint8_t bytes[7] = {};
    unsigned checksum = 0;

    const std::int64_t accesses = kDayNs / (10 * kNsPerMs);
    auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < accesses; ++i) {
        clock.advance_ns(10 * kNsPerMs);
        get_time(chip, bytes);
        checksum += bytes[0];
    }
    const double with_accesses = seconds_since(start);
    std::printf("one day, Get_Time every 10 ms (%lld transfers): %.3f s, %.0f ns per transfer\n",
                static_cast<long long>(accesses), with_accesses, with_accesses * 1e9 / accesses);
    std::printf("  chip after the day: %02x %02x %02x %02x %02x %02x %02x\n", bytes[0], bytes[1], bytes[2], bytes[3],
                bytes[4], bytes[5], bytes[6]);

    constexpr int kDays = 1000;
    start = std::chrono::steady_clock::now();
    for (int d = 0; d < kDays; ++d) {
        clock.advance_ns(kDayNs);
        checksum += chip.peek(0x05);
        chip.write_register(0x01, 0x03);  // clear AF and TF
    }
    const double idle = seconds_since(start);
    std::printf("one day without accesses (mean of %d days): %.1f us\n", kDays, idle * 1e6 / kDays);
    return checksum == 0xFFFFFFFF;  // keeps the work observable
}
