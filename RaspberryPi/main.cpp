// veskel-pi: programs the PCF8563 with a fixed time, alarm, date, countdown
// timer and clock output, then reports time and date about twice a second and
// announces alarm and timer events while the INT line is low. Ctrl+C ends it.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "DEV_Config.h"
#include "PCF8563.h"
#include "demo.h"

namespace {

// Line output adds the LF, so the exit line ends in CR LF too.
constexpr const char* kExitLine = "\r\nHandler:exit\r";

constexpr std::uint32_t kPassPauseMs = 500;
constexpr const char* kUsage = "usage: veskel-pi (no arguments; Ctrl+C ends the demonstration)\n";

// Both start-up calls must succeed: without wiringPi there is no GPIO and no
// bus, and the program must not go on blind. SIGINT is held from here on so
// that the handler cannot touch the chip or re-enter exit().
void start_device_layer() {
    for (int call = 0; call < 2; ++call) {
        if (DEV_ModuleInit() != 0) {
            sigset_t sigint;
            sigemptyset(&sigint);
            sigaddset(&sigint, SIGINT);
            sigprocmask(SIG_BLOCK, &sigint, nullptr);
            std::exit(1);
        }
    }
}

}  // namespace

// Ends the demonstration on SIGINT, wherever the main line stands:
// - signal() on Linux/glibc installs the handler with BSD semantics: it stays
//   installed, and SIGINT is blocked while it runs, so a second Ctrl+C waits
//   until exit() has ended the process and never enters Handler again.
// - Every console write of the main line (here, in the device layer and in the
//   driver) runs under DEV_Console_Hold, which blocks SIGINT for the stdio
//   call. Handler therefore never enters stdio while the main line is inside
//   it: a line being written is finished first, and the exit line follows
//   every complete line before it, once.
// - The interrupted operation is never resumed. The three disable operations
//   read afresh every register they change, and every bus access opens a new
//   handle, so a half-done register access or read-modify-write of the main
//   line cannot leak into them; an interrupted write is simply never issued.
// - exit(0) writes out what stdio still buffers (a pipe or file gets its lines
//   in blocks) and ends the process with status 0.
void Handler(int signo) {
    (void)signo;
    DEV_Console_Line(kExitLine);
    PCF8563_Alarm_Disable();
    PCF8563_Timer_Disable();
    PCF8563_CLKOUT_Disable();
    DEV_ModuleExit();
    std::exit(0);
}

int main(int argc, char** argv) {
    (void)argv;
    // Nothing to choose: refuse before the module is touched.
    if (argc > 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::signal(SIGINT, Handler);

    start_device_layer();

    DEMO_Program_Chip();

    std::uint8_t buf[8];   // 0-2 time, 3-6 date; filled afresh every pass
    for (;;) {
        DEMO_Read_Clock(buf);
        {
            DEV_Console_Hold hold;
            std::printf(DEMO_REPORT_FORMAT, buf[6], buf[5], buf[4], buf[3], buf[2], buf[1], buf[0]);
        }
        DEV_Delay_ms(kPassPauseMs);

        // INT_PIN as the device layer set it; high: nothing pending.
        if (DEV_Digital_Read(static_cast<std::uint16_t>(INT_PIN)) != 0) continue;

        // Each test reads the flags again, so a flag that rises between two
        // tests is taken by the later ones.
        if (PCF8563_Get_Flag() == DEMO_FLAG_ALARM) {
            DEV_Console_Line(DEMO_ALARM_LINE);
            PCF8563_Cleare_AF_Flag();
        } else if (PCF8563_Get_Flag() == DEMO_FLAG_TIMER) {
            DEV_Console_Line(DEMO_TIMER_LINE);
            PCF8563_Cleare_TF_Flag();
        } else if (PCF8563_Get_Flag() == DEMO_FLAG_BOTH) {
            DEV_Console_Line(DEMO_TIMER_AND_ALARM_LINE);
            PCF8563_Cleare_TF_Flag();
            PCF8563_Cleare_AF_Flag();
        }
    }
}
