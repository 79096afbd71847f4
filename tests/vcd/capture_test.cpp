// The capture's drawing of the buses: I2C transfers decode in sigrok as the
// trace writes them and keep the standard-mode timing, CLKOUT follows its
// policy, UART frames decode as their bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "capture.hpp"
#include "test_files.hpp"
#include "vcd_check.hpp"

namespace {

using veskel::vcd::Capture;
using veskel::vcd::ClkoutMode;
using veskel::vcd::ClkoutState;
using veskel::vcd::Level;

constexpr std::int64_t kPeriod = 10'000;  // 100 kHz
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000'000'000;

Capture::Config config(const std::string& path, ClkoutMode clkout = ClkoutMode::Limited) {
    return Capture::Config{path, "test", true, clkout, Level::High};
}

// The trace's notation back into a transfer.
veskel::WireTransfer parse(const std::string& text) {
    veskel::WireTransfer w;
    for (std::size_t at = 0; at < text.size(); at += 4) {
        if (text.compare(at, 2, "Sr") == 0) {
            w.repeated_start();
            --at;
            continue;
        }
        w.byte(static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)), text[at + 2] == '+');
    }
    return w;
}

std::int64_t bits_of(const veskel::WireTransfer& w) {
    std::int64_t bits = 2;  // START and STOP
    for (const auto& item : w.items()) bits += item.repeated_start ? 1 : 9;
    return bits;
}

// Register write, wiringPi's register read, the firmware's read in two, a
// two-byte read, nobody at the address, a read NACKed at once. The last two
// follow their predecessors without a pause.
const std::vector<std::string> kTransfers = {
    "A2+ 04+ 23+", "A2+ 02+ Sr A3+ 58-", "A2+ 02+", "A3+ 58-", "A2+ 02+ Sr A3+ 12+ 34-", "A4-", "A3+ FF-",
};

TEST(VcdCapture, I2cTransfersDecodeAsTheTraceWritesThem) {
    testsupport::TempDir dir;
    const std::string path = dir.file("i2c.vcd");
    std::vector<std::int64_t> begins, ends;
    {
        Capture c(config(path));
        std::int64_t t = 1 * kMs;
        for (std::size_t i = 0; i < kTransfers.size(); ++i) {
            const veskel::WireTransfer w = parse(kTransfers[i]);
            ASSERT_EQ(w.text(), kTransfers[i]);
            c.i2c_transfer(t, w, kPeriod);
            begins.push_back(t);
            t += bits_of(w) * kPeriod;
            ends.push_back(t);
            if (i < 4) t += 200'000;  // a pause; the last ones come back to back
            c.settle(t);
        }
        c.close(t + kMs);
    }
    const auto decoded = vcdcheck::sigrok_i2c(path);
    ASSERT_EQ(decoded.size(), kTransfers.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].text, kTransfers[i]);
        // SDA falls half a period after the START begins; SDA rises as the STOP ends.
        EXPECT_EQ(decoded[i].start_ns, begins[i] + kPeriod / 2) << kTransfers[i];
        EXPECT_EQ(decoded[i].stop_ns, ends[i]) << kTransfers[i];
    }
}

