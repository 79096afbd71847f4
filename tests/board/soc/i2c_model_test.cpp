// I2C1 model against the reference manual's master sequences, and sequences
// that fail on silicon failing here too.
#include <gtest/gtest.h>

#include <cstdio>

#include "model_harness.hpp"
#include "soc/i2c.hpp"

using namespace board::i2c;
using boardtest::Harness;

namespace {

constexpr std::int64_t kSclPeriodNs = 10'000;  // CCR 180 at PCLK1 36 MHz: 100 kHz

class I2cModel : public ::testing::Test {
protected:
    I2cModel() {
        i2c.wire_target = [this]() -> board::I2cTarget* { return &target; };
        i2c.on_transfer = [this](std::int64_t t, const veskel::WireTransfer& w) {
            wire.push_back(w.text());
            stop_times.push_back(t);
        };
    }
    // RM init order: FREQ, CCR, TRISE with PE = 0, then PE, then ACK.
    void init() {
        h_.write(CR2, 36);
        h_.write(CCR, 180);
        h_.write(TRISE, 37);
        h_.write(CR1, CR1_PE);
        h_.set(CR1, CR1_ACK);
    }
    // EV5 and EV6 up to ADDR (or AF); true if ADDR came.
    bool start_and_address(std::uint8_t address_byte) {
        h_.set(CR1, CR1_START);
        EXPECT_TRUE(h_.poll(SR1, SR1_SB));
        h_.write(DR, address_byte);
        EXPECT_TRUE(h_.poll(SR1, SR1_ADDR | SR1_AF));
        return h_.read(SR1) & SR1_ADDR;
    }
    void clear_addr() {
        (void)h_.read(SR1);
        (void)h_.read(SR2);
    }

    board::BusTime time;
    boardtest::FixedClocks clocks;
    board::I2c i2c{time, clocks};
    Harness h_{i2c, time};
    boardtest::RecordingTarget target;
    std::vector<std::string> wire;
    std::vector<std::int64_t> stop_times;
};

TEST_F(I2cModel, RegisterWriteFollowsTheMasterTransmitterSequence) {
    init();
    h_.time.ns = 0;
    h_.set(CR1, CR1_START);
    ASSERT_TRUE(h_.poll(SR1, SR1_SB));
    EXPECT_EQ(h_.read(SR2) & (SR2_MSL | SR2_BUSY), SR2_MSL | SR2_BUSY);
    h_.write(DR, 0xA2);
    EXPECT_EQ(h_.read(SR1) & SR1_SB, 0u) << "SR1 read then DR write clears SB";
    ASSERT_TRUE(h_.poll(SR1, SR1_ADDR));
    EXPECT_EQ(h_.read(SR1), SR1_ADDR | SR1_TXE);
    EXPECT_EQ(h_.read(SR2), SR2_MSL | SR2_BUSY | SR2_TRA);
    EXPECT_EQ(h_.read(SR1) & SR1_ADDR, 0u) << "SR1 then SR2 clears ADDR";
    h_.write(DR, 0x04);
    ASSERT_TRUE(h_.poll(SR1, SR1_TXE));
    h_.write(DR, 0x23);
    EXPECT_EQ(h_.read(SR1) & SR1_TXE, 0u) << "a second byte fills DR while the first is shifted";
    ASSERT_TRUE(h_.poll(SR1, SR1_BTF));
    EXPECT_EQ(h_.read(SR1) & (SR1_TXE | SR1_BTF), SR1_TXE | SR1_BTF);
    h_.set(CR1, CR1_STOP);
    ASSERT_TRUE(h_.poll_clear(CR1, CR1_STOP));
    EXPECT_EQ(h_.read(SR2), 0u);
    EXPECT_EQ(h_.read(SR1), 0u) << "STOP clears TxE and BTF";
    EXPECT_EQ(target.log, "S A2 04 23 P");
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], "A2+ 04+ 23+");
    // START, three bytes of nine clocks, STOP; the 1 us polls add at most a few us.
    const std::int64_t on_wire = (1 + 3 * 9 + 1) * kSclPeriodNs;
    EXPECT_GE(stop_times[0], on_wire);
    EXPECT_LE(stop_times[0], on_wire + 5'000);
}

TEST_F(I2cModel, OneByteReceiveWithAckClearedAndStopAroundAddr) {
    init();
    target.data = {0x58};
    ASSERT_TRUE(start_and_address(0xA3));
    EXPECT_EQ(h_.read(SR1) & SR1_TXE, 0u) << "no TxE in receiver mode";
    h_.clear(CR1, CR1_ACK);  // while ADDR is still set
    clear_addr();
    h_.set(CR1, CR1_STOP);  // right after ADDR is cleared
    ASSERT_TRUE(h_.poll(SR1, SR1_RXNE));
    EXPECT_EQ(h_.read(DR), 0x58u);
    EXPECT_EQ(h_.read(SR1) & SR1_RXNE, 0u);
    ASSERT_TRUE(h_.poll_clear(CR1, CR1_STOP));
    EXPECT_EQ(h_.read(SR2) & SR2_MSL, 0u);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], "A3+ 58-");
    EXPECT_EQ(target.reads, 1);
}

