// The simulated wiringPi seen from a program: results, the trace, the chip
// state file, the simulated /etc/issue and SIGINT at the simulator's points.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "script_run.hpp"

using namespace wiringpisim_test;
using Lines = std::vector<std::string>;

namespace {

const Env kVirtual{{"VESKEL_SIM_CLOCK", "virtual"}};

Env with(Env env, const std::string& name, const std::string& value) {
    env[name] = value;
    return env;
}

// The stdout lines without the "i2c FD" lines, whose numbers are the kernel's.
Lines results(const Outcome& o) {
    Lines kept;
    for (const auto& l : o.out) {
        if (l.rfind("i2c ", 0) != 0) kept.push_back(l);
    }
    return kept;
}

Lines trace_lines(const Outcome& o) {
    Lines lines;
    for (const auto& t : o.trace) lines.push_back(t.event);
    return lines;
}

std::string hex(const std::string& text) {
    std::string out;
    char byte[3];
    for (const unsigned char c : text) {
        std::snprintf(byte, sizeof byte, "%02x", c);
        out += byte;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- the wire

// Each call is one transfer at 100 kHz: START and STOP one bit time each,
// every byte nine, a repeated START one. Virtual time starts at 0.
TEST(WiringPiSimWire, EachCallHasItsWireFormAndBusTime) {
    const Outcome o = run_script(kVirtual, {"i2c:0x51", "wr:8:0x21", "wr:9:0x45", "rr:8", "rw:8", "w:9", "r"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(results(o), (Lines{"wr 0", "wr 0", "rr 33", "rw 17697", "w 0", "r 69"}));
    EXPECT_EQ(o.trace_text,
              "0.000000 I2C A2+ 08+ 21+\n"  // 29 bit times
              "0.290000 I2C A2+ 09+ 45+\n"
              "0.580000 I2C A2+ 08+ Sr A3+ 21-\n"      // 39
              "0.970000 I2C A2+ 08+ Sr A3+ 21+ 45-\n"  // 48
              "1.450000 I2C A2+ 09+\n"                 // 20
              "1.650000 I2C A3+ 45-\n");               // 20
}

struct Unanswered {
    const char* name;
    Env env;
    const char* address;
    Lines events;
};

void PrintTo(const Unanswered& c, std::ostream* os) { *os << c.name; }

class WiringPiSimNack : public ::testing::TestWithParam<Unanswered> {};

// Nobody at the address: the master stops after the address byte; writes
// give non-zero, reads -1, each transfer takes START, one byte and STOP.
TEST_P(WiringPiSimNack, EveryCallFailsAfterTheAddressByte) {
    const auto& c = GetParam();
    const Outcome o = run_script(c.env, {std::string("i2c:") + c.address, "wr:1:2", "rr:1", "rw:1", "w:1", "r"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(results(o), (Lines{"wr -1", "rr -1", "rw -1", "w -1", "r -1"}));
    EXPECT_EQ(i2c_events(o), c.events);
    ASSERT_EQ(o.trace.size(), 5u);
    for (std::size_t i = 0; i < o.trace.size(); ++i) EXPECT_NEAR(o.trace[i].ms, 0.11 * static_cast<double>(i), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, WiringPiSimNack,
    ::testing::Values(
        Unanswered{"OtherAddress", kVirtual, "0x50", {"A0-", "A0-", "A0-", "A0-", "A1-"}},
        Unanswered{"FirstHandleOfTheProgram", kVirtual, "0x3C", {"78-", "78-", "78-", "78-", "79-"}},
        Unanswered{"NoChip", with(kVirtual, "VESKEL_SIM_NO_CHIP", "1"), "0x51", {"A2-", "A2-", "A2-", "A2-", "A3-"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- time

TEST(WiringPiSimTime, DelayAdvancesVirtualTimeForTheChip) {
    const Outcome o = run_script(kVirtual, {"i2c:0x51", "rr:2", "delay:500", "rr:2", "delay:1500", "rr:2"});
    ASSERT_EQ(o.status, 0) << o.err;
    // Seconds with VL set after power-on: 0x80, and two ticks by 2 s.
    EXPECT_EQ(results(o), (Lines{"rr 128", "rr 128", "rr 130"}));
    ASSERT_EQ(o.trace.size(), 3u);
    EXPECT_EQ(o.trace[1].ms, 500.39);
    EXPECT_EQ(o.trace[2].ms, 2000.78);
}

TEST(WiringPiSimTime, RealClockDelaySleepsAndTracesWallTime) {
    const auto begin = std::chrono::steady_clock::now();
    const Outcome o = run_script({{"VESKEL_SIM_CLOCK", "real"}}, {"i2c:0x51", "rr:2", "delay:300", "rr:2"});
    const auto wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.trace.size(), 2u);
    const double gap = o.trace[1].ms - o.trace[0].ms;
    EXPECT_GE(gap, 300.39);
    EXPECT_LT(gap, 400.0);
    EXPECT_GE(wall_ms, 300.0);
}

// ---------------------------------------------------------------- set-up

TEST(WiringPiSimSetup, SetupFailSettingMakesWiringPiSetupGpioFail) {
    EXPECT_EQ(run_script({}, {"setup"}).out, Lines{"setup 0"});
    EXPECT_EQ(run_script({{"VESKEL_SIM_SETUP_FAIL", "0"}}, {"setup"}).out, Lines{"setup 0"});
    EXPECT_EQ(run_script({{"VESKEL_SIM_SETUP_FAIL", "1"}}, {"setup"}).out, Lines{"setup -1"});
}

// wiringPi 3.x: a bus that cannot be opened or an address that cannot be
// selected ends the process with the library's message and EXIT_FAILURE;
// with WIRINGPI_CODES in the environment the call gives -1 instead.
// wiringPiSetupGpio returns 0 either way.
struct I2cSetupCase {
    const char* name;
    Env env;
    const char* address;
    const char* message;  // nullptr: the call succeeds
};

void PrintTo(const I2cSetupCase& c, std::ostream* os) { *os << c.name; }

class WiringPiSimI2cSetup : public ::testing::TestWithParam<I2cSetupCase> {};

TEST_P(WiringPiSimI2cSetup, FailsAsWiringPi3DoesWithAndWithoutWiringPiCodes) {
    const I2cSetupCase& c = GetParam();
    const std::vector<std::string> steps{"setup", std::string("i2c:") + c.address, "rr:2"};

    const Outcome ends = run_script(c.env, steps);
    Env with_codes = c.env;
    with_codes.emplace("WIRINGPI_CODES", "1");
    const Outcome codes = run_script(with_codes, steps);
    ASSERT_FALSE(ends.out.empty());
    EXPECT_EQ(ends.out[0], "setup 0");
    EXPECT_EQ(codes.out.at(0), "setup 0");
    if (!c.message) {
        for (const Outcome* o : {&ends, &codes}) {
            EXPECT_EQ(o->status, 0) << o->err;
            ASSERT_EQ(o->out.size(), 3u);
            EXPECT_NE(o->out[1], "i2c -1");
        }
        return;
    }
    EXPECT_EQ(ends.status, EXIT_FAILURE);
    EXPECT_EQ(ends.err, c.message);
    EXPECT_EQ(ends.out, Lines{"setup 0"}) << "the process went on after the failure";

    EXPECT_EQ(codes.status, 0) << codes.err;
    EXPECT_EQ(codes.err, "");
    EXPECT_EQ(codes.out, (Lines{"setup 0", "i2c -1", "rr -1"}));
    EXPECT_TRUE(i2c_events(codes).empty());
}

INSTANTIATE_TEST_SUITE_P(
    /* no prefix */, WiringPiSimI2cSetup,
    ::testing::Values(
        I2cSetupCase{"Opens", kVirtual, "0x51", nullptr},
        I2cSetupCase{"I2cNotEnabled", with(kVirtual, "VESKEL_SIM_NO_I2C", "1"), "0x51",
                     "Unable to open I2C device: No such file or directory\n"},
        I2cSetupCase{"AddressAbove7Bits", kVirtual, "0x80", "Unable to select I2C device: Invalid argument\n"},
        I2cSetupCase{"NegativeAddress", kVirtual, "-1", "Unable to select I2C device: Invalid argument\n"}),
    [](const ::testing::TestParamInfo<I2cSetupCase>& info) { return std::string(info.param.name); });

struct BadSetting {
    const char* name;
    const char* value;
};

void PrintTo(const BadSetting& c, std::ostream* os) { *os << c.name << "=" << c.value; }

class WiringPiSimBadSetting : public ::testing::TestWithParam<BadSetting> {};

TEST_P(WiringPiSimBadSetting, EndsTheProgramWithStatus2AndSaysWhich) {
    const auto& c = GetParam();
    const Outcome o = run_script({{c.name, c.value}}, {"setup"});
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.out.empty());
    EXPECT_NE(o.err.find(c.name), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Values, WiringPiSimBadSetting,
    ::testing::Values(BadSetting{"VESKEL_SIM_CLOCK", "fast"}, BadSetting{"VESKEL_SIM_STOP_MS", "-1"},
                      BadSetting{"VESKEL_SIM_STOP_MS", "1.5"}, BadSetting{"VESKEL_SIM_SIGINT_AT", "0"},
                      BadSetting{"VESKEL_SIM_SIGINT_AT", "3x"}, BadSetting{"VESKEL_SIM_SIGINT_AT", ""},
                      BadSetting{"VESKEL_SIM_NO_CHIP", "yes"}, BadSetting{"VESKEL_SIM_SETUP_FAIL", "2"},
                      BadSetting{"VESKEL_SIM_TRACE", "/nonexistent-dir/trace"},
                      BadSetting{"VESKEL_SIM_VCD", "/nonexistent-dir/bus.vcd"},
                      BadSetting{"VESKEL_SIM_VCD_CLKOUT", "2"}),
    [](const auto& info) { return std::string(info.param.name).substr(11) + "_" + std::to_string(info.index); });

// ---------------------------------------------------------------- GPIO

// The timer (1 Hz, n = 2, TIE) pulls INT low 2 s after TE is written; the
// trace has the edge at that instant although the program only looks at 3 s.
TEST(WiringPiSimGpio, Gpio4FollowsTheChipsIntLine) {
    const Outcome o = run_script(kVirtual, {"i2c:0x51", "wr:0x0F:2", "wr:0x0E:0x82", "wr:0x01:0x01", "mode:4:0",
                                            "pud:4:2", "dread:4", "delay:3000", "dread:4", "wr:0x01:0x01", "dread:4"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(results(o), (Lines{"wr 0", "wr 0", "wr 0", "dread 1", "dread 0", "wr 0", "dread 1"}));
    ASSERT_EQ(trace_lines(o),
              (Lines{"I2C A2+ 0F+ 02+", "I2C A2+ 0E+ 82+", "I2C A2+ 01+ 01+", "INT 0", "I2C A2+ 01+ 01+", "INT 1"}));
    EXPECT_GT(o.trace[3].ms, 2000.5);  // TE stored at 0.57 ms
    EXPECT_LT(o.trace[3].ms, 2000.6);
    // TF cleared when the data byte is complete: START, three bytes.
    EXPECT_NEAR(o.trace[5].ms - o.trace[4].ms, 0.28, 1e-9);
}

// With the line released GPIO 4 reads its pull; floating, the last level.
TEST(WiringPiSimGpio, ReleasedLineReadsItsPull) {
    const Outcome o = run_script(
        kVirtual, {"mode:4:0", "pud:4:1", "dread:4", "pud:4:0", "dread:4", "pud:4:2", "dread:4", "pud:4:0", "dread:4",
                   "mode:4:1", "dwrite:4:0", "dread:4", "dwrite:4:1", "dread:4", "dread:17", "dread:2"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, (Lines{"dread 0", "dread 0", "dread 1", "dread 1", "dread 0", "dread 1",
                            "dread 0",     // GPIO 17: pulled down after reset
                            "dread 1"}));  // GPIO 2: pulled up after reset
}

// ---------------------------------------------------------------- handles

TEST(WiringPiSimHandles, ClosedAndForeignDescriptorsFailWithoutABusAccess) {
    TempDir dir;
    write_file(dir.file("plain"), "x");
    const Outcome o = run_script(kVirtual, {"i2c:0x51", "close", "rr:2", "file:" + dir.file("plain"), "rr:2", "fd:9999",
                                            "rr:2", "i2c:0x51", "rr:2"});
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.out.size(), 7u);
    // The plain file took the closed handle's number: still not a handle.
    EXPECT_EQ(o.out[0].substr(4), o.out[2].substr(5));
    EXPECT_EQ(o.out[1], "rr -1");
    EXPECT_EQ(o.out[3], "rr -1");
    EXPECT_EQ(o.out[4], "rr -1");
    EXPECT_EQ(o.out[6], "rr 128");
    EXPECT_EQ(i2c_events(o), Lines{"A2+ 02+ Sr A3+ 80-"});
}

// Every call that frees or replaces a descriptor ends it as a handle: the
// number then names another file, and a transfer on it is refused.
TEST(WiringPiSimHandles, ReplacedHandleIsNoLongerOne) {
    TempDir dir;
    write_file(dir.file("plain"), "x");
    for (const char* how : {"dup2", "dup3", "close_range"}) {
        SCOPED_TRACE(how);
        const Outcome o = run_script(
            kVirtual, {"i2c:0x51", std::string("over:") + how + ":" + dir.file("plain"), "rr:2", "i2c:0x51", "rr:2"});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(results(o), (Lines{"over 0", "rr -1", "rr 128"}));
        EXPECT_EQ(i2c_events(o), Lines{"A2+ 02+ Sr A3+ 80-"});
    }
}

// A closed handle stays open unseen, to be handed out again without a system
// call, but the program sees a closed descriptor: a second close or a dup of
// it fails, and its number goes to the next new descriptor. The next handle
// takes the lowest free number, as the kernel would give it.
TEST(WiringPiSimHandles, ClosedHandleLooksClosedAndItsNumberIsReused) {
    TempDir dir;
    const std::string plain = dir.file("plain");
    write_file(plain, "x");
    const auto number_after = [](const std::string& line, const char* op) { return line.substr(std::strlen(op) + 1); };

    Outcome o = run_script(kVirtual, {"i2c:0x51", "close", "close-report", "dup", "dup:0", "i2c:0x51", "rr:2"});
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.out.size(), 6u);
    EXPECT_EQ(o.out[1], "close errno " + std::to_string(EBADF));
    EXPECT_EQ(o.out[2], "dup errno " + std::to_string(EBADF));
    EXPECT_EQ(number_after(o.out[3], "dup"), number_after(o.out[0], "i2c"));  // the closed handle's number
    EXPECT_NE(o.out[4], o.out[0]) << "a handle on a number the program holds";
    EXPECT_EQ(o.out[5], "rr 128");

    // The file's number, freed below the closed handle, goes to the next handle.
    o = run_script(kVirtual, {"file:" + plain, "i2c:0x51", "close", "closefile", "i2c:0x51", "rr:2", "i2c:0x51"});
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.out.size(), 5u);
    EXPECT_EQ(number_after(o.out[2], "i2c"), number_after(o.out[0], "file"));
    EXPECT_EQ(o.out[3], "rr 128");
    EXPECT_EQ(number_after(o.out[4], "i2c"), number_after(o.out[1], "i2c"));  // the lowest free one again
    EXPECT_EQ(i2c_events(o), Lines{"A2+ 02+ Sr A3+ 80-"});
}

// ---------------------------------------------------------------- /etc/issue

struct IssueCase {
    const char* name;
    bool named_file;                 // VESKEL_SIM_ISSUE_FILE = dir/issue, holding "Arch Linux \\r\n"
    bool missing_file;               // VESKEL_SIM_ISSUE_FILE = dir/missing
    std::vector<std::string> steps;  // "DIR/" stands for the test's directory
    Lines expected;
};

void PrintTo(const IssueCase& c, std::ostream* os) { *os << c.name; }

class WiringPiSimIssue : public ::testing::TestWithParam<IssueCase> {};

TEST_P(WiringPiSimIssue, OpenSeesTheSimulatedPi) {
    const auto& c = GetParam();
    TempDir dir;
    write_file(dir.file("issue"), "Arch Linux \\r\n");
    write_file(dir.file("other"), "other file");
    Env env = kVirtual;
    if (c.named_file) env["VESKEL_SIM_ISSUE_FILE"] = dir.file("issue");
    if (c.missing_file) env["VESKEL_SIM_ISSUE_FILE"] = dir.file("missing");
    std::vector<std::string> steps;
    for (std::string s : c.steps) {
        if (const auto at = s.find("DIR/"); at != std::string::npos) s.replace(at, 4, dir.file(""));
        steps.push_back(s);
    }
    const Outcome o = ScriptProcess(dir, env, steps).wait();
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.expected);
}

const std::string kRaspbian = "cat " + hex("Raspbian GNU/Linux 11 \\n \\l\n\n");

INSTANTIATE_TEST_SUITE_P(
    Paths, WiringPiSimIssue,
    ::testing::Values(
        IssueCase{"BuiltInRaspbianEachOpenFromTheStart",
                  false,
                  false,
                  {"cat:/etc/issue", "cat:/etc/issue"},
                  {kRaspbian, kRaspbian}},
        IssueCase{"NamedFile", true, false, {"cat:/etc/issue"}, {"cat " + hex("Arch Linux \\r\n")}},
        IssueCase{"MissingFile", false, true, {"cat:/etc/issue"}, {"cat errno " + std::to_string(ENOENT)}},
        IssueCase{"ReadOnly", false, false, {"openw:/etc/issue"}, {"openw errno " + std::to_string(EROFS)}},
        IssueCase{"OtherPathsUntouched",
                  true,
                  false,
                  {"cat:DIR/other", "cat:/etc/hostname-not-here"},
                  {"cat " + hex("other file"), "cat errno " + std::to_string(ENOENT)}},
        IssueCase{"CreateModePassedOn", false, false, {"create:DIR/new"}, {"create 640"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- chip file

TEST(WiringPiSimChipFile, ChipKeepsItsStateBetweenRuns) {
    TempDir dir;
    const Env env = with(kVirtual, "VESKEL_SIM_CHIP", dir.file("chip"));
    EXPECT_EQ(results(run_script(kVirtual, {"i2c:0x51", "rr:9"})), Lines{"rr 128"});  // fresh: AE set

    ASSERT_EQ(run_script(env, {"i2c:0x51", "wr:9:0x45"}).status, 0);
    EXPECT_EQ(results(run_script(env, {"i2c:0x51", "rr:9"})), Lines{"rr 69"});

    // Saves are coalesced: a write is saved once the save interval (100 ms of
    // wall time) has passed, at the next simulator call, so a run killed
    // without atexit after that keeps it.
    const Outcome killed = run_script(env, {"i2c:0x51", "wr:9:0x33", "sleep:150", "dread:4", "kill"});
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    EXPECT_EQ(results(run_script(env, {"i2c:0x51", "rr:9"})), Lines{"rr 51"});
}

// A chip saved with INT low starts the next run with the line low, traced at 0.
TEST(WiringPiSimChipFile, LoadedChipHoldingIntLowIsTracedAtTimeZero) {
    TempDir dir;
    const Env env = with(kVirtual, "VESKEL_SIM_CHIP", dir.file("chip"));
    ASSERT_EQ(run_script(env, {"i2c:0x51", "wr:0x0F:1", "wr:0x0E:0x82", "wr:0x01:0x01", "delay:1500"}).status, 0);
    const Outcome o = run_script(env, {"mode:4:0", "pud:4:2", "dread:4"});
    EXPECT_EQ(o.out, Lines{"dread 0"});
    EXPECT_EQ(o.trace_text, "0.000000 INT 0\n");
}

// Between runs the module runs on its battery in real time; a virtual run
// takes the chip as it was saved.
TEST(WiringPiSimChipFile, OnlyTheRealClockCountsTheTimeAway) {
    TempDir dir;
    const Env real{{"VESKEL_SIM_CLOCK", "real"}, {"VESKEL_SIM_CHIP", dir.file("chip")}};
    ASSERT_EQ(run_script(real, {"i2c:0x51", "wr:2:0x00"}).status, 0);  // seconds 0, VL clear
    write_file(dir.file("copy"), read_file(dir.file("chip")));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    EXPECT_EQ(results(run_script(with(kVirtual, "VESKEL_SIM_CHIP", dir.file("copy")), {"i2c:0x51", "rr:2"})),
              Lines{"rr 0"});
    const Outcome later = run_script(real, {"i2c:0x51", "rr:2"});
    ASSERT_EQ(later.out.size(), 2u);
    const int seconds = std::stoi(later.out[1].substr(3));
    EXPECT_GE(seconds, 1);
    EXPECT_LE(seconds, 3);
}

TEST(WiringPiSimChipFile, CorruptFileEndsTheProgramWithStatus2) {
    TempDir dir;
    write_file(dir.file("chip"), "pcf8563-state 1\ngarbage\n");
    const Outcome o = run_script(with(kVirtual, "VESKEL_SIM_CHIP", dir.file("chip")), {"setup"});
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.out.empty());
    EXPECT_NE(o.err.find("VESKEL_SIM_CHIP"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(dir.file("chip")), std::string::npos) << o.err;
}

// ---------------------------------------------------------------- SIGINT

struct SigintCase {
    const char* name;
    Env env;
    std::vector<std::string> steps;
    Lines out;    // without "i2c FD" lines
    Lines trace;  // events
    double sigint_ms;
};

void PrintTo(const SigintCase& c, std::ostream* os) { *os << c.name; }

class WiringPiSimSigint : public ::testing::TestWithParam<SigintCase> {};

// The handler re-enters the simulator (a register read and a write on a new
// handle) where SIGINT was raised, then exits 0.
TEST_P(WiringPiSimSigint, HandlerRunsInsideTheCallAndReentersTheBus) {
    const auto& c = GetParam();
    const Outcome o = run_script(c.env, c.steps);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(results(o), c.out);
    ASSERT_EQ(trace_lines(o), c.trace);
    for (const auto& t : o.trace) {
        if (t.event == "SIGINT") {
            EXPECT_DOUBLE_EQ(t.ms, c.sigint_ms);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Points, WiringPiSimSigint,
                         ::testing::Values(
                             // The second transfer never reaches the chip: the handler reads the first write's value.
                             SigintCase{"SigintAtBeforeTheChip",
                                        with(kVirtual, "VESKEL_SIM_SIGINT_AT", "2"),
                                        {"handler:exit", "i2c:0x51", "wr:9:0x45", "wr:9:0x11", "wr:9:0x22"},
                                        {"wr 0", "handler", "handler rr 69", "handler wr 0"},
                                        {"I2C A2+ 09+ 45+", "SIGINT", "I2C A2+ 09+ Sr A3+ 45-", "I2C A2+ 09+ 00+"},
                                        0.29},
                             SigintCase{"HandlerThatReturnsLetsTheTransferGoOn",
                                        with(kVirtual, "VESKEL_SIM_SIGINT_AT", "2"),
                                        {"handler:return", "i2c:0x51", "wr:9:0x45", "wr:9:0x11", "rr:9"},
                                        {"wr 0", "handler", "wr 0", "rr 17"},
                                        {"I2C A2+ 09+ 45+", "SIGINT", "I2C A2+ 09+ 11+", "I2C A2+ 09+ Sr A3+ 11-"},
                                        0.29},
                             // Failed transfers count; calls on a descriptor that is no handle do not.
                             SigintCase{"NackedTransfersCount",
                                        with(with(kVirtual, "VESKEL_SIM_SIGINT_AT", "3"), "VESKEL_SIM_NO_CHIP", "1"),
                                        {"handler:exit", "i2c:0x51", "wr:1:1", "wr:1:1", "wr:1:1"},
                                        {"wr -1", "wr -1", "handler", "handler rr -1", "handler wr -1"},
                                        {"I2C A2-", "I2C A2-", "SIGINT", "I2C A2-", "I2C A2-"},
                                        0.22},
                             SigintCase{"BadDescriptorIsNoTransfer",
                                        with(kVirtual, "VESKEL_SIM_SIGINT_AT", "1"),
                                        {"handler:exit", "fd:9999", "rr:2", "i2c:0x51", "rr:9"},
                                        {"rr -1", "handler", "handler rr 128", "handler wr 0"},
                                        {"SIGINT", "I2C A2+ 09+ Sr A3+ 80-", "I2C A2+ 09+ 00+"},
                                        0.0},
                             // Raised once, at the first call at or after the time: the handler's calls go through.
                             SigintCase{"StopMsAtTheNextCall",
                                        with(kVirtual, "VESKEL_SIM_STOP_MS", "100"),
                                        {"handler:exit", "i2c:0x51", "wr:9:0x45", "delay:150", "rr:9"},
                                        {"wr 0", "handler", "handler rr 69", "handler wr 0"},
                                        {"I2C A2+ 09+ 45+", "SIGINT", "I2C A2+ 09+ Sr A3+ 45-", "I2C A2+ 09+ 00+"},
                                        150.29}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program's SIGINT handler runs behind the simulator's trampoline; the
// program still sees its own actions, as installed.
TEST(WiringPiSimSigint, ProgramSeesItsOwnActions) {
    const Outcome o = run_script(kVirtual, {"sigint-action", "handler:exit", "sigint-action", "ignore-sigint",
                                            "sigint-action", "handler:return", "sigint-action"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(results(o), (Lines{"sigint-action default", "sigint-action exit", "ignore-sigint was exit",
                                 "sigint-action ignore", "sigint-action return"}));
}

// Real clock: a Ctrl+C during delay() is taken in the pause.
TEST(WiringPiSimSigintReal, SigintDuringRealDelayRunsTheHandler) {
    TempDir dir;
    ScriptProcess p(dir, {{"VESKEL_SIM_CLOCK", "real"}}, {"handler:exit", "i2c:0x51", "delay:10000", "rr:9"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(p.pid(), SIGINT), 0);
    const Outcome o = p.wait();
    const auto after_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(results(o), (Lines{"handler", "handler rr 128", "handler wr 0"}));
    EXPECT_LT(after_ms, 2000.0);
}

// ---------------------------------------------------------------- determinism

TEST(WiringPiSimDeterminism, SameSettingsGiveTheSameRun) {
    const std::vector<std::string> steps{"i2c:0x51",     "wr:0x0F:3", "wr:0x0E:0x82",
                                         "wr:0x01:0x11", "mode:4:0",  "pud:4:2"};
    std::vector<std::string> loop = steps;
    for (int i = 0; i < 20; ++i) {
        for (const char* s : {"rr:2", "rr:0x0F", "delay:570", "dread:4", "wr:0x01:0x11"}) loop.emplace_back(s);
    }
    const Outcome a = run_script(kVirtual, loop);
    const Outcome b = run_script(kVirtual, loop);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.trace_text, b.trace_text);
    // The pulse-mode timer makes INT edges between the calls.
    int edges = 0;
    for (const auto& t : a.trace) edges += t.event.rfind("INT ", 0) == 0;
    EXPECT_GE(edges, 6);
}
