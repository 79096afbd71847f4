// USART2 model: transmission gated on UE and TE, frame times from BRR, TXE/TC.
#include <gtest/gtest.h>

#include "model_harness.hpp"
#include "soc/usart.hpp"

using namespace board::usart;
using boardtest::Harness;

namespace {

// BRR 0x138 at PCLK1 36 MHz: 312 clocks a bit, ten bits a frame.
constexpr std::int64_t kFrameNs = 86'667;

class UsartModel : public ::testing::Test {
protected:
    UsartModel() {
        usart.on_byte = [this](std::uint8_t b) {
            out.push_back(static_cast<char>(b));
            out_times.push_back(time.ns);
        };
    }
    // HAL-style transmit of one byte: wait TXE, write DR.
    bool send(char c) {
        if (!h.poll(SR, SR_TXE, 1'000'000)) return false;
        h.write(DR, static_cast<std::uint8_t>(c));
        return true;
    }

    board::BusTime time;
    boardtest::FixedClocks clocks;
    board::Usart usart{time, clocks};
    Harness h{usart, time};
    std::string out;
    std::vector<std::int64_t> out_times;
};

TEST_F(UsartModel, NothingLeavesWithoutBothUeAndTe) {
    for (std::uint32_t cr1 : {0u, CR1_UE, CR1_TE}) {
        SCOPED_TRACE(cr1);
        usart.reset();
        h.write(BRR, 0x138);
        h.write(CR1, cr1);
        EXPECT_TRUE(send('x'));
        EXPECT_FALSE(h.poll(SR, SR_TXE, 2'000'000)) << "the byte stays in DR: TXE never comes back";
        EXPECT_EQ(out, "");
    }
}

TEST_F(UsartModel, BytesLeaveAfterTheIdleFrameAtTheBaudRate) {
    EXPECT_EQ(h.read(SR), SR_TXE | SR_TC) << "reset value 0x00C0";
    h.write(CR1, CR1_UE);
    h.write(BRR, 0x138);
    h.set(CR1, CR1_TE);  // sends an idle frame first
    for (char c : std::string("ok\r\n")) ASSERT_TRUE(send(c));
    EXPECT_FALSE(h.read(SR) & SR_TC) << "SR read then DR write clears TC";
    ASSERT_TRUE(h.poll(SR, SR_TC, 2'000'000));
    EXPECT_EQ(out, "ok\r\n");
    ASSERT_EQ(out_times.size(), 4u);
    EXPECT_EQ(out_times[0], 2 * kFrameNs);  // idle frame, then the first byte
    for (std::size_t i = 1; i < out_times.size(); ++i) EXPECT_EQ(out_times[i] - out_times[i - 1], kFrameNs);
}

TEST_F(UsartModel, NoBaudClockNoTransmission) {
    h.write(CR1, CR1_UE | CR1_TE);  // BRR left at 0
    EXPECT_TRUE(send('x'));
    EXPECT_FALSE(h.poll(SR, SR_TC, 5'000'000));
    EXPECT_EQ(out, "");
}

TEST_F(UsartModel, TcClearsOnlyAfterAnSrRead) {
    h.write(BRR, 0x138);
    h.write(CR1, CR1_UE | CR1_TE);
    h.advance_ns(kFrameNs);
    h.write(DR, 'a');  // no SR read before: TC stays set
    EXPECT_TRUE(h.read(SR) & SR_TC);
    h.write(SR, ~SR_TC);  // rc_w0
    EXPECT_FALSE(h.read(SR) & SR_TC);
}

}  // namespace