TEST_F(I2cModel, ThreeByteReceiveWithBtfAsTheManualsMethod2) {
    init();
    target.data = {0x01, 0x02, 0x03};
    ASSERT_TRUE(start_and_address(0xA3));
    clear_addr();
    ASSERT_TRUE(h_.poll(SR1, SR1_BTF)) << "byte 1 in DR, byte 2 in the shift register";
    EXPECT_EQ(target.reads, 2);
    h_.clear(CR1, CR1_ACK);
    EXPECT_EQ(h_.read(DR), 0x01u);
    EXPECT_TRUE(h_.read(SR1) & SR1_RXNE) << "byte 2 moved in at once";
    ASSERT_TRUE(h_.poll(SR1, SR1_BTF));
    h_.set(CR1, CR1_STOP);
    EXPECT_EQ(h_.read(DR), 0x02u);
    ASSERT_TRUE(h_.poll(SR1, SR1_RXNE));
    EXPECT_EQ(h_.read(DR), 0x03u);
    ASSERT_TRUE(h_.poll_clear(CR1, CR1_STOP));
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], "A3+ 01+ 02+ 03-");
}

// A byte left in DR by an earlier read must not be taken for the next one: the
// address write clears RxNE, and a two-byte read then gets both bytes from the wire.
TEST_F(I2cModel, DrWriteClearsAStaleRxneBeforeATwoByteRead) {
    init();
    target.data = {0x58, 0x11, 0x22};
    ASSERT_TRUE(start_and_address(0xA3));
    h_.clear(CR1, CR1_ACK);
    clear_addr();
    h_.set(CR1, CR1_STOP);
    ASSERT_TRUE(h_.poll_clear(CR1, CR1_STOP));
    ASSERT_TRUE(h_.read(SR1) & SR1_RXNE) << "DR never read: RxNE stays set";

    // Two bytes (POS): POS and ACK before START, ACK cleared after ADDR, STOP at BTF.
    h_.set(CR1, CR1_POS | CR1_ACK);
    h_.set(CR1, CR1_START);
    ASSERT_TRUE(h_.poll(SR1, SR1_SB));
    h_.write(DR, 0xA3);
    EXPECT_EQ(h_.read(SR1) & SR1_RXNE, 0u) << "the address write cleared RxNE";
    ASSERT_TRUE(h_.poll(SR1, SR1_ADDR));
    clear_addr();
    h_.clear(CR1, CR1_ACK);
    EXPECT_FALSE(h_.read(SR1) & SR1_BTF) << "no BTF before a byte came";
    ASSERT_TRUE(h_.poll(SR1, SR1_BTF));
    h_.set(CR1, CR1_STOP);
    EXPECT_EQ(h_.read(DR), 0x11u);
    EXPECT_EQ(h_.read(DR), 0x22u);
    ASSERT_TRUE(h_.poll_clear(CR1, CR1_STOP));
    h_.clear(CR1, CR1_POS);
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[1], "A3+ 11+ 22-");
    EXPECT_EQ(target.reads, 3);
}

TEST_F(I2cModel, AddressNackSetsAfAndNeverAddr) {
    init();
    target.present = false;
    EXPECT_FALSE(start_and_address(0xA2));
    EXPECT_EQ(h_.read(SR1) & (SR1_AF | SR1_ADDR | SR1_TXE), SR1_AF);
    EXPECT_TRUE(h_.read(SR2) & SR2_BUSY) << "the master holds the bus until software ends it";
    h_.set(CR1, CR1_STOP);
    h_.write(SR1, ~SR1_AF & 0xFFFF);  // write 0 to AF only
    EXPECT_EQ(h_.read(SR1) & SR1_AF, 0u);
    ASSERT_TRUE(h_.poll_clear(SR2, SR2_MSL | SR2_BUSY));
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], "A2-");
}

