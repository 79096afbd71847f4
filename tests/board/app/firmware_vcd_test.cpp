// veskel-fw-emu --vcd on the real image, against the trace and the console of
// the same run: sigrok decodes the same transfers and the console bytes, INT
// moves when the trace says, CLKOUT runs at 1 Hz; paced and --fast runs give
// the same file; a stop by signal completes it; a virtual hour's size.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "emulator_run.hpp"
#include "vcd_check.hpp"

namespace {

using boardtest::EmulatorTest;
constexpr std::int64_t kS = 1'000'000'000;

class FirmwareVcd : public EmulatorTest {
protected:
    // 12 s: start-up, eleven passes, the alarm and the first timer event.
    void SetUp() override {
        EmulatorTest::SetUp();
        run_ = run("--fast --stop-ms 12000 --vcd " + vcd().string());
        ASSERT_EQ(run_.status, 0) << run_.stop_line;
    }
    std::filesystem::path vcd() const { return file("bus.vcd"); }
    std::string trace_text() const {
        std::string text;
        for (const auto& line : run_.trace) text += line + "\n";
        return text;
    }
    boardtest::EmulatorRun run_;
};

TEST_F(FirmwareVcd, CaptureDecodesAsTheTraceAndTheConsole) {
    const auto traced = vcdcheck::trace_lines(trace_text(), "I2C");
    const auto decoded = vcdcheck::sigrok_i2c(vcd());
    ASSERT_GT(traced.size(), 150u);
    ASSERT_EQ(decoded.size(), traced.size());
    for (std::size_t i = 0; i < traced.size(); ++i) {
        EXPECT_EQ(decoded[i].text, traced[i].rest) << "transfer " << i;
        // The board traces a transfer at its STOP; sigrok's samples are 100 ns.
        EXPECT_LE(std::abs(decoded[i].stop_ns - traced[i].t_ns), 100) << "transfer " << i;
    }
    EXPECT_GT(run_.console.size(), 300u);
    EXPECT_EQ(vcdcheck::sigrok_uart(vcd(), "TX"), run_.console);
}

TEST_F(FirmwareVcd, IntAndClkoutAsTheChipDrivesThem) {
    const vcdcheck::Vcd vcd = vcdcheck::read_vcd(this->vcd());
    EXPECT_EQ(vcd.names, (std::vector<std::string>{"SCL", "SDA", "INT", "CLKOUT", "TX"}));
    std::vector<std::int64_t> low, high;
    for (const auto& line : vcdcheck::trace_lines(trace_text(), "INT"))
        (line.rest == "0" ? low : high).push_back(line.t_ns);
    ASSERT_GE(low.size(), 2u) << "the alarm and the timer";
    EXPECT_EQ(vcdcheck::edges_to(vcd, "INT", '0'), low);
    // PC9 floats until MX_GPIO_Init switches its pull-up on; then every release.
    auto rising = vcdcheck::edges_to(vcd, "INT", '1');
    ASSERT_FALSE(rising.empty());
    EXPECT_EQ(vcd.wires.at("INT").front().level, 'z');
    EXPECT_LT(rising.front(), 100'000'000);
    rising.erase(rising.begin());
    EXPECT_EQ(rising, high);

    const std::vector<std::int64_t> seconds = vcdcheck::rises_from_low_after(vcd, "CLKOUT", 100'000'000);
    ASSERT_GE(seconds.size(), 10u);
    for (std::size_t i = 1; i < seconds.size(); ++i) EXPECT_EQ(seconds[i] - seconds[i - 1], kS);
}

TEST_F(EmulatorTest, VcdPacedAndFastAreTheSameFile) {
    ASSERT_EQ(run("--stop-ms 1500 --vcd " + file("paced.vcd").string()).status, 0);
    ASSERT_EQ(run("--fast --stop-ms 1500 --vcd " + file("fast.vcd").string()).status, 0);
    const std::string paced = testsupport::read_file(file("paced.vcd"));
    EXPECT_GT(paced.size(), 10'000u);
    EXPECT_EQ(paced, testsupport::read_file(file("fast.vcd")));
}

std::string mutant(const std::string& name) {
    return std::string(VESKEL_MUTANT_DIR) + "/" + name + "/build/veskel-fw.elf";
}

// What the drawn transfers alone would not show: a device that holds SDA, and
// the module still holding it after a read that acknowledged its last byte.
TEST_F(EmulatorTest, VcdShowsALineHeldLow) {
    const auto stuck = file("stuck.vcd");
    ASSERT_EQ(run("--fast --stop-ms 500 --i2c-stuck --vcd " + stuck.string()).status, 0);
    const vcdcheck::Vcd held = vcdcheck::read_vcd(stuck);
    EXPECT_EQ(held.wires.at("SDA"), (std::vector<vcdcheck::Change>{{0, '0'}}));
    EXPECT_EQ(held.wires.at("SCL"), (std::vector<vcdcheck::Change>{{0, '1'}})) << "the master never starts";

    const auto acked = file("acked.vcd");
    const auto r = run("--fast --stop-ms 5000 --vcd " + acked.string(), mutant("read1-keeps-ack"));
    ASSERT_EQ(r.status, 0);
    std::string trace;
    for (const auto& line : r.trace) trace += line + "\n";
    const auto blocked = vcdcheck::trace_lines(trace, "I2C1");
    ASSERT_EQ(blocked.size(), 1u) << trace;
    ASSERT_EQ(blocked[0].rest, "STOP not on the wire: SDA held low");
    const vcdcheck::Vcd vcd = vcdcheck::read_vcd(acked);
    const auto& sda = vcd.wires.at("SDA");
    EXPECT_EQ(sda.back().level, '0');
    EXPECT_LE(sda.back().t, blocked[0].t_ns) << "low from the blocked STOP to the end";
    // Every transfer up to the blocked one decodes as traced; that one has no STOP.
    const auto traced = vcdcheck::trace_lines(trace, "I2C");
    const auto decoded = vcdcheck::sigrok_i2c(acked, true);
    ASSERT_EQ(decoded.size() + 1, traced.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) EXPECT_EQ(decoded[i].text, traced[i].rest);
}

TEST_F(EmulatorTest, VcdFileThatCannotBeCreatedEndsTheRun) {
    const auto r = run("--fast --stop-ms 100 --vcd /nonexistent-dir/bus.vcd");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.stop_line.find("cannot open /nonexistent-dir/bus.vcd"), std::string::npos) << r.stop_line;
    EXPECT_EQ(r.console, "");
}

// A paced run ended by a signal: the file is complete, nothing cut off.
class VcdStopSignal : public EmulatorTest, public ::testing::WithParamInterface<int> {};

TEST_P(VcdStopSignal, CompletesTheFile) {
    const auto vcd = file("bus.vcd");
    testsupport::Child child =
        testsupport::spawn_program(boardtest::emulator_program({"--vcd", vcd.string()}, VESKEL_FW_ELF));
    boardtest::signal_after(child, GetParam(), std::chrono::milliseconds(2500));
    const boardtest::EmulatorRun r = boardtest::ended(child, std::chrono::seconds(20));
    ASSERT_EQ(r.status, 0);
    const std::string& console = r.console;
    ASSERT_GT(console.size(), 30u) << "at least one report line went out";
    const vcdcheck::Vcd capture = vcdcheck::read_vcd(vcd);
    EXPECT_GT(capture.end_ns, 1 * kS);
    EXPECT_GT(vcdcheck::sigrok_i2c(vcd).size(), 20u);
    // A frame cut by the stop is not on the console; every sent byte is in the capture.
    const std::string decoded = vcdcheck::sigrok_uart(vcd, "TX");
    EXPECT_EQ(decoded.substr(0, console.size()), console);
    EXPECT_LE(decoded.size(), console.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, VcdStopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Sigint" : "Sigterm"; });

// The size the README states for an emulated hour.
TEST_F(EmulatorTest, VcdOfAnEmulatedHourStaysUnder70MB) {
    ASSERT_EQ(run("--fast --stop-ms 3600000 --vcd " + file("hour.vcd").string()).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(file("hour.vcd").c_str(), &st), 0);
    std::printf("one emulated hour: %lld bytes\n", static_cast<long long>(st.st_size));
    EXPECT_LT(st.st_size, 70'000'000);
    EXPECT_GT(st.st_size, 10'000'000) << "every transfer and console byte of the hour is in it";
}

}  // namespace
