// USART2's frames as the console's 8N1 terminal receives them: at the terminal's
// rate they arrive unchanged; another rate or frame format gives what a UART
// samples (other bytes, framing errors as NUL), noted once in the trace.
#include <gtest/gtest.h>

#include <string>

#include "board/board.hpp"
#include "test_files.hpp"

namespace {

using namespace board;

using namespace board::map::periph;

struct Row {
    const char* name;
    std::uint32_t brr;  // at the reset clock: PCLK1 = HSI 8 MHz
    std::uint32_t cr1_format, cr2_stop;
    std::uint32_t terminal_baud;
    std::uint16_t word;
    std::string console;
    std::string note;  // the trace line after the time, empty for none
};

std::string console_for(const Row& row, std::string& trace_text, int frames = 1) {
    testsupport::TempDir dir;
    std::string console;
    {
        veskel::Trace trace(dir.file("trace"));
        Board::Config config;
        config.terminal_baud = row.terminal_baud;
        Board b(config, &trace);
        b.on_terminal_byte = [&](std::uint8_t c) { console.push_back(static_cast<char>(c)); };
        auto wr = [&](std::uint32_t o, std::uint32_t v) { b.periph_write(o, 4, v); };
        auto wait_us = [&](int us) {
            b.timebase().add_cycles(8ull * static_cast<unsigned>(us));
            b.sync();
        };
        wr(kRcc + rcc::APB2ENR, rcc::APB2_IOPA);
        wr(kRcc + rcc::APB1ENR, rcc::APB1_USART2);
        wr(kGpioA + gpio::CRL, (gpio::kResetCr & ~0xF00u) | 0xB00u);  // PA2 AF push-pull
        wr(kUsart2 + usart::BRR, row.brr);
        wr(kUsart2 + usart::CR2, row.cr2_stop << 12);
        wr(kUsart2 + usart::CR1, usart::CR1_UE | usart::CR1_TE | row.cr1_format);
        wait_us(400);  // the idle frame
        for (int i = 0; i < frames; ++i) {
            wr(kUsart2 + usart::DR, row.word);
            wait_us(400);
        }
        wait_us(2000);
    }
    trace_text = testsupport::read_file(dir.file("trace"));
    return console;
}

TEST(ConsoleTerminal, FramesAtSeveralRatesAndFormatsAsATerminalSeesThem) {
    using namespace usart;
    const Row rows[] = {
        {.name = "115200 8N1 (BRR 69, +0.6 %)",
         .brr = 69,
         .cr1_format = 0,
         .cr2_stop = 0,
         .terminal_baud = 115200,
         .word = 'A',
         .console = "A",
         .note = ""},
        {.name = "115200 8N1 (BRR 70, -0.8 %)",
         .brr = 70,
         .cr1_format = 0,
         .cr2_stop = 0,
         .terminal_baud = 115200,
         .word = 'A',
         .console = "A",
         .note = ""},
        {.name = "57600 8N1 to 115200",
         .brr = 139,
         .cr1_format = 0,
         .cr2_stop = 0,
         .terminal_baud = 115200,
         .word = 'A',
         .console = std::string("\0\xFE", 2),
         .note = "USART2 57554 Bd, terminal 115200 Bd"},
        {.name = "57600 8N1 to a 57600 terminal",
         .brr = 139,
         .cr1_format = 0,
         .cr2_stop = 0,
         .terminal_baud = 57600,
         .word = 'A',
         .console = "A",
         .note = ""},
        {.name = "8N2: a longer stop is still a stop",
         .brr = 69,
         .cr1_format = 0,
         .cr2_stop = 2,
         .terminal_baud = 115200,
         .word = 'A',
         .console = "A",
         .note = "USART2 8N2, terminal 8N1"},
        {.name = "9N1, bit 8 set: read as a stop bit",
         .brr = 69,
         .cr1_format = CR1_M,
         .cr2_stop = 0,
         .terminal_baud = 115200,
         .word = 0x141,
         .console = "A",
         .note = "USART2 9N1, terminal 8N1"},
        {.name = "9N1, bit 8 clear: framing error",
         .brr = 69,
         .cr1_format = CR1_M,
         .cr2_stop = 0,
         .terminal_baud = 115200,
         .word = 0x041,
         .console = std::string("\0", 1),
         .note = "USART2 9N1, terminal 8N1"},
        {.name = "7E1: the parity bit is the MSB",
         .brr = 69,
         .cr1_format = CR1_PCE,
         .cr2_stop = 0,
         .terminal_baud = 115200,
         .word = 'C',
         .console = "\xC3",
         .note = "USART2 7E1, terminal 8N1"},
        {.name = "8E1, parity 0 in the stop slot",
         .brr = 69,
         .cr1_format = CR1_M | CR1_PCE,
         .cr2_stop = 0,
         .terminal_baud = 115200,
         .word = 'A',
         .console = std::string("\0", 1),
         .note = "USART2 8E1, terminal 8N1"},
        {.name = "8O1, parity 1 in the stop slot",
         .brr = 69,
         .cr1_format = CR1_M | CR1_PCE | CR1_PS,
         .cr2_stop = 0,
         .terminal_baud = 115200,
         .word = 'A',
         .console = "A",
         .note = "USART2 8O1, terminal 8N1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string trace;
        EXPECT_EQ(console_for(row, trace), row.console);
        if (row.note.empty()) {
            EXPECT_EQ(trace.find("USART2"), std::string::npos) << trace;
            continue;
        }
        const auto at = trace.find(' ');
        ASSERT_NE(at, std::string::npos) << trace;
        EXPECT_EQ(trace.substr(at + 1), row.note + "\n") << "one note for many frames";
    }
}

TEST(ConsoleTerminal, TheNoteComesOnceForManyFrames) {
    const Row row{"57600", 139, 0, 0, 115200, 'A', "", ""};
    std::string trace;
    EXPECT_EQ(console_for(row, trace, 5).size(), 10u);
    EXPECT_EQ(trace.find("USART2"), trace.rfind("USART2")) << trace;
}

}  // namespace
