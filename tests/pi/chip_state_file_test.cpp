// The chip state file as both programs keep it (veskel-pi through the
// simulated wiringPi's VESKEL_SIM_CHIP, veskel-fw-emu through --chip): one
// run holds it locked against every other, symlinks are written through,
// files that cannot be kept are refused at start, and no stray file outlives
// a kill -9.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "pcf8563_model.hpp"
#include "test_files.hpp"
#include "test_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::TempDir;

enum class Prog { Pi, Emu };

const char* name_of(Prog p) { return p == Prog::Pi ? "veskel-pi" : "veskel-fw-emu"; }
void PrintTo(Prog p, std::ostream* os) { *os << name_of(p); }

// A run of either program on the state file `chip`: a short one in virtual
// (emulated, --fast) time, or an endless one in real time until a signal.
testsupport::Child start(Prog p, const std::string& chip, bool endless) {
    testsupport::Program program;
    program.env = testsupport::environment_without("VESKEL_SIM_");
    if (p == Prog::Pi) {
        program.argv = {VESKEL_PI_BINARY};
        program.env.push_back("VESKEL_SIM_CHIP=" + chip);
        program.env.push_back(std::string("VESKEL_SIM_CLOCK=") + (endless ? "real" : "virtual"));
        if (!endless) program.env.push_back("VESKEL_SIM_STOP_MS=3000");
    } else {
        program.argv = {VESKEL_FW_EMU, "--chip", chip};
        if (!endless) program.argv.insert(program.argv.end(), {"--fast", "--stop-ms", "3000"});
        program.argv.push_back(VESKEL_FW_ELF);
    }
    return testsupport::spawn_program(std::move(program));
}

struct Outcome {
    testsupport::Ending ending;
    std::string out, err;
    std::chrono::milliseconds took{};
};

Outcome run(Prog p, const std::string& chip) {
    const auto t0 = std::chrono::steady_clock::now();
    testsupport::Child child = start(p, chip, false);
    Outcome r{child.finish(30s), "", "", {}};
    r.out = child.out();
    r.err = child.err();
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return r;
}

std::string describe(const Outcome& r) {
    return "exited " + std::to_string(r.ending.exited) + " status " + std::to_string(r.ending.status) + " signal " +
           std::to_string(r.ending.term_signal) + "\nstderr: " + r.err;
}

// True while some process holds a flock on the file. Read from /proc/locks,
// so that looking never takes the lock itself (a probing flock could make
// the program under test find the file in use).
bool locked_by_other(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    std::istringstream locks(read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream f(line);
        std::string number, kind, mode, access, pid, where;
        f >> number >> kind >> mode >> access >> pid >> where;
        if (kind != "FLOCK" || access != "WRITE") continue;
        const auto colon = where.rfind(':');
        if (colon != std::string::npos && where.substr(colon + 1) == std::to_string(st.st_ino)) return true;
    }
    return false;
}

