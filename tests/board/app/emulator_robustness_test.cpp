// veskel-fw-emu as an unkind user runs it: paths that are not files, signals
// other than SIGINT, a console reader that goes away, outputs that cannot be
// written, a non-blocking console and Ctrl+C on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_files.hpp"
#include "test_process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Ending;

const std::string kEmu = VESKEL_FW_EMU;
const std::string kImage = VESKEL_FW_ELF;
const std::string kFirstLine = "2021 Year 9 Month 28 Day 23:59:58\r\n";

Child spawn(std::vector<std::string> args) {
    args.insert(args.begin(), kEmu);
    return testsupport::spawn_program({args, testsupport::environment_without("VESKEL_")});
}

// In a forked child: `prepare` sets the process up (it returns false when the
// system does not allow it, and the child ends with 77), then the emulator runs.
constexpr int kCannotPrepare = 77;
Child spawn_prepared(const std::function<bool()>& prepare, std::vector<std::string> args) {
    return testsupport::fork_child([prepare, args](int) {
        if (!prepare()) return kCannotPrepare;
        std::vector<char*> argv{const_cast<char*>(kEmu.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(kEmu.c_str(), argv.data());
        return 127;
    });
}

std::string describe(const Ending& e, const Child& c) {
    return "exited " + std::to_string(e.exited) + " status " + std::to_string(e.status) + " signal " +
           std::to_string(e.term_signal) + " timed out " + std::to_string(e.timed_out) + "\nstderr: " + c.err();
}

// Refused at once with a message: nothing blocks on a FIFO or reads an endless file,
// and nothing runs.
TEST(BoardEmulatorRobustness, PathsThatAreNotImagesAreRefusedAtOnce) {
    testsupport::TempDir dir("board-paths");
    const std::string fifo = dir.file("fifo"), sparse = dir.file("sparse.elf"), broken = dir.file("broken.state");
    testsupport::write_file(broken, "not a state file\n");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::truncate((testsupport::write_file(sparse, ""), sparse).c_str(), 2LL << 30), 0);
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {"FIFO as the image", {fifo}, 2, fifo + " is a FIFO, not an ELF file"},
        {"FIFO as --trace", {"--fast", "--trace", fifo, kImage}, 2, "--trace " + fifo + " is not a regular file"},
        {"FIFO as --chip", {"--fast", "--chip", fifo, kImage}, 2, "chip state file '" + fifo + "': not a regular file"},
        {"folder as --trace", {"--fast", "--trace", dir.path(), kImage}, 2, "is not a regular file"},
        {"/dev/zero as the image", {"/dev/zero"}, 2, "/dev/zero is a character device, not an ELF file"},
        {"2 GiB of zeros as the image", {sparse}, 1, sparse + " is not an ELF file"},
        {"a missing image", {dir.file("missing.elf")}, 1, "missing.elf: No such file or directory"},
        {"a broken state file", {"--fast", "--chip", broken, kImage}, 2, "chip state file '" + broken + "'"},
        {"an option as the value of --chip",
         {"--chip", "--fast", "--stop-ms", "100", kImage},
         2,
         "--chip needs a value, not the option --fast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child = spawn(c.args);
        const Ending e = child.finish(2s);
        EXPECT_FALSE(e.timed_out);
        EXPECT_TRUE(e.exited && e.status == c.status) << describe(e, child);
        EXPECT_EQ(child.err().rfind("veskel-fw-emu: ", 0), 0u) << child.err();
        EXPECT_NE(child.err().find(c.message), std::string::npos) << child.err();
        EXPECT_EQ(child.out(), "");
    }
    EXPECT_FALSE(std::filesystem::exists("--fast"));
}

// Interrupts masked for ever (no crystal): the jump to the stop time costs one
// step however far it goes (it once fired every SysTick period on the way:
// 29 hours for this run).
TEST(BoardEmulatorRobustness, AJumpToAFarStopTimeEndsAtOnce) {
    Child child = spawn({"--fast", "--no-crystal", "--stop-ms", "100000000000", kImage});
    const Ending e = child.finish(20s);
    EXPECT_TRUE(e.exited && e.status == 0) << describe(e, child);
    EXPECT_EQ(child.err().rfind("veskel-fw-emu: stopped at 100000000000.000000 ms (stop-ms): pc 0x", 0), 0u)
        << child.err();
}

// Each stop signal ends a paced run with the stop line and a final save of the
// chip: the state file, removed during the run, is there again.
TEST(BoardEmulatorRobustness, StopSignalsEndTheRunCleanly) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        testsupport::TempDir dir("board-signal");
        const std::string state = dir.file("rtc.state");
        Child child = spawn({"--chip", state, kImage});
        bool sent = false;
        const Ending e = child.finish(20s, [&](const testsupport::Running& r) {
            if (sent || r.out.find("\r\n") == std::string::npos) return;
            std::filesystem::remove(state);
            ::kill(r.pid, sig);
            sent = true;
        });
        ASSERT_TRUE(sent) << describe(e, child);
        EXPECT_TRUE(e.exited && e.status == 0) << describe(e, child);
        EXPECT_EQ(child.out().rfind(kFirstLine, 0), 0u);
        EXPECT_NE(child.err().find(" ms (signal): pc 0x"), std::string::npos) << child.err();
        EXPECT_TRUE(std::filesystem::exists(state)) << "no final save";
    }
}

