// The simulated wiringPi's capture (VESKEL_SIM_VCD) on scripted runs: GPIO 4
// as its pull resistor and the chip make it, and a run that SIGINT ends in
// the middle of a transfer still leaves a capture that decodes as its trace.
#include <gtest/gtest.h>

#include "script_run.hpp"
#include "vcd_check.hpp"

namespace wiringpisim_test {
namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(WiringPiSimVcd, IntWireIsThePullUnlessTheChipPullsLow) {
    TempDir dir;
    const std::string vcd_path = dir.file("bus.vcd");
    // The timer (1 Hz, n = 2, TIE) pulls INT low 2 s after TE; clearing TF lets it go.
    const Outcome o = run_script(
        {{"VESKEL_SIM_CLOCK", "virtual"}, {"VESKEL_SIM_VCD", vcd_path}},
        {"delay:10", "pud:4:0", "delay:10", "pud:4:1", "delay:10", "pud:4:2", "i2c:0x51", "wr:0x0F:2", "wr:0x0E:0x82",
         "wr:0x01:0x01", "delay:3000", "pud:4:0", "delay:10", "wr:0x01:0x00", "delay:10", "pud:4:2", "delay:10"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto traced = vcdcheck::trace_lines(o.trace_text, "INT");
    ASSERT_EQ(traced.size(), 2u) << o.trace_text;
    const vcdcheck::Vcd vcd = vcdcheck::read_vcd(vcd_path);
    EXPECT_EQ(vcd.wires.at("INT"), (std::vector<vcdcheck::Change>{
                                       {0, '1'},               // reset state: GPIO 0-8 pulled up
                                       {10 * kMs, 'z'},        // no pull: floating
                                       {20 * kMs, '0'},        // pull-down
                                       {30 * kMs, '1'},        // pull-up
                                       {traced[0].t_ns, '0'},  // the chip pulls; the pull no longer matters
                                       {traced[1].t_ns, 'z'},  // released with the pull off
                                       {traced[1].t_ns + 10'000 + 10 * kMs, '1'},  // after the STOP
                                   }));
}

TEST(WiringPiSimVcd, SigintInsideATransferLeavesACaptureThatDecodes) {
    TempDir dir;
    const std::string vcd_path = dir.file("bus.vcd");
    const Outcome o =
        run_script({{"VESKEL_SIM_CLOCK", "virtual"}, {"VESKEL_SIM_SIGINT_AT", "3"}, {"VESKEL_SIM_VCD", vcd_path}},
                   {"handler:exit", "i2c:0x51", "wr:9:0x45", "rr:9", "delay:5", "rr:2", "rr:3"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto traced = vcdcheck::trace_lines(o.trace_text, "I2C");
    ASSERT_EQ(traced.size(), 4u) << "two before SIGINT, the handler's two: " << o.trace_text;
    const auto decoded = vcdcheck::sigrok_i2c(vcd_path);
    ASSERT_EQ(decoded.size(), traced.size());
    // The program ended with the handler's last STOP: the file holds it a moment longer.
    EXPECT_EQ(vcdcheck::read_vcd(vcd_path).end_ns, decoded.back().stop_ns + 1000);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].text, traced[i].rest);
        EXPECT_EQ(decoded[i].start_ns, traced[i].t_ns + 5'000);
    }
}

}  // namespace
}  // namespace wiringpisim_test