bool wait_until_locked(const std::string& path) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        if (locked_by_other(path)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The file loads as a chip (throws otherwise).
void expect_loads(const std::string& path) {
    pcf8563sim::ManualClock clock;
    pcf8563sim::Chip chip(clock);
    EXPECT_NO_THROW(chip.load(path, false)) << path;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

bool is_leftover_temp(const std::string& name) { return name.rfind(".chip-", 0) == 0; }

class ChipStateFile : public ::testing::TestWithParam<Prog> {
protected:
    TempDir dir{"chip-state-file"};
    std::string file(const std::string& name) const { return dir.file(name); }
};

std::string prog_name(const ::testing::TestParamInfo<Prog>& info) { return info.param == Prog::Pi ? "Pi" : "Emulator"; }

// ---------------------------------------------------------------- refused at start

struct Refusal {
    const char* name;
    void (*prepare)(const std::string& path);  // makes `path` what the case needs
    const char* message;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class ChipStateFileRefused : public ::testing::TestWithParam<std::tuple<Prog, Refusal>> {};

// Refused at once with status 2 and a message naming the file; the file is
// left as it was and the program did nothing else.
TEST_P(ChipStateFileRefused, ExitTwoWithAMessageNamingTheFile) {
    const auto& [prog, c] = GetParam();
    TempDir dir("chip-state-refused");
    const std::string path = dir.file("chip.state");
    c.prepare(path);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const std::string content = S_ISREG(before.st_mode) ? read_file(path) : std::string();

    const Outcome r = run(prog, path);
    ASSERT_TRUE(r.ending.exited) << describe(r);
    EXPECT_EQ(r.ending.status, 2) << describe(r);
    EXPECT_NE(r.err.find("'" + path + "'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "the program ran";
    EXPECT_LT(r.took, 10s) << "refusing took its time";
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(read_file(path), content);
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"chip.state"});
}

void saved_chip(const std::string& path) {
    pcf8563sim::ManualClock clock;
    pcf8563sim::Chip chip(clock);
    chip.power_on();
    chip.save(path, 1'766'000'000'000'000'000);
}

INSTANTIATE_TEST_SUITE_P(
    /* no prefix */, ChipStateFileRefused,
    ::testing::Combine(
        ::testing::Values(Prog::Pi, Prog::Emu),
        ::testing::Values(
            Refusal{"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
                    "not a regular file"},
            Refusal{"Directory", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
            Refusal{"ReadOnlyFile",
                    [](const std::string& p) {
                        saved_chip(p);
                        fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                    },
                    "read-only"},
            Refusal{"LockedByAnotherProcess",
                    [](const std::string& p) {
                        saved_chip(p);
                        // Held by a child that outlives the run under test.
                        static std::optional<testsupport::Child> holder;
                        holder.reset();
                        holder.emplace(testsupport::fork_child([p](int) {
                            const int fd = ::open(p.c_str(), O_RDWR);
                            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
                            ::sleep(20);
                            return 0;
                        }));
                        ASSERT_TRUE(wait_until_locked(p));
                    },
                    "in use by another program"},
            Refusal{"BrokenFile", [](const std::string& p) { testsupport::write_file(p, "pcf8563-state 1\n"); },
                    "truncated"})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == Prog::Pi ? "Pi" : "Emulator") + std::get<1>(info.param).name;
    });

// ---------------------------------------------------------------- two programs on one file

struct Pair {
    Prog holder, second;
};

void PrintTo(const Pair& p, std::ostream* os) { *os << name_of(p.holder) << " then " << name_of(p.second); }

class ChipStateFileShared : public ::testing::TestWithParam<Pair> {};

// While one run holds the file, a second one of either program is refused
// at once; the first goes on and saves its chip at its stop.
TEST_P(ChipStateFileShared, SecondRunIsRefusedAndTheFirstKeepsTheFile) {
    const Pair pair = GetParam();
    TempDir dir("chip-state-shared");
    const std::string path = dir.file("chip.state");
    testsupport::Child first = start(pair.holder, path, true);
    ASSERT_TRUE(wait_until_locked(path)) << name_of(pair.holder) << " never took the lock";
    // The lock moves with the file: wait for a save (a new file) and look again.
    struct stat created {};
    ASSERT_EQ(::stat(path.c_str(), &created), 0);
    struct stat now = created;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         now.st_ino == created.st_ino && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
    }
    ASSERT_NE(now.st_ino, created.st_ino) << name_of(pair.holder) << " never saved";
    ASSERT_TRUE(locked_by_other(path)) << "the saved file is not locked";

    const Outcome second = run(pair.second, path);
    ASSERT_TRUE(second.ending.exited) << describe(second);
    EXPECT_EQ(second.ending.status, 2) << describe(second);
    EXPECT_NE(second.err.find("'" + path + "': in use by another program"), std::string::npos) << second.err;
    EXPECT_EQ(second.out, "");

    first.signal(SIGINT);
    const testsupport::Ending ended = first.finish(20s);
    EXPECT_TRUE(ended.exited && ended.status == 0) << first.err();
    expect_loads(path);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"chip.state"});
    // Free again: the next run takes it.
    const Outcome again = run(pair.second, path);
    EXPECT_TRUE(again.ending.exited && again.ending.status == 0) << describe(again);
}