// A console nobody reads (`veskel-fw-emu | less`, not scrolled): the write
// waits, and Ctrl+C still ends the run with the stop line.
TEST(BoardEmulatorRobustness, CtrlCWhileTheConsoleIsBlocked) {
    Child child = spawn_prepared(
        [] {
            // A full pipe whose reader (this process, then the emulator itself) never reads.
            int fds[2];
            if (::pipe(fds) != 0 || ::dup2(fds[1], 1) != 1) return false;
            ::fcntl(1, F_SETFL, O_NONBLOCK);
            while (::write(1, "#", 1) == 1) {}
            ::fcntl(1, F_SETFL, 0);
            return true;
        },
        {kImage});
    // Long enough for the first report line to be waiting.
    std::this_thread::sleep_for(1500ms);
    child.signal(SIGINT);
    const Ending e = child.finish(10s);
    EXPECT_FALSE(e.timed_out);
    EXPECT_TRUE(e.exited && e.status == 0) << describe(e, child);
    EXPECT_NE(child.err().find(" ms (signal): pc 0x"), std::string::npos) << child.err();
}

// The everyday case: the reader takes one line and goes away.
TEST(BoardEmulatorRobustness, ConsoleReaderThatGoesAwayEndsTheRunCleanly) {
    testsupport::TempDir dir("board-head");
    const std::string state = dir.file("rtc.state");
    Child child = testsupport::spawn_program(
        {{"/bin/bash", "-c", "\"$0\" --chip \"$1\" \"$2\" | head -1; exit ${PIPESTATUS[0]}", kEmu, state, kImage},
         testsupport::environment_without("VESKEL_")});
    const Ending e = child.finish(20s);
    EXPECT_TRUE(e.exited && e.status == 0) << describe(e, child);
    EXPECT_EQ(child.out(), kFirstLine);
    EXPECT_NE(child.err().find(" ms (signal): pc 0x"), std::string::npos) << child.err();
    EXPECT_TRUE(std::filesystem::exists(state));
}

// The console is written in batches: a stop in the middle of a report line
// still writes the start of that line, and with both streams in one file the
// stop line comes after it, on a line of its own.
TEST(BoardEmulatorRobustness, AStopInsideALineWritesItsStartBeforeTheStopLine) {
    testsupport::TempDir dir("board-cut");
    const std::string out = dir.file("out"), err = dir.file("err"), both = dir.file("both");
    auto run = [&](int stop_ms, const std::string& redirect) {
        const std::string cmd = kEmu + " --fast --stop-ms " + std::to_string(stop_ms) + " " + kImage + " " + redirect;
        return std::system(cmd.c_str());
    };
    // A report line takes about 2.6 ms on the wire: one of these stops falls inside the second one.
    int stop_ms = 0;
    std::string console;
    for (int t = 2336; t < 2352 && stop_ms == 0; ++t) {
        ASSERT_EQ(run(t, "> " + out + " 2> " + err), 0);
        console = testsupport::read_file(out);
        if (!console.empty() && console.back() != '\n') stop_ms = t;
    }
    ASSERT_NE(stop_ms, 0) << "no stop fell inside a line";
    ASSERT_GT(console.size(), kFirstLine.size());
    EXPECT_EQ(console.rfind(kFirstLine, 0), 0u);
    const std::string stop_line = testsupport::read_file(err);
    ASSERT_EQ(stop_line.rfind("veskel-fw-emu: stopped at ", 0), 0u) << stop_line;

    ASSERT_EQ(run(stop_ms, "> " + both + " 2>&1"), 0);
    EXPECT_EQ(testsupport::read_file(both), console + "\n" + stop_line);
}

// A private, tiny tmpfs at `dir`, already full: writes there fail with ENOSPC.
// `file` (name, contents), if given, is put there before it fills.
bool full_disk_at(const std::string& dir, const std::pair<std::string, std::string>& file = {}) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("veskel-full", dir.c_str(), "tmpfs", 0, "size=8k") != 0)
        return false;
    if (!file.first.empty()) testsupport::write_file(dir + "/" + file.first, file.second);
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(4096, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {}
    return fd >= 0;
}

