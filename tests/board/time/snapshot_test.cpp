// Snapshots of the whole board in memory: a run put back to a snapshot goes on
// with the same instructions, the same bus transfers and the same console
// bytes as the first time, from points chosen at random (the seed is printed),
// between slices and at halts inside a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "board/board.hpp"
#include "board/chip_module.hpp"
#include "engine/cpu.hpp"
#include "image/elf_image.hpp"
#include "slice_loop.hpp"
#include "time/snapshot.hpp"
#include "time/timeline.hpp"

namespace {

using board::Cpu;

struct Log {
    std::vector<std::string> events;  // bus accesses, console bytes, slice ends with PC and counts
    bool operator==(const Log&) const = default;
};

class Snapshots : public ::testing::Test {
protected:
    void load(const std::string& path, bool with_chip) {
        image_ = std::make_unique<board::ElfImage>(board::ElfImage::load(path));
        board_ = std::make_unique<board::Board>(board::Board::Config{}, nullptr);
        if (with_chip) {
            chip_ = std::make_unique<board::ChipModule>(board_->bus_time(), "");
            board_->attach_module(chip_.get());
        }
        cpu_ = std::make_unique<Cpu>(*board_, *image_, nullptr);
        board_->on_access = [this](char rw, std::uint32_t address, std::uint32_t value) {
            char text[48];
            std::snprintf(text, sizeof text, "%c %08x %08x @%lld", rw, address, value,
                          static_cast<long long>(board_->now_ns()));
            log_.events.emplace_back(text);
        };
        board_->on_terminal_byte = [this](std::uint8_t byte) {
            char text[16];
            std::snprintf(text, sizeof text, "console %u", byte);
            log_.events.emplace_back(text);
        };
        machine_ = std::make_unique<board::Machine>(board::Machine{*cpu_, *board_, chip_.get()});
    }
    // The emulator's loop in short: slices of at most 1 ms, exceptions between
    // them, waits jumped over; a slice's end is logged with PC and counts.
    void run_until(std::int64_t end) {
        board::Timebase& tb = board_->timebase();
        while (board_->now_ns() < end) {
            const Cpu::Outcome o = boardtest::run_slice(*cpu_, *board_, end);
            char text[64];
            std::snprintf(text, sizeof text, "end %d pc %08x n %llu c %llu", static_cast<int>(o), cpu_->pc(),
                          static_cast<unsigned long long>(cpu_->instructions()),
                          static_cast<unsigned long long>(tb.cycles()));
            log_.events.emplace_back(text);
            if (o == Cpu::Outcome::Lockup) return;
            boardtest::jump_over_wait(*board_, o, end);
        }
    }
    Log run_logged(std::int64_t end) {
        log_ = {};
        run_until(end);
        return log_;
    }

    // At each point: snapshot, run on, back to the snapshot, run on again.
    void check_points(std::int64_t total_ms, int points, std::int64_t stretch_ms, bool halt_inside_blocks) {
        const unsigned seed = 20270103;
        std::mt19937 random(seed);
        std::vector<std::int64_t> at;
        for (int i = 0; i < points; ++i)
            at.push_back(std::uniform_int_distribution<std::int64_t>(1, total_ms * board::kNsPerMs)(random));
        std::sort(at.begin(), at.end());
        std::string printed;
        for (const std::int64_t t : at) {
            printed += ' ';
            printed += std::to_string(t);
        }
        std::printf("seed %u, points (ns):%s\n", seed, printed.c_str());
        for (const std::int64_t t : at) {
            SCOPED_TRACE("point " + std::to_string(t) + " ns");
            run_until(t);
            if (halt_inside_blocks) {  // a few single steps: the snapshot is taken inside a block
                for (int i = 0; i < 3; ++i) ASSERT_NE(cpu_->step(), Cpu::Outcome::Lockup);
            }
            const board::Snapshot s = board::take_snapshot(*machine_);
            const std::vector<std::uint8_t> sram = cpu_->sram();
            const Log first = run_logged(board_->now_ns() + stretch_ms * board::kNsPerMs);
            const std::vector<std::uint8_t> sram_after = cpu_->sram();
            board::restore_snapshot(*machine_, s);
            EXPECT_EQ(machine_->position(), s.position);
            EXPECT_EQ(cpu_->sram(), sram);
            const Log again = run_logged(board_->now_ns() + stretch_ms * board::kNsPerMs);
            ASSERT_FALSE(first.events.empty());
            ASSERT_EQ(first.events.size(), again.events.size());
            for (std::size_t i = 0; i < first.events.size(); ++i) ASSERT_EQ(first.events[i], again.events[i]) << i;
            EXPECT_EQ(cpu_->sram(), sram_after);
        }
    }