TEST_F(I2cModel, FlagsClearOnlyByTheirOwnSequences) {
    init();
    h_.set(CR1, CR1_START);
    h_.advance_ns(3 * kSclPeriodNs);
    // SB: a DR write without an SR1 read first does not clear it.
    h_.write(DR, 0xA2);
    EXPECT_TRUE(h_.read(SR1) & SR1_SB);
    h_.write(DR, 0xA2);  // now SR1 was read
    EXPECT_FALSE(h_.read(SR1) & SR1_SB);
    (void)h_.read(SR2);  // takes up that SR1 read before ADDR is there
    h_.advance_ns(10 * kSclPeriodNs);
    // ADDR: SR2 alone does not clear it, SR1 then SR2 does.
    (void)h_.read(SR2);
    EXPECT_TRUE(h_.read(SR1) & SR1_ADDR) << "SR2 without an SR1 read before it";
    (void)h_.read(SR2);
    EXPECT_FALSE(h_.read(SR1) & SR1_ADDR);
    // AF and the other error flags: writing 1 keeps them, writing 0 clears.
    target.present = true;
    h_.write(DR, 0x04);
    h_.advance_ns(10 * kSclPeriodNs);
    EXPECT_TRUE(h_.read(SR1) & SR1_BTF);
    h_.write(DR, 0x23);  // SR1 read, then DR write: BTF cleared, byte goes out
    EXPECT_FALSE(h_.read(SR1) & SR1_BTF);
    h_.set(CR1, CR1_STOP);
    h_.advance_ns(20 * kSclPeriodNs);
    EXPECT_EQ(wire.back(), "A2+ 04+ 23+");
}

TEST_F(I2cModel, ErrorFlagsAreWriteZeroToClear) {
    init();
    target.present = false;
    start_and_address(0xA2);
    h_.write(SR1, 0xFFFF);
    EXPECT_TRUE(h_.read(SR1) & SR1_AF) << "writing 1 has no effect";
    h_.write(SR1, 0);
    EXPECT_FALSE(h_.read(SR1) & SR1_AF);
}

// Sequences that hang or misbehave on a real F103 must do so here.
TEST_F(I2cModel, DrReadWithoutClearingAddrNeverReceives) {
    init();
    ASSERT_TRUE(start_and_address(0xA3));
    h_.clear(CR1, CR1_ACK);
    h_.set(CR1, CR1_STOP);
    (void)h_.read(DR);  // ADDR still set: SCL stays stretched
    EXPECT_FALSE(h_.poll(SR1, SR1_RXNE, 20'000'000)) << "an unbounded wait for RxNE never ends";
    EXPECT_EQ(target.reads, 0);
}

TEST_F(I2cModel, DrWrittenBeforeSbNeverSendsTheAddress) {
    init();
    h_.set(CR1, CR1_START);
    h_.write(DR, 0xA2);  // SB not seen yet
    EXPECT_FALSE(h_.poll(SR1, SR1_ADDR | SR1_AF, 20'000'000));
    EXPECT_TRUE(h_.read(SR1) & SR1_SB);
    EXPECT_EQ(target.log, "S");
}

TEST_F(I2cModel, LateStopAfterTheLastByteClocksOneMore) {
    init();
    target.data = {0x58};
    ASSERT_TRUE(start_and_address(0xA3));
    h_.clear(CR1, CR1_ACK);
    clear_addr();
    ASSERT_TRUE(h_.poll(SR1, SR1_RXNE));
    h_.advance_ns(20 * kSclPeriodNs);  // STOP comes too late
    h_.set(CR1, CR1_STOP);
    EXPECT_EQ(h_.read(DR), 0x58u);
    ASSERT_TRUE(h_.poll_clear(CR1, CR1_STOP));
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], "A3+ 58- FF-") << "the master went on clocking; the target had let SDA go";
}

TEST_F(I2cModel, NoStartWithoutPeOrWithoutAValidClock) {
    struct Case {
        const char* name;
        std::uint32_t freq, ccr;
        bool enable;
    };
    for (const Case& c :
         {Case{"PE never set", 36, 180, false}, Case{"CCR below 4", 36, 3, true}, Case{"FREQ below 2", 1, 180, true}}) {
        SCOPED_TRACE(c.name);
        i2c.reset();
        h_.write(CR2, c.freq);
        h_.write(CCR, c.ccr);
        h_.write(TRISE, 37);
        if (c.enable) h_.write(CR1, CR1_PE);
        h_.set(CR1, CR1_START);
        EXPECT_FALSE(h_.poll(SR1, SR1_SB, 2'000'000));
    }
}

TEST_F(I2cModel, SoftwareResetReturnsEveryRegisterToReset) {
    init();
    h_.set(CR1, CR1_SWRST);
    h_.write(CCR, 0x55);  // ignored while held in reset
    h_.write(CR1, 0);
    EXPECT_EQ(h_.read(CR2), 0u);
    EXPECT_EQ(h_.read(CCR), 0u);
    EXPECT_EQ(h_.read(TRISE), 2u);
    EXPECT_EQ(h_.read(CR1), 0u);
}

}  // namespace