TEST(BoardEmulatorRobustness, OutputsThatCannotBeWrittenAreReported) {
    testsupport::TempDir dir("board-full");
    const std::string disk = dir.file("disk");
    std::filesystem::create_directory(disk);
    // The state of a short run, found on the full disk: the run takes it, its saves fail.
    const std::string state = dir.file("rtc.state");
    const Ending made = spawn({"--fast", "--stop-ms", "10", "--chip", state, kImage}).finish(20s);
    ASSERT_TRUE(made.exited && made.status == 0);
    const std::string state_text = testsupport::read_file(state);
    const struct {
        const char* name;
        std::function<bool()> prepare;
        std::vector<std::string> args;
        std::string message;
        const char* stop = "(write error)";  // the stop line's reason
    } cases[] = {
        {"console on /dev/full",
         [] { return ::dup2(::open("/dev/full", O_WRONLY), 1) == 1; },
         {},
         "veskel-fw-emu: cannot write the console: No space left on device\n"},
        {"console closed",
         [] { return ::close(1) == 0; },
         {},
         "veskel-fw-emu: cannot write the console: standard output is closed\n"},
        {"SRAM dump on /dev/full",
         [] { return true; },
         {"--dump-ram", "/dev/full"},
         "veskel-fw-emu: cannot write /dev/full: No space left on device\n",
         "(stop-ms)"},
        {"trace on a full disk",
         [disk] { return full_disk_at(disk); },
         {"--trace", disk + "/trace"},
         "veskel-fw-emu: cannot write trace file " + disk + "/trace: No space left on device\n"},
        {"waveform on a full disk",
         [disk] { return full_disk_at(disk); },
         {"--vcd", disk + "/wave.vcd"},
         "veskel-fw-emu: cannot write waveform file " + disk + "/wave.vcd: No space left on device\n"},
        {"state file on a full disk",
         [disk, state_text] {
             return full_disk_at(disk, {"rtc.state", state_text});
         },
         {"--chip", disk + "/rtc.state"},
         "veskel-fw-emu: chip state file '" + disk + "/rtc.state': cannot write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--fast", "--stop-ms", "60000", kImage});
        Child child = spawn_prepared(c.prepare, args);
        const Ending e = child.finish(20s);
        if (e.exited && e.status == kCannotPrepare) {
            std::printf("skipped: %s (needs a private mount namespace)\n", c.name);
            continue;
        }
        EXPECT_TRUE(e.exited && e.status == 1) << describe(e, child);
        EXPECT_EQ(child.err().rfind(c.message, 0), 0u) << child.err();
        EXPECT_NE(child.err().find(std::string(" ms ") + c.stop + ": pc 0x"), std::string::npos) << child.err();
    }
}

// A non-blocking console that is full is waited for: not one byte is lost.
TEST(BoardEmulatorRobustness, NonBlockingConsoleLosesNoByte) {
    const std::vector<std::string> args{"--fast", "--stop-ms", "120000", kImage};
    Child reference = spawn(args);
    const Ending re = reference.finish(60s);
    ASSERT_TRUE(re.exited && re.status == 0) << describe(re, reference);
    ASSERT_GT(reference.out().size(), 4096u);

    // The pipe is made small and filled before the emulator starts, and only
    // read a moment later, so its first writes find it full.
    static constexpr char kFill = '#';
    Child child = spawn_prepared(
        [] {
            ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK);
            ::fcntl(1, F_SETPIPE_SZ, 4096);
            while (::write(1, &kFill, 1) == 1) {}
            return errno == EAGAIN;
        },
        args);
    std::this_thread::sleep_for(300ms);
    const Ending e = child.finish(60s);
    ASSERT_TRUE(e.exited && e.status == 0) << describe(e, child);
    const std::size_t filled = child.out().find_first_not_of(kFill);
    ASSERT_NE(filled, std::string::npos);
    EXPECT_GE(filled, 4096u);
    EXPECT_EQ(child.out().substr(filled), reference.out());
}

// Ctrl+C on a terminal: the terminal echoes "^C" where the cursor is, and the
// stop line must still begin a line of its own.
TEST(BoardEmulatorRobustness, StopLineAfterCtrlCOnATerminalStartsItsOwnLine) {
    testsupport::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    char name[64];
    ASSERT_EQ(::ptsname_r(master.get(), name, sizeof name), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A session of its own with the terminal as controlling terminal, as a shell starts it.
        ::setsid();
        const int tty = ::open(name, O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(tty, fd);
        ::execl(kEmu.c_str(), kEmu.c_str(), kImage.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string screen;
    bool interrupted = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[512];
            const ssize_t n = ::read(master.get(), buf, sizeof buf);
            if (n <= 0) break;  // EIO: the emulator has gone and closed the terminal
            screen.append(buf, static_cast<std::size_t>(n));
        }
        if (!interrupted && screen.find("23:59:58") != std::string::npos) {
            ASSERT_EQ(::write(master.get(), "\x03", 1), 1);  // the terminal's interrupt character
            interrupted = true;
        }
    }
    // The terminal closes a moment before the process has ended.
    int raw = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &raw, 0);
        FAIL() << "still running after Ctrl+C:\n" << screen;
    }
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << screen;
    const std::size_t echo = screen.find("^C"), stop = screen.find("veskel-fw-emu: stopped at ");
    ASSERT_NE(echo, std::string::npos) << screen;
    ASSERT_NE(stop, std::string::npos) << screen;
    ASSERT_GT(stop, echo + 2) << screen;
    const std::string between = screen.substr(echo + 2, stop - echo - 2);
    EXPECT_EQ(between.find_first_not_of("\r\n"), std::string::npos) << "between ^C and the stop line: " << between;
    EXPECT_NE(between.find('\n'), std::string::npos);
}

}  // namespace
