// Determinism as a property of the emulator: two runs with the same inputs give
// byte-identical console, trace, waveform and SRAM; a run saved at any point
// (--save-state) and started again from there (--load-state) goes on exactly as
// the uninterrupted run. Points are chosen at random with a fixed seed, printed.
// And the state file's strict loader: every refusal names what is wrong.
#include <fstream>
#include <random>

#include "emulator_run.hpp"

namespace {

using boardtest::EmulatorRun;

class Determinism : public boardtest::EmulatorTest {
protected:
    struct Outputs {
        std::string console, trace, vcd, ram, stop_line;
        long long instructions = -1;  // with --stats
        std::string itm;              // ITM stimulus port 0
    };
    Outputs outputs(const std::string& options, const std::string& image, bool vcd = true) {
        const auto ram = file("ram");
        const auto wave = file("wave.vcd");
        const auto itm = file("itm");
        std::filesystem::remove(ram);
        std::filesystem::remove(wave);
        const EmulatorRun r = run(
            options + " --dump-ram " + ram.string() + " --itm " + itm.string() + (vcd ? " --vcd " + wave.string() : ""),
            image);
        EXPECT_EQ(r.status, 0) << r.stop_line;
        std::string trace;
        for (const std::string& line : r.trace) trace += line + "\n";
        return {r.console,
                trace,
                vcd ? testsupport::read_file(wave) : "",
                testsupport::read_file(ram),
                boardtest::first_line(r.stop_line),
                boardtest::stats_figure(r.stop_line, "instructions executed"),
                testsupport::read_file(itm)};
    }