    std::unique_ptr<board::ElfImage> image_;
    std::unique_ptr<board::Board> board_;
    std::unique_ptr<board::ChipModule> chip_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<board::Machine> machine_;
    Log log_;
};

TEST_F(Snapshots, TheDemonstrationGoesOnAsBeforeFromAnyPoint) {
    load(VESKEL_FW_ELF, true);
    check_points(3000, 12, 120, false);
}

TEST_F(Snapshots, TheDemonstrationGoesOnAsBeforeFromInsideABlock) {
    load(VESKEL_FW_ELF, true);
    check_points(2500, 6, 60, true);
}

TEST_F(Snapshots, ProbeImagesGoOnAsBefore) {
    for (const char* name :
         {"probe-ok", "tick-wait-1", "store-wait", "masked-poll", "core-row-22", "it-irq", "itm-ticks"}) {
        SCOPED_TRACE(name);
        load(std::string(VESKEL_PROBE_DIR) + "/" + name + ".elf", false);
        check_points(300, 5, 20, false);
    }
}

// A snapshot restored after flash changed (a debugger's write) puts the old
// bytes back, and the run goes on as it did from them.
TEST_F(Snapshots, FlashChangedAfterTheSnapshotIsPutBack) {
    load(VESKEL_FW_ELF, true);
    run_until(500 * board::kNsPerMs);
    const board::Snapshot s = board::take_snapshot(*machine_);
    const Log first = run_logged(board_->now_ns() + 50 * board::kNsPerMs);
    const std::vector<std::uint8_t> original = cpu_->flash_bytes();
    const std::vector<std::uint8_t> junk(0x800, 0xFF);
    ASSERT_TRUE(cpu_->write_memory(0x08000200, junk.data(), junk.size()));
    board::restore_snapshot(*machine_, s);
    EXPECT_EQ(cpu_->flash_bytes(), original);
    EXPECT_EQ(run_logged(board_->now_ns() + 50 * board::kNsPerMs), first);
}

// The ring stays in its budget over a long run: the start of the history is
// kept, recent history dense, old history thinned out.
TEST_F(Snapshots, TheRingKeepsItsBudgetAndThinsOutOldHistory) {
    load(VESKEL_FW_ELF, true);
    const std::size_t one = board::take_snapshot(*machine_).bytes();
    board::Timeline::Limits limits;
    limits.budget_bytes = 40 * one;
    limits.interval_ns = 50 * board::kNsPerMs;
    board::Timeline timeline(*machine_, limits);
    const std::int64_t end = 30 * board::kNsPerSecond;
    while (board_->now_ns() < end) {  // the run loop in short, with the ring's look at each pass
        timeline.forward();
        boardtest::jump_over_wait(*board_, boardtest::run_slice(*cpu_, *board_, end), end);
    }
    EXPECT_LE(timeline.bytes(), limits.budget_bytes);
    const std::vector<std::int64_t> t = timeline.times();
    ASSERT_GE(t.size(), 20u);
    EXPECT_EQ(t.front(), 0);  // the start of the history
    EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
    const std::int64_t newest_gap = t[t.size() - 1] - t[t.size() - 2];
    const std::int64_t oldest_gap = t[2] - t[1];
    EXPECT_LE(newest_gap, 2 * limits.interval_ns);
    EXPECT_GE(oldest_gap, 4 * newest_gap);
    EXPECT_GE(t.back(), end - 2 * limits.interval_ns);
}

// C_DEBUGEN as the firmware read it: a read made again after going back gets
// what it got the first time, a read past the furthest one gets the value now.
TEST(RecordedInput, AReadMadeAgainGetsWhatItGotTheFirstTime) {
    board::RecordedInput in;
    for (std::uint64_t read = 0; read < 5; ++read) EXPECT_EQ(in.at(read, read >= 3), read >= 3) << read;
    for (std::uint64_t read = 0; read < 5; ++read) EXPECT_EQ(in.at(read, true), read >= 3) << "again " << read;
    EXPECT_FALSE(in.at(5, false));  // detached: past the furthest read
    EXPECT_FALSE(in.at(5, true));
    EXPECT_TRUE(in.at(4, false));
}

}  // namespace
