// Save/load of the whole chip: exact round trip, time on the battery, and a
// clear StateFileError for every broken file, leaving the chip untouched.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdlib.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "model_test_support.hpp"
#include "state_file.hpp"
#include "test_files.hpp"

namespace pcf8563sim::test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSavedAt = 1'766'000'000'123'456'789;  // CLOCK_REALTIME of the save

class Pcf8563ModelStateFile : public ChipTest {
protected:
    fs::path dir;
    std::string path;

    void SetUp() override {
        // A directory of its own: other builds may run these tests at the same time.
        std::string templ = (fs::path(::testing::TempDir()) / "pcf8563-state-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir = templ;
        path = (dir / "chip.state").string();

        // A chip in the middle of everything: time, alarm, a running timer
        // between source edges, pulse mode, CLKOUT 1 Hz, pointer at 0Bh.
        set_time({0x45, 0x59, 0x23, 0x31, 2, 0x12, 0x99}, true);
        chip.write_register(0x09, 0x00);
        chip.write_register(0x0A, 0x00);
        chip.write_register(0x0D, 0x83);
        chip.write_register(0x01, 0x13);
        chip.write_register(0x0F, 7);
        chip.write_register(0x0E, 0x81);
        chip.write_register(0x0A, 0x00);  // pointer 0Bh
        run_ns(12'345'678'901);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string read_file() {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write_file(const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
};

// Two chips agree on everything a host can see, now and later.
void expect_same_chip(Chip& a, ManualClock& ca, Chip& b, ManualClock& cb) {
    for (double step : {0.0, 0.004, 0.3, 7.77, 61.0}) {
        ca.advance_ns(static_cast<std::int64_t>(step * 1e9));
        cb.advance_ns(static_cast<std::int64_t>(step * 1e9));
        EXPECT_EQ(a.peek_all(), b.peek_all()) << "after " << step << " s";
        EXPECT_EQ(a.int_released(), b.int_released()) << "after " << step << " s";
        const auto hint = [](Chip& chip, ManualClock& c) {
            const std::int64_t at = chip.next_int_change_ns();
            return at == INT64_MAX ? at : at - c.now_ns();
        };
        EXPECT_EQ(hint(a, ca), hint(b, cb)) << "after " << step << " s";
        EXPECT_EQ(a.clkout_hz(), b.clkout_hz());
        EXPECT_EQ(a.pointer(), b.pointer());
    }
}

TEST_F(Pcf8563ModelStateFile, RoundTripWithoutBatteryIsExact) {
    chip.save(path, kSavedAt);
    ManualClock other_clock;
    other_clock.set_ns(987'654'321'000);
    Chip loaded(other_clock);
    loaded.load(path, false, kSavedAt + 3600 * kNsPerSecond);  // an hour later: ignored
    expect_same_chip(chip, clock, loaded, other_clock);
}

TEST_F(Pcf8563ModelStateFile, BatteryRunsForTheWallTimeInBetween) {
    chip.save(path, kSavedAt);
    const std::int64_t away = 3725 * kNsPerSecond + 250'000'017;
    Chip reference = chip;  // stays powered on the original clock
    clock.advance_ns(away);
    ManualClock other_clock;
    Chip loaded(other_clock);
    loaded.load(path, true, kSavedAt + away);
    expect_same_chip(reference, clock, loaded, other_clock);
    EXPECT_EQ(loaded.peek(0x04) & 0x3F, 0x01) << "01:01 on 1 Jan, century toggled";
    EXPECT_EQ(loaded.peek(0x07) & 0x9F, 0x01);
}

TEST_F(Pcf8563ModelStateFile, HeldTickIsAppliedAndFileIsReplacedAtomically) {
    chip.i2c_start();
    ASSERT_TRUE(chip.i2c_address(kAddrRead));
    run_s(1.0);  // a tick falls into the transfer
    const std::uint8_t frozen_seconds = chip.peek(0x02) & 0x7F;
    chip.save(path, kSavedAt);
    chip.save(path, kSavedAt);  // over an existing file
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1) << "no temporary left";
    ManualClock other_clock;
    Chip loaded(other_clock);
    loaded.load(path, false);
    EXPECT_EQ(loaded.peek(0x02) & 0x7F, frozen_seconds + 1) << "the file holds no open transfer";
    chip.i2c_stop();
    EXPECT_EQ(chip.peek_all(), loaded.peek_all());
}

// The file of a run: created from the chip when missing, locked for as long
// as it is held (also across saves, which replace it), saves coalesced to one
// per interval, a final save() always written.
TEST_F(Pcf8563ModelStateFile, FileOfARunIsLockedAndItsSavesCoalesced) {
    const auto locked_elsewhere = [&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool busy = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (fd >= 0) ::close(fd);
        return busy;
    };
    const auto saved_alarm_minute = [&] {
        ManualClock other_clock;
        Chip loaded(other_clock);
        loaded.load(path, false);
        return loaded.peek(0x09);
    };
    chip.write_register(0x09, 0x11);
    {
        StateFile file(path, chip, false);
        const auto created_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(fs::is_regular_file(path));
        EXPECT_TRUE(locked_elsewhere());
        EXPECT_EQ(saved_alarm_minute(), 0x11);

        chip.write_register(0x09, 0x12);
        file.changed(chip);
        chip.write_register(0x09, 0x13);
        file.changed(chip);
        file.save_if_due(chip);
        if (std::chrono::steady_clock::now() - created_at < StateFile::kSaveInterval) {
            EXPECT_EQ(saved_alarm_minute(), 0x11) << "saved within the interval";
        }
        std::this_thread::sleep_for(StateFile::kSaveInterval);
        file.save_if_due(chip);
        EXPECT_EQ(saved_alarm_minute(), 0x13);
        EXPECT_TRUE(locked_elsewhere()) << "the replacing file is not locked";

        chip.write_register(0x09, 0x14);
        file.changed(chip);
        file.save(chip);
        EXPECT_EQ(saved_alarm_minute(), 0x14);
        EXPECT_TRUE(locked_elsewhere());
        EXPECT_THROW(StateFile(path, chip, false), StateFileError) << "a second holder in the same process";
    }
    EXPECT_FALSE(locked_elsewhere()) << "the lock outlived the run";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1) << "no temporary left";
}

TEST_F(Pcf8563ModelStateFile, SaveToAMissingDirectoryThrows) {
    EXPECT_THROW(chip.save((dir / "no-such-dir" / "chip.state").string()), StateFileError);
}

// Recompute the checksum line so that only the content is wrong.
std::string reseal(std::string text) {
    text.erase(text.rfind("checksum "));
    return testsupport::seal_chip_state(text);
}

std::string replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The line of `key` with a new value, the file resealed.
std::string set_field(const std::string& t, const std::string& key, const std::string& value) {
    const auto at = t.find("\n" + key + " ") + 1;
    const auto end = t.find('\n', at);
    return reseal(t.substr(0, at) + key + " " + value + t.substr(end));
}

// Register byte `index` of the registers line replaced by `text`, the file resealed.
std::string set_register(const std::string& t, int index, const std::string& text) {
    const auto at = t.find("registers ") + 10 + 3 * static_cast<std::size_t>(index);
    return reseal(t.substr(0, at) + text + t.substr(at + 2));
}

// The blank between register bytes 0 and 1 replaced by `text`, the file resealed.
std::string between_bytes(const std::string& t, const std::string& text) {
    const auto at = t.find("registers ") + 12;
    return reseal(t.substr(0, at) + text + t.substr(at + 1));
}

struct BrokenFile {
    const char* name;
    std::string (*mutate)(const std::string&);
    const char* message;  // part of the error text
};

void PrintTo(const BrokenFile& c, std::ostream* os) { *os << c.name; }

class Pcf8563ModelBrokenStateFile : public Pcf8563ModelStateFile, public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(Pcf8563ModelBrokenStateFile, ThrowsAClearErrorAndLeavesTheChipAlone) {
    chip.save(path, kSavedAt);
    const std::string good = read_file();
    ASSERT_EQ(good.rfind("pcf8563-state 1\n", 0), 0u);
    if (GetParam().mutate) {
        write_file(GetParam().mutate(good));
    } else {
        fs::remove(path);
    }
    const auto before = chip.peek_all();
    const auto pointer = chip.pointer();
    try {
        chip.load(path, true);
        FAIL() << "load accepted a broken file";
    } catch (const StateFileError& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
    EXPECT_EQ(chip.peek_all(), before);
    EXPECT_EQ(chip.pointer(), pointer);
}

INSTANTIATE_TEST_SUITE_P(
    /* no prefix */, Pcf8563ModelBrokenStateFile,
    ::testing::Values(
        BrokenFile{"Missing", nullptr, "cannot open"},
        BrokenFile{"Empty", [](const std::string&) { return std::string(); }, "empty"},
        BrokenFile{"NotAStateFile",
                   [](const std::string&) {
                       return std::string(
                           "\x7f"
                           "ELF\x01\x01\n",
                           7);
                   },
                   "not a chip state file"},
        BrokenFile{"TruncatedInTheMiddle", [](const std::string& t) { return t.substr(0, t.size() / 2); }, "truncated"},
        BrokenFile{"ChecksumLineCutOff", [](const std::string& t) { return t.substr(0, t.rfind("checksum")); },
                   "truncated"},
        BrokenFile{"OneDigitChanged", [](const std::string& t) { return replace(t, "registers 0", "registers 1"); },
                   "checksum mismatch"},
        BrokenFile{"OtherVersion", [](const std::string& t) { return reseal(replace(t, "state 1", "state 2")); },
                   "unsupported version"},
        BrokenFile{"RegisterMissing",
                   [](const std::string& t) { return reseal(replace(t, " 07\ntimer-count", "\ntimer-count")); },
                   "only 15 of 16 registers"},
        BrokenFile{"DividerOutOfRange",
                   [](const std::string& t) {
                       const auto at = t.find("divider ");
                       const auto end = t.find('\n', at);
                       return reseal(t.substr(0, at) + "divider 32768" + t.substr(end));
                   },
                   "'divider' out of range"},
        BrokenFile{"TimerCountAboveN",  // n = 7: a count of 200 would put the next TF (and INT) 193 s late
                   [](const std::string& t) {
                       const auto at = t.find("timer-count ");
                       const auto end = t.find('\n', at);
                       return reseal(t.substr(0, at) + "timer-count 200" + t.substr(end));
                   },
                   "'timer-count' above the timer value n = 7"},
        // Numbers as the saver writes them, and nothing else.
        BrokenFile{"SignAndBlanksBeforeANumber",
                   [](const std::string& t) { return set_field(t, "timer-count", "\t +0"); },
                   "line 3 'timer-count \t +0': 'timer-count' is not a number"},
        BrokenFile{"MinusZero", [](const std::string& t) { return set_field(t, "pointer", "-0"); },
                   "line 8 'pointer -0': 'pointer' is not a number"},
        BrokenFile{"LeadingZero", [](const std::string& t) { return set_field(t, "divider", "0100"); },
                   "line 5 'divider 0100': 'divider' is not a number"},
        BrokenFile{"TrailingBlank", [](const std::string& t) { return set_field(t, "subcycle", "5 "); },
                   "line 9 'subcycle 5 ': 'subcycle' is not a number"},
        BrokenFile{"TabBetweenRegisterBytes",
                   [](const std::string& t) { return reseal(replace(t, "registers", "registers\t")); },
                   "unknown entry 'registers\t"},
        BrokenFile{"TabBetweenBytes", [](const std::string& t) { return between_bytes(t, "\t"); },
                   "register bytes are separated by one blank"},
        BrokenFile{"VerticalTabBetweenBytes", [](const std::string& t) { return between_bytes(t, "\v"); },
                   "register bytes are separated by one blank"},
        BrokenFile{"BlankAndTabBetweenBytes", [](const std::string& t) { return between_bytes(t, " \t"); },
                   "line 2 'registers "},
        BrokenFile{"SomethingAfterTheLastRegister",
                   [](const std::string& t) { return reseal(replace(t, "\ntimer-count", " \ntimer-count")); },
                   "something after register 15"},
        // Bits the chip does not have are refused, not masked away.
        BrokenFile{"BitsTheChipDoesNotHave", [](const std::string& t) { return set_register(t, 0, "ff"); },
                   "register 00h has bits the chip does not have: ff (it keeps a8)"},
        BrokenFile{"WeekdayAboveSeven", [](const std::string& t) { return set_register(t, 6, "08"); },
                   "register 06h has bits the chip does not have: 08 (it keeps 00)"},
        // States the chip cannot be in. The fixture's timer runs (TE, n = 7).
        BrokenFile{"TimerPulseWithTfClear",
                   [](const std::string& t) { return set_field(set_register(t, 1, "13"), "int-pulse-left", "512"); },
                   "line 7 'int-pulse-left 512': 'int-pulse-left' a pulse with TF clear"},
        BrokenFile{"TimerCountZeroWhileTheTimerRuns",
                   [](const std::string& t) { return set_field(t, "timer-count", "0"); },
                   "line 3 'timer-count 0': 'timer-count' 0 while the timer runs"},
        BrokenFile{"DividerRunningWhileStopped",
                   [](const std::string& t) { return set_field(set_register(t, 0, "20"), "divider", "100"); },
                   "line 5 'divider 100': 'divider' not 0 while STOP holds the divider"},
        BrokenFile{"FieldMissing",
                   [](const std::string& t) {
                       const auto at = t.find("pointer ");
                       return reseal(t.substr(0, at) + t.substr(t.find('\n', at) + 1));
                   },
                   "missing 'pointer'"}),
    [](const ::testing::TestParamInfo<BrokenFile>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pcf8563sim::test
