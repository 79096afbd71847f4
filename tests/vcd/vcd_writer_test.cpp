// The VCD writer: the header tools rely on, time order whatever order changes
// are reported in, square waves at their exact edges, the bounded buffer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>

#include "test_files.hpp"
#include "vcd_check.hpp"
#include "vcd_writer.hpp"

namespace {

using vcdcheck::Change;
using veskel::vcd::Level;
using veskel::vcd::SignalDecl;
using veskel::vcd::SquareWave;
using veskel::vcd::Writer;

constexpr std::array<SignalDecl, 3> kWires{{{"A", Level::High}, {"B", Level::Low}, {"C", Level::X}}};
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000'000'000;

long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

TEST(VcdWriter, HeaderDeclaresEveryWireWithItsLevelAtZero) {
    testsupport::TempDir dir;
    const std::string path = dir.file("a.vcd");
    {
        Writer w(path, "board", kWires, std::array<std::string, 1>{"a note"});
        w.change(0, 2, Level::Z);  // set at instant 0: that is its level at #0
        w.close(1234);
    }
    const vcdcheck::Vcd vcd = vcdcheck::read_vcd(path);
    EXPECT_EQ(vcd.timescale, "1ns");
    EXPECT_EQ(vcd.scope, "board");
    EXPECT_EQ(vcd.names, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(vcd.wires.at("A"), (std::vector<Change>{{0, '1'}}));
    EXPECT_EQ(vcd.wires.at("B"), (std::vector<Change>{{0, '0'}}));
    EXPECT_EQ(vcd.wires.at("C"), (std::vector<Change>{{0, 'z'}}));
    EXPECT_EQ(vcd.end_ns, 1234);
    EXPECT_NE(testsupport::read_file(path).find("$comment a note $end"), std::string::npos);
}

TEST(VcdWriter, ChangesComeOutInTimeOrderWhateverOrderTheyCameIn) {
    testsupport::TempDir dir;
    const std::string path = dir.file("a.vcd");
    {
        Writer w(path, "m", kWires);
        w.change(300, 0, Level::Low);
        w.change(100, 1, Level::High);
        w.change(200, 1, Level::Low);
        w.change(200, 2, Level::Z);
        w.change(220, 1, Level::Low);  // no change: nothing written
        w.settle(250);
        w.change(240, 0, Level::Z);  // earlier than settled: moved up to 250
        w.change(260, 1, Level::High);
        w.settle(280);  // the change at 300 waits
        w.close(5000);
    }
    const vcdcheck::Vcd vcd = vcdcheck::read_vcd(path);
    EXPECT_EQ(vcd.wires.at("A"), (std::vector<Change>{{0, '1'}, {250, 'z'}, {300, '0'}}));
    EXPECT_EQ(vcd.wires.at("B"), (std::vector<Change>{{0, '0'}, {100, '1'}, {200, '0'}, {260, '1'}}));
    EXPECT_EQ(vcd.wires.at("C"), (std::vector<Change>{{0, 'x'}, {200, 'z'}}));
    EXPECT_EQ(vcd.end_ns, 5000);
}

// Another driver holding a wire low wins over the wire's own changes, which
// show again once it lets go; a wire set twice at one instant shows its final
// level only.
TEST(VcdWriter, HoldLowWinsAndOneInstantShowsItsFinalLevel) {
    testsupport::TempDir dir;
    const std::string path = dir.file("a.vcd");
    {
        Writer w(path, "m", kWires);
        w.hold_low(100, 0, true);
        w.change(150, 0, Level::Low);
        w.change(200, 0, Level::High);  // hidden by the hold
        w.hold_low(300, 0, false);      // A shows its own level again
        w.change(400, 0, Level::Low);
        w.change(400, 0, Level::High);  // the same instant: no glitch
        w.change(500, 1, Level::High);
        w.hold_low(500, 1, true);  // B: set and held at once, stays low
        w.hold_low(600, 1, false);
        w.close(5000);
    }
    const vcdcheck::Vcd vcd = vcdcheck::read_vcd(path);
    EXPECT_EQ(vcd.wires.at("A"), (std::vector<Change>{{0, '1'}, {100, '0'}, {300, '1'}}));
    EXPECT_EQ(vcd.wires.at("B"), (std::vector<Change>{{0, '0'}, {600, '1'}}));
}

struct WaveCase {
    const char* name;
    SquareWave wave;
    std::int64_t from, until;  // until: kForever or where the wave gives way to 'x'
    std::int64_t change_at;    // a change to 'z' that ends it (0: none)
    std::int64_t end;
    std::vector<Change> expected;  // C's changes, its level at #0 first
};

class VcdSquareWave : public ::testing::TestWithParam<WaveCase> {};

TEST_P(VcdSquareWave, EdgesAtTheirExactInstants) {
    const WaveCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string path = dir.file("a.vcd");
    {
        Writer w(path, "m", kWires);
        w.square(c.from, 2, c.wave, c.until, Level::X);
        EXPECT_EQ(w.wave(2), c.wave);
        if (c.change_at) w.change(c.change_at, 2, Level::Z);
        for (std::int64_t t = 0; t < c.end; t += c.end / 7) w.settle(t);  // settles that split the wave
        w.close(c.end);
    }
    EXPECT_EQ(vcdcheck::read_vcd(path).wires.at("C"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VcdSquareWave,
    ::testing::Values(
        WaveCase{"OneHertzJoinedInTheHighHalf",
                 {1, 0},
                 250 * kMs,
                 veskel::vcd::kForever,
                 0,
                 2 * kS,
                 {{0, 'x'}, {250 * kMs, '1'}, {500 * kMs, '0'}, {kS, '1'}, {1500 * kMs, '0'}, {2 * kS, '1'}}},
        WaveCase{"PhaseBeforeTheStart",
                 {1, 700 * kMs},
                 0,
                 veskel::vcd::kForever,
                 0,
                 1 * kS,
                 {{0, '1'}, {200 * kMs, '0'}, {700 * kMs, '1'}}},
        // 1/65536 s is 15258.789 ns: every edge rounds down, none drifts.
        WaveCase{"CrystalRateRoundsEachEdgeDown",
                 {32768, 0},
                 0,
                 61036,
                 0,
                 70000,
                 {{0, '1'}, {15258, '0'}, {30517, '1'}, {45776, '0'}, {61035, '1'}, {61036, 'x'}}},
        WaveCase{"EndedByAChange",
                 {1, 0},
                 0,
                 veskel::vcd::kForever,
                 1200 * kMs,
                 3 * kS,
                 {{0, '1'}, {500 * kMs, '0'}, {kS, '1'}, {1200 * kMs, 'z'}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VcdWriter, BufferGoesToTheFileWhenFullAndEverythingAtClose) {
    testsupport::TempDir dir;
    const std::string path = dir.file("a.vcd");
    constexpr std::size_t kLimit = 1024;
    std::vector<long> sizes;
    {
        Writer w(path, "m", kWires, {}, kLimit);
        EXPECT_EQ(file_size(path), 0) << "the header waits in the buffer";
        for (int i = 1; i <= 2000; ++i) {
            w.change(i * 10, 0, i % 2 ? Level::Low : Level::High);
            w.settle(i * 10);
            sizes.push_back(file_size(path));
        }
        EXPECT_EQ(static_cast<long>(w.bytes_written()), sizes.back());
    }  // the destructor closes at the last settled time
    const vcdcheck::Vcd vcd = vcdcheck::read_vcd(path);
    EXPECT_EQ(vcd.wires.at("A").size(), 2001u);
    EXPECT_EQ(vcd.end_ns, 20000 + Writer::kTailNs) << "the last change is held on for the tail";
    // The file grew while the run went on, in pieces of the limit and at most
    // one settle's text more: that is all the memory the capture holds.
    long steps = 0;
    for (std::size_t i = 1; i < sizes.size(); ++i)
        if (sizes[i] != sizes[i - 1]) {
            ++steps;
            EXPECT_GE(sizes[i] - sizes[i - 1], static_cast<long>(kLimit));
            EXPECT_LT(sizes[i] - sizes[i - 1], static_cast<long>(kLimit + 64));
        }
    EXPECT_GT(steps, 10);
}

// A missing folder, a folder, a FIFO (refused at once, never waited on) and a device.
TEST(VcdWriter, PathThatIsNoNewOrRegularFileIsAnError) {
    testsupport::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {std::string("/nonexistent-dir/a.vcd"), dir.path(), fifo, std::string("/dev/null")})
        EXPECT_THROW(Writer(path, "m", kWires), std::runtime_error) << path;
}

}  // namespace
