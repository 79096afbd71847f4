// The emulator's developer aids end to end: semihosting (against QEMU's
// -semihosting on the same image), the console in its own place (a file, a
// pty, a TCP connection) and the SVD file checked against the format's schema.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <regex>

#include "emulator_run.hpp"
#include "test_files.hpp"
#include "test_process.hpp"
#include "unique_fd.hpp"

namespace {

using namespace std::chrono_literals;

std::string read(const std::filesystem::path& p) { return testsupport::read_file(p.string()); }

const std::string kFirstReport = "2021 Year 9 Month 28 Day 23:59:58\r\n";
const std::string kSemihostingText = "semihosting: SYS_WRITE0\n!\nSYS_WRITE to :tt\n";

class DebuggerRun : public boardtest::EmulatorTest {
protected:
    std::string image(const std::string& name) { return std::string(VESKEL_PROBE_DIR) + "/" + name + ".elf"; }

    // The emulator as a child, its standard error read until `pattern` shows up.
    testsupport::Child start(std::vector<std::string> options, const std::regex& pattern, std::smatch& m,
                             const std::string& elf = VESKEL_FW_ELF) {
        testsupport::Program p;
        p.argv = {VESKEL_FW_EMU};
        p.argv.insert(p.argv.end(), options.begin(), options.end());
        p.argv.push_back(elf);
        p.env = testsupport::environment_without("VESKEL_");
        testsupport::Child child = testsupport::spawn_program(std::move(p));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!std::regex_search(child.err(), m, pattern) && std::chrono::steady_clock::now() < deadline)
            child.read_for(50ms);
        return child;
    }
};

// Reads from fd until `until` has come, the other side closes, or 20 s pass.
std::string read_until(int fd, const std::string& until) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((until.empty() || got.find(until) == std::string::npos) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

TEST_F(DebuggerRun, SemihostingPrintsAndEndsWithTheFirmwaresStatus) {
    const auto r = run("--fast --semihosting", image("semihosting"));
    EXPECT_EQ(r.status, 3) << r.stop_line;
    EXPECT_EQ(r.console, kSemihostingText);
    EXPECT_NE(r.stop_line.find("(semihosting exit 3): pc 0x"), std::string::npos) << r.stop_line;
    EXPECT_NE(r.stop_line.find("after_exit+0x0"), std::string::npos) << r.stop_line;

    // A call no host offers gives -1 and a WARN line; handle 2 is standard error.
    const auto more = run("--fast --semihosting --dump-ram " + file("ram").string(), image("semihosting-unknown"));
    EXPECT_EQ(more.status, 3) << more.stop_line;
    EXPECT_EQ(more.stop_line.substr(0, 18), "\nSYS_WRITE to :tt\n") << more.stop_line;
    EXPECT_EQ(more.console, kSemihostingText);
    bool warned = false;
    for (const std::string& line : more.trace)
        warned = warned || line.find("WARN semihosting call 0x99") != std::string::npos;
    EXPECT_TRUE(warned);
    const std::string ram = read(file("ram"));
    ASSERT_GE(ram.size(), 8u);
    std::uint32_t results[2];
    std::memcpy(results, ram.data(), sizeof results);
    EXPECT_EQ(results[0], 1u) << "SYS_OPEN of :tt for writing";
    EXPECT_EQ(results[1], 0xFFFFFFFFu) << "the unknown call";

    // Without the option BKPT 0xAB is a BKPT: HardFault with no debugger, nothing printed.
    const auto plain = run("--fast", image("semihosting"));
    EXPECT_EQ(plain.status, 0) << plain.stop_line;
    EXPECT_EQ(plain.console, "");
    EXPECT_NE(plain.stop_line.find("in fault handler HardFault"), std::string::npos) << plain.stop_line;
}

#ifdef VESKEL_QEMU_SYSTEM_ARM
TEST_F(DebuggerRun, SemihostingGivesWhatQemuGives) {
    const std::string elf = image("semihosting");
    const auto out = file("qemu.out");
    const std::string cmd = "timeout 10 " + std::string(VESKEL_QEMU_SYSTEM_ARM) +
                            " -M stm32vldiscovery -nographic -monitor none -serial none -chardev stdio,id=sh"
                            " -semihosting-config enable=on,target=native,chardev=sh -kernel " +
                            elf + " > " + out.string() + " 2> /dev/null";
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    const auto r = run("--fast --semihosting", elf);
    EXPECT_EQ(WEXITSTATUS(raw), 3);
    EXPECT_EQ(r.status, WEXITSTATUS(raw));
    EXPECT_EQ(read(out), kSemihostingText);
    EXPECT_EQ(r.console, read(out));
}
#endif

TEST_F(DebuggerRun, ConsoleToAFileLeavesStandardOutputAlone) {
    const auto plain = run("--fast --stop-ms 2500");
    ASSERT_NE(plain.console.find(kFirstReport), std::string::npos);
    const auto r = run("--fast --stop-ms 2500 --console " + file("console.txt").string());
    EXPECT_EQ(r.status, 0) << r.stop_line;
    EXPECT_EQ(r.console, "");
    EXPECT_EQ(read(file("console.txt")), plain.console);
    // A place that cannot be opened is an error before anything runs.
    const auto bad = run("--fast --stop-ms 100 --console " + file("no/such/folder").string());
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.stop_line.find("cannot open console file"), std::string::npos) << bad.stop_line;
}

