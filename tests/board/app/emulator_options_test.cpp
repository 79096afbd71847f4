// veskel-fw-emu's command line: what is taken, what is refused and why, and
// the README's option table against the options the program has.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "app/options.hpp"

namespace {

using board::Options;
using board::ParseResult;
using Action = ParseResult::Action;

ParseResult parse(std::vector<const char*> args, Options& o) {
    args.insert(args.begin(), "veskel-fw-emu");
    return board::parse_options(static_cast<int>(args.size()), args.data(), o);
}

TEST(BoardOptions, AcceptedCommandLines) {
    struct Case {
        std::vector<const char*> args;
        void (*check)(const Options&);
    };
    const Case cases[] = {
        {{"--fast", "fw.elf"},
         [](const Options& o) {
             EXPECT_TRUE(o.fast);
             EXPECT_EQ(o.image, "fw.elf");
         }},
        {{"fw.elf", "--fast", "--no-skip"},
         [](const Options& o) {
             EXPECT_TRUE(o.fast);
             EXPECT_FALSE(o.skip_waits);
             EXPECT_EQ(o.image, "fw.elf");
         }},
        {{"--stop-ms", "100", "fw.elf"}, [](const Options& o) { EXPECT_EQ(o.stop_ns, 100'000'000); }},
        {{"--stop-ms=100", "fw.elf"}, [](const Options& o) { EXPECT_EQ(o.stop_ns, 100'000'000); }},
        {{"--stop-ms=0", "fw.elf"}, [](const Options& o) { EXPECT_EQ(o.stop_ns, 0); }},
        {{"--stop-ms", "007", "fw.elf"}, [](const Options& o) { EXPECT_EQ(o.stop_ns, 7'000'000); }},
        {{"--slice-us=1", "fw.elf"}, [](const Options& o) { EXPECT_EQ(o.slice_ns, 1000); }},
        {{"--chip=--fast", "fw.elf"},
         [](const Options& o) {
             EXPECT_EQ(o.chip_file, "--fast");
             EXPECT_FALSE(o.fast);
         }},
        {{"--trace", "-t", "fw.elf"}, [](const Options& o) { EXPECT_EQ(o.trace_file, "-t"); }},
        {{"--trace=a=b", "fw.elf"}, [](const Options& o) { EXPECT_EQ(o.trace_file, "a=b"); }},
        {{"--", "--odd.elf"}, [](const Options& o) { EXPECT_EQ(o.image, "--odd.elf"); }},
        {{"--baud=57600", "fw.elf"}, [](const Options& o) { EXPECT_EQ(o.terminal_baud, 57600u); }},
        {{"--no-chip", "--no-crystal", "--stats", "fw.elf"},
         [](const Options& o) {
             EXPECT_FALSE(o.chip);
             EXPECT_FALSE(o.crystal);
             EXPECT_TRUE(o.stats);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Options o;
        const ParseResult r = parse(c.args, o);
        ASSERT_EQ(r.action, Action::Run) << r.message;
        c.check(o);
    }
}

TEST(BoardOptions, RefusedCommandLinesSayWhy) {
    const struct {
        std::vector<const char*> args;
        const char* why;
    } cases[] = {
        {{"--chip", "--fast", "--stop-ms", "100", "fw.elf"},
         "--chip needs a value, not the option --fast (write --chip=--fast if that is meant)"},
        {{"--trace", "--", "fw.elf"}, "--trace needs a value, not the option --"},
        {{"--stop-ms", " 5", "fw.elf"}, "--stop-ms wants a whole number from 0 to 9223372036854, not ' 5'"},
        {{"--stop-ms", "+5", "fw.elf"}, "not '+5'"},
        {{"--stop-ms", "-5", "fw.elf"}, "not '-5'"},
        {{"--stop-ms", "5 ", "fw.elf"}, "not '5 '"},
        {{"--stop-ms", "0x10", "fw.elf"}, "not '0x10'"},
        {{"--stop-ms", "1e3", "fw.elf"}, "not '1e3'"},
        {{"--stop-ms", "9223372036855", "fw.elf"}, "not '9223372036855'"},
        {{"--stop-ms", "99999999999999999999999", "fw.elf"}, "not '99999999999999999999999'"},
        {{"--slice-us", "0", "fw.elf"}, "--slice-us wants a whole number from 1 to"},
        {{"--baud", "299", "fw.elf"}, "--baud wants a whole number from 300 to 4500000, not '299'"},
        {{"--baud", "4500001", "fw.elf"}, "not '4500001'"},
        {{"--stop-ms", "", "fw.elf"}, "--stop-ms needs a value, not an empty one"},
        {{"--chip=", "fw.elf"}, "--chip needs a value, not an empty one"},
        {{"--chip", "", "fw.elf"}, "--chip needs a value, not an empty one"},
        {{"fw.elf", "--stop-ms"}, "--stop-ms needs a value"},
        {{"--fast=yes", "fw.elf"}, "--fast takes no value"},
        {{"--help=me"}, "--help takes no value"},
        {{"--bogus", "fw.elf"}, "unknown option --bogus"},
        {{"--bogus=1", "fw.elf"}, "unknown option --bogus"},
        {{"-f", "fw.elf"}, "unknown option -f"},
        {{"a.elf", "b.elf"}, "one image only, not also 'b.elf'"},
        {{""}, "the image's name is empty"},
        {{}, "no image given"},
        {{"--fast"}, "no image given"},
        {{"--no-chip", "--chip", "rtc.state", "fw.elf"}, "--chip and --no-chip contradict each other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Options o;
        const ParseResult r = parse(c.args, o);
        EXPECT_EQ(r.action, Action::Refuse);
        EXPECT_NE(r.message.find(c.why), std::string::npos) << r.message;
    }
}

TEST(BoardOptions, HelpAndVersionEndTheParse) {
    for (const auto& [args, action] :
         std::vector<std::pair<std::vector<const char*>, Action>>{{{"--help"}, Action::Help},
                                                                  {{"-h"}, Action::Help},
                                                                  {{"fw.elf", "--help", "--bogus"}, Action::Help},
                                                                  {{"--version"}, Action::Version},
                                                                  {{"--version", "fw.elf"}, Action::Version}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        Options o;
        EXPECT_EQ(parse(args, o).action, action);
    }
}

// Every option the usage text lists has a row in the README's option table,
// and the table lists no option the program lacks.
TEST(BoardOptions, ReadmeTableListsEveryOption) {
    std::set<std::string> usage, readme;
    const std::regex usage_option(R"(^  (--[a-z-]+))");
    std::istringstream text(board::usage_text());
    for (std::string line; std::getline(text, line);) {
        std::smatch m;
        if (std::regex_search(line, m, usage_option)) usage.insert(m[1]);
    }
    std::ifstream in(VESKEL_README);
    ASSERT_TRUE(in) << VESKEL_README;
    bool in_section = false;
    const std::regex row(R"(^\| `(--[a-z-]+))");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) in_section = line == "## veskel-fw on the emulated board";
        std::smatch m;
        if (in_section && std::regex_search(line, m, row)) readme.insert(m[1]);
    }
    EXPECT_GE(usage.size(), 10u);
    EXPECT_EQ(usage, readme);
}

}  // namespace