INSTANTIATE_TEST_SUITE_P(/* no prefix */, ChipStateFileShared,
                         ::testing::Values(Pair{Prog::Pi, Prog::Pi}, Pair{Prog::Pi, Prog::Emu},
                                           Pair{Prog::Emu, Prog::Pi}, Pair{Prog::Emu, Prog::Emu}),
                         [](const auto& info) {
                             auto n = [](Prog p) {
                                 return p == Prog::Pi ? std::string("Pi") : std::string("Emulator");
                             };
                             return n(info.param.holder) + "Then" + n(info.param.second);
                         });

// ---------------------------------------------------------------- saving

// A symlink stays a symlink and its target is the file kept, also when the
// target does not exist yet; nothing else appears in either directory.
TEST_P(ChipStateFile, SymlinkIsWrittenThroughToItsTarget) {
    fs::create_directory(file("real"));
    const std::string target = file("real/chip.state");
    fs::create_symlink("real/chip.state", file("link"));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "target created" : "target replaced");
        const Outcome r = run(GetParam(), file("link"));
        ASSERT_TRUE(r.ending.exited && r.ending.status == 0) << describe(r);
        EXPECT_TRUE(fs::is_symlink(file("link")));
        EXPECT_EQ(fs::read_symlink(file("link")), "real/chip.state");
        ASSERT_TRUE(fs::is_regular_file(target));
        expect_loads(target);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"link", "real"}));
        EXPECT_EQ(names_in(file("real")), std::set<std::string>{"chip.state"});
    }
}

// A name of 250 characters is the user's to choose: the file keeps that name
// and no longer one is ever needed.
TEST_P(ChipStateFile, NameOf250Characters) {
    const std::string name(250, 'c');
    const std::string path = file(name);
    for (int pass = 0; pass < 2; ++pass) {
        const Outcome r = run(GetParam(), path);
        ASSERT_TRUE(r.ending.exited && r.ending.status == 0) << describe(r);
        expect_loads(path);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name});
    }
}

// The file keeps its mode when it is replaced.
TEST_P(ChipStateFile, ReplacedFileKeepsItsMode) {
    saved_chip(file("chip.state"));
    ASSERT_EQ(::chmod(file("chip.state").c_str(), 0600), 0);
    const Outcome r = run(GetParam(), file("chip.state"));
    ASSERT_TRUE(r.ending.exited && r.ending.status == 0) << describe(r);
    struct stat st {};
    ASSERT_EQ(::stat(file("chip.state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// kill -9 at moments spread over the run (real time / paced, so saves
// happen while it runs): the file always loads, and no stray file is left
// but, at most, the one short name the next run removes.
TEST_P(ChipStateFile, NoStrayFilesAfterKillNine) {
    const std::string path = file("chip.state");
    for (auto after : {0ms, 150ms, 700ms, 1300ms, 2100ms}) {
        SCOPED_TRACE(after.count());
        testsupport::Child child = start(GetParam(), path, true);
        ASSERT_TRUE(wait_until_locked(path));
        std::this_thread::sleep_for(after);
        child.signal(SIGKILL);
        const testsupport::Ending ended = child.finish(10s);
        EXPECT_EQ(ended.term_signal, SIGKILL);
        expect_loads(path);
        for (const std::string& name : names_in(dir.path()))
            EXPECT_TRUE(name == "chip.state" || is_leftover_temp(name)) << name;
    }
    const Outcome r = run(GetParam(), path);
    ASSERT_TRUE(r.ending.exited && r.ending.status == 0) << describe(r);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"chip.state"});
}

INSTANTIATE_TEST_SUITE_P(/* no prefix */, ChipStateFile, ::testing::Values(Prog::Pi, Prog::Emu), prog_name);

}  // namespace