TEST_F(DebuggerRun, ConsoleOnAPtyIsReadThroughItsPath) {
    std::smatch m;
    testsupport::Child emu = start({"--console", "pty"}, std::regex("console on (/dev/pts/[0-9]+)\n"), m);
    ASSERT_FALSE(m.empty()) << emu.err();
    veskel::UniqueFd pty(::open(m[1].str().c_str(), O_RDONLY | O_NOCTTY));
    ASSERT_TRUE(pty.valid()) << m[1];
    EXPECT_EQ(read_until(pty.get(), kFirstReport).substr(0, kFirstReport.size()), kFirstReport);
    emu.signal(SIGTERM);
    const auto e = emu.finish(30s);
    EXPECT_TRUE(e.exited && e.status == 0) << emu.err();
    EXPECT_EQ(emu.out(), "");
}

TEST_F(DebuggerRun, ConsoleOnTcpWaitsForItsReader) {
    const auto plain = run("--fast --stop-ms 2500");
    std::smatch m;
    testsupport::Child emu = start({"--fast", "--stop-ms", "2500", "--console", "tcp:0"},
                                   std::regex("console on 127\\.0\\.0\\.1:([0-9]+), waiting"), m);
    ASSERT_FALSE(m.empty()) << emu.err();
    veskel::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(m[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing ran before the connection: the reader gets the whole console.
    EXPECT_EQ(read_until(fd.get(), ""), plain.console);
    const auto e = emu.finish(30s);
    EXPECT_TRUE(e.exited && e.status == 0) << emu.err();
}

TEST_F(DebuggerRun, ConsolePlacesThatAreRefused) {
    for (const char* place : {"tcp:", "tcp:70000", "tcp:port"}) {
        const auto r = run(std::string("--fast --console ") + place);
        EXPECT_EQ(r.status, 2) << place;
        EXPECT_NE(r.stop_line.find("--console tcp:PORT wants a port"), std::string::npos) << r.stop_line;
    }
}

#ifdef VESKEL_XMLLINT
// The SVD file passes the format's schema (xmllint), names every modelled
// block, and a file that breaks the schema is caught by the same check.
TEST_F(DebuggerRun, SvdFileValidatesAgainstTheFormatsSchema) {
    const auto svd = file("board.svd");
    testsupport::Program p;
    p.argv = {VESKEL_FW_EMU, "--svd", svd.string()};
    testsupport::Child emu = testsupport::spawn_program(std::move(p));
    const auto e = emu.finish(30s);
    ASSERT_TRUE(e.exited && e.status == 0) << emu.err();
    auto validate = [&](const std::filesystem::path& f) {
        const std::string cmd = std::string(VESKEL_XMLLINT) + " --noout --schema " + VESKEL_SVD_SCHEMA + " " +
                                f.string() + " > /dev/null 2>&1";
        const int raw = std::system(cmd.c_str());
        return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
    };
    EXPECT_TRUE(validate(svd));
    const std::string text = read(svd);
    for (const char* block : {"USART2", "I2C1", "AFIO", "GPIOA", "GPIOB", "GPIOC", "GPIOD", "RCC", "FLASH"})
        EXPECT_NE(text.find(std::string("<name>") + block + "</name>"), std::string::npos) << block;
    // I2C1 TRISE: reset 2, its field read-write; SR1's error flags rc_w0.
    EXPECT_TRUE(std::regex_search(text, std::regex("<name>TRISE</name>\\s*<description>[^<]*</description>\\s*"
                                                   "<addressOffset>0x20</addressOffset>\\s*<size>32</size>\\s*"
                                                   "<access>read-write</access>\\s*<resetValue>0x00000002<")));
    EXPECT_TRUE(std::regex_search(text, std::regex("<name>AF</name>\\s*<description>AF</description>\\s*<bitOffset>10"
                                                   "</bitOffset>\\s*<bitWidth>1</bitWidth>\\s*<access>read-write"
                                                   "</access>\\s*<modifiedWriteValues>zeroToClear<")));
    // Broken on purpose: a field before its register's offset, and an unknown access.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"<access>read-only</access>", "<access>ro</access>"},
          {"<addressOffset>0x1C</addressOffset>", ""}}) {
        std::string broken = text;
        broken.replace(broken.find(from), from.size(), to);
        testsupport::write_file(file("broken.svd").string(), broken);
        EXPECT_FALSE(validate(file("broken.svd"))) << from;
    }
}
#endif

}  // namespace
