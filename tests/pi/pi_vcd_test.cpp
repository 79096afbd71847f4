// veskel-pi's waveform capture (VESKEL_SIM_VCD) against the text trace of the
// same run: sigrok decodes the same transfers, INT moves when the trace says,
// CLKOUT runs at 1 Hz once the program has set it; and a virtual hour's size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <memory>

#include "pi_process.hpp"
#include "vcd_check.hpp"

namespace pitest {
namespace {

constexpr std::int64_t kS = 1'000'000'000;
constexpr std::int64_t kHalfBit = 5'000;  // START: SDA falls half a 100 kHz period in

struct Capture {
    Result run;
    std::string vcd_path;
    std::shared_ptr<TempDir> dir;
};

Capture capture(const std::string& stop_ms, std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto dir = std::make_shared<TempDir>("pi-vcd");
    const std::string vcd = dir->file("bus.vcd");
    std::vector<std::pair<std::string, std::string>> env = {
        {"VESKEL_SIM_CLOCK", "virtual"}, {"VESKEL_SIM_STOP_MS", stop_ms}, {"VESKEL_SIM_VCD", vcd}};
    env.insert(env.end(), extra.begin(), extra.end());
    return Capture{run_pi({.env = env, .time_limit = std::chrono::minutes(4)}), vcd, dir};
}

// 12 s: start-up, twenty passes, the alarm at midnight and the first timer event.
class PiVcd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { run_ = std::make_unique<Capture>(capture("12000")); }
    static void TearDownTestSuite() { run_.reset(); }
    void SetUp() override { ASSERT_TRUE(run_->run.exited && run_->run.status == 0) << run_->run.describe(); }
    static std::unique_ptr<Capture> run_;
};

std::unique_ptr<Capture> PiVcd::run_;

TEST_F(PiVcd, SigrokDecodesTheTracesTransfersOneForOne) {
    const auto traced = vcdcheck::trace_lines(run_->run.trace, "I2C");
    const auto decoded = vcdcheck::sigrok_i2c(run_->vcd_path);
    ASSERT_GT(traced.size(), 150u) << "start-up, passes and the exit path";
    ASSERT_EQ(decoded.size(), traced.size());
    int repeated = 0;
    for (std::size_t i = 0; i < traced.size(); ++i) {
        EXPECT_EQ(decoded[i].text, traced[i].rest) << "transfer " << i;
        // sigrok's samples are 100 ns: the START within one of the trace's time.
        EXPECT_LE(std::abs(decoded[i].start_ns - (traced[i].t_ns + kHalfBit)), 100) << "transfer " << i;
        repeated += decoded[i].text.find("Sr") != std::string::npos;
    }
    EXPECT_GT(repeated, 100) << "every register read has a repeated START";
    // The handler's writes came last, after SIGINT: the file was completed at exit.
    EXPECT_EQ(decoded.back().text, traced.back().rest);
}

TEST_F(PiVcd, IntEdgesAtTheTracesInstants) {
    const vcdcheck::Vcd vcd = vcdcheck::read_vcd(run_->vcd_path);
    std::vector<std::int64_t> low, high;
    for (const auto& line : vcdcheck::trace_lines(run_->run.trace, "INT"))
        (line.rest == "0" ? low : high).push_back(line.t_ns);
    ASSERT_GE(low.size(), 2u) << "the alarm and the timer";
    EXPECT_EQ(vcdcheck::edges_to(vcd, "INT", '0'), low);
    EXPECT_EQ(vcdcheck::edges_to(vcd, "INT", '1'), high);
    EXPECT_EQ(vcd.wires.at("INT").front(), (vcdcheck::Change{0, '1'})) << "GPIO 4's pull-up";
}

TEST_F(PiVcd, ClkoutOneHertzOnceProgrammedAndOffAtExit) {
    const vcdcheck::Vcd vcd = vcdcheck::read_vcd(run_->vcd_path);
    // Rising edges (from low) after the start-up's 32.768 kHz.
    const std::vector<std::int64_t> seconds = vcdcheck::rises_from_low_after(vcd, "CLKOUT", 100'000'000);
    ASSERT_GE(seconds.size(), 10u);
    for (std::size_t i = 1; i < seconds.size(); ++i) EXPECT_EQ(seconds[i] - seconds[i - 1], kS);
    EXPECT_EQ(vcd.wires.at("CLKOUT").back().level, 'z') << "the handler switched the clock output off";
    // The power-on 32.768 kHz shows for 10 ms, then is marked unknown.
    EXPECT_EQ(vcdcheck::level_at(vcd, "CLKOUT", 5'000'000 + 1), '0');
    EXPECT_EQ(vcdcheck::level_at(vcd, "CLKOUT", 20'000'000), 'x');
}

// Ctrl+C or another stop signal from outside a real-time run, most likely
// during a pause: the capture is completed on the way out and still matches
// the trace.
class PiVcdStopSignal : public ::testing::TestWithParam<int> {};

TEST_P(PiVcdStopSignal, CompletesTheCapture) {
    TempDir dir;
    const std::string vcd_path = dir.file("bus.vcd");
    const Result run = run_pi({.env = {{"VESKEL_SIM_CLOCK", "real"}, {"VESKEL_SIM_VCD", vcd_path}},
                               .time_limit = std::chrono::seconds(30),
                               .terminal = true,
                               .watch = signal_after_text("2021 Year 9 Month 28 Day 23:59:59", GetParam())});
    ASSERT_TRUE(run.exited) << run.describe();
    const auto traced = vcdcheck::trace_lines(run.trace, "I2C");
    const auto decoded = vcdcheck::sigrok_i2c(vcd_path);
    ASSERT_GT(traced.size(), 20u);
    ASSERT_EQ(decoded.size(), traced.size());
    for (std::size_t i = 0; i < traced.size(); ++i) {
        EXPECT_EQ(decoded[i].text, traced[i].rest) << "transfer " << i;
        EXPECT_LE(std::abs(decoded[i].start_ns - (traced[i].t_ns + kHalfBit)), 100) << "transfer " << i;
    }
    EXPECT_EQ(vcdcheck::read_vcd(vcd_path).wires.at("CLKOUT").back().level, 'z') << "the shutdown's writes are in";
}

INSTANTIATE_TEST_SUITE_P(Signals, PiVcdStopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP), [](const auto& info) {
    return info.param == SIGINT ? "Sigint" : info.param == SIGTERM ? "Sigterm" : "Sighup";
});

TEST(PiVcdSwitch, ClkoutZeroLeavesItUnrecorded) {
    const Capture c = capture("3000", {{"VESKEL_SIM_VCD_CLKOUT", "0"}});
    ASSERT_TRUE(c.run.exited && c.run.status == 0) << c.run.describe();
    const vcdcheck::Vcd vcd = vcdcheck::read_vcd(c.vcd_path);
    EXPECT_EQ(vcd.wires.at("CLKOUT"), (std::vector<vcdcheck::Change>{{0, 'x'}}));
    EXPECT_GT(vcd.wires.at("SCL").size(), 1000u);
}

// The size the README states for a virtual hour.
TEST(PiVcdSize, OneVirtualHourStaysUnder90MB) {
    const Capture c = capture("3600000");
    ASSERT_TRUE(c.run.exited && c.run.status == 0) << c.run.describe();
    struct stat st {};
    ASSERT_EQ(::stat(c.vcd_path.c_str(), &st), 0);
    std::printf("one virtual hour: %lld bytes\n", static_cast<long long>(st.st_size));
    EXPECT_LT(st.st_size, 90'000'000);
    EXPECT_GT(st.st_size, 10'000'000) << "every transfer of the hour is in it";
}

}  // namespace
}  // namespace pitest
