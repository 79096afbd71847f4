// Shared fixture of the chip model tests: a chip on a manual clock and a few
// helpers that talk to it the way a host would.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "pcf8563_model.hpp"

namespace pcf8563sim::test {

// Calendar fields as the registers hold them (BCD, weekday binary).
struct Bcd {
    std::uint8_t sec, min, hour, day, weekday, month, year;
};

// Time from cycle 0 of the 32.768 kHz crystal (the chip's creation on a
// manual clock at 0) to the start of cycle c.
inline std::int64_t cycles_ns(std::int64_t c) { return (c * kNsPerSecond + 32767) / 32768; }

class ChipTest : public ::testing::Test {
protected:
    ManualClock clock;
    Chip chip{clock};

    void run_s(double s) { clock.advance_ns(static_cast<std::int64_t>(s * 1e9)); }
    void run_ns(std::int64_t ns) { clock.advance_ns(ns); }

    // Set time and date in one write transfer, the way a driver does.
    void set_time(const Bcd& t, bool century = false) {
        const std::array<std::uint8_t, 7> bytes = {
            t.sec, t.min, t.hour, t.day, t.weekday, static_cast<std::uint8_t>(t.month | (century ? 0x80 : 0x00)),
            t.year};
        write_burst(0x02, bytes.data(), bytes.size());
    }

    void write_burst(std::uint8_t reg, const std::uint8_t* data, std::size_t n) {
        chip.i2c_start();
        ASSERT_TRUE(chip.i2c_address(kAddrWrite));
        ASSERT_TRUE(chip.i2c_write_byte(reg));
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(chip.i2c_write_byte(data[i]));
        chip.i2c_stop();
    }

    // Read 02h..08h in one transfer, masked to the value fields.
    Bcd get_time(bool* century = nullptr) {
        chip.i2c_start();
        EXPECT_TRUE(chip.i2c_address(kAddrWrite));
        EXPECT_TRUE(chip.i2c_write_byte(0x02));
        chip.i2c_start();
        EXPECT_TRUE(chip.i2c_address(kAddrRead));
        std::array<std::uint8_t, 7> b{};
        for (int i = 0; i < 7; ++i) b[i] = chip.i2c_read_byte(i < 6);
        chip.i2c_stop();
        if (century) *century = (b[5] & 0x80) != 0;
        return {static_cast<std::uint8_t>(b[0] & 0x7F),
                static_cast<std::uint8_t>(b[1] & 0x7F),
                static_cast<std::uint8_t>(b[2] & 0x3F),
                static_cast<std::uint8_t>(b[3] & 0x3F),
                static_cast<std::uint8_t>(b[4] & 0x07),
                static_cast<std::uint8_t>(b[5] & 0x1F),
                b[6]};
    }

    std::uint8_t control2() { return chip.peek(0x01) & 0x1F; }
};

inline bool operator==(const Bcd& a, const Bcd& b) {
    return a.sec == b.sec && a.min == b.min && a.hour == b.hour && a.day == b.day && a.weekday == b.weekday &&
           a.month == b.month && a.year == b.year;
}

inline std::ostream& operator<<(std::ostream& os, const Bcd& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "20%02x-%02x-%02x wd%x %02x:%02x:%02x", t.year, t.month, t.day, t.weekday, t.hour,
                  t.min, t.sec);
    return os << buf;
}

}  // namespace pcf8563sim::test
