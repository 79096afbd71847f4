// The firmware's printf formatter, run on the host with a string sink.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <string>

#include "console_format.h"

namespace {

struct Formatted {
    std::string text;
    int count;
};

Formatted format(const char* text, ...) {
    Formatted out{{}, 0};
    std::va_list args;
    va_start(args, text);
    out.count = console::format([&out](char c) { out.text.push_back(c); }, text, args);
    va_end(args);
    return out;
}

TEST(FirmwareFormat, PrintsIntsAsPlainDecimal) {
    const struct {
        int value;
        const char* expected;
    } cases[] = {{0, "0"},
                 {1, "1"},
                 {-1, "-1"},
                 {9, "9"},
                 {10, "10"},
                 {255, "255"},
                 {-100, "-100"},
                 {INT_MAX, "2147483647"},
                 {INT_MIN, "-2147483648"}};
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(expected);
        const Formatted out = format("<%d>", value);
        EXPECT_EQ(out.text, std::string("<") + expected + ">");
        EXPECT_EQ(out.count, static_cast<int>(out.text.size()));
    }
}

TEST(FirmwareFormat, ReportLineOfTheDemonstration) {
    const Formatted out = format("%d%d Year %d Month %d Day %d:%d:%d\r\n", 20, 21, 9, 28, 23, 59, 58);
    EXPECT_EQ(out.text, "2021 Year 9 Month 28 Day 23:59:58\r\n");
    EXPECT_EQ(out.count, 35);
    EXPECT_EQ(format("%d%d Year %d Month %d Day %d:%d:%d\r\n", 20, 5, 1, 2, 9, 5, 7).text,
              "205 Year 1 Month 2 Day 9:5:7\r\n");
}

TEST(FirmwareFormat, LiteralTextPassesUnchanged) {
    EXPECT_EQ(format("Timer and Alarm !!!!!!!!!!!!!\r\n").text, "Timer and Alarm !!!!!!!!!!!!!\r\n");
    EXPECT_EQ(format("").text, "");
    EXPECT_EQ(format("").count, 0);
}

// Only %d takes an argument; every other conversion is printed as written
// and the next %d still gets the next argument.
TEST(FirmwareFormat, OtherConversionsArePrintedLiterallyAndConsumeNothing) {
    EXPECT_EQ(format("%s|%d", 7).text, "%s|7");
    EXPECT_EQ(format("%x %d %u", 42).text, "%x 42 %u");
    EXPECT_EQ(format("%5d %d", 3).text, "%5d 3");
    EXPECT_EQ(format("%ld%d", 1).text, "%ld1");
}

TEST(FirmwareFormat, PercentSigns) {
    EXPECT_EQ(format("100%").text, "100%");  // a lone '%' at the end
    EXPECT_EQ(format("%").text, "%");
    EXPECT_EQ(format("%%d %d", 4).text, "%d 4");  // "%%" is one '%', the 'd' is text
    EXPECT_EQ(format("50%%").count, 3);
}

}  // namespace
