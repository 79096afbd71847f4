// The I2C1 model's wire activity drawn as a waveform: the SCL period comes
// from CCR and PCLK1 as programmed, so a wrongly programmed bus shows in the
// capture, and sigrok still decodes what went over the wire.
#include <gtest/gtest.h>

#include "capture.hpp"
#include "model_harness.hpp"
#include "soc/i2c.hpp"
#include "test_files.hpp"
#include "vcd_check.hpp"

using namespace board::i2c;

namespace {

struct BusCase {
    const char* name;
    std::uint32_t pclk1_hz, freq, ccr;
    std::int64_t low_ns, high_ns;
};

class I2cWaveform : public ::testing::TestWithParam<BusCase> {};

TEST_P(I2cWaveform, SclPeriodAsProgrammed) {
    const BusCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string path = dir.file("i2c.vcd");
    {
        board::BusTime time;
        boardtest::FixedClocks clocks;
        clocks.pclk1 = c.pclk1_hz;
        board::I2c i2c{time, clocks};
        boardtest::RecordingTarget target;
        boardtest::Harness h{i2c, time};
        veskel::vcd::Capture capture({path, "board", true, veskel::vcd::ClkoutMode::Off, veskel::vcd::Level::High});
        i2c.wire_target = [&]() -> board::I2cTarget* { return &target; };
        i2c.on_wire = [&](const veskel::vcd::I2cSlot& slot) { capture.i2c(slot); };

        h.write(CR2, c.freq);
        h.write(CCR, c.ccr);
        h.write(CR1, CR1_PE);
        h.advance_ns(20'000);
        // A register write as the firmware's HAL does it, polling 1 us apart.
        h.set(CR1, CR1_START);
        ASSERT_TRUE(h.poll(SR1, SR1_SB));
        h.write(DR, 0xA2);
        ASSERT_TRUE(h.poll(SR1, SR1_ADDR));
        (void)h.read(SR2);
        h.write(DR, 0x04);
        ASSERT_TRUE(h.poll(SR1, SR1_TXE));
        h.write(DR, 0x23);
        ASSERT_TRUE(h.poll(SR1, SR1_BTF));
        h.set(CR1, CR1_STOP);
        ASSERT_TRUE(h.poll_clear(CR1, CR1_STOP));
        EXPECT_EQ(i2c.wire_busy_since(), board::kNever) << "nothing left to report";
        h.advance_ns(50'000);
        capture.close(time.ns);
    }
    const vcdcheck::Vcd vcd = vcdcheck::read_vcd(path);
    const auto& scl = vcd.wires.at("SCL");
    // Every high pulse but the last (STOP to idle) lasts the high time; the
    // master may hold SCL low longer (while software acts), never shorter.
    std::int64_t shortest_low = INT64_MAX;
    int pulses = 0;
    for (std::size_t i = 1; i + 1 < scl.size(); ++i) {
        const std::int64_t length = scl[i + 1].t - scl[i].t;
        if (scl[i].level == '1') {
            EXPECT_NEAR(length, c.high_ns, 1) << "SCL high from " << scl[i].t;
            ++pulses;
        } else {
            shortest_low = std::min(shortest_low, length);
        }
    }
    EXPECT_EQ(pulses, 27) << "three bytes of nine clocks";
    EXPECT_NEAR(shortest_low, c.low_ns, 1);
    const auto decoded = vcdcheck::sigrok_i2c(path);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].text, "A2+ 04+ 23+");
}

// CCR counts PCLK1 periods: standard mode high = low = CCR; fast mode (FS,
// DUTY 0) low = 2 CCR, high = CCR.
INSTANTIATE_TEST_SUITE_P(Cases, I2cWaveform,
                         ::testing::Values(BusCase{"StandardMode100kHz", 36'000'000, 36, 180, 5000, 5000},
                                           BusCase{"CcrHalvedGives200kHz", 36'000'000, 36, 90, 2500, 2500},
                                           BusCase{"Pclk1HalvedGives50kHz", 18'000'000, 18, 180, 10'000, 10'000},
                                           BusCase{"FastModeDuty2", 36'000'000, 36, CCR_FS | 30, 1666, 834}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
