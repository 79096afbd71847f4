// Semihosting calls against a small target memory: the results and what the
// host receives, call by call.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/semihosting.hpp"

namespace {

using namespace board;
using namespace board::semihosting;

struct Fixture {
    static constexpr std::uint32_t kBase = 0x20000000;
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(256, 0);
    std::string console, standard_error;
    std::vector<std::string> warnings;
    std::int64_t now = 0;
    Semihosting sh{Semihosting::Host{[this](std::uint32_t a, void* out, std::size_t n) {
                                         if (a < kBase || a - kBase + n > ram.size()) return false;
                                         std::memcpy(out, ram.data() + (a - kBase), n);
                                         return true;
                                     },
                                     [this](std::uint32_t a, const void* in, std::size_t n) {
                                         if (a < kBase || a - kBase + n > ram.size()) return false;
                                         std::memcpy(ram.data() + (a - kBase), in, n);
                                         return true;
                                     },
                                     [this](std::string_view s) { console += s; },
                                     [this](std::string_view s) { standard_error += s; }, [this] { return now; },
                                     [this](const std::string& w) { warnings.push_back(w); }}};

    void words(std::uint32_t at, std::initializer_list<std::uint32_t> values) {
        for (std::uint32_t v : values) {
            std::memcpy(ram.data() + (at - kBase), &v, 4);
            at += 4;
        }
    }
    void text(std::uint32_t at, const std::string& t) { std::memcpy(ram.data() + (at - kBase), t.data(), t.size()); }
    std::uint64_t dword(std::uint32_t at) {
        std::uint64_t v = 0;
        std::memcpy(&v, ram.data() + (at - kBase), 8);
        return v;
    }
};

TEST(Semihosting, OpenOfTtGivesTheStreamForItsMode) {
    struct Case {
        const char* name;
        std::uint32_t mode;
        std::uint32_t handle;
    } cases[] = {{":tt", 0, kStdin},  {":tt", 3, kStdin},   {":tt", 4, kStdout},      {":tt", 7, kStdout},
                 {":tt", 8, kStderr}, {":tt", 11, kStderr}, {":tt", 12, 0xFFFFFFFFu}, {"log.txt", 4, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        Fixture f;
        f.text(0x20000040, c.name);
        f.words(0x20000000, {0x20000040, c.mode, static_cast<std::uint32_t>(std::strlen(c.name))});
        EXPECT_EQ(f.sh.call(SYS_OPEN, 0x20000000), c.handle) << c.name << " mode " << c.mode;
        EXPECT_EQ(f.warnings.size(), c.handle == 0xFFFFFFFFu ? 1u : 0u) << c.name;
    }
}

TEST(Semihosting, WritesGoToTheConsoleOrStandardError) {
    Fixture f;
    f.text(0x20000040, std::string("hello\0", 6));
    EXPECT_EQ(f.sh.call(SYS_WRITE0, 0x20000040), 0u);
    EXPECT_EQ(f.sh.call(SYS_WRITEC, 0x20000041), 0u);
    f.words(0x20000000, {kStderr, 0x20000040, 3});
    EXPECT_EQ(f.sh.call(SYS_WRITE, 0x20000000), 0u);
    f.words(0x20000000, {kStdout, 0x20000040, 2});
    EXPECT_EQ(f.sh.call(SYS_WRITE, 0x20000000), 0u);
    EXPECT_EQ(f.console, "helloehe");
    EXPECT_EQ(f.standard_error, "hel");
    // Another handle writes nothing: all bytes come back as not written.
    f.words(0x20000000, {7, 0x20000040, 5});
    EXPECT_EQ(f.sh.call(SYS_WRITE, 0x20000000), 5u);
    EXPECT_EQ(f.warnings.size(), 1u);
    EXPECT_EQ(f.console, "helloehe");
    // An unreadable block is refused.
    EXPECT_EQ(f.sh.call(SYS_WRITE, 0x10000000), 0xFFFFFFFFu);
}

TEST(Semihosting, ClocksCountEmulatedTime) {
    Fixture f;
    f.now = 12'345'678'901;  // 12.345678901 s
    EXPECT_EQ(f.sh.call(SYS_CLOCK, 0), 1234u);
    EXPECT_EQ(f.sh.call(SYS_TIME, 0), kEpochAtStart + 12u);
    EXPECT_EQ(f.sh.call(SYS_TICKFREQ, 0), 1'000'000'000u);
    EXPECT_EQ(f.sh.call(SYS_ELAPSED, 0x20000010), 0u);
    EXPECT_EQ(f.dword(0x20000010), 12'345'678'901u);
    EXPECT_EQ(f.sh.call(SYS_ELAPSED, 0x10000000), 0xFFFFFFFFu);
    EXPECT_TRUE(f.warnings.size() == 1);
}

TEST(Semihosting, ExitCarriesTheFirmwaresStatus) {
    struct Case {
        std::uint32_t op;
        std::vector<std::uint32_t> block;  // empty: r1 is the reason itself
        std::uint32_t reason;
        int status;
    } cases[] = {
        {SYS_EXIT, {}, ADP_Stopped_ApplicationExit, 0},
        {SYS_EXIT, {}, 0x20023, 1},  // ADP_Stopped_RunTimeErrorUnknown
        {SYS_EXIT_EXTENDED, {ADP_Stopped_ApplicationExit, 3}, 0, 3},
        {SYS_EXIT_EXTENDED, {ADP_Stopped_ApplicationExit, 0}, 0, 0},
        {SYS_EXIT_EXTENDED, {0x20023, 3}, 0, 1},
    };
    for (const Case& c : cases) {
        Fixture f;
        EXPECT_FALSE(f.sh.exit_status().has_value());
        std::uint32_t arg = c.reason;
        if (!c.block.empty()) {
            f.words(0x20000000, {c.block[0], c.block[1]});
            arg = 0x20000000;
        }
        f.sh.call(c.op, arg);
        EXPECT_EQ(f.sh.exit_status(), c.status) << c.op << " " << c.reason;
    }
}

TEST(Semihosting, AnyOtherCallIsMinusOneWithAWarning) {
    Fixture f;
    for (std::uint32_t op : {0x02u, 0x06u, 0x13u, 0x99u}) EXPECT_EQ(f.sh.call(op, 0), 0xFFFFFFFFu) << op;
    ASSERT_EQ(f.warnings.size(), 4u);
    EXPECT_EQ(f.warnings[3], "semihosting call 0x99 not supported");
    EXPECT_FALSE(f.sh.exit_status().has_value());
}

}  // namespace