// The wire rules a standard-mode analyser checks, on a register read with a
// repeated START and a write right behind it.
TEST(VcdCapture, I2cTimingKeepsStandardModeRules) {
    testsupport::TempDir dir;
    const std::string path = dir.file("i2c.vcd");
    {
        Capture c(config(path));
        const veskel::WireTransfer read = parse("A2+ 02+ Sr A3+ 5A-");
        c.i2c_transfer(100'000, read, kPeriod);
        c.i2c_transfer(100'000 + bits_of(read) * kPeriod, parse("A2+ 0D+ 83+"), kPeriod);
        c.close(2 * kMs);
    }
    const vcdcheck::Vcd vcd = vcdcheck::read_vcd(path);
    const auto& scl = vcd.wires.at("SCL");
    const auto& sda = vcd.wires.at("SDA");
    // SCL: low at least 4.7 us, high at least 4.0 us (the idle high before the
    // first START and after the last STOP aside).
    for (std::size_t i = 2; i + 1 < scl.size(); ++i)
        EXPECT_GE(scl[i].t - scl[i - 1].t, scl[i - 1].level == '0' ? 4700 : 4000) << "SCL from " << scl[i - 1].t;
    const auto scl_before = [&](std::int64_t t) {
        return std::find_if(scl.rbegin(), scl.rend(), [&](const auto& e) { return e.t < t; })->t;
    };
    const auto scl_after = [&](std::int64_t t) {
        const auto it = std::find_if(scl.begin(), scl.end(), [&](const auto& e) { return e.t > t; });
        return it == scl.end() ? vcdcheck::Change{INT64_MAX, '?'} : *it;
    };
    int starts = 0, repeated = 0, stops = 0;
    bool bus_free = true;
    std::int64_t last_stop = -1'000'000;
    for (std::size_t i = 1; i < sda.size(); ++i) {
        const std::int64_t t = sda[i].t;
        ASSERT_NE(scl_before(t + 1), t) << "SDA and SCL change together at " << t;
        if (vcdcheck::level_at(vcd, "SCL", t) == '0') {
            // Data: set while SCL is low, 250 ns before it rises.
            EXPECT_GE(scl_after(t).t - t, 250) << "data set-up at " << t;
            continue;
        }
        // SDA moves while SCL is high only for a START (falls) or a STOP (rises).
        if (sda[i].level == '0') {
            EXPECT_EQ(scl_after(t).level, '0');
            if (bus_free) {
                ++starts;
                EXPECT_GE(t - last_stop, 4700) << "bus free before the START at " << t;
                EXPECT_GE(scl_after(t).t - t, 4000) << "START hold at " << t;
            } else {
                // A repeated START gets half the high time each side (see README).
                ++repeated;
                EXPECT_GE(t - scl_before(t), 2500) << "repeated START set-up at " << t;
                EXPECT_GE(scl_after(t).t - t, 2500) << "repeated START hold at " << t;
            }
            bus_free = false;
        } else {
            ++stops;
            EXPECT_GE(t - scl_before(t), 4000) << "STOP set-up at " << t;
            bus_free = true;
            last_stop = t;
        }
    }
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(repeated, 1);
    EXPECT_EQ(stops, 2);
    // Nine SCL pulses per byte: seven bytes.
    EXPECT_EQ(vcdcheck::edges_to(vcd, "SCL", '1').size(), 7u * 9 + 1 /* Sr */ + 2 /* STOPs */);
}

struct ClkoutCase {
    const char* name;
    ClkoutMode mode;
    ClkoutState state;
    bool again_at_2s;                  // the same state reported again later
    std::size_t min_edges, max_edges;  // CLKOUT changes in 3 s
    char level_at_end;
};

class VcdClkout : public ::testing::TestWithParam<ClkoutCase> {};

TEST_P(VcdClkout, FollowsThePolicy) {
    const ClkoutCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string path = dir.file("clk.vcd");
    {
        Capture cap(config(path, c.mode));
        cap.clkout(0, c.state);
        for (std::int64_t t = 0; t <= 3 * kS; t += 100 * kMs) {
            if (c.again_at_2s && t == 2 * kS) cap.clkout(t, c.state);
            cap.settle(t);
        }
        cap.close(3 * kS);
    }
    const vcdcheck::Vcd vcd = vcdcheck::read_vcd(path);
    const auto& clk = vcd.wires.at("CLKOUT");
    EXPECT_GE(clk.size(), c.min_edges);
    EXPECT_LE(clk.size(), c.max_edges);
    EXPECT_EQ(clk.back().level, c.level_at_end);
    if (c.state.hz == 1 && c.mode != ClkoutMode::Off) {
        const auto rising = vcdcheck::edges_to(vcd, "CLKOUT", '1');
        ASSERT_GE(rising.size(), 2u);
        for (std::size_t i = 1; i < rising.size(); ++i) EXPECT_EQ(rising[i] - rising[i - 1], kS);
        EXPECT_EQ(rising[0] % kS, 250 * kMs) << "phase kept";
    }
}

// 32768 Hz: 655 edges in the 10 ms window after the level at #0, then 'x'.
INSTANTIATE_TEST_SUITE_P(
    Cases, VcdClkout,
    ::testing::Values(ClkoutCase{"OneHertzEveryEdge", ClkoutMode::Limited, {true, 1, 250 * kMs}, true, 7, 7, '0'},
                      ClkoutCase{
                          "CrystalRateForTenMsThenX", ClkoutMode::Limited, {true, 32768, 0}, true, 650, 660, 'x'},
                      ClkoutCase{"CrystalRateAll", ClkoutMode::All, {true, 32768, 0}, false, 196'000, 197'000, '1'},
                      ClkoutCase{"NotRecorded", ClkoutMode::Off, {true, 1, 0}, false, 1, 1, 'x'},
                      ClkoutCase{"OffIsHighImpedance", ClkoutMode::Limited, {false, 0, 0}, false, 1, 1, 'z'},
                      ClkoutCase{"HeldDividerIsLow", ClkoutMode::Limited, {true, 0, 0}, false, 1, 1, '0'}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VcdCapture, UartFramesDecodeAsTheirBytes) {
    testsupport::TempDir dir;
    const std::string path = dir.file("tx.vcd");
    const std::string bytes = std::string("Hi\r\n") + '\0' + '\xFF' + "\x55\xAA";
    {
        Capture c(config(path));
        // BRR 0x138 at PCLK1 36 MHz, as the firmware programs USART2: 115385 baud.
        constexpr std::uint64_t kBrr = 0x138;
        constexpr std::uint32_t kPclk1 = 36'000'000;
        const std::int64_t frame = (10 * kBrr * kS + kPclk1 - 1) / kPclk1;
        std::int64_t t = 50'000;
        for (const char b : bytes) {
            c.uart_frame({t, static_cast<std::uint8_t>(b), 8, static_cast<double>(kBrr) * kS / kPclk1});
            t += frame + (b == '\n' ? 40'000 : 0);  // back to back, one pause
        }
        c.close(t + 100'000);
    }
    EXPECT_EQ(vcdcheck::sigrok_uart(path, "TX"), bytes);
}

}  // namespace
