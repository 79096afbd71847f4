// Firmware images with one bug each (built from the sources with one change,
// see CMakeLists.txt) fail on the emulated board as they fail on silicon.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "emulator_run.hpp"

using boardtest::EmulatorRun;

namespace {

std::string mutant(const std::string& name) {
    return std::string(VESKEL_MUTANT_DIR) + "/" + name + "/build/veskel-fw.elf";
}

int count(const std::vector<std::string>& trace, const std::string& part) {
    int n = 0;
    for (const auto& t : trace) n += t.find(part) != std::string::npos;
    return n;
}

class FirmwareMutant : public boardtest::EmulatorTest {};

const std::string kFirstLines = "2021 Year 9 Month 28 Day 23:59:58\r\n2021 Year 9 Month 28 Day 23:59:59\r\n";

// BaudRate 57600: BRR 625 at 36 MHz. A terminal at 115200 sees garbage and
// framing errors; set to the firmware's rate it sees the demonstration.
TEST_F(FirmwareMutant, WrongBaudRateGarblesTheConsole) {
    const EmulatorRun r = run("--fast --stop-ms 2500", mutant("baud-57600"));
    ASSERT_EQ(r.status, 0) << r.stop_line;
    EXPECT_FALSE(r.console.empty());
    EXPECT_EQ(r.console.find("Year"), std::string::npos) << r.console;
    EXPECT_NE(r.console.find('\0'), std::string::npos) << "framing errors read as NUL";
    EXPECT_EQ(count(r.trace, " USART2 57600 Bd, terminal 115200 Bd"), 1);
    EXPECT_GT(count(r.trace, " I2C A2+ "), 0) << "the bus is unaffected";

    const EmulatorRun matched = run("--fast --stop-ms 2500 --baud 57600", mutant("baud-57600"));
    EXPECT_EQ(matched.console.substr(0, kFirstLines.size()), kFirstLines);
    EXPECT_EQ(count(matched.trace, " USART2 "), 0);
}

// PB8/PB9 as general-purpose open-drain outputs with ODR 0 hold both lines low:
// BUSY stays set and every transfer times out at its BUSY wait.
TEST_F(FirmwareMutant, GeneralPurposeOutputsOnTheBusKeepItBusy) {
    const EmulatorRun r = run("--fast --stop-ms 40000", mutant("i2c-pins-gp-od"));
    ASSERT_EQ(r.status, 0) << r.stop_line;
    EXPECT_EQ(count(r.trace, " I2C "), 0) << "nothing on the wire";
    EXPECT_NE(r.console.find("200 Year 0 Month 0 Day 0:0:0\r\n"), std::string::npos) << r.console;
    EXPECT_EQ(r.console.find("2021"), std::string::npos) << r.console;
}

// A one-byte read that never clears ACK acknowledges its byte and the chip goes
// on to the next register. Where that one's MSB is 1 SDA is free and the STOP
// goes out; the first with a 0 there (the timer value after 0x0E) holds SDA
// low: no STOP on the wire, and the bus stays busy for good.
TEST_F(FirmwareMutant, AnAcknowledgedLastByteLeavesTheChipHoldingSda) {
    const EmulatorRun r = run("--fast --stop-ms 5000", mutant("read1-keeps-ack"));
    ASSERT_EQ(r.status, 0) << r.stop_line;
    ASSERT_EQ(count(r.trace, " I2C1 STOP not on the wire: SDA held low"), 1);
    std::size_t blocked = 0;
    while (r.trace[blocked].find("STOP not on the wire") == std::string::npos) ++blocked;
    ASSERT_GT(blocked, 0u);
    EXPECT_TRUE(std::regex_search(r.trace[blocked - 1], std::regex(R"( I2C A3\+ [0-9A-F]{2}\+$)")))
        << "an acknowledged one-byte read: " << r.trace[blocked - 1];
    EXPECT_GT(count(r.trace, " I2C A3+ "), 1) << "earlier reads whose next MSB was 1 ended with a STOP";
    for (std::size_t i = blocked + 1; i < r.trace.size(); ++i)
        EXPECT_EQ(r.trace[i].find(" I2C "), std::string::npos) << "a transfer on a busy bus: " << r.trace[i];
    EXPECT_EQ(r.console.find("2021 Year 9 Month 28 Day 23:59:59"), std::string::npos) << r.console;
}

// PE set before CR2, CCR and TRISE: the manual allows CCR and TRISE only with
// the block disabled. A warning each; under --strict the CCR write is a bus
// error, which the firmware (BusFault not enabled) takes as a HardFault.
TEST_F(FirmwareMutant, CcrAndTriseWithPeSetAreWarnedAndFaultUnderStrict) {
    const EmulatorRun r = run("--fast --stop-ms 1500", mutant("pe-before-ccr"));
    ASSERT_EQ(r.status, 0) << r.stop_line;
    EXPECT_EQ(count(r.trace, " WARN I2C1 CCR written while PE=1"), 1);
    EXPECT_EQ(count(r.trace, " WARN I2C1 TRISE written while PE=1"), 1);

    const EmulatorRun strict = run("--fast --stop-ms 1500 --strict", mutant("pe-before-ccr"));
    ASSERT_EQ(strict.status, 0) << strict.stop_line;
    EXPECT_EQ(strict.console, "");
    EXPECT_EQ(count(strict.trace, " FAULT "), 1);
    EXPECT_EQ(count(strict.trace, "addr=0x4000541c HardFault"), 1) << "the CCR write";
    EXPECT_NE(strict.stop_line.find("in fault handler HardFault"), std::string::npos) << strict.stop_line;

    const EmulatorRun clean = run("--fast --stop-ms 3000 --strict");
    EXPECT_EQ(clean.console.substr(0, kFirstLines.size()), kFirstLines) << "the demonstration keeps every rule";
    EXPECT_EQ(count(clean.trace, " FAULT ") + count(clean.trace, " WARN ") + count(clean.trace, " UNMAPPED "), 0);
}

// Fault injection on the demonstration: a device that holds SDA low from
// power-on, or a silent I2C1. Nothing reaches the wire, every register reads 0.
TEST_F(FirmwareMutant, AStuckBusOrADeadBlockKeepsTheDemonstrationOffTheWire) {
    for (const char* option : {"--i2c-stuck", "--i2c-dead"}) {
        SCOPED_TRACE(option);
        const EmulatorRun r = run(std::string("--fast --stop-ms 40000 ") + option);
        ASSERT_EQ(r.status, 0) << r.stop_line;
        EXPECT_EQ(count(r.trace, " I2C "), 0);
        EXPECT_NE(r.console.find("200 Year 0 Month 0 Day 0:0:0\r\n"), std::string::npos) << r.console;
    }
}

}  // namespace