    // Saved at each point and loaded: the two parts together are the whole run.
    void check_resumed(const std::string& image, std::int64_t total_ms, int points, const std::string& extra = "") {
        const Outputs whole = outputs("--fast --stop-ms " + std::to_string(total_ms) + extra, image, false);
        if (image == VESKEL_FW_ELF) {
            ASSERT_FALSE(whole.trace.empty() || whole.console.empty());
        }
        const unsigned seed = 24;
        std::mt19937 random(seed);
        std::string printed;
        for (int i = 0; i < points; ++i) {
            const std::int64_t at = std::uniform_int_distribution<std::int64_t>(1, total_ms - 1)(random);
            printed += ' ';
            printed += std::to_string(at);
            SCOPED_TRACE(image + " saved at " + std::to_string(at) + " ms");
            const auto state = file("state");
            const Outputs before = outputs(
                "--fast --stop-ms " + std::to_string(at) + " --save-state " + state.string() + extra, image, false);
            const Outputs after =
                outputs("--fast --stop-ms " + std::to_string(total_ms) + " --load-state " + state.string() + extra,
                        image, false);
            EXPECT_EQ(before.console + after.console, whole.console);
            EXPECT_EQ(before.trace + after.trace, whole.trace);
            EXPECT_EQ(before.itm + after.itm, whole.itm);
            EXPECT_EQ(after.ram, whole.ram);
            EXPECT_EQ(after.stop_line, whole.stop_line);  // the time, PC and mode at the stop
        }
        std::printf("%s: seed %u, saved at (ms):%s\n", image.c_str(), seed, printed.c_str());
    }
    std::string probe(const char* name) { return std::string(VESKEL_PROBE_DIR) + "/" + name + ".elf"; }
};

TEST_F(Determinism, TwoRunsWithTheSameInputsAreByteIdentical) {
    for (const std::string& image : {std::string(VESKEL_FW_ELF), probe("probe-ok"), probe("tick-wait-2")}) {
        SCOPED_TRACE(image);
        const Outputs a = outputs("--fast --stop-ms 15000 --stats", image);
        const Outputs b = outputs("--fast --stop-ms 15000 --stats", image);
        EXPECT_GT(a.instructions, 0);
        EXPECT_EQ(a.instructions, b.instructions);  // the same instruction count at the stop
        EXPECT_EQ(a.console, b.console);
        EXPECT_EQ(a.trace, b.trace);
        EXPECT_EQ(a.vcd, b.vcd);
        EXPECT_FALSE(a.vcd.empty());
        EXPECT_EQ(a.ram, b.ram);
    }
}

TEST_F(Determinism, TheDemonstrationResumedFromAStateFileGoesOnAsTheWholeRun) {
    check_resumed(VESKEL_FW_ELF, 25000, 12);
}

// Every SysTick run, none replayed: the same from any point as well.
TEST_F(Determinism, ResumedWithoutSkippingGoesOnAsTheWholeRun) { check_resumed(VESKEL_FW_ELF, 1500, 2, " --no-skip"); }

TEST_F(Determinism, ProbeImagesResumedFromAStateFileGoOnAsTheWholeRun) {
    for (const char* name : {"probe-ok", "tick-wait-1", "tick-wait-4", "store-wait", "masked-poll", "core-row-24",
                             "it-irq", "ccr-toggle", "itm-ticks"})
        check_resumed(probe(name), 400, 3);
}

// The demonstration's chip keeps its state file: the loaded run takes the
// chip as the state file has it (it is part of the board), and saves on.
TEST_F(Determinism, TheSavedRunAtThirtySecondsGoesOnAsTheWholeRun) {
    const auto state = file("s30");
    const Outputs whole = outputs("--fast --stop-ms 60000", VESKEL_FW_ELF, false);
    const Outputs first = outputs("--fast --stop-ms 30000 --save-state " + state.string(), VESKEL_FW_ELF, false);
    const Outputs rest = outputs("--fast --stop-ms 60000 --load-state " + state.string(), VESKEL_FW_ELF, false);
    EXPECT_EQ(first.trace + rest.trace, whole.trace);
    EXPECT_EQ(first.console + rest.console, whole.console);
    EXPECT_EQ(rest.ram, whole.ram);
}

// A module taken off the bus by a scenario stays off in the state file: the
// loaded run goes on without it, as the whole run would have.
TEST_F(Determinism, AModuleTakenOffTheBusStaysOffInTheStateFile) {
    const auto scenario = file("absent.yaml");
    std::ofstream(scenario) << "name: module off\nversion: 1\nsteps:\n  - delay: 1500ms\n  - inject: chip-absent\n"
                               "  - delay: 500ms\n";
    const auto state = file("absent.state");
    const EmulatorRun first = run("--scenario " + scenario.string() + " --save-state " + state.string());
    ASSERT_EQ(first.status, 0) << first.stop_line;
    const EmulatorRun rest = run("--fast --stop-ms 4000 --load-state " + state.string());
    ASSERT_EQ(rest.status, 0) << rest.stop_line;
    int transfers = 0;
    for (const std::string& line : rest.trace) {
        if (line.find(" I2C ") == std::string::npos) continue;
        ++transfers;
        EXPECT_EQ(line.find('+'), std::string::npos) << "the module answered after the load: " << line;
    }
    EXPECT_GT(transfers, 0);
}

// What the loader refuses, each with status 2 and a message naming the fault.
TEST_F(Determinism, TheStateLoaderRefusesWhatIsWrongAndSaysWhat) {
    const auto state = file("state");
    ASSERT_EQ(run("--fast --stop-ms 200 --save-state " + state.string()).status, 0);
    const std::string good = testsupport::read_file(state);
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        const auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    const auto config_at = good.find("section config ");
    const auto config_body = good.find('\n', config_at) + 1;
    std::string bad_bool = good;
    bad_bool[config_body] = 7;  // crystal
    const struct {
        const char* what;
        std::string text;
        std::string options;
        const char* message;
    } cases[] = {
        {"not a state file", "hello\n", "", "not a veskel-fw-emu state file"},
        {"empty", "", "", "ends where the first line should be"},
        {"a later version", replaced("version 1\n", "version 2\n"), "", "version 2 is not known"},
        {"another image", replaced("image ", "image 0"), "", "saved for another image"},
        {"cut off", good.substr(0, good.size() / 2), "", "is cut off"},
        {"no end", good.substr(0, good.size() - 4), "", "ends where end should be"},
        {"a wrong end", good.substr(0, good.size() - 4) + "ebd\n", "", "the last line is not \"end\""},
        {"bytes after the end", good + "x", "", "1 bytes after \"end\""},
        {"a bool that is not one", bad_bool, "", "section config, crystal: is 7, not 0 or 1"},
        {"sections out of order", replaced("section config", "section sram"), "", "expected section config"},
        {"another board", good, "--no-chip", "saved with the RTC module, this run is without the RTC module"},
        {"another terminal", good, "--baud 9600", "--baud"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file("bad"), std::ios::binary | std::ios::trunc) << c.text;
        const EmulatorRun r = run("--fast --stop-ms 300 " + c.options + " --load-state " + file("bad").string());
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.stop_line.find("state file " + file("bad").string()), std::string::npos) << r.stop_line;
        EXPECT_NE(r.stop_line.find(c.message), std::string::npos) << r.stop_line;
        EXPECT_TRUE(r.console.empty());
    }
    EXPECT_EQ(run("--fast --stop-ms 300 --load-state " + file("missing").string()).status, 2);
}

}  // namespace
